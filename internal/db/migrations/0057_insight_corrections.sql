-- The owner's corrections of insights.
-- The statements come with the subsystem that owns these tables.

CREATE UNIQUE INDEX note_insights_anchor ON note_insights (note_id, kind, quote_key);

CREATE TABLE note_insight_corrections (
  id INTEGER PRIMARY KEY,
  note_id TEXT NOT NULL REFERENCES notes (id) ON DELETE CASCADE,
  kind TEXT NOT NULL CHECK (length(kind) BETWEEN 1 AND 32),
  quote_key TEXT NOT NULL CHECK (length(quote_key) BETWEEN 1 AND 1000),
  not_right INTEGER NOT NULL DEFAULT 0 CHECK (not_right IN (0, 1)),
  text TEXT CHECK (text IS NULL OR length(text) BETWEEN 1 AND 500),
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  UNIQUE (note_id, kind, quote_key)
) STRICT;

CREATE TABLE note_insight_link_changes (
  correction_id INTEGER NOT NULL REFERENCES note_insight_corrections (id) ON DELETE CASCADE,
  key TEXT NOT NULL CHECK (length(key) BETWEEN 1 AND 600),
  added INTEGER NOT NULL CHECK (added IN (0, 1)),
  type TEXT NOT NULL CONSTRAINT note_insight_link_changes_type CHECK (type IN ('person', 'project', 'task', 'company', 'event', 'name')),
  person_id TEXT REFERENCES people (id) ON DELETE CASCADE,
  project_id TEXT REFERENCES projects (id) ON DELETE CASCADE,
  task_id TEXT REFERENCES tasks (id) ON DELETE CASCADE,
  company_id TEXT REFERENCES companies (id) ON DELETE CASCADE,
  name TEXT NOT NULL CHECK (length(name) BETWEEN 1 AND 500),
  PRIMARY KEY (correction_id, key),
  CONSTRAINT note_insight_link_changes_ids CHECK (
    (person_id IS NULL OR type = 'person') AND (project_id IS NULL OR type = 'project') AND
    (task_id IS NULL OR type = 'task') AND (company_id IS NULL OR type = 'company')),
  CONSTRAINT note_insight_link_changes_added CHECK (
    added = 0 OR (type = 'person' AND person_id IS NOT NULL) OR (type = 'project' AND project_id IS NOT NULL) OR
    (type = 'task' AND task_id IS NOT NULL) OR (type = 'company' AND company_id IS NOT NULL))
) STRICT, WITHOUT ROWID;

CREATE INDEX note_insight_link_changes_person ON note_insight_link_changes (person_id) WHERE person_id IS NOT NULL;
CREATE INDEX note_insight_link_changes_project ON note_insight_link_changes (project_id) WHERE project_id IS NOT NULL;
CREATE INDEX note_insight_link_changes_task ON note_insight_link_changes (task_id) WHERE task_id IS NOT NULL;
CREATE INDEX note_insight_link_changes_company ON note_insight_link_changes (company_id) WHERE company_id IS NOT NULL;
