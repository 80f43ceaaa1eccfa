-- Image documents (a CHECK widened in place).
-- The statements come with the subsystem that owns these tables.

-- An upload that a document took is never served by its public link again.
ALTER TABLE uploads ADD COLUMN private INTEGER NOT NULL DEFAULT 0 CONSTRAINT uploads_private CHECK (private IN (0, 1));

-- ---- documents ----
-- The AI's reading of an image document; requested_at is also the request stamp.
CREATE TABLE document_images (
  document_id TEXT PRIMARY KEY REFERENCES documents (id) ON DELETE CASCADE,
  status TEXT NOT NULL CONSTRAINT document_images_status CHECK (status IN ('pending', 'done', 'failed')),
  description TEXT CONSTRAINT document_images_description CHECK (length(description) BETWEEN 1 AND 1000),
  ocr_body TEXT CONSTRAINT document_images_ocr_body CHECK (length(ocr_body) <= 200000),
  model TEXT CHECK (length(model) BETWEEN 1 AND 200),
  error TEXT CHECK (length(error) BETWEEN 1 AND 1000),
  requested_at INTEGER NOT NULL,
  processed_at INTEGER,
  CONSTRAINT document_images_done CHECK ((status = 'done') = (processed_at IS NOT NULL) AND (status = 'failed') = (error IS NOT NULL))
) STRICT, WITHOUT ROWID;
-- ---- end of documents ----
