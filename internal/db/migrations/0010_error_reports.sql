-- The owner's error-report choice (one row at most, none meaning off) and
-- the reports queued during the last day, for the rate limits.
CREATE TABLE error_report_settings (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  enabled INTEGER NOT NULL CHECK (enabled IN (0, 1)),
  updated_at INTEGER NOT NULL
) STRICT;

CREATE TABLE error_report_log (
  id INTEGER PRIMARY KEY,
  fingerprint TEXT NOT NULL CHECK (length(fingerprint) = 64),
  created_at INTEGER NOT NULL
) STRICT;
CREATE INDEX error_report_log_fingerprint ON error_report_log (fingerprint, created_at);
CREATE INDEX error_report_log_created_at ON error_report_log (created_at);
