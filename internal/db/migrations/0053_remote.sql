-- Remote access and paired devices.
-- The statements come with the subsystem that owns these tables.

-- ---- accounts: the kind of an API token ('remote' for a paired device's) ----
ALTER TABLE api_tokens ADD COLUMN kind TEXT NOT NULL DEFAULT 'api' CONSTRAINT api_tokens_kind CHECK (kind IN ('api', 'remote'));
-- ---- end of accounts ----

-- ---- remote: the install's state on the relay and its paired devices ----
-- One row: whether Remote is on, the route on the relay, the TLS identity
-- (the private key sealed) and the relay's usage cap.
CREATE TABLE remote_state (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  enabled INTEGER NOT NULL DEFAULT 0 CHECK (enabled IN (0, 1)),
  route TEXT CHECK (length(route) = 22),
  private_key TEXT CHECK (length(private_key) BETWEEN 1 AND 1000),
  certificate TEXT CHECK (length(certificate) BETWEEN 1 AND 4000),
  capped_until INTEGER,
  updated_at INTEGER NOT NULL,
  CONSTRAINT remote_state_identity CHECK (
    (route IS NULL AND private_key IS NULL AND certificate IS NULL) OR
    (route IS NOT NULL AND private_key IS NOT NULL AND certificate IS NOT NULL))
) STRICT;

CREATE TABLE remote_devices (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL CONSTRAINT remote_devices_name CHECK (length(name) BETWEEN 1 AND 50 AND name = trim(name)),
  key_fingerprint TEXT NOT NULL UNIQUE CHECK (length(key_fingerprint) = 43),
  api_token_id INTEGER NOT NULL UNIQUE REFERENCES api_tokens (id) ON DELETE CASCADE,
  last_seen_at INTEGER,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
) STRICT;
-- ---- end of remote ----
