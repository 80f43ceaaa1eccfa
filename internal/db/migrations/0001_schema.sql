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
-- Tasks: task lists, tasks with their search rows, and the people, projects
-- and tags that task descriptions refer to. The stores of people, projects
-- and tags own those three tables; they are created here with the tasks
-- that point at them.

CREATE TABLE people (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE CHECK (length(id) = 26),
  name TEXT NOT NULL CONSTRAINT people_name CHECK (length(name) BETWEEN 1 AND 100 AND name = trim(name)),
  sort_key TEXT NOT NULL,
  avatar_upload_id TEXT REFERENCES uploads (id),
  deleted_at INTEGER,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
) STRICT;

CREATE TABLE projects (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE CHECK (length(id) = 26),
  name TEXT NOT NULL CONSTRAINT projects_name CHECK (length(name) BETWEEN 1 AND 100 AND name = trim(name)),
  name_key TEXT NOT NULL,
  sort_key TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'active' CONSTRAINT projects_status CHECK (status IN ('planned', 'active', 'on_hold', 'done', 'cancelled')),
  start_date TEXT CONSTRAINT projects_start_date CHECK (start_date IS NULL OR date(start_date) IS start_date),
  deadline TEXT CONSTRAINT projects_deadline CHECK (deadline IS NULL OR date(deadline) IS deadline),
  external_reference TEXT CHECK (length(external_reference) BETWEEN 1 AND 100),
  external_url TEXT CHECK (length(external_url) BETWEEN 1 AND 2048)
    CONSTRAINT projects_external_url_web CHECK (lower(substr(external_url, 1, 7)) = 'http://' OR lower(substr(external_url, 1, 8)) = 'https://'),
  description_html TEXT NOT NULL DEFAULT '' CONSTRAINT projects_description CHECK (length(CAST(description_html AS BLOB)) <= 1048576),
  my_role TEXT CHECK (length(my_role) BETWEEN 1 AND 100),
  deleted_at INTEGER,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  CONSTRAINT projects_deadline_after_start CHECK (deadline IS NULL OR start_date IS NULL OR deadline >= start_date)
) STRICT;

CREATE TABLE tags (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE CHECK (length(id) = 26),
  name TEXT NOT NULL CONSTRAINT tags_name CHECK (length(name) BETWEEN 1 AND 50 AND instr(name, ',') = 0 AND instr(name, ' ') = 0),
  name_key TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
) STRICT;

CREATE TABLE task_lists (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE CHECK (length(id) = 26),
  name TEXT NOT NULL CONSTRAINT task_lists_name CHECK (length(name) BETWEEN 1 AND 100 AND name = trim(name)),
  name_key TEXT NOT NULL,
  sort_key TEXT NOT NULL,
  color TEXT NOT NULL CONSTRAINT task_lists_color CHECK (color IN ('slate', 'red', 'orange', 'amber', 'lime', 'emerald', 'teal', 'sky', 'blue', 'violet', 'fuchsia', 'rose')),
  icon TEXT CHECK (length(icon) BETWEEN 1 AND 50),
  position INTEGER NOT NULL CHECK (position >= 1),
  deleted_at INTEGER,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
) STRICT;

CREATE TABLE task_references (
  task_id TEXT NOT NULL REFERENCES tasks (id) ON DELETE CASCADE,
  person_id TEXT REFERENCES people (id) ON DELETE CASCADE,
  tag_id TEXT REFERENCES tags (id) ON DELETE CASCADE,
  project_id TEXT REFERENCES projects (id) ON DELETE CASCADE,
  CONSTRAINT task_references_one CHECK ((person_id IS NOT NULL) + (tag_id IS NOT NULL) + (project_id IS NOT NULL) = 1)
) STRICT;

CREATE TABLE tasks (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE CHECK (length(id) = 26),
  title TEXT NOT NULL CONSTRAINT tasks_title CHECK (length(title) BETWEEN 1 AND 200 AND title = trim(title)),
  status TEXT NOT NULL DEFAULT 'open' CONSTRAINT tasks_status CHECK (status IN ('open', 'completed', 'archived')),
  start_on TEXT CONSTRAINT tasks_start_on CHECK (start_on IS NULL OR date(start_on) IS start_on),
  deadline_on TEXT CONSTRAINT tasks_deadline_on CHECK (deadline_on IS NULL OR date(deadline_on) IS deadline_on),
  expires_on TEXT CONSTRAINT tasks_expires_on CHECK (expires_on IS NULL OR date(expires_on) IS expires_on),
  completed_at INTEGER,
  archived_at INTEGER,
  closed_at INTEGER GENERATED ALWAYS AS (coalesce(completed_at, archived_at)) VIRTUAL,
  expired INTEGER NOT NULL DEFAULT 0 CHECK (expired IN (0, 1)),
  task_list_id TEXT REFERENCES task_lists (id),
  person_id TEXT REFERENCES people (id),
  project_id TEXT REFERENCES projects (id),
  position INTEGER NOT NULL,
  home_deleted INTEGER NOT NULL DEFAULT 0 CHECK (home_deleted IN (0, 1)),
  description_html TEXT NOT NULL DEFAULT '' CONSTRAINT tasks_description CHECK (length(CAST(description_html AS BLOB)) <= 1048576),
  deleted_at INTEGER,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  CONSTRAINT tasks_one_home CHECK ((task_list_id IS NOT NULL) + (person_id IS NOT NULL) + (project_id IS NOT NULL) <= 1),
  CONSTRAINT tasks_status_stamps CHECK (
    (status = 'open' AND completed_at IS NULL AND archived_at IS NULL) OR
    (status = 'completed' AND completed_at IS NOT NULL AND archived_at IS NULL) OR
    (status = 'archived' AND archived_at IS NOT NULL AND completed_at IS NULL)),
  CONSTRAINT tasks_expired_archived CHECK (expired = 0 OR status = 'archived'),
  CONSTRAINT tasks_expires_after_start CHECK (expires_on IS NULL OR start_on IS NULL OR expires_on >= start_on),
  CONSTRAINT tasks_expires_after_deadline CHECK (expires_on IS NULL OR deadline_on IS NULL OR expires_on >= deadline_on)
) STRICT;

CREATE INDEX people_avatar_upload_id ON people (avatar_upload_id);
CREATE INDEX people_created_at_id ON people (created_at, id);
CREATE INDEX people_deleted_at ON people (deleted_at) WHERE deleted_at IS NOT NULL;
CREATE INDEX people_sort_key_id ON people (sort_key, id);
CREATE INDEX people_updated_at_id ON people (updated_at, id);

CREATE INDEX projects_created_at_id ON projects (created_at, id);
CREATE INDEX projects_deleted_at ON projects (deleted_at) WHERE deleted_at IS NOT NULL;
CREATE UNIQUE INDEX projects_name_key ON projects (name_key) WHERE deleted_at IS NULL;
CREATE INDEX projects_open_deadline ON projects (deadline) WHERE deleted_at IS NULL AND status IN ('planned', 'active', 'on_hold') AND deadline IS NOT NULL;
CREATE INDEX projects_sort_key_id ON projects (sort_key, id);
CREATE INDEX projects_updated_at_id ON projects (updated_at, id);

CREATE UNIQUE INDEX tags_name_key ON tags (name_key);
CREATE INDEX tags_name_key_id ON tags (name_key, id);
CREATE INDEX tags_updated_at_id ON tags (updated_at, id);

CREATE INDEX task_lists_deleted_at ON task_lists (deleted_at) WHERE deleted_at IS NOT NULL;
CREATE UNIQUE INDEX task_lists_name_key ON task_lists (name_key) WHERE deleted_at IS NULL;
CREATE INDEX task_lists_position_id ON task_lists (position, id);
CREATE INDEX task_lists_sort_key_id ON task_lists (sort_key, id);
CREATE INDEX task_lists_updated_at_id ON task_lists (updated_at, id);

CREATE UNIQUE INDEX task_references_person ON task_references (person_id, task_id) WHERE person_id IS NOT NULL;
CREATE UNIQUE INDEX task_references_project ON task_references (project_id, task_id) WHERE project_id IS NOT NULL;
CREATE UNIQUE INDEX task_references_tag ON task_references (tag_id, task_id) WHERE tag_id IS NOT NULL;
CREATE INDEX task_references_task_id ON task_references (task_id);

CREATE INDEX tasks_closed_at_id ON tasks (closed_at, id) WHERE closed_at IS NOT NULL;
CREATE INDEX tasks_completed_at_id ON tasks (completed_at, id) WHERE completed_at IS NOT NULL;
CREATE INDEX tasks_created_at_id ON tasks (created_at, id);
CREATE INDEX tasks_deleted_at ON tasks (deleted_at) WHERE deleted_at IS NOT NULL;
CREATE INDEX tasks_inbox ON tasks (position, id) WHERE task_list_id IS NULL AND person_id IS NULL AND project_id IS NULL AND status = 'open';
CREATE INDEX tasks_open_deadline_on ON tasks (deadline_on) WHERE status = 'open' AND deadline_on IS NOT NULL;
CREATE INDEX tasks_open_expires_on ON tasks (expires_on) WHERE status = 'open' AND expires_on IS NOT NULL;
CREATE INDEX tasks_open_start_on ON tasks (start_on) WHERE status = 'open';
CREATE INDEX tasks_person ON tasks (person_id, position, id) WHERE person_id IS NOT NULL;
CREATE INDEX tasks_position_id ON tasks (position, id);
CREATE INDEX tasks_project ON tasks (project_id, position, id) WHERE project_id IS NOT NULL;
CREATE INDEX tasks_task_list ON tasks (task_list_id, position, id) WHERE task_list_id IS NOT NULL;
CREATE INDEX tasks_updated_at_id ON tasks (updated_at, id);

CREATE VIRTUAL TABLE tasks_fts USING fts5 (title, content = '', contentless_delete = 1, tokenize = 'unicode61 remove_diacritics 2', prefix = '2 3');
INSERT INTO tasks_fts (tasks_fts, rank) VALUES ('automerge', 0);

CREATE VIRTUAL TABLE tasks_trigrams USING fts5 (title, content = '', contentless_delete = 1, tokenize = 'trigram');
INSERT INTO tasks_trigrams (tasks_trigrams, rank) VALUES ('automerge', 0);
-- ---- end of tasks ----

-- ---------------------------------------------------------------------------
-- People: key dates, e-mail addresses, phone numbers and social profiles of
-- a person, the links between two people, their positions at companies and
-- the two search indexes (rowid = people.seq). The people table itself is
-- created with the tasks above. Companies exist while a position names them.

CREATE TABLE companies (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE CHECK (length(id) = 26),
  name TEXT NOT NULL CONSTRAINT companies_name CHECK (length(name) BETWEEN 1 AND 100 AND name = trim(name)),
  name_key TEXT NOT NULL,
  sort_key TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
) STRICT;

CREATE TABLE email_addresses (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE CHECK (length(id) = 26),
  person_id TEXT NOT NULL REFERENCES people (id) ON DELETE CASCADE,
  address TEXT NOT NULL CHECK (length(address) BETWEEN 1 AND 254),
  label TEXT CHECK (length(label) BETWEEN 1 AND 30),
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
) STRICT;

CREATE TABLE key_dates (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE CHECK (length(id) = 26),
  person_id TEXT NOT NULL REFERENCES people (id) ON DELETE CASCADE,
  kind TEXT NOT NULL CHECK (kind IN ('birthday', 'anniversary', 'work_anniversary', 'first_met', 'name_day', 'memorial', 'other')),
  label TEXT CHECK (length(label) BETWEEN 1 AND 30),
  day INTEGER NOT NULL CHECK (day BETWEEN 1 AND 31),
  month INTEGER NOT NULL CHECK (month BETWEEN 1 AND 12),
  year INTEGER CHECK (year BETWEEN 1900 AND 9999),
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  CHECK (kind <> 'other' OR label IS NOT NULL)
) STRICT;

CREATE TABLE person_links (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE CHECK (length(id) = 26),
  person_id TEXT NOT NULL REFERENCES people (id) ON DELETE CASCADE,
  related_person_id TEXT NOT NULL REFERENCES people (id) ON DELETE CASCADE,
  kind TEXT NOT NULL CHECK (kind IN ('spouse', 'partner', 'ex_partner', 'sibling', 'step_sibling', 'cousin', 'sibling_in_law', 'parent', 'step_parent', 'guardian', 'grandparent', 'aunt_uncle', 'parent_in_law', 'godparent', 'friend', 'acquaintance', 'housemate', 'neighbour', 'introduced', 'coworker', 'business_partner', 'manager', 'mentor', 'teacher', 'employer', 'client', 'landlord')),
  note TEXT CHECK (length(note) BETWEEN 1 AND 500),
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  CONSTRAINT person_links_not_self CHECK (person_id <> related_person_id),
  CONSTRAINT person_links_symmetric_order CHECK (kind NOT IN ('spouse', 'partner', 'ex_partner', 'sibling', 'step_sibling', 'cousin', 'sibling_in_law', 'friend', 'acquaintance', 'housemate', 'neighbour', 'coworker', 'business_partner') OR person_id < related_person_id)
) STRICT;

CREATE TABLE phone_numbers (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE CHECK (length(id) = 26),
  person_id TEXT NOT NULL REFERENCES people (id) ON DELETE CASCADE,
  number TEXT NOT NULL CHECK (length(number) BETWEEN 1 AND 50),
  label TEXT CHECK (length(label) BETWEEN 1 AND 30),
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
) STRICT;

CREATE TABLE positions (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE CHECK (length(id) = 26),
  person_id TEXT NOT NULL REFERENCES people (id) ON DELETE CASCADE,
  title TEXT CONSTRAINT positions_title CHECK (length(title) BETWEEN 1 AND 100 AND title = trim(title)),
  company_id TEXT REFERENCES companies (id),
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  CONSTRAINT positions_title_or_company CHECK (title IS NOT NULL OR company_id IS NOT NULL)
) STRICT;

CREATE TABLE social_profiles (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE CHECK (length(id) = 26),
  person_id TEXT NOT NULL REFERENCES people (id) ON DELETE CASCADE,
  url TEXT NOT NULL CHECK (length(url) BETWEEN 1 AND 2048),
  label TEXT CHECK (length(label) BETWEEN 1 AND 30),
  platform TEXT CHECK (platform IN ('website', 'linkedin', 'instagram', 'facebook', 'x', 'bluesky', 'mastodon', 'threads', 'github', 'youtube', 'tiktok', 'other')),
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
) STRICT;

CREATE UNIQUE INDEX companies_name_key ON companies (name_key);
CREATE INDEX companies_sort_key_id ON companies (sort_key, id);
CREATE INDEX companies_updated_at_id ON companies (updated_at, id);

CREATE INDEX email_addresses_person_id ON email_addresses (person_id);

CREATE INDEX key_dates_month_day ON key_dates (month, day);
CREATE UNIQUE INDEX key_dates_one_birthday ON key_dates (person_id) WHERE kind = 'birthday';
CREATE INDEX key_dates_person_id ON key_dates (person_id);

CREATE INDEX person_links_created_at_id ON person_links (created_at, id);
CREATE UNIQUE INDEX person_links_pair_kind ON person_links (min(person_id, related_person_id), max(person_id, related_person_id), kind);
CREATE INDEX person_links_person_id ON person_links (person_id);
CREATE INDEX person_links_related_person_id ON person_links (related_person_id);
CREATE INDEX person_links_updated_at_id ON person_links (updated_at, id);

CREATE INDEX phone_numbers_person_id ON phone_numbers (person_id);

CREATE INDEX positions_company_id ON positions (company_id);
CREATE INDEX positions_person_id ON positions (person_id);

CREATE INDEX social_profiles_person_id ON social_profiles (person_id);

CREATE VIRTUAL TABLE people_fts USING fts5 (name, details, content = '', contentless_delete = 1, tokenize = 'unicode61 remove_diacritics 2', prefix = '2 3');
INSERT INTO people_fts (people_fts, rank) VALUES ('automerge', 0);

CREATE VIRTUAL TABLE people_trigrams USING fts5 (name, content = '', contentless_delete = 1, tokenize = 'trigram');
INSERT INTO people_trigrams (people_trigrams, rank) VALUES ('automerge', 0);
-- ---- end of people ----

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

-- ---------------------------------------------------------------------------
-- Projects: their members, the events of their history and the two search
-- indexes (rowid = projects.seq). The projects table itself is created with
-- the tasks above.

CREATE TABLE project_members (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE CHECK (length(id) = 26),
  project_id TEXT NOT NULL REFERENCES projects (id) ON DELETE CASCADE,
  person_id TEXT NOT NULL REFERENCES people (id) ON DELETE CASCADE,
  role TEXT CHECK (length(role) BETWEEN 1 AND 100),
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
) STRICT;

CREATE TABLE project_events (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE CHECK (length(id) = 26),
  project_id TEXT NOT NULL REFERENCES projects (id) ON DELETE CASCADE,
  kind TEXT NOT NULL CHECK (kind IN ('status', 'deadline', 'member_added', 'member_removed')),
  from_value TEXT,
  to_value TEXT,
  person_id TEXT REFERENCES people (id) ON DELETE CASCADE,
  role TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  CONSTRAINT project_events_status CHECK (kind <> 'status' OR (
    from_value IN ('planned', 'active', 'on_hold', 'done', 'cancelled') AND
    to_value IN ('planned', 'active', 'on_hold', 'done', 'cancelled') AND
    from_value <> to_value AND person_id IS NULL AND role IS NULL)),
  CONSTRAINT project_events_deadline CHECK (kind <> 'deadline' OR (
    (from_value IS NULL OR date(from_value) IS from_value) AND
    (to_value IS NULL OR date(to_value) IS to_value) AND
    (from_value IS NOT NULL OR to_value IS NOT NULL) AND
    from_value IS NOT to_value AND person_id IS NULL AND role IS NULL)),
  CONSTRAINT project_events_member CHECK (kind NOT IN ('member_added', 'member_removed') OR (
    from_value IS NULL AND to_value IS NULL AND person_id IS NOT NULL AND
    (role IS NULL OR (kind = 'member_added' AND length(role) BETWEEN 1 AND 100))))
) STRICT;

CREATE INDEX project_members_created_at_id ON project_members (created_at, id);
CREATE INDEX project_members_person_id ON project_members (person_id);
CREATE UNIQUE INDEX project_members_project_person ON project_members (project_id, person_id);
CREATE INDEX project_members_updated_at_id ON project_members (updated_at, id);

CREATE INDEX project_events_created_at_id ON project_events (created_at, id);
CREATE INDEX project_events_person_id ON project_events (person_id) WHERE person_id IS NOT NULL;
CREATE INDEX project_events_project_created_at_id ON project_events (project_id, created_at, id);
CREATE INDEX project_events_updated_at_id ON project_events (updated_at, id);

CREATE VIRTUAL TABLE projects_fts USING fts5 (name, details, content = '', contentless_delete = 1, tokenize = 'unicode61 remove_diacritics 2', prefix = '2 3');
INSERT INTO projects_fts (projects_fts, rank) VALUES ('automerge', 0);

CREATE VIRTUAL TABLE projects_trigrams USING fts5 (name, content = '', contentless_delete = 1, tokenize = 'trigram');
INSERT INTO projects_trigrams (projects_trigrams, rank) VALUES ('automerge', 0);
-- ---- end of projects ----

-- ---------------------------------------------------------------------------
-- Note categories.
-- ---- categories ----
-- Note categories: the owner's coloured groups of notes, in the owner's
-- order (positions from 1, gaps allowed).
CREATE TABLE categories (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE CHECK (length(id) = 26),
  name TEXT NOT NULL CONSTRAINT categories_name CHECK (length(name) BETWEEN 1 AND 50 AND name = trim(name)),
  name_key TEXT NOT NULL,
  color TEXT NOT NULL CONSTRAINT categories_color CHECK (color IN ('slate', 'red', 'orange', 'amber', 'lime', 'emerald', 'teal', 'sky', 'blue', 'violet', 'fuchsia', 'rose')),
  icon TEXT CHECK (length(icon) BETWEEN 1 AND 50),
  position INTEGER NOT NULL CHECK (position >= 1),
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
) STRICT;

CREATE UNIQUE INDEX categories_name_key ON categories (name_key);

CREATE INDEX categories_position_id ON categories (position, id);

CREATE INDEX categories_updated_at_id ON categories (updated_at, id);
-- ---- end of categories ----

-- ---------------------------------------------------------------------------
-- Notes and the link tables their bodies fill.
-- ---- notes ----
CREATE TABLE mentions (
  note_id TEXT NOT NULL REFERENCES notes (id) ON DELETE CASCADE,
  person_id TEXT NOT NULL REFERENCES people (id) ON DELETE CASCADE,
  PRIMARY KEY (note_id, person_id)
) STRICT, WITHOUT ROWID;

CREATE TABLE note_images (
  note_id TEXT NOT NULL REFERENCES notes (id) ON DELETE CASCADE,
  upload_id TEXT NOT NULL REFERENCES uploads (id) ON DELETE RESTRICT,
  PRIMARY KEY (note_id, upload_id)
) STRICT, WITHOUT ROWID;

CREATE TABLE notes (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE CHECK (length(id) = 26),
  title TEXT CONSTRAINT notes_title CHECK (length(title) BETWEEN 1 AND 200 AND title = trim(title)),
  category_id TEXT REFERENCES categories (id) ON DELETE SET NULL,
  body_html TEXT NOT NULL DEFAULT '' CONSTRAINT notes_body CHECK (length(CAST(body_html AS BLOB)) <= 1048576),
  image_count INTEGER NOT NULL DEFAULT 0 CHECK (image_count >= 0),
  edit_version INTEGER NOT NULL DEFAULT 1 CHECK (edit_version >= 1),
  edited_at INTEGER NOT NULL,
  pinned_at INTEGER,
  deleted_at INTEGER,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  auto_title INTEGER NOT NULL DEFAULT 1 CHECK (auto_title IN (0, 1)),
  title_body_digest TEXT CHECK (length(title_body_digest) = 64),
  search_body_length INTEGER NOT NULL DEFAULT 0 CHECK (search_body_length >= 0),
  CONSTRAINT notes_title_or_body CHECK (title IS NOT NULL OR body_html <> '')
) STRICT;

CREATE TABLE project_references (
  note_id TEXT NOT NULL REFERENCES notes (id) ON DELETE CASCADE,
  project_id TEXT NOT NULL REFERENCES projects (id) ON DELETE CASCADE,
  PRIMARY KEY (note_id, project_id)
) STRICT, WITHOUT ROWID;

CREATE TABLE taggings (
  note_id TEXT NOT NULL REFERENCES notes (id) ON DELETE CASCADE,
  tag_id TEXT NOT NULL REFERENCES tags (id) ON DELETE RESTRICT,
  PRIMARY KEY (note_id, tag_id)
) STRICT, WITHOUT ROWID;

CREATE INDEX mentions_person_id_note_id ON mentions (person_id, note_id);

CREATE INDEX note_images_upload_id ON note_images (upload_id);

CREATE INDEX notes_category_id ON notes (category_id);

CREATE INDEX notes_created_at_id ON notes (created_at, id);

CREATE INDEX notes_deleted_at ON notes (deleted_at) WHERE deleted_at IS NOT NULL;

CREATE INDEX notes_edited_at_id ON notes (edited_at, id);

CREATE INDEX notes_list ON notes (id, deleted_at, edited_at, created_at, updated_at, category_id, pinned_at);

CREATE INDEX notes_pinned_edited_at_id ON notes (edited_at, id) WHERE pinned_at IS NOT NULL;

CREATE INDEX notes_search ON notes (seq, id, deleted_at, edited_at, created_at, updated_at, category_id, pinned_at);

CREATE INDEX notes_untitled_auto ON notes (id, search_body_length) WHERE auto_title = 1 AND title IS NULL AND deleted_at IS NULL;

CREATE INDEX notes_updated_at_id ON notes (updated_at, id);

CREATE INDEX project_references_project_id_note_id ON project_references (project_id, note_id);

CREATE INDEX taggings_tag_id_note_id ON taggings (tag_id, note_id);

-- A note's search row: its folded title, the names of its tags, the people
-- it mentions and the projects it references, and its folded body text;
-- the rowid is the note's seq.
CREATE VIRTUAL TABLE notes_fts USING fts5 (title, labels, body, content = '', contentless_delete = 1, tokenize = 'unicode61 remove_diacritics 2', prefix = '2 3');

INSERT INTO notes_fts (notes_fts, rank) VALUES ('automerge', 0);
-- ---- end of notes ----

-- ---------------------------------------------------------------------------

-- ---- ai ----
-- Model providers: their API keys only as sealed values.
CREATE TABLE ai_providers (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE CHECK (length(id) = 26),
  name TEXT NOT NULL CONSTRAINT ai_providers_name CHECK (length(name) BETWEEN 1 AND 50 AND name = trim(name)),
  name_key TEXT NOT NULL,
  kind TEXT NOT NULL CONSTRAINT ai_providers_kind CHECK (kind IN ('openai_compatible', 'anthropic', 'mock')),
  base_url TEXT CONSTRAINT ai_providers_base_url CHECK (base_url IS NULL OR length(base_url) BETWEEN 1 AND 2048),
  api_key TEXT CHECK (api_key IS NULL OR length(api_key) > 0),
  last_succeeded_at INTEGER,
  last_failed_at INTEGER,
  last_error TEXT CHECK (last_error IS NULL OR length(last_error) BETWEEN 1 AND 255),
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  reply_timeout_seconds INTEGER CONSTRAINT ai_providers_reply_timeout
    CHECK (reply_timeout_seconds IS NULL OR reply_timeout_seconds BETWEEN 60 AND 3600),
  CONSTRAINT ai_providers_base_url_required CHECK (kind = 'mock' OR base_url IS NOT NULL)
) STRICT;

CREATE UNIQUE INDEX ai_providers_name_key ON ai_providers (name_key);

CREATE INDEX ai_providers_name_key_id ON ai_providers (name_key, id);

CREATE INDEX ai_providers_updated_at_id ON ai_providers (updated_at, id);

-- The models the owner added, at most one of them the default.
CREATE TABLE ai_models (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE CHECK (length(id) = 26),
  ai_provider_id TEXT NOT NULL REFERENCES ai_providers (id),
  identifier TEXT NOT NULL CONSTRAINT ai_models_identifier CHECK (length(identifier) BETWEEN 1 AND 255),
  name TEXT NOT NULL CONSTRAINT ai_models_name CHECK (length(name) BETWEEN 1 AND 50 AND name = trim(name)),
  name_key TEXT NOT NULL,
  is_default INTEGER NOT NULL DEFAULT 0 CHECK (is_default IN (0, 1)),
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
) STRICT;

CREATE UNIQUE INDEX ai_models_default ON ai_models (is_default) WHERE is_default = 1;

CREATE INDEX ai_models_name_key_id ON ai_models (name_key, id);

CREATE UNIQUE INDEX ai_models_provider_identifier ON ai_models (ai_provider_id, identifier);

CREATE INDEX ai_models_updated_at_id ON ai_models (updated_at, id);

-- The owner's choices for the AI tasks; no row: off, the default model.
CREATE TABLE ai_task_settings (
  task TEXT PRIMARY KEY CHECK (length(task) BETWEEN 1 AND 50),
  enabled INTEGER NOT NULL DEFAULT 0 CHECK (enabled IN (0, 1)),
  ai_model_id TEXT REFERENCES ai_models (id) ON DELETE SET NULL,
  reasoning TEXT CONSTRAINT ai_task_settings_reasoning CHECK (reasoning IN ('none', 'low', 'medium', 'high')),
  max_output_tokens INTEGER CONSTRAINT ai_task_settings_max_output_tokens CHECK (max_output_tokens BETWEEN 16 AND 32768),
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
) STRICT, WITHOUT ROWID;

CREATE INDEX ai_task_settings_ai_model_id ON ai_task_settings (ai_model_id);
-- ---- end of ai ----
-- Documents: the folder tree, documents (PDFs, images, e-mails) whose bytes
-- are uploads, their links to notes, projects, tasks and people, and the two
-- name-search indexes (rowid = documents.seq).
-- ---- documents ----
CREATE TABLE document_links (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE CHECK (length(id) = 26),
  document_id TEXT NOT NULL REFERENCES documents (id) ON DELETE CASCADE,
  note_id TEXT REFERENCES notes (id) ON DELETE CASCADE,
  project_id TEXT REFERENCES projects (id) ON DELETE CASCADE,
  task_id TEXT REFERENCES tasks (id) ON DELETE CASCADE,
  person_id TEXT REFERENCES people (id) ON DELETE CASCADE,
  target_hidden INTEGER NOT NULL DEFAULT 0 CHECK (target_hidden IN (0, 1)),
  created_at INTEGER NOT NULL,
  CONSTRAINT document_links_one_target CHECK (
    (note_id IS NOT NULL) + (project_id IS NOT NULL) + (task_id IS NOT NULL) + (person_id IS NOT NULL) = 1)
) STRICT;

CREATE TABLE documents (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE CHECK (length(id) = 26),
  name TEXT NOT NULL CONSTRAINT documents_name CHECK (length(name) BETWEEN 1 AND 200 AND name = trim(name)),
  sort_key TEXT NOT NULL,
  folder_id TEXT REFERENCES folders (id),
  upload_id TEXT NOT NULL REFERENCES uploads (id),
  deleted_at INTEGER,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  kind TEXT NOT NULL DEFAULT 'pdf' CONSTRAINT documents_kind CHECK (kind IN ('pdf', 'email', 'image')),
  email_id TEXT REFERENCES documents (id) CONSTRAINT documents_email_id CHECK (email_id IS NULL OR (kind = 'pdf' AND email_id <> id)),
  deleted_with_email INTEGER NOT NULL DEFAULT 0 CONSTRAINT documents_deleted_with_email CHECK (deleted_with_email IN (0, 1) AND (deleted_with_email = 0 OR deleted_at IS NOT NULL))
) STRICT;

CREATE TABLE folders (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE CHECK (length(id) = 26),
  parent_id TEXT REFERENCES folders (id),
  name TEXT NOT NULL CONSTRAINT folders_name CHECK (length(name) BETWEEN 1 AND 100 AND name = trim(name)),
  name_key TEXT NOT NULL,
  sort_key TEXT NOT NULL,
  color TEXT NOT NULL CONSTRAINT folders_color CHECK (color IN ('slate', 'red', 'orange', 'amber', 'lime', 'emerald', 'teal', 'sky', 'blue', 'violet', 'fuchsia', 'rose')),
  icon TEXT CHECK (length(icon) BETWEEN 1 AND 50),
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  CONSTRAINT folders_parent_not_self CHECK (parent_id IS NULL OR parent_id <> id)
) STRICT;

CREATE INDEX document_links_document_id ON document_links (document_id, target_hidden);
CREATE UNIQUE INDEX document_links_note ON document_links (note_id, document_id) WHERE note_id IS NOT NULL;
CREATE UNIQUE INDEX document_links_person ON document_links (person_id, document_id) WHERE person_id IS NOT NULL;
CREATE UNIQUE INDEX document_links_project ON document_links (project_id, document_id) WHERE project_id IS NOT NULL;
CREATE UNIQUE INDEX document_links_task ON document_links (task_id, document_id) WHERE task_id IS NOT NULL;

CREATE INDEX documents_created_at_id ON documents (created_at, id);
CREATE INDEX documents_deleted_at ON documents (deleted_at) WHERE deleted_at IS NOT NULL;
CREATE INDEX documents_email_id ON documents (email_id, sort_key, id) WHERE email_id IS NOT NULL;
CREATE INDEX documents_folder_id ON documents (folder_id, sort_key, id) WHERE folder_id IS NOT NULL;
CREATE INDEX documents_sort_key_id ON documents (sort_key, id);
CREATE INDEX documents_updated_at_id ON documents (updated_at, id);
CREATE UNIQUE INDEX documents_upload_id ON documents (upload_id);

CREATE INDEX folders_parent_id ON folders (parent_id, sort_key, id);
CREATE UNIQUE INDEX folders_parent_name_key ON folders (coalesce(parent_id, ''), name_key);
CREATE INDEX folders_sort_key_id ON folders (sort_key, id);
CREATE INDEX folders_updated_at_id ON folders (updated_at, id);

CREATE VIRTUAL TABLE documents_fts USING fts5 (name, content = '', contentless_delete = 1, tokenize = 'unicode61 remove_diacritics 2', prefix = '2 3');
INSERT INTO documents_fts (documents_fts, rank) VALUES ('automerge', 0);

CREATE VIRTUAL TABLE documents_trigrams USING fts5 (name, content = '', contentless_delete = 1, tokenize = 'trigram');
INSERT INTO documents_trigrams (documents_trigrams, rank) VALUES ('automerge', 0);
-- ---- end of documents ----

-- ---------------------------------------------------------------------------
-- ---- update ----
-- The owner's update choices and the last release check: one row at most,
-- none meaning the defaults (the stable channel, checks on).
CREATE TABLE update_state (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  channel TEXT NOT NULL CHECK (channel IN ('stable', 'beta')),
  checks INTEGER NOT NULL CHECK (checks IN (0, 1)),
  dismissed_version TEXT CHECK (length(dismissed_version) BETWEEN 5 AND 64),
  latest_version TEXT CHECK (length(latest_version) BETWEEN 5 AND 64),
  checked_at INTEGER,
  error TEXT CHECK (length(error) BETWEEN 1 AND 500),
  updated_at INTEGER NOT NULL
) STRICT;
-- ---- end of update ----
