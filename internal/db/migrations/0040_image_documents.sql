-- Image documents (a CHECK widened in place).
-- The statements come with the subsystem that owns these tables.

-- An upload that a document took is never served by its public link again.
ALTER TABLE uploads ADD COLUMN private INTEGER NOT NULL DEFAULT 0 CONSTRAINT uploads_private CHECK (private IN (0, 1));
