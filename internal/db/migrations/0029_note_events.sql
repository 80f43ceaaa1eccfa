-- Links from notes to calendar events.
-- The statements come with the subsystem that owns these tables.

-- ---- notes ----
-- A note's one link to a calendar event: an own entry, or one occurrence
-- of a feed's event (found again by feed, UID and instance after a sync),
-- with the title and start it had when linked.
CREATE TABLE note_events (
  note_id TEXT PRIMARY KEY REFERENCES notes (id) ON DELETE CASCADE,
  link_key TEXT NOT NULL CHECK (length(link_key) BETWEEN 1 AND 64),
  entry_id TEXT CHECK (length(entry_id) = 26),
  feed_id TEXT CHECK (length(feed_id) = 26),
  uid TEXT CHECK (length(uid) BETWEEN 1 AND 1000),
  instance TEXT CHECK (length(instance) <= 16),
  title TEXT NOT NULL CHECK (length(title) <= 500),
  all_day INTEGER NOT NULL CHECK (all_day IN (0, 1)),
  starts_at INTEGER,
  start_on TEXT NOT NULL CHECK (date(start_on) IS start_on),
  linked_at INTEGER NOT NULL,
  CONSTRAINT note_events_one CHECK ((entry_id IS NULL) <> (feed_id IS NULL)),
  CONSTRAINT note_events_feed CHECK (CASE WHEN feed_id IS NULL THEN uid IS NULL AND instance IS NULL ELSE uid IS NOT NULL AND instance IS NOT NULL END),
  CONSTRAINT note_events_start CHECK ((all_day = 1) = (starts_at IS NULL))
) STRICT, WITHOUT ROWID;

CREATE INDEX note_events_link_key ON note_events (link_key);
-- ---- end of notes ----
