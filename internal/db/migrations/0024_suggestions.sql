-- AI suggestions and suggestion_runs.
-- The statements come with the subsystem that owns these tables.

-- ---- tasks: the note or document a task was made from ----
ALTER TABLE tasks ADD COLUMN from_note_id TEXT CHECK (length(from_note_id) = 26);
ALTER TABLE tasks ADD COLUMN from_document_id TEXT CHECK (length(from_document_id) = 26);
CREATE INDEX tasks_from_note_id ON tasks (from_note_id) WHERE from_note_id IS NOT NULL;
CREATE INDEX tasks_from_document_id ON tasks (from_document_id) WHERE from_document_id IS NOT NULL;
-- ---- end of tasks ----
