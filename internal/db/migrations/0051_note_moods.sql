-- Moods of notes.
-- The statements come with the subsystem that owns these tables.

-- ---- notes ----
ALTER TABLE notes ADD COLUMN mood TEXT CONSTRAINT notes_mood CHECK (length(mood) BETWEEN 1 AND 32);
-- ---- end of notes ----
