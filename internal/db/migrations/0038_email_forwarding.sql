-- The forwarding mailbox (forwarding_state, the account's private_key, document_emails columns).
-- The statements come with the subsystem that owns these tables.

-- ---- documents ----
ALTER TABLE document_emails ADD COLUMN forwarded_at INTEGER;
ALTER TABLE document_emails ADD COLUMN forwarding_id TEXT CONSTRAINT document_emails_forwarding_id CHECK (length(forwarding_id) BETWEEN 1 AND 100);
CREATE INDEX document_emails_forwarding ON document_emails (forwarding_id) WHERE forwarding_id IS NOT NULL;
-- ---- end of documents ----

-- ---- sendto ----
CREATE TABLE forwarding_state (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  address TEXT CONSTRAINT forwarding_state_address CHECK (length(address) BETWEEN 3 AND 320),
  senders_anyone INTEGER NOT NULL DEFAULT 1 CHECK (senders_anyone IN (0, 1)),
  senders TEXT NOT NULL DEFAULT '[]' CHECK (json_valid(senders) AND json_type(senders) = 'array'),
  waiting INTEGER NOT NULL DEFAULT 0 CHECK (waiting >= 0),
  error TEXT CHECK (error = 'unreachable'),
  checked_at INTEGER,
  collected_at INTEGER,
  lost INTEGER NOT NULL DEFAULT 0 CHECK (lost >= 0),
  unreadable INTEGER NOT NULL DEFAULT 0 CHECK (unreadable >= 0),
  updated_at INTEGER NOT NULL
) STRICT;
-- ---- end of sendto ----
