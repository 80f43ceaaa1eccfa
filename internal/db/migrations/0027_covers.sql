-- Project covers.
-- The statements come with the subsystem that owns these tables.

-- ---- projects ----
ALTER TABLE projects ADD COLUMN cover TEXT CONSTRAINT projects_cover CHECK (cover IS NULL OR json_valid(cover));
-- ---- end of projects ----
