-- The history of a task's project.
-- The statements come with the subsystem that owns these tables.

-- ---- tasks ----
CREATE TABLE task_project_changes (
  id TEXT PRIMARY KEY CHECK (length(id) = 26),
  project_id TEXT NOT NULL REFERENCES projects (id) ON DELETE CASCADE,
  task_id TEXT NOT NULL CHECK (length(task_id) = 26),
  kind TEXT NOT NULL CHECK (kind IN ('added', 'removed')),
  title TEXT NOT NULL CHECK (length(title) BETWEEN 1 AND 200),
  created_at INTEGER NOT NULL
) STRICT, WITHOUT ROWID;

CREATE INDEX task_project_changes_project ON task_project_changes (project_id, created_at, id);
CREATE INDEX task_project_changes_task ON task_project_changes (task_id);
-- ---- end of tasks ----
