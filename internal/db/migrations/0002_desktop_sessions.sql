-- The desktop shell's sign-in sessions (accounts, sessions and tokens).

ALTER TABLE sessions ADD COLUMN desktop INTEGER NOT NULL DEFAULT 0 CHECK (desktop IN (0, 1));
CREATE INDEX sessions_desktop ON sessions (desktop) WHERE desktop = 1;
