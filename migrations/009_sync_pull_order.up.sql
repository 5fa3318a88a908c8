-- A pull reads each table's changed rows a page at a time in the order of
-- their change time and id; these indexes give that order without a sort of
-- every changed row for every page.
CREATE INDEX IF NOT EXISTS idx_collections_changed ON collections(updated_at, id);
CREATE INDEX IF NOT EXISTS idx_requests_changed ON requests(updated_at, id);
CREATE INDEX IF NOT EXISTS idx_projects_changed ON projects(updated_at, id);
CREATE INDEX IF NOT EXISTS idx_tasks_changed ON tasks(updated_at, id);
CREATE INDEX IF NOT EXISTS idx_environments_changed ON environments(updated_at, id);
CREATE INDEX IF NOT EXISTS idx_task_comments_created ON task_comments(created_at, id);
