-- Tasks no longer belong to people; stamps rows and advances clock_ms.
-- The statements come with the subsystem that owns these tables.

-- ---- tasks ----
-- The tasks of people move to the bottom of the Inbox: those of live people
-- first, then by person, position and id; a task whose person was deleted
-- is deleted with it.
CREATE TEMP TABLE migration_time AS
SELECT max(CAST(unixepoch('subsec') * 1000 AS INTEGER),
           coalesce((SELECT clock_ms + 1 FROM settings WHERE id = 1), 0),
           coalesce((SELECT max(updated_at) + 1 FROM tasks), 0)) AS now;

UPDATE tasks SET
  person_id = NULL,
  position = moved.base + moved.n,
  updated_at = (SELECT now FROM migration_time),
  deleted_at = CASE WHEN moved.gone AND tasks.deleted_at IS NULL THEN (SELECT now FROM migration_time) ELSE tasks.deleted_at END
FROM (
  SELECT t.id AS id,
         row_number() OVER (ORDER BY p.deleted_at IS NOT NULL, t.person_id, t.position, t.id) AS n,
         p.deleted_at IS NOT NULL AS gone,
         (SELECT coalesce(max(position), 0) FROM tasks i
           WHERE i.task_list_id IS NULL AND i.person_id IS NULL AND i.project_id IS NULL) AS base
  FROM tasks t JOIN people p ON p.id = t.person_id
) AS moved
WHERE tasks.id = moved.id;

UPDATE settings SET clock_ms = max(clock_ms, (SELECT now FROM migration_time))
WHERE id = 1 AND EXISTS (SELECT 1 FROM tasks WHERE updated_at = (SELECT now FROM migration_time));

DROP TABLE migration_time;
DROP INDEX tasks_person;

CREATE TRIGGER tasks_no_person_insert BEFORE INSERT ON tasks
WHEN NEW.person_id IS NOT NULL
BEGIN SELECT RAISE(ABORT, 'tasks.person_id must be null'); END;

CREATE TRIGGER tasks_no_person_update BEFORE UPDATE OF person_id ON tasks
WHEN NEW.person_id IS NOT NULL
BEGIN SELECT RAISE(ABORT, 'tasks.person_id must be null'); END;
-- ---- end of tasks ----
