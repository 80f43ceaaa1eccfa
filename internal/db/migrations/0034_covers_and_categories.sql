-- Note categories with starter categories; stamps rows and advances clock_ms.
-- The statements come with the subsystem that owns these tables.

-- ---- projects ----
-- Every project without a cover gets a colour of the palette drawn at random
-- for it, at position 50.
UPDATE projects SET
  cover = json_object('kind', 'color', 'color',
    json_extract('["dusk","lagoon","ember","meadow","slate","saffron","aurora","peach","ocean","berry","forest","sunrise","glacier","dune","twilight","citrus","iris","sky","teal","emerald","amber","rose","violet","graphite","red","orange","lime","blue","indigo","fuchsia","pink","stone"]',
                 '$[' || (random() & 31) || ']'),
    'position', 50),
  updated_at = max(updated_at + 1, CAST(unixepoch('subsec') * 1000 AS INTEGER))
WHERE cover IS NULL;

UPDATE settings SET clock_ms = max(clock_ms, (SELECT max(updated_at) FROM projects))
WHERE id = 1 AND EXISTS (SELECT 1 FROM projects);
-- ---- end of projects ----

-- ---- categories ----
-- A new database (no categories and no notes yet) starts with six ordinary
-- categories, renamed or deleted freely and never added again.
CREATE TEMP TABLE category_starters_time AS
WITH RECURSIVE
  t(now) AS (
    SELECT max(CAST(unixepoch('subsec') * 1000 AS INTEGER),
               coalesce((SELECT clock_ms + 1 FROM settings WHERE id = 1), 0),
               coalesce((SELECT max(updated_at) + 1 FROM categories), 0))),
  -- the time's ten id characters, 5 bits each, the first from bits 45 to 49
  digits(i, prefix) AS (
    SELECT 0, ''
    UNION ALL
    SELECT i + 1, prefix || substr('0123456789abcdefghjkmnpqrstvwxyz', ((SELECT now FROM t) >> (45 - 5 * i)) % 32 + 1, 1)
    FROM digits WHERE i < 10)
SELECT (SELECT now FROM t) AS now, (SELECT prefix FROM digits WHERE i = 10) AS prefix;

WITH starters(position, name, color, icon) AS (
  VALUES (1, 'Personal', 'rose', 'house'),
         (2, 'Work', 'blue', 'briefcase'),
         (3, 'Ideas', 'amber', 'lightbulb'),
         (4, 'Meetings', 'violet', 'users'),
         (5, 'Journal', 'emerald', 'book-open'),
         (6, 'Reference', 'slate', 'bookmark'))
INSERT INTO categories (id, name, name_key, color, icon, position, created_at, updated_at)
SELECT m.prefix || lower(hex(randomblob(8))), s.name, lower(s.name), s.color, s.icon, s.position, m.now, m.now
FROM starters s, category_starters_time m
WHERE NOT EXISTS (SELECT 1 FROM categories) AND NOT EXISTS (SELECT 1 FROM notes)
ORDER BY s.position;

UPDATE settings SET clock_ms = max(clock_ms, (SELECT now FROM category_starters_time))
WHERE id = 1 AND EXISTS (SELECT 1 FROM categories WHERE updated_at = (SELECT now FROM category_starters_time));

DROP TABLE category_starters_time;
-- ---- end of categories ----
