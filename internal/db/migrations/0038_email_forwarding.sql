-- The forwarding mailbox (forwarding_state, the account's private_key, document_emails columns).
-- The statements come with the subsystem that owns these tables.

-- ---- documents ----
ALTER TABLE document_emails ADD COLUMN forwarded_at INTEGER;
ALTER TABLE document_emails ADD COLUMN forwarding_id TEXT CONSTRAINT document_emails_forwarding_id CHECK (length(forwarding_id) BETWEEN 1 AND 100);
CREATE INDEX document_emails_forwarding ON document_emails (forwarding_id) WHERE forwarding_id IS NOT NULL;
-- ---- end of documents ----
