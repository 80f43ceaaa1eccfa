-- Calendar_hidden_events and hidden_from_today of calendar_feeds.
-- The statements come with the subsystem that owns these tables.

-- ---- calendar: hidden_from_today of calendar_feeds ----
ALTER TABLE calendar_feeds ADD COLUMN hidden_from_today INTEGER NOT NULL DEFAULT 0 CONSTRAINT calendar_feeds_hidden_from_today CHECK (hidden_from_today IN (0, 1));
-- ---- end of calendar ----

-- ---- calendar: occurrences of feed events the owner hid ----
CREATE TABLE calendar_hidden_events (
  key TEXT PRIMARY KEY CHECK (length(key) BETWEEN 1 AND 64),
  feed_id TEXT NOT NULL REFERENCES calendar_feeds (id) ON DELETE CASCADE,
  hidden_at INTEGER NOT NULL
) STRICT, WITHOUT ROWID;

CREATE INDEX calendar_hidden_events_feed_id ON calendar_hidden_events (feed_id);
-- ---- end of calendar ----
