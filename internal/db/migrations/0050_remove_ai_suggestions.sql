-- Removes all suggestions but people from documents, with tombstones; deletes the jobs of removed kinds; advances clock_ms.
-- The statements come with the subsystem that owns these tables.

-- ---- tasks ----
DROP INDEX tasks_from_note_id;
DROP INDEX tasks_from_document_id;
ALTER TABLE tasks DROP COLUMN from_note_id;
ALTER TABLE tasks DROP COLUMN from_document_id;
-- ---- end of tasks ----
