-- Dates of documents.
-- The statements come with the subsystem that owns these tables.

-- ---- documents ----
ALTER TABLE documents ADD COLUMN dated_on TEXT CONSTRAINT documents_dated_on CHECK (dated_on IS NULL OR (length(dated_on) = 10 AND date(dated_on) IS dated_on));
ALTER TABLE documents ADD COLUMN dated_on_set INTEGER NOT NULL DEFAULT 0 CONSTRAINT documents_dated_on_set CHECK (dated_on_set IN (0, 1) AND (dated_on_set = 0 OR dated_on IS NOT NULL));
-- ---- end of documents ----
