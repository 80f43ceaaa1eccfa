-- Calendar_hidden_events and hidden_from_today of calendar_feeds.
-- The statements come with the subsystem that owns these tables.

-- ---- calendar: hidden_from_today of calendar_feeds ----
ALTER TABLE calendar_feeds ADD COLUMN hidden_from_today INTEGER NOT NULL DEFAULT 0 CONSTRAINT calendar_feeds_hidden_from_today CHECK (hidden_from_today IN (0, 1));
-- ---- end of calendar ----
