-- The owner's own calendar entries.
-- The statements come with the subsystem that owns these tables.

-- ---- calendar: the owner's own entries, one day each (deposits and types included) ----
CREATE TABLE calendar_entries (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE CHECK (length(id) = 26),
  title TEXT NOT NULL CONSTRAINT calendar_entries_title CHECK (length(title) BETWEEN 1 AND 200 AND title = trim(title)),
  all_day INTEGER NOT NULL CHECK (all_day IN (0, 1)),
  start_on TEXT NOT NULL CONSTRAINT calendar_entries_start_on CHECK (date(start_on) IS start_on),
  starts_at INTEGER,
  ends_at INTEGER,
  zone TEXT CHECK (length(zone) BETWEEN 1 AND 100),
  location TEXT CONSTRAINT calendar_entries_location CHECK (length(location) BETWEEN 1 AND 200),
  notes TEXT CONSTRAINT calendar_entries_notes CHECK (length(notes) BETWEEN 1 AND 4000),
  deleted_at INTEGER,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  deposited_at INTEGER,
  deposit_source TEXT CONSTRAINT calendar_entries_deposit_source CHECK (length(deposit_source) BETWEEN 1 AND 50),
  type_key TEXT CHECK (length(type_key) BETWEEN 1 AND 50),
  type_chosen INTEGER NOT NULL DEFAULT 0 CHECK (type_chosen IN (0, 1)),
  CONSTRAINT calendar_entries_times CHECK (CASE WHEN all_day = 1
    THEN starts_at IS NULL AND ends_at IS NULL AND zone IS NULL
    ELSE starts_at IS NOT NULL AND ends_at > starts_at AND zone IS NOT NULL END)
) STRICT;

CREATE INDEX calendar_entries_start_on ON calendar_entries (start_on) WHERE deleted_at IS NULL;

CREATE INDEX calendar_entries_updated_at ON calendar_entries (updated_at, id);

CREATE INDEX calendar_entries_deleted_at ON calendar_entries (deleted_at) WHERE deleted_at IS NOT NULL;

CREATE INDEX calendar_entries_type_date ON calendar_entries (type_key, start_on, id) WHERE deleted_at IS NULL;

-- The built-in calendar's settings: exactly one row.
CREATE TABLE calendar_velmo (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  color TEXT NOT NULL DEFAULT 'fuchsia' CONSTRAINT calendar_velmo_color CHECK (color IN ('slate', 'red', 'orange', 'amber', 'lime', 'emerald', 'teal', 'sky', 'blue', 'violet', 'fuchsia', 'rose')),
  hidden_from_today INTEGER NOT NULL DEFAULT 0 CONSTRAINT calendar_velmo_hidden_from_today CHECK (hidden_from_today IN (0, 1)),
  updated_at INTEGER NOT NULL
) STRICT;

INSERT INTO calendar_velmo (id, updated_at) VALUES (1, unixepoch() * 1000);
-- ---- end of calendar ----
