ALTER TABLE requests ADD COLUMN body TEXT;
UPDATE requests SET body = body_content WHERE organization_id IS NOT NULL AND organization_id <> '';
