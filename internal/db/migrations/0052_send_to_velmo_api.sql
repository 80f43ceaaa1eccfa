-- Deposits from the send API (send_api_state, deposit_failures, deposited_at and deposit_source); deletes the jobs of removed kinds.
-- The statements come with the subsystem that owns these tables.

-- ---- tasks ----
ALTER TABLE tasks ADD COLUMN deposited_at INTEGER;
ALTER TABLE tasks ADD COLUMN deposit_source TEXT CONSTRAINT tasks_deposit_source CHECK (length(deposit_source) BETWEEN 1 AND 50);
-- ---- end of tasks ----

-- ---- notes ----
ALTER TABLE notes ADD COLUMN deposited_at INTEGER;
ALTER TABLE notes ADD COLUMN deposit_source TEXT CONSTRAINT notes_deposit_source CHECK (length(deposit_source) BETWEEN 1 AND 50);
-- ---- end of notes ----

-- ---- documents ----
ALTER TABLE documents ADD COLUMN deposited_at INTEGER;
ALTER TABLE documents ADD COLUMN deposit_source TEXT CONSTRAINT documents_deposit_source CHECK (length(deposit_source) BETWEEN 1 AND 50);
-- ---- end of documents ----

-- ---- sendto ----
CREATE TABLE send_api_state (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  url TEXT CONSTRAINT send_api_state_url CHECK (length(url) BETWEEN 1 AND 200),
  tokens TEXT NOT NULL DEFAULT '[]' CHECK (json_valid(tokens) AND json_type(tokens) = 'array'),
  waiting INTEGER NOT NULL DEFAULT 0 CHECK (waiting >= 0),
  skipped INTEGER NOT NULL DEFAULT 0 CHECK (skipped >= 0),
  lost INTEGER NOT NULL DEFAULT 0 CHECK (lost >= 0),
  expired INTEGER NOT NULL DEFAULT 0 CHECK (expired >= 0),
  expired_seen INTEGER CHECK (expired_seen >= 0),
  error TEXT CHECK (error = 'unreachable'),
  checked_at INTEGER,
  collected_at INTEGER,
  updated_at INTEGER NOT NULL
) STRICT;

CREATE TABLE deposit_failures (
  id TEXT PRIMARY KEY CHECK (length(id) BETWEEN 26 AND 30),
  failures INTEGER NOT NULL CHECK (failures >= 1),
  first_failed_at INTEGER NOT NULL,
  last_failed_at INTEGER NOT NULL
) STRICT;
-- ---- end of sendto ----
