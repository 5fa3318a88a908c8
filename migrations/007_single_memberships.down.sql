DROP INDEX IF EXISTS idx_org_members_org_user;
