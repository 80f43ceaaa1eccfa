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
