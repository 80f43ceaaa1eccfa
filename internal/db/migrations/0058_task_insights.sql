-- Insights that become tasks.
-- The statements come with the subsystem that owns these tables.

-- ---- tasks: planned starts, delegation times, work sessions, stop times, date history ----
ALTER TABLE tasks ADD COLUMN planned_start_on TEXT CONSTRAINT tasks_planned_start_on CHECK (planned_start_on IS NULL OR date(planned_start_on) IS planned_start_on);
ALTER TABLE tasks ADD COLUMN planned_start_set_at INTEGER;
ALTER TABLE tasks ADD COLUMN delegated_at INTEGER;
UPDATE tasks SET planned_start_on = start_on, planned_start_set_at = created_at WHERE start_on IS NOT NULL;

CREATE TABLE now_stop_times (
  minute INTEGER PRIMARY KEY CHECK (minute BETWEEN 0 AND 1439),
  added_at INTEGER NOT NULL
) STRICT;

CREATE TABLE task_date_changes (
  id INTEGER PRIMARY KEY,
  task_id TEXT NOT NULL REFERENCES tasks (id) ON DELETE CASCADE,
  start_changed INTEGER NOT NULL CHECK (start_changed IN (0, 1)),
  start_from TEXT CHECK (start_from IS NULL OR date(start_from) IS start_from),
  start_to TEXT CHECK (start_to IS NULL OR date(start_to) IS start_to),
  deadline_changed INTEGER NOT NULL CHECK (deadline_changed IN (0, 1)),
  deadline_from TEXT CHECK (deadline_from IS NULL OR date(deadline_from) IS deadline_from),
  deadline_to TEXT CHECK (deadline_to IS NULL OR date(deadline_to) IS deadline_to),
  delay INTEGER NOT NULL CHECK (delay IN (0, 1)),
  deadline_moved INTEGER NOT NULL CHECK (deadline_moved IN (0, 1)),
  created_at INTEGER NOT NULL,
  CONSTRAINT task_date_changes_something CHECK (start_changed + deadline_changed > 0)
) STRICT;

CREATE TABLE task_sessions (
  id INTEGER PRIMARY KEY,
  task_id TEXT NOT NULL REFERENCES tasks (id) ON DELETE CASCADE,
  started_at INTEGER NOT NULL,
  ended_at INTEGER CHECK (ended_at IS NULL OR ended_at >= started_at)
) STRICT;

CREATE INDEX task_date_changes_task ON task_date_changes (task_id, created_at, id);
CREATE INDEX task_sessions_task ON task_sessions (task_id, started_at);
CREATE UNIQUE INDEX task_sessions_one_open ON task_sessions ((ended_at IS NULL)) WHERE ended_at IS NULL;
-- ---- end of tasks ----
