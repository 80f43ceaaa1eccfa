-- Facts about people under shared labels, and person briefings with their
-- points, sources, resolutions and feedback.

CREATE TABLE fact_labels (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE CHECK (length(id) = 26),
  name TEXT NOT NULL CONSTRAINT fact_labels_name CHECK (length(name) BETWEEN 1 AND 100 AND name = trim(name)),
  name_key TEXT NOT NULL,
  icon TEXT CHECK (icon IS NULL OR length(icon) BETWEEN 1 AND 50),
  position INTEGER NOT NULL CHECK (position >= 1),
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
) STRICT;

CREATE UNIQUE INDEX fact_labels_name_key ON fact_labels (name_key);
CREATE INDEX fact_labels_position_id ON fact_labels (position, id);
CREATE INDEX fact_labels_updated_at_id ON fact_labels (updated_at, id);

CREATE TABLE facts (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE CHECK (length(id) = 26),
  person_id TEXT NOT NULL REFERENCES people (id) ON DELETE CASCADE,
  label_id TEXT NOT NULL REFERENCES fact_labels (id) ON DELETE CASCADE,
  text TEXT NOT NULL CONSTRAINT facts_text CHECK (length(text) BETWEEN 1 AND 2000 AND text = trim(text)),
  edited_at INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
) STRICT;

CREATE UNIQUE INDEX facts_person_label ON facts (person_id, label_id);
CREATE INDEX facts_label_id ON facts (label_id);
CREATE INDEX facts_updated_at_id ON facts (updated_at, id);

-- The starter labels: ids of the migration's millisecond in Crockford
-- base32 followed by 16 random hexadecimal digits.
INSERT INTO fact_labels (id, name, name_key, icon, position, created_at, updated_at)
WITH clock (ms) AS (SELECT CAST((julianday('now') - 2440587.5) * 86400000 AS INTEGER)),
stamp (t) AS (
  SELECT (SELECT group_concat(substr('0123456789abcdefghjkmnpqrstvwxyz', ((ms >> (45 - 5 * i)) & 31) + 1, 1), '')
          FROM (SELECT 0 AS i UNION ALL SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL SELECT 4
                UNION ALL SELECT 5 UNION ALL SELECT 6 UNION ALL SELECT 7 UNION ALL SELECT 8 UNION ALL SELECT 9
                ORDER BY i))
  FROM clock),
starters (position, name, icon) AS (VALUES
  (1, 'Partner', 'heart'), (2, 'Children', 'baby'), (3, 'Pets', 'paw-print'), (4, 'Coffee', 'coffee'),
  (5, 'Tea', 'leaf'), (6, 'Favourite food', 'utensils'), (7, 'Allergies and diet', 'wheat'),
  (8, 'Hobbies', 'palette'), (9, 'Favourite places', 'map-pin'), (10, 'Gift ideas', 'gift'))
SELECT stamp.t || lower(hex(randomblob(8))), name, lower(name), icon, position, clock.ms, clock.ms
FROM starters, stamp, clock ORDER BY position;

CREATE TABLE briefings (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE CHECK (length(id) = 26),
  person_id TEXT NOT NULL REFERENCES people (id) ON DELETE CASCADE,
  state TEXT NOT NULL CONSTRAINT briefings_state CHECK (state IN ('preparing', 'ready', 'failed')),
  error TEXT CHECK (error IS NULL OR length(error) BETWEEN 1 AND 500),
  model TEXT CHECK (model IS NULL OR length(model) BETWEEN 1 AND 200),
  insights_used INTEGER NOT NULL DEFAULT 0 CHECK (insights_used IN (0, 1)),
  since INTEGER,
  inputs TEXT CONSTRAINT briefings_inputs CHECK (inputs IS NULL OR (json_valid(inputs) AND json_type(inputs) = 'array')),
  prompt_version TEXT CHECK (prompt_version IS NULL OR length(prompt_version) BETWEEN 1 AND 32),
  ready_at INTEGER,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  CONSTRAINT briefings_ready CHECK ((state = 'ready') = (ready_at IS NOT NULL)),
  CONSTRAINT briefings_error CHECK (state = 'failed' OR error IS NULL)
) STRICT;

CREATE INDEX briefings_person_created ON briefings (person_id, created_at, id);
CREATE INDEX briefings_updated_at_id ON briefings (updated_at, id);

CREATE TABLE briefing_points (
  id INTEGER PRIMARY KEY,
  briefing_id TEXT NOT NULL REFERENCES briefings (id) ON DELETE CASCADE,
  position INTEGER NOT NULL CHECK (position >= 1),
  section TEXT NOT NULL CONSTRAINT briefing_points_section
    CHECK (section IN ('talking_points', 'open_loops', 'since_last', 'coming_up', 'worth_remembering')),
  text TEXT NOT NULL CHECK (length(text) BETWEEN 1 AND 400),
  covered_at INTEGER,
  removed_at INTEGER,
  CONSTRAINT briefing_points_coverable CHECK (covered_at IS NULL OR section IN ('talking_points', 'open_loops')),
  UNIQUE (briefing_id, position)
) STRICT;

CREATE TABLE briefing_point_sources (
  point_id INTEGER NOT NULL REFERENCES briefing_points (id) ON DELETE CASCADE,
  position INTEGER NOT NULL CHECK (position >= 1),
  role TEXT NOT NULL CONSTRAINT briefing_point_sources_role CHECK (role IN ('about', 'background')),
  type TEXT NOT NULL CONSTRAINT briefing_point_sources_type
    CHECK (type IN ('insight', 'task', 'fact', 'key_date', 'event', 'notes')),
  source_key TEXT CHECK (source_key IS NULL OR length(source_key) BETWEEN 1 AND 1200),
  fingerprint TEXT CHECK (fingerprint IS NULL OR length(fingerprint) BETWEEN 1 AND 64),
  label TEXT NOT NULL CHECK (length(label) BETWEEN 1 AND 200),
  note_id TEXT CHECK (note_id IS NULL OR length(note_id) = 26),
  task_id TEXT CHECK (task_id IS NULL OR length(task_id) = 26),
  person_id TEXT CHECK (person_id IS NULL OR length(person_id) = 26),
  relationship TEXT CHECK (relationship IS NULL OR length(relationship) BETWEEN 1 AND 100),
  CONSTRAINT briefing_point_sources_keyed CHECK ((type = 'notes') = (source_key IS NULL)),
  CONSTRAINT briefing_point_sources_ids CHECK (
    (note_id IS NULL OR type = 'insight') AND (task_id IS NULL OR type = 'task') AND
    ((person_id IS NULL AND relationship IS NULL) OR type = 'insight')),
  PRIMARY KEY (point_id, position)
) STRICT, WITHOUT ROWID;

CREATE TABLE briefing_resolutions (
  id INTEGER PRIMARY KEY,
  person_id TEXT NOT NULL REFERENCES people (id) ON DELETE CASCADE,
  source_key TEXT NOT NULL CHECK (length(source_key) BETWEEN 1 AND 1200),
  resolution TEXT NOT NULL CONSTRAINT briefing_resolutions_resolution CHECK (resolution IN ('covered', 'removed')),
  fingerprint TEXT CHECK (fingerprint IS NULL OR length(fingerprint) BETWEEN 1 AND 64),
  point_id INTEGER REFERENCES briefing_points (id) ON DELETE SET NULL,
  created_at INTEGER NOT NULL,
  UNIQUE (point_id, source_key, resolution)
) STRICT;

CREATE INDEX briefing_resolutions_person_key ON briefing_resolutions (person_id, source_key);

CREATE TABLE briefing_feedback (
  id INTEGER PRIMARY KEY,
  person_id TEXT NOT NULL REFERENCES people (id) ON DELETE CASCADE,
  briefing_id TEXT REFERENCES briefings (id) ON DELETE SET NULL,
  point_id INTEGER UNIQUE REFERENCES briefing_points (id) ON DELETE SET NULL,
  section TEXT NOT NULL CHECK (length(section) BETWEEN 1 AND 32),
  text TEXT NOT NULL CHECK (length(text) BETWEEN 1 AND 400),
  sources TEXT NOT NULL CONSTRAINT briefing_feedback_sources CHECK (json_valid(sources) AND json_type(sources) = 'array'),
  inputs TEXT NOT NULL CONSTRAINT briefing_feedback_inputs CHECK (json_valid(inputs) AND json_type(inputs) = 'array'),
  model TEXT CHECK (model IS NULL OR length(model) BETWEEN 1 AND 200),
  prompt_version TEXT CHECK (prompt_version IS NULL OR length(prompt_version) BETWEEN 1 AND 32),
  created_at INTEGER NOT NULL
) STRICT;

CREATE INDEX briefing_feedback_person_id ON briefing_feedback (person_id);
CREATE INDEX briefing_feedback_briefing_id ON briefing_feedback (briefing_id);

-- A note removed for good takes its words out of what briefings keep.
CREATE TRIGGER briefings_note_purged AFTER DELETE ON notes
BEGIN
  DELETE FROM briefing_feedback
  WHERE EXISTS (SELECT 1 FROM json_each(briefing_feedback.inputs) e WHERE json_extract(e.value, '$.note_id') = old.id);
  UPDATE briefings SET inputs = NULL
  WHERE inputs IS NOT NULL
    AND EXISTS (SELECT 1 FROM json_each(briefings.inputs) e WHERE json_extract(e.value, '$.note_id') = old.id);
END;
