-- People assigned to tasks.
-- The statements come with the subsystem that owns these tables.

-- ---- tasks ----
ALTER TABLE tasks ADD COLUMN assignee_id TEXT REFERENCES people (id);
ALTER TABLE tasks ADD COLUMN assignee_hidden INTEGER NOT NULL DEFAULT 0 CONSTRAINT tasks_assignee_hidden CHECK (assignee_hidden IN (0, 1));
CREATE INDEX tasks_assignee ON tasks (assignee_id) WHERE assignee_id IS NOT NULL;

CREATE TRIGGER tasks_assignee_not_me_insert BEFORE INSERT ON tasks
WHEN NEW.assignee_id IS NOT NULL AND EXISTS (SELECT 1 FROM people WHERE id = NEW.assignee_id AND is_me = 1)
BEGIN SELECT RAISE(ABORT, 'tasks.assignee_id can''t be Me'); END;

CREATE TRIGGER tasks_assignee_not_me_update BEFORE UPDATE OF assignee_id ON tasks
WHEN NEW.assignee_id IS NOT NULL AND EXISTS (SELECT 1 FROM people WHERE id = NEW.assignee_id AND is_me = 1)
BEGIN SELECT RAISE(ABORT, 'tasks.assignee_id can''t be Me'); END;
-- ---- end of tasks ----
