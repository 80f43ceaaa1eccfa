-- The owner's own person (is_me, time_zone of people, relationships turned into person links); queues jobs.
-- The statements come with the subsystem that owns these tables.

-- ---- people: the owner's own person (columns only; the people store adds Me itself) ----
ALTER TABLE people ADD COLUMN is_me INTEGER NOT NULL DEFAULT 0 CONSTRAINT people_is_me CHECK (is_me IN (0, 1));
ALTER TABLE people ADD COLUMN time_zone TEXT CONSTRAINT people_time_zone CHECK ((time_zone IS NULL OR length(time_zone) BETWEEN 1 AND 100) AND (is_me = 0 OR time_zone IS NOT NULL));
CREATE UNIQUE INDEX people_me ON people (is_me) WHERE is_me = 1;
-- ---- end of people ----

-- ---- people: the owner becomes Me ----
-- Me is made from the owner record (its name, and the IANA zone of its
-- picker name; Etc/UTC for a name the list doesn't have), refreshed by the
-- job refresh_person; then the owner keeps neither. A new database has no
-- owner yet: the set-up makes Me.
CREATE TEMP TABLE me_time AS
WITH RECURSIVE
  t(now) AS (
    SELECT max(CAST(unixepoch('subsec') * 1000 AS INTEGER),
               coalesce((SELECT clock_ms + 1 FROM settings WHERE id = 1), 0),
               coalesce((SELECT max(updated_at) + 1 FROM people), 0))),
  digits(i, prefix) AS (
    SELECT 0, ''
    UNION ALL
    SELECT i + 1, prefix || substr('0123456789abcdefghjkmnpqrstvwxyz', ((SELECT now FROM t) >> (45 - 5 * i)) % 32 + 1, 1)
    FROM digits WHERE i < 10)
SELECT (SELECT now FROM t) AS now, (SELECT prefix FROM digits WHERE i = 10) AS prefix;

CREATE TEMP TABLE picker_zones (name TEXT PRIMARY KEY, iana TEXT NOT NULL);
INSERT INTO picker_zones (name, iana) VALUES
    ('International Date Line West', 'Etc/GMT+12'),
    ('American Samoa', 'Pacific/Pago_Pago'),
    ('Midway Island', 'Pacific/Midway'),
    ('Hawaii', 'Pacific/Honolulu'),
    ('Alaska', 'America/Juneau'),
    ('Pacific Time (US & Canada)', 'America/Los_Angeles'),
    ('Tijuana', 'America/Tijuana'),
    ('Arizona', 'America/Phoenix'),
    ('Mazatlan', 'America/Mazatlan'),
    ('Mountain Time (US & Canada)', 'America/Denver'),
    ('Central America', 'America/Guatemala'),
    ('Central Time (US & Canada)', 'America/Chicago'),
    ('Chihuahua', 'America/Chihuahua'),
    ('Guadalajara', 'America/Mexico_City'),
    ('Mexico City', 'America/Mexico_City'),
    ('Monterrey', 'America/Monterrey'),
    ('Saskatchewan', 'America/Regina'),
    ('Bogota', 'America/Bogota'),
    ('Eastern Time (US & Canada)', 'America/New_York'),
    ('Indiana (East)', 'America/Indiana/Indianapolis'),
    ('Lima', 'America/Lima'),
    ('Quito', 'America/Lima'),
    ('Atlantic Time (Canada)', 'America/Halifax'),
    ('Caracas', 'America/Caracas'),
    ('Georgetown', 'America/Guyana'),
    ('La Paz', 'America/La_Paz'),
    ('Puerto Rico', 'America/Puerto_Rico'),
    ('Santiago', 'America/Santiago'),
    ('Newfoundland', 'America/St_Johns'),
    ('Asuncion', 'America/Asuncion'),
    ('Brasilia', 'America/Sao_Paulo'),
    ('Buenos Aires', 'America/Argentina/Buenos_Aires'),
    ('Montevideo', 'America/Montevideo'),
    ('Greenland', 'America/Nuuk'),
    ('Mid-Atlantic', 'Atlantic/South_Georgia'),
    ('Azores', 'Atlantic/Azores'),
    ('Cape Verde Is.', 'Atlantic/Cape_Verde'),
    ('Casablanca', 'Africa/Casablanca'),
    ('Dublin', 'Europe/Dublin'),
    ('Edinburgh', 'Europe/London'),
    ('Lisbon', 'Europe/Lisbon'),
    ('London', 'Europe/London'),
    ('Monrovia', 'Africa/Monrovia'),
    ('UTC', 'Etc/UTC'),
    ('Amsterdam', 'Europe/Amsterdam'),
    ('Belgrade', 'Europe/Belgrade'),
    ('Berlin', 'Europe/Berlin'),
    ('Bern', 'Europe/Zurich'),
    ('Bratislava', 'Europe/Bratislava'),
    ('Brussels', 'Europe/Brussels'),
    ('Budapest', 'Europe/Budapest'),
    ('Copenhagen', 'Europe/Copenhagen'),
    ('Ljubljana', 'Europe/Ljubljana'),
    ('Madrid', 'Europe/Madrid'),
    ('Paris', 'Europe/Paris'),
    ('Prague', 'Europe/Prague'),
    ('Rome', 'Europe/Rome'),
    ('Sarajevo', 'Europe/Sarajevo'),
    ('Skopje', 'Europe/Skopje'),
    ('Stockholm', 'Europe/Stockholm'),
    ('Vienna', 'Europe/Vienna'),
    ('Warsaw', 'Europe/Warsaw'),
    ('West Central Africa', 'Africa/Algiers'),
    ('Zagreb', 'Europe/Zagreb'),
    ('Zurich', 'Europe/Zurich'),
    ('Athens', 'Europe/Athens'),
    ('Bucharest', 'Europe/Bucharest'),
    ('Cairo', 'Africa/Cairo'),
    ('Harare', 'Africa/Harare'),
    ('Helsinki', 'Europe/Helsinki'),
    ('Jerusalem', 'Asia/Jerusalem'),
    ('Kaliningrad', 'Europe/Kaliningrad'),
    ('Kyiv', 'Europe/Kyiv'),
    ('Pretoria', 'Africa/Johannesburg'),
    ('Riga', 'Europe/Riga'),
    ('Sofia', 'Europe/Sofia'),
    ('Tallinn', 'Europe/Tallinn'),
    ('Vilnius', 'Europe/Vilnius'),
    ('Baghdad', 'Asia/Baghdad'),
    ('Istanbul', 'Europe/Istanbul'),
    ('Kuwait', 'Asia/Kuwait'),
    ('Minsk', 'Europe/Minsk'),
    ('Moscow', 'Europe/Moscow'),
    ('Nairobi', 'Africa/Nairobi'),
    ('Riyadh', 'Asia/Riyadh'),
    ('St. Petersburg', 'Europe/Moscow'),
    ('Volgograd', 'Europe/Volgograd'),
    ('Tehran', 'Asia/Tehran'),
    ('Abu Dhabi', 'Asia/Muscat'),
    ('Baku', 'Asia/Baku'),
    ('Muscat', 'Asia/Muscat'),
    ('Samara', 'Europe/Samara'),
    ('Tbilisi', 'Asia/Tbilisi'),
    ('Yerevan', 'Asia/Yerevan'),
    ('Kabul', 'Asia/Kabul'),
    ('Almaty', 'Asia/Almaty'),
    ('Astana', 'Asia/Almaty'),
    ('Ekaterinburg', 'Asia/Yekaterinburg'),
    ('Islamabad', 'Asia/Karachi'),
    ('Karachi', 'Asia/Karachi'),
    ('Tashkent', 'Asia/Tashkent'),
    ('Chennai', 'Asia/Kolkata'),
    ('Kolkata', 'Asia/Kolkata'),
    ('Mumbai', 'Asia/Kolkata'),
    ('New Delhi', 'Asia/Kolkata'),
    ('Sri Jayawardenepura', 'Asia/Colombo'),
    ('Kathmandu', 'Asia/Kathmandu'),
    ('Dhaka', 'Asia/Dhaka'),
    ('Urumqi', 'Asia/Urumqi'),
    ('Rangoon', 'Asia/Yangon'),
    ('Bangkok', 'Asia/Bangkok'),
    ('Hanoi', 'Asia/Bangkok'),
    ('Jakarta', 'Asia/Jakarta'),
    ('Krasnoyarsk', 'Asia/Krasnoyarsk'),
    ('Novosibirsk', 'Asia/Novosibirsk'),
    ('Beijing', 'Asia/Shanghai'),
    ('Chongqing', 'Asia/Chongqing'),
    ('Hong Kong', 'Asia/Hong_Kong'),
    ('Irkutsk', 'Asia/Irkutsk'),
    ('Kuala Lumpur', 'Asia/Kuala_Lumpur'),
    ('Perth', 'Australia/Perth'),
    ('Singapore', 'Asia/Singapore'),
    ('Taipei', 'Asia/Taipei'),
    ('Ulaanbaatar', 'Asia/Ulaanbaatar'),
    ('Osaka', 'Asia/Tokyo'),
    ('Sapporo', 'Asia/Tokyo'),
    ('Seoul', 'Asia/Seoul'),
    ('Tokyo', 'Asia/Tokyo'),
    ('Yakutsk', 'Asia/Yakutsk'),
    ('Adelaide', 'Australia/Adelaide'),
    ('Darwin', 'Australia/Darwin'),
    ('Brisbane', 'Australia/Brisbane'),
    ('Canberra', 'Australia/Canberra'),
    ('Guam', 'Pacific/Guam'),
    ('Hobart', 'Australia/Hobart'),
    ('Melbourne', 'Australia/Melbourne'),
    ('Port Moresby', 'Pacific/Port_Moresby'),
    ('Sydney', 'Australia/Sydney'),
    ('Vladivostok', 'Asia/Vladivostok'),
    ('Magadan', 'Asia/Magadan'),
    ('New Caledonia', 'Pacific/Noumea'),
    ('Solomon Is.', 'Pacific/Guadalcanal'),
    ('Srednekolymsk', 'Asia/Srednekolymsk'),
    ('Auckland', 'Pacific/Auckland'),
    ('Fiji', 'Pacific/Fiji'),
    ('Kamchatka', 'Asia/Kamchatka'),
    ('Marshall Is.', 'Pacific/Majuro'),
    ('Wellington', 'Pacific/Auckland'),
    ('Chatham Is.', 'Pacific/Chatham'),
    ('Nuku''alofa', 'Pacific/Tongatapu'),
    ('Samoa', 'Pacific/Apia'),
    ('Tokelau Is.', 'Pacific/Fakaofo');

INSERT INTO people (id, name, sort_key, is_me, time_zone, created_at, updated_at)
SELECT m.prefix || lower(hex(randomblob(8))), o.name, lower(o.name), 1,
       coalesce((SELECT iana FROM picker_zones WHERE name = o.time_zone), 'Etc/UTC'), m.now, m.now
FROM owner o, me_time m WHERE o.id = 1;

INSERT INTO jobs (kind, args, unique_key, run_at, created_at)
SELECT 'refresh_person', json_object('person_id', p.id), 'refresh_person:' || p.id, m.now, m.now
FROM people p, me_time m WHERE p.is_me = 1;

UPDATE settings SET clock_ms = max(clock_ms, (SELECT now FROM me_time))
WHERE id = 1 AND EXISTS (SELECT 1 FROM people WHERE is_me = 1);

DROP TABLE picker_zones;
DROP TABLE me_time;
ALTER TABLE owner DROP COLUMN name;
ALTER TABLE owner DROP COLUMN time_zone;
-- ---- end of people ----
