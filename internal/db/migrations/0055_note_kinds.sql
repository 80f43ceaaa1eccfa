-- Kinds of notes, with notes_untyped_auto; removes unused starter categories with tombstones; queues jobs; advances clock_ms.
-- The statements come with the subsystem that owns these tables.

-- ---- notes ----
ALTER TABLE notes ADD COLUMN kind_source TEXT CONSTRAINT notes_kind_source CHECK (kind_source IN ('owner', 'event', 'ai'));
ALTER TABLE notes ADD COLUMN kind TEXT CONSTRAINT notes_kind CHECK (CASE WHEN kind IS NULL THEN kind_source IS NULL OR kind_source = 'owner' ELSE length(kind) BETWEEN 1 AND 32 AND kind_source IS NOT NULL END);
ALTER TABLE notes ADD COLUMN kind_digest TEXT CONSTRAINT notes_kind_digest CHECK (length(kind_digest) = 64);
CREATE INDEX notes_kind_list ON notes (kind, id, deleted_at, edited_at, created_at, updated_at, category_id, pinned_at) WHERE kind IS NOT NULL;
CREATE INDEX notes_untyped_auto ON notes (id, search_body_length) WHERE kind_source IS NULL AND kind_digest IS NULL AND deleted_at IS NULL;

-- Notes linked to events take their kind from the event.
INSERT INTO jobs (kind, args, unique_key, run_at, created_at)
SELECT 'type_notes_from_events', '{}', 'type_notes_from_events', now, now
FROM (SELECT CAST(unixepoch('subsec') * 1000 AS INTEGER) AS now)
WHERE EXISTS (SELECT 1 FROM note_events);
-- ---- end of notes ----

-- ---- categories ----
-- The starters Ideas, Meetings, Journal and Reference go again where nothing
-- can have used them: no note exists and the category is still exactly as it
-- was made. With an owner, each leaves a tombstone for the owner's clients.
CREATE TEMP TABLE unused_starters AS
SELECT c.id FROM categories c
WHERE NOT EXISTS (SELECT 1 FROM notes)
  AND c.updated_at = c.created_at
  AND EXISTS (
    SELECT 1 FROM (VALUES (3, 'Ideas', 'amber', 'lightbulb'),
                          (4, 'Meetings', 'violet', 'users'),
                          (5, 'Journal', 'emerald', 'book-open'),
                          (6, 'Reference', 'slate', 'bookmark')) s
    WHERE s.column1 = c.position AND s.column2 = c.name AND s.column3 = c.color AND s.column4 = c.icon);

CREATE TEMP TABLE unused_starters_time AS
SELECT max(CAST(unixepoch('subsec') * 1000 AS INTEGER),
           coalesce((SELECT clock_ms + 1 FROM settings WHERE id = 1), 0),
           coalesce((SELECT max(deleted_at) + 1 FROM deletions), 0)) AS now;

INSERT INTO deletions (record_type, record_id, deleted_at)
SELECT 'category', id, (SELECT now FROM unused_starters_time) FROM unused_starters
WHERE EXISTS (SELECT 1 FROM owner)
ON CONFLICT (record_type, record_id) DO NOTHING;

UPDATE settings SET clock_ms = max(clock_ms, (SELECT now FROM unused_starters_time))
WHERE id = 1 AND EXISTS (SELECT 1 FROM unused_starters) AND EXISTS (SELECT 1 FROM owner);

DELETE FROM categories WHERE id IN (SELECT id FROM unused_starters);

DROP TABLE unused_starters;
DROP TABLE unused_starters_time;
-- ---- end of categories ----
