-- Aliases of people.
-- The statements come with the subsystem that owns these tables.

-- ---- people ----
ALTER TABLE people ADD COLUMN aliases TEXT NOT NULL DEFAULT '[]' CONSTRAINT people_aliases CHECK (json_valid(aliases) AND json_type(aliases) = 'array');
-- ---- end of people ----
