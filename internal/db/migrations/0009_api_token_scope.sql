-- A scope for every API token.

ALTER TABLE api_tokens ADD COLUMN scope TEXT NOT NULL DEFAULT 'full' CONSTRAINT api_tokens_scope CHECK (scope IN ('full', 'read'));
