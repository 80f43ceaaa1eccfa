-- The base schema. Rules every migration keeps:
--
-- * Every table is STRICT. Times are INTEGER Unix milliseconds UTC; days
--   without a time are TEXT year-month-day, checked with
--   CHECK (date(x) = x).
-- * A synced record has `seq INTEGER PRIMARY KEY AUTOINCREMENT` (never leaves
--   the database, keys its full-text rows, never reused) and
--   `id TEXT NOT NULL UNIQUE CHECK (length(id) = 26)`, a ULID, which the API,
--   addresses, note bodies and foreign keys use.
-- * Tables that never leave this server (owner, settings, sessions, tokens,
--   recovery, idempotency keys, tombstones, jobs, update state) keep plain
--   integer ids.
-- * Every FTS5 table is contentless (content = '', contentless_delete = 1)
--   and is followed at once by
--   INSERT INTO t (t, rank) VALUES ('automerge', 0); the server merges in
--   the background instead.
-- * A data migration that writes times takes a migration time no earlier
--   than the machine's time in milliseconds, than settings.clock_ms + 1 and
--   than one more than the newest stamp of the kind it writes (kept in a
--   temporary table when several statements share it), and at its end sets
--   clock_ms to the larger of itself and the newest time it wrote.
-- * A data migration that makes synced records makes their ids in SQL: 10
--   characters of "0123456789abcdefghjkmnpqrstvwxyz" for the migration time
--   (5 bits each, the first from bits 45 to 49), then 16 lower-case hex
--   digits of 8 random bytes.
-- * A data migration that queues work inserts job rows with kind, args (a
--   JSON object), unique_key, and run_at = created_at = the migration time.
-- * A CHECK that only widens is edited in sqlite_schema between
--   PRAGMA writable_schema = ON and PRAGMA writable_schema = RESET; every
--   other change of a constraint rebuilds the table (create, copy, drop,
--   rename). Migrations run with foreign keys off and are checked with
--   PRAGMA foreign_key_check before they commit.
--
-- Tables are laid out as the schema prints them: tables by name, then
-- indexes, then triggers.

-- Tombstones of deleted records, the deletion feed.
CREATE TABLE deletions (
  id INTEGER PRIMARY KEY,
  record_type TEXT NOT NULL CHECK (length(record_type) BETWEEN 1 AND 50),
  record_id TEXT NOT NULL CHECK (length(record_id) = 26),
  deleted_at INTEGER NOT NULL
) STRICT;

-- The persistent job queue.
CREATE TABLE jobs (
  id INTEGER PRIMARY KEY,
  kind TEXT NOT NULL CHECK (length(kind) BETWEEN 1 AND 100),
  args TEXT NOT NULL DEFAULT '{}' CHECK (json_valid(args)),
  unique_key TEXT,
  state TEXT NOT NULL DEFAULT 'ready' CHECK (state IN ('ready', 'running', 'failed')),
  run_at INTEGER NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0 CHECK (attempts >= 0),
  last_error TEXT,
  locked_at INTEGER,
  created_at INTEGER NOT NULL
) STRICT;

-- The install's single row: its secret and the latest time a write
-- transaction used.
CREATE TABLE settings (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  secret BLOB NOT NULL CHECK (length(secret) = 32),
  clock_ms INTEGER NOT NULL DEFAULT 0 CHECK (clock_ms >= 0)
) STRICT;

CREATE INDEX deletions_deleted_at_id ON deletions (deleted_at, id);

CREATE UNIQUE INDEX deletions_record ON deletions (record_type, record_id);

CREATE INDEX jobs_state_run_at ON jobs (state, run_at);

CREATE UNIQUE INDEX jobs_unique_key_ready ON jobs (unique_key) WHERE state = 'ready';

-- Uploaded files, stored once per content under files/ by the SHA-256 of
-- their bytes; other records refer to an upload by its id.
CREATE TABLE uploads (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE CHECK (length(id) = 26),
  token TEXT NOT NULL CHECK (length(token) = 32),
  digest BLOB NOT NULL CHECK (length(digest) = 32),
  filename TEXT NOT NULL CONSTRAINT uploads_filename CHECK (length(filename) BETWEEN 1 AND 255),
  content_type TEXT NOT NULL CHECK (content_type IN ('image/jpeg', 'image/png', 'image/webp', 'image/gif', 'application/pdf')),
  byte_size INTEGER NOT NULL CHECK (byte_size > 0),
  width INTEGER CHECK (width > 0),
  height INTEGER CHECK (height > 0),
  used_at INTEGER,
  created_at INTEGER NOT NULL,
  page_thumbnail INTEGER CONSTRAINT uploads_page_thumbnail CHECK (page_thumbnail IS NULL OR (page_thumbnail IN (0, 1) AND content_type = 'application/pdf')),
  CONSTRAINT uploads_dimensions CHECK ((width IS NULL) = (content_type IN ('application/pdf')) AND (height IS NULL) = (width IS NULL))
) STRICT;

CREATE INDEX uploads_digest ON uploads (digest);

CREATE UNIQUE INDEX uploads_token ON uploads (token);

CREATE INDEX uploads_unused_created_at ON uploads (created_at) WHERE used_at IS NULL;

-- ---------------------------------------------------------------------------
-- Accounts: the owner, browser sessions, API tokens, idempotency keys and
-- recovery links. Every secret a client presents is kept only as its
-- SHA-256 (token_digest).

CREATE TABLE api_tokens (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL CHECK (length(name) BETWEEN 1 AND 50 AND name = trim(name)),
  token_digest BLOB NOT NULL CHECK (length(token_digest) = 32),
  last_used_at INTEGER,
  expires_at INTEGER,
  revoked_at INTEGER,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
) STRICT;

-- Remembered answers of POSTs sent with an Idempotency-Key; status is NULL
-- while the first request runs.
CREATE TABLE idempotency_keys (
  id INTEGER PRIMARY KEY,
  api_token_id INTEGER NOT NULL REFERENCES api_tokens (id) ON DELETE CASCADE,
  key TEXT NOT NULL CHECK (length(key) BETWEEN 1 AND 255),
  method TEXT NOT NULL CHECK (length(method) BETWEEN 1 AND 10),
  path TEXT NOT NULL CHECK (length(path) >= 1),
  request_digest BLOB NOT NULL CHECK (length(request_digest) = 32),
  status INTEGER CHECK (status BETWEEN 200 AND 299),
  body BLOB,
  content_type TEXT,
  location TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
) STRICT;

CREATE TABLE owner (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  name TEXT NOT NULL CONSTRAINT owner_name CHECK (length(name) BETWEEN 1 AND 100 AND name = trim(name)),
  time_zone TEXT NOT NULL DEFAULT 'UTC' CONSTRAINT owner_time_zone CHECK (length(time_zone) BETWEEN 1 AND 100),
  accent TEXT NOT NULL DEFAULT 'iris' CONSTRAINT owner_accent CHECK (accent IN ('iris', 'coral', 'jade', 'saffron', 'orchid', 'steel')),
  theme TEXT NOT NULL DEFAULT 'system' CONSTRAINT owner_theme CHECK (theme IN ('system', 'light', 'dark')),
  code_theme TEXT NOT NULL DEFAULT 'match' CONSTRAINT owner_code_theme CHECK (code_theme IN ('match', 'light', 'dark')),
  username TEXT NOT NULL CONSTRAINT owner_username CHECK (length(username) BETWEEN 1 AND 50 AND username = trim(username)),
  password_digest TEXT CHECK (password_digest LIKE '$argon2id$%'),
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
) STRICT;

CREATE TABLE recovery_tokens (
  id INTEGER PRIMARY KEY,
  token_digest BLOB NOT NULL CHECK (length(token_digest) = 32),
  expires_at INTEGER NOT NULL,
  used_at INTEGER,
  used_from_ip TEXT CHECK (length(used_from_ip) <= 64),
  signed_out_count INTEGER CHECK (signed_out_count >= 0),
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
) STRICT;

CREATE TABLE sessions (
  id INTEGER PRIMARY KEY,
  token_digest BLOB NOT NULL CHECK (length(token_digest) = 32),
  csrf_token TEXT NOT NULL CHECK (length(csrf_token) >= 32),
  remember INTEGER NOT NULL DEFAULT 0 CHECK (remember IN (0, 1)),
  user_agent TEXT CHECK (length(user_agent) <= 500),
  ip TEXT CHECK (length(ip) <= 64),
  last_active_at INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
) STRICT;

CREATE INDEX api_tokens_revoked_at ON api_tokens (revoked_at);
CREATE UNIQUE INDEX api_tokens_token_digest ON api_tokens (token_digest);

CREATE INDEX idempotency_keys_created_at ON idempotency_keys (created_at);
CREATE UNIQUE INDEX idempotency_keys_scope ON idempotency_keys (api_token_id, key, method, path);

CREATE UNIQUE INDEX recovery_tokens_token_digest ON recovery_tokens (token_digest);

CREATE INDEX sessions_last_active_at ON sessions (last_active_at);
CREATE UNIQUE INDEX sessions_token_digest ON sessions (token_digest);
-- ---- end of accounts ----
