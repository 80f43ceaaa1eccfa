-- The owner's own person (is_me, time_zone of people, relationships turned into person links); queues jobs.
-- The statements come with the subsystem that owns these tables.

-- ---- people: the owner's own person (columns only; the people store adds Me itself) ----
ALTER TABLE people ADD COLUMN is_me INTEGER NOT NULL DEFAULT 0 CONSTRAINT people_is_me CHECK (is_me IN (0, 1));
ALTER TABLE people ADD COLUMN time_zone TEXT CONSTRAINT people_time_zone CHECK ((time_zone IS NULL OR length(time_zone) BETWEEN 1 AND 100) AND (is_me = 0 OR time_zone IS NOT NULL));
CREATE UNIQUE INDEX people_me ON people (is_me) WHERE is_me = 1;
-- ---- end of people ----
