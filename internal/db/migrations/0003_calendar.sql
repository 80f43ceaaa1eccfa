-- Calendar feeds and their stored events, with the indexes tasks_deadline_on and projects_open_start_date for the range views.
-- The statements come with the subsystem that owns these tables.

-- ---- tasks ----
CREATE INDEX tasks_deadline_on ON tasks (deadline_on) WHERE deadline_on IS NOT NULL;
-- ---- end of tasks ----

-- ---- projects ----
CREATE INDEX projects_open_start_date ON projects (start_date) WHERE deleted_at IS NULL AND status IN ('planned', 'active', 'on_hold') AND start_date IS NOT NULL;
-- ---- end of projects ----
