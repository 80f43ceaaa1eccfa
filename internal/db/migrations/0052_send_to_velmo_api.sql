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
