-- Named task views.
-- The statements come with the subsystem that owns these tables.

-- ---- views ----
CREATE TABLE views (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  wide_text INTEGER NOT NULL DEFAULT 0 CHECK (wide_text IN (0, 1)),
  projects_order TEXT NOT NULL DEFAULT 'deadline' CHECK (projects_order IN ('deadline', 'name', 'created', 'activity')),
  people_arrange TEXT NOT NULL DEFAULT 'az' CHECK (people_arrange IN ('az', 'groups')),
  people_show TEXT NOT NULL DEFAULT 'all' CHECK (length(people_show) BETWEEN 1 AND 50),
  calendar_view TEXT NOT NULL DEFAULT 'day' CHECK (calendar_view IN ('day', 'week')),
  hidden_calendars TEXT NOT NULL DEFAULT '[]' CHECK (json_valid(hidden_calendars) AND json_type(hidden_calendars) = 'array')
) STRICT;

CREATE TABLE view_places (
  place TEXT PRIMARY KEY CHECK (length(place) BETWEEN 1 AND 40),
  task_order TEXT CHECK (task_order IN ('start', 'custom')),
  completed_open INTEGER CHECK (completed_open = 1),
  library_sort_by TEXT CHECK (library_sort_by IN ('name', 'date', 'size')),
  library_sort_descending INTEGER CHECK (library_sort_descending IN (0, 1)),
  CHECK ((library_sort_by IS NULL) = (library_sort_descending IS NULL)),
  CHECK (NOT (library_sort_by IS 'name' AND library_sort_descending IS 0)),
  CHECK (task_order IS NOT NULL OR completed_open IS NOT NULL OR library_sort_by IS NOT NULL)
) STRICT, WITHOUT ROWID;
-- ---- end of views ----
