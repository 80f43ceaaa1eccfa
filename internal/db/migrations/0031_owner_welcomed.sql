-- Welcomed_at of the owner.

-- An owner made before the welcome existed counts as welcomed.
ALTER TABLE owner ADD COLUMN welcomed_at INTEGER;
UPDATE owner SET welcomed_at = created_at;
