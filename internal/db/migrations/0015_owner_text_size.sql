-- The owner's text size.

ALTER TABLE owner ADD COLUMN text_size TEXT NOT NULL DEFAULT 'medium' CONSTRAINT owner_text_size CHECK (text_size IN ('small', 'medium', 'large'));
