-- Drops the owner's documents layout again.

ALTER TABLE owner DROP COLUMN docs_layout;
