-- The notes index of pinned notes by creation time.
-- The statements come with the subsystem that owns these tables.

-- ---- notes ----
DROP INDEX IF EXISTS notes_pinned_edited_at_id;
CREATE INDEX notes_pinned_created_at_id ON notes (created_at, id) WHERE pinned_at IS NOT NULL;
-- ---- end of notes ----
