-- Workbench and work-manager tables for PostgreSQL databases (team
-- workspaces and team servers). Column names match the embedded SQLite
-- layout so the stores can run the same statements on both engines.
-- Ids are TEXT: the stores bind UUID texts they generate themselves.
-- JSON-carrying columns stay TEXT because the stores read and write them
-- as opaque JSON text; nothing queries inside them.

-- ---------------------------------------------------------------------------
-- Workbench
-- ---------------------------------------------------------------------------

CREATE TABLE collections (
    id              TEXT PRIMARY KEY,
    user_id         TEXT NOT NULL,
    -- Team-server only; no reference because the sync push writes an empty
    -- text unchanged when an item carries no organization.
    organization_id TEXT,
    name            TEXT NOT NULL,
    description     TEXT,
    parent_id       TEXT REFERENCES collections(id) ON DELETE CASCADE,
    is_folder       BOOLEAN DEFAULT FALSE,
    sort_order      INTEGER DEFAULT 0,
    version         INTEGER DEFAULT 1,
    created_at      TIMESTAMPTZ DEFAULT NOW(),
    updated_at      TIMESTAMPTZ DEFAULT NOW()
);

-- Pulls filter by owner or organization and order by updated_at.
CREATE INDEX idx_collections_user ON collections(user_id);
CREATE INDEX idx_collections_org ON collections(organization_id);

CREATE TABLE requests (
    id                   TEXT PRIMARY KEY,
    collection_id        TEXT NOT NULL REFERENCES collections(id) ON DELETE CASCADE,
    user_id              TEXT NOT NULL,
    organization_id      TEXT,
    name                 TEXT NOT NULL,
    description          TEXT,
    method               TEXT NOT NULL,
    url                  TEXT NOT NULL,
    headers              TEXT,
    -- The organization form of the sync push and pull keeps the body here;
    -- the per-user form and the workbench stores use body_content.
    body                 TEXT,
    body_type            TEXT,
    body_content         TEXT,
    body_form_data       TEXT,
    auth_type            TEXT,
    auth_config          TEXT,
    timeout_ms           INTEGER DEFAULT 5000,
    follow_redirects     BOOLEAN DEFAULT TRUE,
    pre_request_script   TEXT,
    post_request_script  TEXT,
    sort_order           INTEGER DEFAULT 0,
    version              INTEGER DEFAULT 1,
    created_at           TIMESTAMPTZ DEFAULT NOW(),
    updated_at           TIMESTAMPTZ DEFAULT NOW(),
    created_by_device_id TEXT,
    updated_by_device_id TEXT
);

CREATE INDEX idx_requests_collection ON requests(collection_id);
CREATE INDEX idx_requests_user ON requests(user_id);
CREATE INDEX idx_requests_org ON requests(organization_id);

CREATE TABLE environments (
    id              TEXT PRIMARY KEY,
    user_id         TEXT NOT NULL,
    organization_id TEXT,
    name            TEXT NOT NULL,
    -- JSON text (possibly encrypted by the store), so not JSONB.
    variables       TEXT,
    is_shared       BOOLEAN DEFAULT FALSE,
    -- Written by the per-user form of the sync push.
    is_active       BOOLEAN DEFAULT FALSE,
    version         INTEGER DEFAULT 1,
    created_at      TIMESTAMPTZ DEFAULT NOW(),
    updated_at      TIMESTAMPTZ DEFAULT NOW()
);

CREATE INDEX idx_environments_user ON environments(user_id);
CREATE INDEX idx_environments_org ON environments(organization_id);

-- One row per variable, rebuilt by the sync push from the variables list.
-- The push inserts without an id, hence the default.
CREATE TABLE environment_variables (
    id             TEXT PRIMARY KEY DEFAULT gen_random_uuid()::text,
    environment_id TEXT NOT NULL REFERENCES environments(id) ON DELETE CASCADE,
    key            TEXT NOT NULL,
    value          TEXT,
    is_secret      BOOLEAN DEFAULT FALSE,
    description    TEXT,
    is_enabled     BOOLEAN DEFAULT TRUE,
    created_at     TIMESTAMPTZ DEFAULT NOW(),
    updated_at     TIMESTAMPTZ DEFAULT NOW()
);

CREATE INDEX idx_environment_variables_environment ON environment_variables(environment_id);

CREATE TABLE request_history (
    id               TEXT PRIMARY KEY,
    user_id          TEXT NOT NULL,
    request_id       TEXT,
    method           TEXT NOT NULL,
    url              TEXT NOT NULL,
    headers          TEXT,
    body             TEXT,
    response_status  INTEGER,
    response_headers TEXT,
    response_body    TEXT,
    response_size    INTEGER,
    duration_ms      INTEGER,
    executed_at      TIMESTAMPTZ DEFAULT NOW()
);

CREATE TABLE request_examples (
    id          TEXT PRIMARY KEY,
    request_id  TEXT NOT NULL REFERENCES requests(id) ON DELETE CASCADE,
    name        TEXT NOT NULL,
    status_code INTEGER,
    status_text TEXT,
    headers     TEXT,
    body        TEXT,
    created_at  TIMESTAMPTZ DEFAULT NOW()
);

CREATE TABLE mock_servers (
    id             TEXT PRIMARY KEY,
    collection_id  TEXT NOT NULL REFERENCES collections(id) ON DELETE CASCADE,
    name           TEXT NOT NULL,
    -- A mock server outlives its environment.
    environment_id TEXT REFERENCES environments(id) ON DELETE SET NULL,
    user_id        TEXT NOT NULL,
    created_at     TIMESTAMPTZ DEFAULT NOW(),
    updated_at     TIMESTAMPTZ DEFAULT NOW()
);

CREATE INDEX idx_mock_servers_collection ON mock_servers(collection_id);

CREATE TABLE request_versions (
    id                 TEXT PRIMARY KEY,
    request_id         TEXT NOT NULL REFERENCES requests(id) ON DELETE CASCADE,
    name               TEXT NOT NULL,
    description        TEXT,
    method             TEXT NOT NULL,
    url                TEXT NOT NULL,
    headers            TEXT,
    body_type          TEXT,
    body_content       TEXT,
    body_form_data     TEXT,
    auth_type          TEXT,
    auth_config        TEXT,
    created_at         TIMESTAMPTZ DEFAULT NOW(),
    created_by_user_id TEXT
);

CREATE INDEX idx_request_versions_request_id ON request_versions(request_id);

CREATE TABLE workspaces (
    id         TEXT PRIMARY KEY,
    user_id    TEXT NOT NULL,
    name       TEXT NOT NULL,
    type       TEXT NOT NULL,
    config     TEXT NOT NULL DEFAULT '{}',
    is_active  BOOLEAN DEFAULT FALSE,
    created_at TIMESTAMPTZ DEFAULT NOW(),
    updated_at TIMESTAMPTZ DEFAULT NOW()
);

CREATE INDEX idx_workspaces_user_id ON workspaces(user_id);

-- ---------------------------------------------------------------------------
-- Work manager
-- ---------------------------------------------------------------------------

CREATE TABLE projects (
    id              TEXT PRIMARY KEY,
    user_id         TEXT NOT NULL,
    organization_id TEXT,
    name            TEXT NOT NULL,
    description     TEXT,
    key             TEXT,
    color           TEXT,
    icon            TEXT,
    visibility      TEXT NOT NULL DEFAULT 'workspace',
    status          TEXT NOT NULL DEFAULT 'active',
    columns         TEXT,
    sort_order      INTEGER DEFAULT 0,
    created_at      TIMESTAMPTZ DEFAULT NOW(),
    updated_at      TIMESTAMPTZ DEFAULT NOW()
);

CREATE INDEX idx_projects_user ON projects(user_id);
CREATE INDEX idx_projects_org ON projects(organization_id);
CREATE INDEX idx_projects_status ON projects(status);

CREATE TABLE tasks (
    id              TEXT PRIMARY KEY,
    project_id      TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
    user_id         TEXT NOT NULL,
    organization_id TEXT,
    title           TEXT NOT NULL,
    description     TEXT,
    status          TEXT NOT NULL DEFAULT 'todo',
    priority        TEXT NOT NULL DEFAULT 'medium',
    assignee_id     TEXT,
    due_date        TIMESTAMPTZ,
    request_id      TEXT,
    attachments     TEXT,
    tags            TEXT,
    sort_order      INTEGER DEFAULT 0,
    created_at      TIMESTAMPTZ DEFAULT NOW(),
    updated_at      TIMESTAMPTZ DEFAULT NOW()
);

CREATE INDEX idx_tasks_project ON tasks(project_id);
CREATE INDEX idx_tasks_user ON tasks(user_id);
CREATE INDEX idx_tasks_status ON tasks(status);
CREATE INDEX idx_tasks_assignee ON tasks(assignee_id);
-- Task pulls select by organization only.
CREATE INDEX idx_tasks_org ON tasks(organization_id);

CREATE TABLE task_comments (
    id         TEXT PRIMARY KEY,
    task_id    TEXT NOT NULL REFERENCES tasks(id) ON DELETE CASCADE,
    user_id    TEXT NOT NULL,
    content    TEXT NOT NULL,
    created_at TIMESTAMPTZ DEFAULT NOW()
);

CREATE INDEX idx_task_comments_task ON task_comments(task_id);

CREATE TABLE task_activities (
    id         TEXT PRIMARY KEY,
    task_id    TEXT NOT NULL REFERENCES tasks(id) ON DELETE CASCADE,
    user_id    TEXT NOT NULL,
    action     TEXT NOT NULL,
    details    TEXT,
    created_at TIMESTAMPTZ DEFAULT NOW()
);

CREATE INDEX idx_task_activities_task ON task_activities(task_id);

CREATE TABLE custom_fields (
    id          TEXT PRIMARY KEY,
    project_id  TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
    name        TEXT NOT NULL,
    field_type  TEXT NOT NULL,
    config      TEXT,
    sort_order  INTEGER DEFAULT 0,
    is_required BOOLEAN DEFAULT FALSE,
    created_at  TIMESTAMPTZ DEFAULT NOW(),
    updated_at  TIMESTAMPTZ DEFAULT NOW()
);

CREATE INDEX idx_custom_fields_project ON custom_fields(project_id);

CREATE TABLE task_custom_field_values (
    id         TEXT PRIMARY KEY,
    task_id    TEXT NOT NULL REFERENCES tasks(id) ON DELETE CASCADE,
    field_id   TEXT NOT NULL REFERENCES custom_fields(id) ON DELETE CASCADE,
    value      TEXT,
    created_at TIMESTAMPTZ DEFAULT NOW(),
    updated_at TIMESTAMPTZ DEFAULT NOW(),
    -- Conflict target of the value upsert.
    UNIQUE (task_id, field_id)
);

CREATE INDEX idx_task_custom_field_values_task ON task_custom_field_values(task_id);
CREATE INDEX idx_task_custom_field_values_field ON task_custom_field_values(field_id);

CREATE TABLE saved_views (
    id         TEXT PRIMARY KEY,
    project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
    user_id    TEXT NOT NULL,
    name       TEXT NOT NULL,
    view_type  TEXT NOT NULL DEFAULT 'list',
    config     TEXT,
    is_default BOOLEAN DEFAULT FALSE,
    sort_order INTEGER DEFAULT 0,
    created_at TIMESTAMPTZ DEFAULT NOW(),
    updated_at TIMESTAMPTZ DEFAULT NOW()
);

CREATE INDEX idx_saved_views_project ON saved_views(project_id);

CREATE TABLE automation_rules (
    id           TEXT PRIMARY KEY,
    project_id   TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
    user_id      TEXT NOT NULL,
    name         TEXT NOT NULL,
    trigger_type TEXT NOT NULL,
    conditions   TEXT,
    actions      TEXT NOT NULL,
    is_enabled   BOOLEAN DEFAULT TRUE,
    created_at   TIMESTAMPTZ DEFAULT NOW(),
    updated_at   TIMESTAMPTZ DEFAULT NOW()
);

CREATE INDEX idx_automation_rules_project ON automation_rules(project_id);

CREATE TABLE time_entries (
    id               TEXT PRIMARY KEY,
    task_id          TEXT NOT NULL REFERENCES tasks(id) ON DELETE CASCADE,
    user_id          TEXT NOT NULL,
    started_at       TIMESTAMPTZ NOT NULL,
    ended_at         TIMESTAMPTZ,
    duration_seconds INTEGER DEFAULT 0,
    note             TEXT,
    timezone         TEXT DEFAULT 'UTC',
    source           TEXT DEFAULT 'manual',
    source_ref_id    TEXT,
    created_at       TIMESTAMPTZ DEFAULT NOW(),
    updated_at       TIMESTAMPTZ DEFAULT NOW()
);

CREATE INDEX idx_time_entries_task ON time_entries(task_id);
CREATE INDEX idx_time_entries_user ON time_entries(user_id);

CREATE TABLE notifications (
    id         TEXT PRIMARY KEY,
    user_id    TEXT NOT NULL,
    task_id    TEXT REFERENCES tasks(id) ON DELETE CASCADE,
    project_id TEXT REFERENCES projects(id) ON DELETE CASCADE,
    type       TEXT NOT NULL,
    title      TEXT NOT NULL,
    body       TEXT,
    is_read    BOOLEAN DEFAULT FALSE,
    created_at TIMESTAMPTZ DEFAULT NOW(),
    read_at    TIMESTAMPTZ
);

CREATE INDEX idx_notifications_user ON notifications(user_id, is_read);

CREATE TABLE task_relationships (
    id                 TEXT PRIMARY KEY,
    task_id            TEXT NOT NULL REFERENCES tasks(id) ON DELETE CASCADE,
    related_task_id    TEXT NOT NULL REFERENCES tasks(id) ON DELETE CASCADE,
    relation_type      TEXT NOT NULL,
    created_by_user_id TEXT NOT NULL,
    created_at         TIMESTAMPTZ DEFAULT NOW(),
    UNIQUE (task_id, related_task_id, relation_type)
);

CREATE INDEX idx_task_relationships_task ON task_relationships(task_id);

CREATE TABLE project_docs (
    id         TEXT PRIMARY KEY,
    project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
    -- A document outlives the task it was tied to.
    task_id    TEXT REFERENCES tasks(id) ON DELETE SET NULL,
    user_id    TEXT NOT NULL,
    title      TEXT NOT NULL,
    content    TEXT,
    created_at TIMESTAMPTZ DEFAULT NOW(),
    updated_at TIMESTAMPTZ DEFAULT NOW()
);

CREATE INDEX idx_project_docs_project ON project_docs(project_id);

CREATE TABLE project_forms (
    id         TEXT PRIMARY KEY,
    project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
    user_id    TEXT NOT NULL,
    name       TEXT NOT NULL,
    config     TEXT,
    is_enabled BOOLEAN DEFAULT TRUE,
    created_at TIMESTAMPTZ DEFAULT NOW(),
    updated_at TIMESTAMPTZ DEFAULT NOW()
);

CREATE INDEX idx_project_forms_project ON project_forms(project_id);
