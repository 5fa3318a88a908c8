DROP INDEX IF EXISTS idx_collections_parent;
DROP INDEX IF EXISTS idx_request_examples_request;
DROP INDEX IF EXISTS idx_request_history_user_executed;
ALTER TABLE request_history ALTER COLUMN duration_ms TYPE INTEGER;
ALTER TABLE request_history ALTER COLUMN response_size TYPE INTEGER;
