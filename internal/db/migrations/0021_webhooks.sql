-- Outgoing webhooks and their delivery log.
-- The statements come with the subsystem that owns these tables.

-- ---- webhooks ----
CREATE TABLE webhooks (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE CHECK (length(id) = 26),
  name TEXT NOT NULL CONSTRAINT webhooks_name CHECK (length(name) BETWEEN 1 AND 100 AND name = trim(name)),
  url TEXT NOT NULL CONSTRAINT webhooks_url CHECK (length(url) BETWEEN 1 AND 2048 AND (url LIKE 'https://%' OR url LIKE 'http://%')),
  enabled INTEGER NOT NULL DEFAULT 1 CHECK (enabled IN (0, 1)),
  secret TEXT NOT NULL CHECK (secret LIKE 'v1.%'),
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
) STRICT;
CREATE INDEX webhooks_created_at_id ON webhooks (created_at, id);

CREATE TABLE webhook_events (
  webhook_id TEXT NOT NULL REFERENCES webhooks (id) ON DELETE CASCADE,
  event TEXT NOT NULL CONSTRAINT webhook_events_event CHECK (event IN ('task.created', 'task.completed',
    'task.deadline_changed', 'task.start_changed', 'task.expired', 'document.uploaded', 'document.summarized',
    'person.created', 'note.saved')),
  PRIMARY KEY (webhook_id, event)
) STRICT, WITHOUT ROWID;
CREATE INDEX webhook_events_event ON webhook_events (event);

CREATE TABLE webhook_deliveries (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE CHECK (length(id) = 26),
  webhook_id TEXT NOT NULL REFERENCES webhooks (id) ON DELETE CASCADE,
  event TEXT NOT NULL CONSTRAINT webhook_deliveries_event CHECK (event IN ('task.created', 'task.completed',
    'task.deadline_changed', 'task.start_changed', 'task.expired', 'document.uploaded', 'document.summarized',
    'person.created', 'note.saved', 'test')),
  payload TEXT NOT NULL CHECK (json_valid(payload)),
  outcome TEXT NOT NULL DEFAULT 'pending' CONSTRAINT webhook_deliveries_outcome CHECK (outcome IN ('pending', 'succeeded', 'failed')),
  http_status INTEGER CHECK (http_status BETWEEN 100 AND 599),
  response_body TEXT CHECK (length(response_body) <= 4096),
  error TEXT CHECK (length(error) BETWEEN 1 AND 500),
  duration_ms INTEGER CHECK (duration_ms >= 0),
  created_at INTEGER NOT NULL,
  claimed_at INTEGER,
  sent_at INTEGER,
  CHECK ((outcome = 'pending') = (sent_at IS NULL))
) STRICT;
CREATE INDEX webhook_deliveries_webhook_id_seq ON webhook_deliveries (webhook_id, seq);
-- ---- end of webhooks ----
