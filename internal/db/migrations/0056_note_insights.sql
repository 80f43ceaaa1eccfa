-- AI insights read out of notes.
-- The statements come with the subsystem that owns these tables.

CREATE TABLE note_readings (
  note_id TEXT PRIMARY KEY REFERENCES notes (id) ON DELETE CASCADE,
  insights_state TEXT CONSTRAINT note_readings_insights_state CHECK (insights_state IS NULL OR insights_state IN ('read', 'failed')),
  insights_digest TEXT CHECK (insights_digest IS NULL OR length(insights_digest) = 64),
  insights_error TEXT CHECK (insights_error IS NULL OR length(insights_error) BETWEEN 1 AND 500),
  insights_model TEXT CHECK (insights_model IS NULL OR length(insights_model) BETWEEN 1 AND 200),
  insights_read_at INTEGER,
  summary_state TEXT CONSTRAINT note_readings_summary_state CHECK (summary_state IS NULL OR summary_state IN ('read', 'failed', 'skipped')),
  summary_digest TEXT CHECK (summary_digest IS NULL OR length(summary_digest) = 64),
  summary_error TEXT CHECK (summary_error IS NULL OR length(summary_error) BETWEEN 1 AND 500),
  summary_model TEXT CHECK (summary_model IS NULL OR length(summary_model) BETWEEN 1 AND 200),
  summary_read_at INTEGER,
  summary TEXT CONSTRAINT note_readings_summary CHECK (summary IS NULL OR length(summary) BETWEEN 1 AND 20000),
  truncated INTEGER NOT NULL DEFAULT 0 CHECK (truncated IN (0, 1)),
  version TEXT CHECK (version IS NULL OR length(version) BETWEEN 1 AND 32),
  read_version INTEGER CHECK (read_version IS NULL OR read_version >= 1),
  read_text TEXT CHECK (read_text IS NULL OR length(read_text) <= 100000),
  summary_removed INTEGER NOT NULL DEFAULT 0 CHECK (summary_removed IN (0, 1)),
  CONSTRAINT note_readings_summary_read CHECK (
    (summary_state IS NOT 'read' OR summary IS NOT NULL) AND (summary_state IS NOT 'skipped' OR summary IS NULL)),
  CONSTRAINT note_readings_errors CHECK (
    (insights_error IS NULL OR insights_state IS 'failed') AND (summary_error IS NULL OR summary_state IS 'failed'))
) STRICT, WITHOUT ROWID;

CREATE TABLE note_insights (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  note_id TEXT NOT NULL REFERENCES notes (id) ON DELETE CASCADE,
  position INTEGER NOT NULL CHECK (position >= 1),
  kind TEXT NOT NULL CHECK (length(kind) BETWEEN 1 AND 32),
  text TEXT NOT NULL CHECK (length(text) BETWEEN 1 AND 500),
  quote TEXT NOT NULL CHECK (length(quote) BETWEEN 1 AND 1000),
  quote_key TEXT NOT NULL CHECK (length(quote_key) BETWEEN 1 AND 1000),
  open INTEGER NOT NULL CHECK (open IN (0, 1)),
  event_on TEXT CONSTRAINT note_insights_event_on CHECK (event_on IS NULL OR date(event_on) IS event_on),
  event_until TEXT CONSTRAINT note_insights_event_until CHECK (event_until IS NULL OR date(event_until) IS event_until),
  check_on TEXT CONSTRAINT note_insights_check_on CHECK (check_on IS NULL OR date(check_on) IS check_on),
  lifespan TEXT NOT NULL CONSTRAINT note_insights_lifespan CHECK (lifespan IN ('lasting', 'until_date', 'fades')),
  first_seen_at INTEGER NOT NULL,
  CONSTRAINT note_insights_until CHECK (event_until IS NULL OR (event_on IS NOT NULL AND event_until >= event_on)),
  CONSTRAINT note_insights_dated CHECK (lifespan <> 'until_date' OR event_on IS NOT NULL OR check_on IS NOT NULL)
) STRICT;

CREATE INDEX note_insights_note ON note_insights (note_id, position);

CREATE TABLE note_insight_subjects (
  insight_id INTEGER NOT NULL REFERENCES note_insights (id) ON DELETE CASCADE,
  position INTEGER NOT NULL CHECK (position >= 1),
  type TEXT NOT NULL CONSTRAINT note_insight_subjects_type CHECK (type IN ('person', 'project', 'task', 'company', 'event', 'name')),
  person_id TEXT REFERENCES people (id) ON DELETE SET NULL,
  project_id TEXT REFERENCES projects (id) ON DELETE SET NULL,
  task_id TEXT REFERENCES tasks (id) ON DELETE SET NULL,
  company_id TEXT REFERENCES companies (id) ON DELETE SET NULL,
  task_relation TEXT CONSTRAINT note_insight_subjects_task_relation CHECK (task_relation IS NULL OR task_relation IN ('about', 'same')),
  name TEXT NOT NULL CHECK (length(name) BETWEEN 1 AND 500),
  choices TEXT CONSTRAINT note_insight_subjects_choices CHECK (choices IS NULL OR (json_valid(choices) AND json_type(choices) = 'array')),
  matched_by TEXT CHECK (matched_by IS NULL OR length(matched_by) BETWEEN 1 AND 32),
  PRIMARY KEY (insight_id, position),
  CONSTRAINT note_insight_subjects_ids CHECK (
    (person_id IS NULL OR type = 'person') AND (project_id IS NULL OR type = 'project') AND
    (task_id IS NULL OR type = 'task') AND (company_id IS NULL OR type = 'company')),
  CONSTRAINT note_insight_subjects_task CHECK ((task_relation IS NOT NULL) = (type = 'task')),
  CONSTRAINT note_insight_subjects_name CHECK (choices IS NULL OR type = 'name')
) STRICT, WITHOUT ROWID;

CREATE INDEX note_insight_subjects_person ON note_insight_subjects (person_id) WHERE person_id IS NOT NULL;
CREATE INDEX note_insight_subjects_project ON note_insight_subjects (project_id) WHERE project_id IS NOT NULL;
CREATE INDEX note_insight_subjects_task ON note_insight_subjects (task_id) WHERE task_id IS NOT NULL;
CREATE INDEX note_insight_subjects_company ON note_insight_subjects (company_id) WHERE company_id IS NOT NULL;

CREATE TABLE note_insight_feedback (
  id INTEGER PRIMARY KEY,
  note_id TEXT NOT NULL REFERENCES notes (id) ON DELETE CASCADE,
  insight_id INTEGER UNIQUE REFERENCES note_insights (id) ON DELETE SET NULL,
  verdict TEXT NOT NULL CONSTRAINT note_insight_feedback_verdict CHECK (verdict = 'not_right'),
  kind TEXT NOT NULL CHECK (length(kind) BETWEEN 1 AND 32),
  text TEXT NOT NULL CHECK (length(text) BETWEEN 1 AND 500),
  quote TEXT NOT NULL CHECK (length(quote) BETWEEN 1 AND 1000),
  subjects TEXT NOT NULL CONSTRAINT note_insight_feedback_subjects CHECK (json_valid(subjects) AND json_type(subjects) = 'array'),
  note_text TEXT NOT NULL CHECK (length(note_text) <= 100000),
  version TEXT NOT NULL CHECK (length(version) BETWEEN 1 AND 32),
  created_at INTEGER NOT NULL
) STRICT;

CREATE INDEX note_insight_feedback_note ON note_insight_feedback (note_id);
