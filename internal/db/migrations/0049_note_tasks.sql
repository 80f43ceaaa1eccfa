-- Links from notes to tasks.
-- The statements come with the subsystem that owns these tables.

-- ---- notes ----
-- The many-to-many links of notes and tasks; created_at orders a task's notes.
CREATE TABLE note_tasks (
  note_id TEXT NOT NULL REFERENCES notes (id) ON DELETE CASCADE,
  task_id TEXT NOT NULL REFERENCES tasks (id) ON DELETE CASCADE,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (note_id, task_id)
) STRICT, WITHOUT ROWID;

CREATE INDEX note_tasks_task_id ON note_tasks (task_id);
-- ---- end of notes ----
