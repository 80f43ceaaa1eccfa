-- The attendees of stored calendar events.
-- The statements come with the subsystem that owns these tables.

-- ---- people: attendees are matched to people by address, ignoring case ----
CREATE INDEX email_addresses_address_lower ON email_addresses (lower(address));
-- ---- end of people ----

-- ---- calendar ----
CREATE TABLE calendar_attendees (
  event_id INTEGER NOT NULL REFERENCES calendar_events (id) ON DELETE CASCADE,
  position INTEGER NOT NULL CHECK (position BETWEEN 0 AND 199),
  name TEXT CHECK (length(name) BETWEEN 1 AND 200),
  name_key TEXT CHECK (length(name_key) >= 1),
  email TEXT CHECK (length(email) BETWEEN 3 AND 254 AND email = lower(email)),
  organizer INTEGER NOT NULL DEFAULT 0 CHECK (organizer IN (0, 1)),
  PRIMARY KEY (event_id, position),
  CHECK (name IS NOT NULL OR email IS NOT NULL),
  CHECK (name_key IS NULL OR name IS NOT NULL)
) STRICT, WITHOUT ROWID;

CREATE INDEX calendar_attendees_email ON calendar_attendees (email) WHERE email IS NOT NULL;

CREATE INDEX calendar_attendees_name_key ON calendar_attendees (name_key) WHERE name_key IS NOT NULL;
-- ---- end of calendar ----
