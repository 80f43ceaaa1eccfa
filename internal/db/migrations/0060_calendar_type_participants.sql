-- Type_excluded of calendar_attendees.
-- The statements come with the subsystem that owns these tables.

-- ---- calendar ----
ALTER TABLE calendar_attendees ADD COLUMN type_excluded INTEGER NOT NULL DEFAULT 0 CHECK (type_excluded IN (0, 1));
-- ---- end of calendar ----
