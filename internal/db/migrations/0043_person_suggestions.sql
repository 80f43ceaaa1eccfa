-- Suggestions rebuilt with 'person' among the kinds; queues document_people_backfill.
-- The statements come with the subsystem that owns these tables.

-- ---- suggestions ----
-- The suggestions table already admits people (0024); the documents that
-- exist now are read for the people they name.
INSERT INTO jobs (kind, args, unique_key, run_at, created_at)
SELECT 'document_people_backfill', '{}', 'document_people_backfill', now, now
FROM (SELECT CAST(unixepoch('subsec') * 1000 AS INTEGER) AS now)
WHERE EXISTS (SELECT 1 FROM documents);
-- ---- end of suggestions ----
