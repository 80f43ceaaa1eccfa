-- Document_emails, e-mail documents, and message/rfc822 uploads (a CHECK widened in place).
-- The statements come with the subsystem that owns these tables.

-- Uploads admit message/rfc822, without width and height.
PRAGMA writable_schema = ON;
UPDATE sqlite_schema
SET sql = replace(replace(sql,
    '''image/gif'', ''application/pdf''))',
    '''image/gif'', ''application/pdf'', ''message/rfc822''))'),
    'content_type IN (''application/pdf'')',
    'content_type IN (''application/pdf'', ''message/rfc822'')')
WHERE type = 'table' AND name = 'uploads';
PRAGMA writable_schema = RESET;

-- ---- documents ----
-- The message an e-mail document keeps (or, for a PDF kept from a message
-- that only carried it, the message's facts).
CREATE TABLE document_emails (
  document_id TEXT PRIMARY KEY REFERENCES documents (id) ON DELETE CASCADE,
  message_id TEXT CONSTRAINT document_emails_message_id CHECK (length(message_id) BETWEEN 1 AND 998),
  subject TEXT CONSTRAINT document_emails_subject CHECK (length(subject) <= 998),
  sender TEXT CONSTRAINT document_emails_sender CHECK (sender IS NULL OR json_valid(sender)),
  recipients TEXT NOT NULL DEFAULT '{}' CONSTRAINT document_emails_recipients CHECK (json_valid(recipients)),
  sent_at INTEGER,
  forwarded INTEGER NOT NULL DEFAULT 0 CONSTRAINT document_emails_forwarded CHECK (forwarded IN (0, 1)),
  forward_note TEXT CONSTRAINT document_emails_forward_note CHECK (length(forward_note) <= 2000),
  body_text TEXT CONSTRAINT document_emails_body_text CHECK (length(body_text) <= 200000),
  body_html TEXT,
  remote_images INTEGER NOT NULL DEFAULT 0 CONSTRAINT document_emails_remote_images CHECK (remote_images IN (0, 1)),
  attachments TEXT NOT NULL DEFAULT '[]' CONSTRAINT document_emails_attachments CHECK (json_valid(attachments)),
  created_at INTEGER NOT NULL
) STRICT, WITHOUT ROWID;
CREATE INDEX document_emails_message_id ON document_emails (message_id) WHERE message_id IS NOT NULL;
-- ---- end of documents ----
