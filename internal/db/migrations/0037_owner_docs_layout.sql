-- The owner's documents layout.

ALTER TABLE owner ADD COLUMN docs_layout TEXT NOT NULL DEFAULT 'library' CONSTRAINT owner_docs_layout CHECK (docs_layout IN ('library', 'columns'));
