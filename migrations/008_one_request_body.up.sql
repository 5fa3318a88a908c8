-- A request keeps its body in body_content alone. The organization form of
-- the sync push and pull used the column body, while the team server's own
-- routes wrote body_content, so the two parted. For an organization's
-- request the body its members have been receiving wins; for the others
-- their own body_content does; either falls back to the other when NULL.
UPDATE requests
SET body_content = CASE
    WHEN organization_id IS NOT NULL AND organization_id <> '' THEN COALESCE(body, body_content)
    ELSE COALESCE(body_content, body)
END
WHERE body IS NOT NULL;

ALTER TABLE requests DROP COLUMN body;
