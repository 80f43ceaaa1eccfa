-- Remote access and paired devices.
-- The statements come with the subsystem that owns these tables.

-- ---- accounts: the kind of an API token ('remote' for a paired device's) ----
ALTER TABLE api_tokens ADD COLUMN kind TEXT NOT NULL DEFAULT 'api' CONSTRAINT api_tokens_kind CHECK (kind IN ('api', 'remote'));
-- ---- end of accounts ----
