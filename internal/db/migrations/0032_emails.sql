-- Document_emails, e-mail documents, and message/rfc822 uploads (a CHECK widened in place).
-- The statements come with the subsystem that owns these tables.

-- Uploads admit message/rfc822, without width and height.
PRAGMA writable_schema = ON;
UPDATE sqlite_schema
SET sql = replace(replace(sql,
    '''image/gif'', ''application/pdf''))',
    '''image/gif'', ''application/pdf'', ''message/rfc822''))'),
    'content_type IN (''application/pdf'')',
    'content_type IN (''application/pdf'', ''message/rfc822'')')
WHERE type = 'table' AND name = 'uploads';
PRAGMA writable_schema = RESET;
