-- Local change queue and sync state. On PostgreSQL nothing enqueues (only
-- SQLite files queue changes), but the tables exist so the layout matches
-- and code that inspects them does not fail. Times here are Unix seconds.

CREATE TABLE sync_queue (
    id            TEXT PRIMARY KEY,
    item_type     TEXT NOT NULL,
    item_id       TEXT NOT NULL,
    operation     TEXT NOT NULL,
    payload       TEXT NOT NULL,
    status        TEXT DEFAULT 'pending',
    retry_count   INTEGER DEFAULT 0,
    error_message TEXT,
    created_at    BIGINT NOT NULL,
    synced_at     BIGINT
);

-- Only pending rows are ever scanned by status.
CREATE INDEX idx_sync_queue_status ON sync_queue(status) WHERE status = 'pending';
CREATE INDEX idx_sync_queue_created ON sync_queue(created_at);

CREATE TABLE sync_metadata (
    key        TEXT PRIMARY KEY,
    value      TEXT NOT NULL,
    updated_at BIGINT NOT NULL
);

INSERT INTO sync_metadata (key, value, updated_at) VALUES
    ('last_sync_timestamp', '0', 0),
    ('device_id', '', 0),
    ('sync_enabled', '1', 0);

CREATE TABLE device_info (
    id           TEXT PRIMARY KEY,
    device_name  TEXT NOT NULL,
    device_type  TEXT NOT NULL,
    device_os    TEXT NOT NULL,
    app_version  TEXT,
    -- Declared INTEGER (0/1) in the SQLite layout, kept so.
    is_active    INTEGER DEFAULT 1,
    last_seen_at BIGINT NOT NULL,
    created_at   BIGINT NOT NULL
);
