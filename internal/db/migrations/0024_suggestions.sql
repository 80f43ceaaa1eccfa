-- AI suggestions and suggestion_runs.
-- The statements come with the subsystem that owns these tables.

-- ---- tasks: the note or document a task was made from ----
ALTER TABLE tasks ADD COLUMN from_note_id TEXT CHECK (length(from_note_id) = 26);
ALTER TABLE tasks ADD COLUMN from_document_id TEXT CHECK (length(from_document_id) = 26);
CREATE INDEX tasks_from_note_id ON tasks (from_note_id) WHERE from_note_id IS NOT NULL;
CREATE INDEX tasks_from_document_id ON tasks (from_document_id) WHERE from_document_id IS NOT NULL;
-- ---- end of tasks ----

-- ---- suggestions ----
-- Person suggestions of documents, in their current shape (the table's
-- earlier kinds and columns never held rows here). The fingerprint names
-- what is suggested ("person:<id>:"), whatever the source.
CREATE TABLE suggestions (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE CHECK (length(id) = 26),
  kind TEXT NOT NULL CONSTRAINT suggestions_kind CHECK (kind = 'person'),
  status TEXT NOT NULL DEFAULT 'pending' CONSTRAINT suggestions_status CHECK (status IN ('pending', 'accepted', 'declined')),
  source_type TEXT NOT NULL CONSTRAINT suggestions_source_type CHECK (source_type = 'document'),
  source_id TEXT NOT NULL CHECK (length(source_id) = 26),
  source_deleted INTEGER NOT NULL DEFAULT 0 CHECK (source_deleted IN (0, 1)),
  title TEXT NOT NULL CHECK (length(title) BETWEEN 1 AND 200),
  payload TEXT NOT NULL CHECK (json_valid(payload)),
  fingerprint TEXT NOT NULL CHECK (length(fingerprint) BETWEEN 1 AND 300),
  result_id TEXT CHECK (length(result_id) = 26),
  decided_at INTEGER,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  CONSTRAINT suggestions_result CHECK ((status = 'accepted') = (result_id IS NOT NULL)),
  CONSTRAINT suggestions_decided CHECK ((status = 'pending') = (decided_at IS NULL))
) STRICT;

CREATE INDEX suggestions_pending ON suggestions (created_at, id) WHERE status = 'pending';
CREATE UNIQUE INDEX suggestions_source_fingerprint ON suggestions (source_type, source_id, fingerprint);
CREATE INDEX suggestions_updated_at ON suggestions (updated_at, id);
CREATE INDEX suggestions_fingerprint ON suggestions (fingerprint);
-- ---- end of suggestions ----
