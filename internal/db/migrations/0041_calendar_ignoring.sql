-- Calendar_ignored_events.
-- The statements come with the subsystem that owns these tables.

-- ---- calendar: occurrences, or whole events (the empty key), the owner ignores ----
CREATE TABLE calendar_ignored_events (
  feed_id TEXT NOT NULL REFERENCES calendar_feeds (id) ON DELETE CASCADE,
  uid TEXT NOT NULL CHECK (length(uid) >= 1),
  key TEXT NOT NULL CHECK (length(key) <= 64),
  ignored_at INTEGER NOT NULL,
  PRIMARY KEY (feed_id, uid, key)
) STRICT, WITHOUT ROWID;
-- ---- end of calendar ----
