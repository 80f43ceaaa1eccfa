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
