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
