-- Pinned projects.
-- The statements come with the subsystem that owns these tables.

-- ---- projects ----
ALTER TABLE projects ADD COLUMN pinned_at INTEGER;
-- ---- end of projects ----
