-- The owner's type rules and type_chosen of calendar_entries.
-- The statements come with the subsystem that owns these tables.

-- ---- calendar: the owner's ordered type rules and their conditions ----
CREATE TABLE calendar_type_rules (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE CHECK (length(id) = 26),
  position INTEGER NOT NULL CHECK (position >= 1),
  type_key TEXT CHECK (length(type_key) BETWEEN 1 AND 50),
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
) STRICT;

-- A feed's conditions don't cascade: a rule that names a removed feed is
-- removed whole, in code, before the feed, since dropping only the condition
-- would widen the rule.
CREATE TABLE calendar_type_rule_conditions (
  rule_id TEXT NOT NULL REFERENCES calendar_type_rules (id) ON DELETE CASCADE,
  position INTEGER NOT NULL CHECK (position >= 0),
  kind TEXT NOT NULL CHECK (kind IN ('name_contains', 'name_equals', 'location_contains', 'attendee_email_contains', 'attendee_count', 'starts_between', 'calendar')),
  text TEXT CHECK (length(text) BETWEEN 1 AND 200 AND text = trim(text)),
  comparison TEXT CHECK (comparison IN ('at_least', 'at_most', 'exactly')),
  count INTEGER CHECK (count BETWEEN 1 AND 999),
  from_minute INTEGER CHECK (from_minute BETWEEN 0 AND 1439),
  to_minute INTEGER CHECK (to_minute BETWEEN 0 AND 1439),
  feed_id TEXT REFERENCES calendar_feeds (id),
  PRIMARY KEY (rule_id, position),
  CONSTRAINT calendar_type_rule_conditions_fields CHECK (CASE
    WHEN kind IN ('name_contains', 'name_equals', 'location_contains', 'attendee_email_contains')
      THEN text IS NOT NULL AND comparison IS NULL AND count IS NULL AND from_minute IS NULL AND to_minute IS NULL AND feed_id IS NULL
    WHEN kind = 'attendee_count'
      THEN text IS NULL AND comparison IS NOT NULL AND count IS NOT NULL AND from_minute IS NULL AND to_minute IS NULL AND feed_id IS NULL
    WHEN kind = 'starts_between'
      THEN text IS NULL AND comparison IS NULL AND count IS NULL AND from_minute IS NOT NULL AND to_minute IS NOT NULL AND from_minute <> to_minute AND feed_id IS NULL
    ELSE text IS NULL AND comparison IS NULL AND count IS NULL AND from_minute IS NULL AND to_minute IS NULL END)
) STRICT, WITHOUT ROWID;

CREATE UNIQUE INDEX calendar_type_rule_conditions_one_calendar ON calendar_type_rule_conditions (rule_id) WHERE kind = 'calendar';

CREATE INDEX calendar_type_rule_conditions_feed ON calendar_type_rule_conditions (feed_id) WHERE feed_id IS NOT NULL;
-- ---- end of calendar ----
