-- Keys of event types.
-- The statements come with the subsystem that owns these tables.

-- ---- calendar: the owner's type choice for a whole series ----
-- A NULL type is the owner's choice of no type.
CREATE TABLE calendar_event_type_overrides (
  feed_id TEXT NOT NULL REFERENCES calendar_feeds (id) ON DELETE CASCADE,
  uid TEXT NOT NULL,
  type_key TEXT CHECK (length(type_key) BETWEEN 1 AND 50),
  PRIMARY KEY (feed_id, uid)
) STRICT;
-- ---- end of calendar ----
