-- Accounts, teams, organizations, system settings and audit tables, plus
-- the per-user records (clipboard, shortcuts) that the sync push stores.

-- users carries both column families: name/avatar_url as in the SQLite
-- layout and the Firebase-backed columns the server code writes. Rows made
-- by Firebase provisioning and by the sign-in upsert do not write id, so it
-- defaults to a fresh UUID text; firebase_uid is their conflict target.
CREATE TABLE users (
    id                   TEXT PRIMARY KEY DEFAULT gen_random_uuid()::text,
    email                TEXT NOT NULL,
    name                 TEXT,
    avatar_url           TEXT,
    -- Nullable: registration without a Firebase id stores NULL, and UNIQUE
    -- lets any number of those coexist.
    firebase_uid         TEXT UNIQUE,
    display_name         TEXT,
    photo_url            TEXT,
    -- NOT NULL with defaults: listings scan these into plain values.
    status               TEXT NOT NULL DEFAULT 'active',
    email_verified       BOOLEAN NOT NULL DEFAULT FALSE,
    onboarding_completed BOOLEAN NOT NULL DEFAULT FALSE,
    last_login           TIMESTAMPTZ,
    created_at           TIMESTAMPTZ DEFAULT NOW(),
    updated_at           TIMESTAMPTZ DEFAULT NOW()
);

-- Registration and invitations look users up by exact e-mail; not unique,
-- since provisioning may meet an address first registered without a uid.
CREATE INDEX idx_users_email ON users(email);

CREATE TABLE teams (
    id         TEXT PRIMARY KEY,
    name       TEXT NOT NULL,
    owner_id   TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    created_at TIMESTAMPTZ DEFAULT NOW(),
    updated_at TIMESTAMPTZ DEFAULT NOW()
);

CREATE TABLE team_members (
    team_id   TEXT NOT NULL REFERENCES teams(id) ON DELETE CASCADE,
    user_id   TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    role      TEXT NOT NULL DEFAULT 'viewer',
    joined_at TIMESTAMPTZ DEFAULT NOW(),
    PRIMARY KEY (team_id, user_id)
);

CREATE TABLE system_config (
    id           SERIAL PRIMARY KEY,
    -- Conflict target of the settings upserts.
    config_key   TEXT UNIQUE NOT NULL,
    config_value TEXT NOT NULL,
    created_at   TIMESTAMPTZ DEFAULT NOW(),
    updated_at   TIMESTAMPTZ DEFAULT NOW()
);

CREATE INDEX idx_system_config_key ON system_config(config_key);

-- user_id and resource_id hold UUID texts or NULL; the writer nulls
-- anything that is not a UUID.
CREATE TABLE audit_logs (
    id            TEXT PRIMARY KEY,
    user_id       TEXT,
    action        TEXT NOT NULL,
    resource_type TEXT,
    resource_id   TEXT,
    ip_address    TEXT,
    user_agent    TEXT,
    status        TEXT,
    details       TEXT,
    created_at    TIMESTAMPTZ DEFAULT NOW()
);

CREATE INDEX idx_audit_logs_user_id ON audit_logs(user_id);
CREATE INDEX idx_audit_logs_created_at ON audit_logs(created_at);

CREATE TABLE organizations (
    id          TEXT PRIMARY KEY,
    name        TEXT NOT NULL,
    slug        TEXT UNIQUE NOT NULL,
    description TEXT,
    logo_url    TEXT,
    settings    TEXT DEFAULT '{}',
    owner_id    TEXT REFERENCES users(id) ON DELETE CASCADE,
    plan        TEXT DEFAULT 'free',
    status      TEXT DEFAULT 'active',
    created_at  TIMESTAMPTZ DEFAULT NOW(),
    updated_at  TIMESTAMPTZ DEFAULT NOW()
);

CREATE INDEX idx_organizations_slug ON organizations(slug);

-- No uniqueness of (organization_id, user_id): adding a member never
-- checks for an existing row, and a constraint would turn a repeat
-- acceptance into a failure.
CREATE TABLE organization_members (
    id              TEXT PRIMARY KEY,
    organization_id TEXT NOT NULL REFERENCES organizations(id) ON DELETE CASCADE,
    user_id         TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    role            TEXT NOT NULL DEFAULT 'member',
    invited_by      TEXT,
    invited_at      TIMESTAMPTZ,
    joined_at       TIMESTAMPTZ,
    status          TEXT DEFAULT 'active',
    created_at      TIMESTAMPTZ DEFAULT NOW()
);

CREATE INDEX idx_org_members_org_id ON organization_members(organization_id);
CREATE INDEX idx_org_members_user_id ON organization_members(user_id);

-- token is the SHA-256 hex of the key; the plain key is never stored.
-- created_by has no delete action on purpose: a user who still has keys
-- cannot be deleted.
CREATE TABLE organization_access_keys (
    id              TEXT PRIMARY KEY,
    organization_id TEXT NOT NULL REFERENCES organizations(id) ON DELETE CASCADE,
    name            TEXT NOT NULL,
    token           TEXT UNIQUE NOT NULL,
    token_prefix    TEXT NOT NULL DEFAULT 'atk_',
    created_by      TEXT NOT NULL REFERENCES users(id),
    last_used_at    TIMESTAMPTZ,
    created_at      TIMESTAMPTZ DEFAULT NOW(),
    revoked_at      TIMESTAMPTZ
);

CREATE INDEX idx_org_access_keys_token ON organization_access_keys(token);
CREATE INDEX idx_org_access_keys_org_id ON organization_access_keys(organization_id);

-- Server-only. Expired and accepted rows stay; a decline deletes the row.
-- Invitations go with their organization.
CREATE TABLE invitations (
    id              TEXT PRIMARY KEY,
    organization_id TEXT NOT NULL REFERENCES organizations(id) ON DELETE CASCADE,
    email           TEXT NOT NULL,
    role            TEXT NOT NULL DEFAULT 'member',
    invited_by      TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    token           TEXT UNIQUE NOT NULL,
    expires_at      TIMESTAMPTZ NOT NULL,
    accepted_at     TIMESTAMPTZ,
    created_at      TIMESTAMPTZ DEFAULT NOW()
);

CREATE INDEX idx_invitations_email ON invitations(email);
CREATE INDEX idx_invitations_org ON invitations(organization_id);

-- organization_id is nullable here (NOT NULL in SQLite): the sync push
-- upserts clipboard rows without it.
CREATE TABLE clipboard_items (
    id               TEXT PRIMARY KEY,
    user_id          TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    organization_id  TEXT REFERENCES teams(id) ON DELETE CASCADE,
    content_type     TEXT NOT NULL,
    content_text     TEXT,
    content_data     BYTEA,
    content_metadata TEXT,
    title            TEXT,
    description      TEXT,
    tags             TEXT,
    is_favorite      BOOLEAN DEFAULT FALSE,
    is_pinned        BOOLEAN DEFAULT FALSE,
    source_app       TEXT,
    source_device    TEXT,
    sync_status      TEXT DEFAULT 'synced',
    last_synced_at   TIMESTAMPTZ,
    created_at       TIMESTAMPTZ DEFAULT NOW(),
    updated_at       TIMESTAMPTZ DEFAULT NOW(),
    accessed_at      TIMESTAMPTZ DEFAULT NOW()
);

CREATE INDEX idx_clipboard_items_user ON clipboard_items(user_id);
CREATE INDEX idx_clipboard_items_org ON clipboard_items(organization_id);

-- The server only deletes shortcuts today; the remaining columns follow the
-- desktop record so a later upsert has somewhere to put it.
CREATE TABLE shortcuts (
    id            TEXT PRIMARY KEY,
    user_id       TEXT NOT NULL,
    name          TEXT,
    description   TEXT,
    shortcut_key  TEXT,
    action_type   TEXT,
    action_config TEXT,
    is_global     BOOLEAN DEFAULT TRUE,
    app_filter    TEXT,
    is_enabled    BOOLEAN DEFAULT TRUE,
    sync_status   TEXT DEFAULT 'synced',
    created_at    TIMESTAMPTZ DEFAULT NOW(),
    updated_at    TIMESTAMPTZ DEFAULT NOW(),
    last_used_at  TIMESTAMPTZ
);

CREATE INDEX idx_shortcuts_user ON shortcuts(user_id);
