-- The backup service's settings: one row at most, none meaning the defaults.
CREATE TABLE backup_settings (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  dir TEXT CHECK (length(dir) BETWEEN 1 AND 1024),
  daily INTEGER NOT NULL DEFAULT 0 CHECK (daily IN (0, 1)),
  keep INTEGER NOT NULL DEFAULT 10 CHECK (keep BETWEEN 1 AND 100),
  failed_at INTEGER,
  error TEXT CHECK (length(error) BETWEEN 1 AND 500),
  updated_at INTEGER NOT NULL
) STRICT;
