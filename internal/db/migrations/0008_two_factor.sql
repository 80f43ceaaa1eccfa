-- The owner's second factor and its recovery codes.

-- Authenticator apps; the secret is sealed (secret.Sealer, label
-- "authenticators.secret").
CREATE TABLE authenticators (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL CONSTRAINT authenticators_name CHECK (length(name) BETWEEN 1 AND 50 AND name = trim(name)),
  name_key TEXT NOT NULL,
  secret TEXT NOT NULL CHECK (secret LIKE 'v1.%'),
  last_used_step INTEGER CHECK (last_used_step >= 0),
  last_used_at INTEGER,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
) STRICT;

-- Sign-ins whose password passed and whose code is pending.
CREATE TABLE sign_in_challenges (
  id INTEGER PRIMARY KEY,
  token_digest BLOB NOT NULL CHECK (length(token_digest) = 32),
  remember INTEGER NOT NULL CHECK (remember IN (0, 1)),
  attempts INTEGER NOT NULL DEFAULT 0 CHECK (attempts BETWEEN 0 AND 5),
  expires_at INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
) STRICT;

-- Browsers that skip the code for 30 days.
CREATE TABLE trusted_devices (
  id INTEGER PRIMARY KEY,
  token_digest BLOB NOT NULL CHECK (length(token_digest) = 32),
  user_agent TEXT CHECK (length(user_agent) <= 500),
  expires_at INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
) STRICT;

CREATE UNIQUE INDEX authenticators_name_key ON authenticators (name_key);
CREATE INDEX sign_in_challenges_expires_at ON sign_in_challenges (expires_at);
CREATE UNIQUE INDEX sign_in_challenges_token_digest ON sign_in_challenges (token_digest);
CREATE INDEX trusted_devices_expires_at ON trusted_devices (expires_at);
CREATE UNIQUE INDEX trusted_devices_token_digest ON trusted_devices (token_digest);
