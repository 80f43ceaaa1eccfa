-- Uid of calendar_hidden_events and its index.
-- The statements come with the subsystem that owns these tables.

-- ---- calendar: the UID of a hidden occurrence's event, so a sync can prune hides of events that left ----
ALTER TABLE calendar_hidden_events ADD COLUMN uid TEXT CHECK (length(uid) >= 1);

CREATE INDEX calendar_hidden_events_feed_uid ON calendar_hidden_events (feed_id, uid);
-- ---- end of calendar ----
