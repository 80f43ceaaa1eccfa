-- ---- categories ----
-- Note categories: the owner's coloured groups of notes, in the owner's
-- order (positions from 1, gaps allowed).
CREATE TABLE categories (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE CHECK (length(id) = 26),
  name TEXT NOT NULL CONSTRAINT categories_name CHECK (length(name) BETWEEN 1 AND 50 AND name = trim(name)),
  name_key TEXT NOT NULL,
  color TEXT NOT NULL CONSTRAINT categories_color CHECK (color IN ('slate', 'red', 'orange', 'amber', 'lime', 'emerald', 'teal', 'sky', 'blue', 'violet', 'fuchsia', 'rose')),
  icon TEXT CHECK (length(icon) BETWEEN 1 AND 50),
  position INTEGER NOT NULL CHECK (position >= 1),
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
) STRICT;

CREATE UNIQUE INDEX categories_name_key ON categories (name_key);

CREATE INDEX categories_position_id ON categories (position, id);

CREATE INDEX categories_updated_at_id ON categories (updated_at, id);
-- ---- end of categories ----
