-- A counter that moves on with every change to what the task typeahead
-- reads (a task's id, title, status, closing, days or liveness), so that a
-- copy of the live titles kept in memory can tell that it is out of date.
-- A later migration that rebuilds the tasks table must create the three
-- triggers again.

CREATE TABLE search_versions (
  name TEXT PRIMARY KEY,
  version INTEGER NOT NULL
) STRICT, WITHOUT ROWID;

INSERT INTO search_versions (name, version) VALUES ('tasks', 0);

CREATE TRIGGER tasks_search_version_insert AFTER INSERT ON tasks BEGIN
  UPDATE search_versions SET version = version + 1 WHERE name = 'tasks';
END;

CREATE TRIGGER tasks_search_version_update
AFTER UPDATE OF id, title, status, closed_at, deadline_on, start_on, deleted_at, home_deleted ON tasks BEGIN
  UPDATE search_versions SET version = version + 1 WHERE name = 'tasks';
END;

CREATE TRIGGER tasks_search_version_delete AFTER DELETE ON tasks BEGIN
  UPDATE search_versions SET version = version + 1 WHERE name = 'tasks';
END;
