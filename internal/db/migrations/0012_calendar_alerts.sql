-- Desktop alerts for calendar events.
-- The statements come with the subsystem that owns these tables.

-- ---- calendar ----
ALTER TABLE calendar_feeds ADD COLUMN alert_minutes INTEGER CONSTRAINT calendar_feeds_alert_minutes CHECK (alert_minutes BETWEEN 0 AND 10);
-- ---- end of calendar ----
