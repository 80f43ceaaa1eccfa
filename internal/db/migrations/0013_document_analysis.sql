-- Document texts and AI analysis; queues the reading of every existing document's text.
-- The statements come with the subsystem that owns these tables.

-- ---- documents ----
-- A document's text as read once by the PDF engine or OCR, and the folded
-- content index over text and summary (rowid = documents.seq).
CREATE TABLE document_texts (
  document_id TEXT PRIMARY KEY REFERENCES documents (id) ON DELETE CASCADE,
  status TEXT NOT NULL CONSTRAINT document_texts_status CHECK (status IN ('ready', 'no_text', 'unreadable')),
  body TEXT NOT NULL DEFAULT '' CONSTRAINT document_texts_body CHECK (length(body) <= 200000),
  truncated INTEGER NOT NULL DEFAULT 0 CHECK (truncated IN (0, 1)),
  page_count INTEGER CHECK (page_count >= 0),
  pdf_title TEXT CHECK (length(pdf_title) BETWEEN 1 AND 500),
  pdf_author TEXT CHECK (length(pdf_author) BETWEEN 1 AND 500),
  pdf_subject TEXT CHECK (length(pdf_subject) BETWEEN 1 AND 500),
  pdf_keywords TEXT CHECK (length(pdf_keywords) BETWEEN 1 AND 500),
  pdf_creator TEXT CHECK (length(pdf_creator) BETWEEN 1 AND 500),
  pdf_producer TEXT CHECK (length(pdf_producer) BETWEEN 1 AND 500),
  pdf_created_at INTEGER,
  pdf_modified_at INTEGER,
  digest BLOB NOT NULL CHECK (length(digest) = 32),
  created_at INTEGER NOT NULL,
  CONSTRAINT document_texts_ready CHECK ((status = 'ready') = (body <> ''))
) STRICT, WITHOUT ROWID;

-- The AI's analysis of a document; updated_at is also the request stamp.
CREATE TABLE document_analyses (
  document_id TEXT PRIMARY KEY REFERENCES documents (id) ON DELETE CASCADE,
  status TEXT NOT NULL CONSTRAINT document_analyses_status CHECK (status IN ('pending', 'done', 'failed')),
  error TEXT CHECK (length(error) BETWEEN 1 AND 255),
  type TEXT CHECK (length(type) BETWEEN 1 AND 50),
  type_version INTEGER CHECK (type_version >= 1),
  summary TEXT CHECK (length(summary) BETWEEN 1 AND 20000),
  facts TEXT CHECK (json_valid(facts)),
  fields TEXT CHECK (json_valid(fields)),
  model TEXT CHECK (length(model) BETWEEN 1 AND 255),
  text_digest BLOB CHECK (length(text_digest) = 32),
  analysed_at INTEGER,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  CONSTRAINT document_analyses_result CHECK ((type IS NULL) = (analysed_at IS NULL) AND (type IS NULL) = (summary IS NULL)),
  CONSTRAINT document_analyses_failed CHECK ((status = 'failed') = (error IS NOT NULL))
) STRICT, WITHOUT ROWID;

CREATE VIRTUAL TABLE documents_content_fts USING fts5 (body, summary, content = '', contentless_delete = 1, tokenize = 'unicode61 remove_diacritics 2');
INSERT INTO documents_content_fts (documents_content_fts, rank) VALUES ('automerge', 0);

-- Every document that exists now has its text read.
INSERT INTO jobs (kind, args, unique_key, run_at, created_at)
SELECT 'extract_document_text', json_object('document_id', d.id), 'extract_document_text:' || d.id, t.now, t.now
FROM documents d, (SELECT CAST(unixepoch('subsec') * 1000 AS INTEGER) AS now) t
ORDER BY d.seq;
-- ---- end of documents ----
