DROP INDEX IF EXISTS idx_collections_changed;
DROP INDEX IF EXISTS idx_requests_changed;
DROP INDEX IF EXISTS idx_projects_changed;
DROP INDEX IF EXISTS idx_tasks_changed;
DROP INDEX IF EXISTS idx_environments_changed;
DROP INDEX IF EXISTS idx_task_comments_created;
