-- Saved event types.
-- The statements come with the subsystem that owns these tables.

-- ---- calendar: the type saved for each feed component once it was first seen ----
-- Keyed by feed, UID and RECURRENCE-ID (empty for a master), not by the
-- event row, which every changed sync makes anew. A NULL type is an
-- assignment of no type.
CREATE TABLE calendar_event_types (
  feed_id TEXT NOT NULL REFERENCES calendar_feeds (id) ON DELETE CASCADE,
  uid TEXT NOT NULL,
  recurrence_id TEXT NOT NULL,
  type_key TEXT CHECK (length(type_key) BETWEEN 1 AND 50),
  PRIMARY KEY (feed_id, uid, recurrence_id)
) STRICT;
-- ---- end of calendar ----
