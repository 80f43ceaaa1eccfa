-- The owner's Markdown formatting choice.

ALTER TABLE owner ADD COLUMN show_markdown_formatting INTEGER NOT NULL DEFAULT 0 CONSTRAINT owner_show_markdown_formatting CHECK (show_markdown_formatting IN (0, 1));
