-- The state of the cloud account link.
-- The statements come with the subsystem that owns these tables.

-- ---- kivo ----
CREATE TABLE kivo_state (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  state TEXT NOT NULL CONSTRAINT kivo_state_state CHECK (state IN ('not_connected', 'connected', 'moved', 'copied')),
  install_name TEXT CONSTRAINT kivo_state_install_name CHECK (length(install_name) BETWEEN 1 AND 100),
  install_id TEXT CONSTRAINT kivo_state_install_id CHECK (length(install_id) BETWEEN 1 AND 100),
  refresh_token TEXT CONSTRAINT kivo_state_refresh_token CHECK (length(refresh_token) BETWEEN 1 AND 500),
  next_refresh_token TEXT CONSTRAINT kivo_state_next_refresh_token CHECK (length(next_refresh_token) BETWEEN 1 AND 500),
  private_key TEXT CONSTRAINT kivo_state_private_key CHECK (length(private_key) BETWEEN 1 AND 500),
  asked_at INTEGER,
  account_email TEXT CONSTRAINT kivo_state_account_email CHECK (length(account_email) BETWEEN 1 AND 320),
  error TEXT CONSTRAINT kivo_state_error CHECK (error = 'unreachable'),
  checked_at INTEGER,
  updated_at INTEGER NOT NULL,
  CONSTRAINT kivo_state_connected CHECK (state <> 'connected' OR refresh_token IS NOT NULL)
) STRICT;
-- ---- end of kivo ----
