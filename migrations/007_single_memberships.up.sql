-- One membership per user and organization. Organization creation and
-- invitation acceptance now write in transactions, and this index is what
-- keeps a repeated or concurrent acceptance from adding a second row.
-- Earlier duplicates are folded into the oldest row first.
DELETE FROM organization_members m
USING organization_members keep
WHERE m.organization_id = keep.organization_id
  AND m.user_id = keep.user_id
  AND (COALESCE(m.created_at, 'infinity'::timestamptz), m.id)
    > (COALESCE(keep.created_at, 'infinity'::timestamptz), keep.id);

CREATE UNIQUE INDEX idx_org_members_org_user ON organization_members(organization_id, user_id);
