-- What the workbench stores need beyond the initial tables.

-- History sizes and durations are 64-bit values (a download may pass 2 GiB).
ALTER TABLE request_history ALTER COLUMN response_size TYPE BIGINT;
ALTER TABLE request_history ALTER COLUMN duration_ms TYPE BIGINT;

-- The history list: one user's entries, newest first.
CREATE INDEX idx_request_history_user_executed ON request_history(user_id, executed_at DESC);

-- Examples are read per request, newest first, and go with their request.
CREATE INDEX idx_request_examples_request ON request_examples(request_id, created_at DESC);

-- Deleting a collection cascades to its children through parent_id.
CREATE INDEX idx_collections_parent ON collections(parent_id);
