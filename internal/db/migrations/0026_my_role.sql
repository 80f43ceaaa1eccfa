-- The former projects.my_role turned into memberships of Me.
-- The statements come with the subsystem that owns these tables.

-- ---- projects ----
-- Every project's my_role becomes a membership of Me with that role; a
-- membership of Me that exists already keeps its own role when it has one.
-- New ids are the migration time's ten-character ULID prefix and 16 random
-- hexadecimal digits.
CREATE TEMP TABLE migration_time AS
SELECT now, substr('0123456789abcdefghjkmnpqrstvwxyz', ((now >> 45) & 31) + 1, 1) ||
            substr('0123456789abcdefghjkmnpqrstvwxyz', ((now >> 40) & 31) + 1, 1) ||
            substr('0123456789abcdefghjkmnpqrstvwxyz', ((now >> 35) & 31) + 1, 1) ||
            substr('0123456789abcdefghjkmnpqrstvwxyz', ((now >> 30) & 31) + 1, 1) ||
            substr('0123456789abcdefghjkmnpqrstvwxyz', ((now >> 25) & 31) + 1, 1) ||
            substr('0123456789abcdefghjkmnpqrstvwxyz', ((now >> 20) & 31) + 1, 1) ||
            substr('0123456789abcdefghjkmnpqrstvwxyz', ((now >> 15) & 31) + 1, 1) ||
            substr('0123456789abcdefghjkmnpqrstvwxyz', ((now >> 10) & 31) + 1, 1) ||
            substr('0123456789abcdefghjkmnpqrstvwxyz', ((now >> 5) & 31) + 1, 1) ||
            substr('0123456789abcdefghjkmnpqrstvwxyz', (now & 31) + 1, 1) AS prefix
FROM (SELECT max(CAST(unixepoch('subsec') * 1000 AS INTEGER),
                 coalesce((SELECT clock_ms + 1 FROM settings WHERE id = 1), 0)) AS now);

UPDATE project_members SET role = p.my_role, updated_at = (SELECT now FROM migration_time)
FROM projects p, people me
WHERE me.is_me = 1 AND project_members.person_id = me.id AND project_members.project_id = p.id
  AND p.my_role IS NOT NULL AND project_members.role IS NULL;

INSERT INTO project_members (id, project_id, person_id, role, created_at, updated_at)
SELECT t.prefix || lower(hex(randomblob(8))), p.id, me.id, p.my_role, t.now, t.now
FROM projects p, people me, migration_time t
WHERE me.is_me = 1 AND p.my_role IS NOT NULL
  AND NOT EXISTS (SELECT 1 FROM project_members m WHERE m.project_id = p.id AND m.person_id = me.id);

UPDATE settings SET clock_ms = max(clock_ms, (SELECT now FROM migration_time))
WHERE id = 1 AND EXISTS (SELECT 1 FROM projects WHERE my_role IS NOT NULL);
UPDATE projects SET updated_at = (SELECT now FROM migration_time) WHERE my_role IS NOT NULL;

DROP TABLE migration_time;
ALTER TABLE projects DROP COLUMN my_role;
-- ---- end of projects ----
