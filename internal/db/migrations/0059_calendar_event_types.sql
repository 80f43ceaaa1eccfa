-- Event types and attendees_complete of calendar_events.
-- The statements come with the subsystem that owns these tables.

-- ---- calendar: attendees_complete of calendar_events ----
ALTER TABLE calendar_events ADD COLUMN attendees_complete INTEGER NOT NULL DEFAULT 0 CHECK (attendees_complete IN (0, 1));
-- ---- end of calendar ----
