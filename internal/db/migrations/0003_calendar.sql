-- Calendar feeds and their stored events, with the indexes tasks_deadline_on and projects_open_start_date for the range views.
-- The statements come with the subsystem that owns these tables.

-- ---- tasks ----
CREATE INDEX tasks_deadline_on ON tasks (deadline_on) WHERE deadline_on IS NOT NULL;
-- ---- end of tasks ----

-- ---- projects ----
CREATE INDEX projects_open_start_date ON projects (start_date) WHERE deleted_at IS NULL AND status IN ('planned', 'active', 'on_hold') AND start_date IS NOT NULL;
-- ---- end of projects ----

-- ---- calendar: subscribed feeds and the cache of their events ----
CREATE TABLE calendar_events (
  id INTEGER PRIMARY KEY,
  feed_id TEXT NOT NULL REFERENCES calendar_feeds (id) ON DELETE CASCADE,
  uid TEXT NOT NULL CHECK (length(uid) BETWEEN 1 AND 1000),
  recurrence_id TEXT CHECK (length(recurrence_id) BETWEEN 8 AND 16),
  cancelled INTEGER NOT NULL DEFAULT 0 CHECK (cancelled IN (0, 1)),
  all_day INTEGER NOT NULL CHECK (all_day IN (0, 1)),
  start_on TEXT CHECK (length(start_on) = 10),
  end_on TEXT CHECK (length(end_on) = 10 AND end_on >= start_on),
  starts_at INTEGER,
  zone TEXT CHECK (length(zone) BETWEEN 1 AND 100),
  duration_ms INTEGER CHECK (duration_ms >= 0),
  rrule TEXT CHECK (length(rrule) BETWEEN 1 AND 1000),
  rdates TEXT CHECK (json_valid(rdates)),
  exdates TEXT CHECK (json_valid(exdates)),
  range_from INTEGER NOT NULL,
  range_to INTEGER CHECK (range_to >= range_from),
  title TEXT NOT NULL CHECK (length(title) <= 500),
  location TEXT CHECK (length(location) BETWEEN 1 AND 1000),
  description TEXT CHECK (length(description) BETWEEN 1 AND 4000),
  url TEXT CHECK (length(url) BETWEEN 1 AND 2048),
  meeting_provider TEXT CHECK (meeting_provider IN ('google_meet', 'teams', 'zoom', 'webex', 'whereby', 'jitsi', 'goto', 'other')),
  meeting_url TEXT CHECK (length(meeting_url) BETWEEN 1 AND 2048 AND meeting_url LIKE 'https://%'),
  attendee_count INTEGER NOT NULL DEFAULT 0 CHECK (attendee_count >= 0),
  attendee_names TEXT CHECK (json_valid(attendee_names)),
  CHECK ((meeting_provider IS NULL) = (meeting_url IS NULL)),
  CHECK (CASE WHEN all_day = 1
              THEN start_on IS NOT NULL AND end_on IS NOT NULL AND starts_at IS NULL AND duration_ms IS NULL AND zone IS NULL
              ELSE starts_at IS NOT NULL AND duration_ms IS NOT NULL AND start_on IS NULL AND end_on IS NULL END)
) STRICT;

CREATE TABLE calendar_feeds (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE CHECK (length(id) = 26),
  name TEXT NOT NULL CONSTRAINT calendar_feeds_name CHECK (length(name) BETWEEN 1 AND 100 AND name = trim(name)),
  name_key TEXT NOT NULL,
  sort_key TEXT NOT NULL,
  color TEXT NOT NULL CONSTRAINT calendar_feeds_color CHECK (color IN ('slate', 'red', 'orange', 'amber', 'lime', 'emerald', 'teal', 'sky', 'blue', 'violet', 'fuchsia', 'rose')),
  address TEXT NOT NULL CHECK (address LIKE 'v1.%'),
  address_host TEXT NOT NULL CHECK (length(address_host) BETWEEN 1 AND 253),
  sync_every TEXT NOT NULL DEFAULT '30_minutes' CONSTRAINT calendar_feeds_sync_every CHECK (sync_every IN ('15_minutes', '30_minutes', 'hourly', '6_hours', 'daily')),
  etag TEXT CHECK (length(etag) BETWEEN 1 AND 1000),
  last_modified TEXT CHECK (length(last_modified) BETWEEN 1 AND 100),
  content_digest BLOB CHECK (length(content_digest) = 32),
  parsed_with INTEGER NOT NULL DEFAULT 0 CHECK (parsed_with >= 0),
  last_synced_at INTEGER,
  last_attempt_at INTEGER,
  failures INTEGER NOT NULL DEFAULT 0 CHECK (failures >= 0),
  last_error TEXT CONSTRAINT calendar_feeds_last_error CHECK (last_error IN ('not_found', 'denied', 'server_error', 'unreachable', 'timed_out', 'tls', 'too_big', 'not_calendar', 'too_many_events', 'refused_address', 'address_unreadable', 'not_saved')),
  last_error_status INTEGER CHECK (last_error_status BETWEEN 100 AND 599),
  next_sync_at INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  CHECK (last_error IS NULL OR failures > 0)
) STRICT;

CREATE INDEX calendar_events_range ON calendar_events (range_from, range_to);

CREATE UNIQUE INDEX calendar_events_uid ON calendar_events (feed_id, uid, coalesce(recurrence_id, ''));

CREATE INDEX calendar_feeds_next_sync_at ON calendar_feeds (next_sync_at);

CREATE UNIQUE INDEX calendar_feeds_name_key ON calendar_feeds (name_key);

CREATE INDEX calendar_feeds_sort_key_id ON calendar_feeds (sort_key, id);

CREATE INDEX calendar_feeds_updated_at_id ON calendar_feeds (updated_at, id);
-- ---- end of calendar ----
