-- Per-page results of document analysis.
-- The statements come with the subsystem that owns these tables.

-- ---- documents ----
ALTER TABLE document_analyses ADD COLUMN pages_analysed INTEGER CHECK (pages_analysed >= 1);
-- ---- end of documents ----
