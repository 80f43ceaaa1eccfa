-- The owner's choice of interface sounds.

ALTER TABLE owner ADD COLUMN sounds_on INTEGER NOT NULL DEFAULT 1 CONSTRAINT owner_sounds_on CHECK (sounds_on IN (0, 1));
ALTER TABLE owner ADD COLUMN sound_task_completed TEXT NOT NULL DEFAULT 'tap_trio' CONSTRAINT owner_sound_task_completed CHECK (sound_task_completed IN ('pop_in', 'tap_up', 'double_pop', 'tap_trio', 'sparkle', 'none'));
ALTER TABLE owner ADD COLUMN sound_created TEXT NOT NULL DEFAULT 'blip_blip' CONSTRAINT owner_sound_created CHECK (sound_created IN ('blip_blip', 'pop_drop', 'shimmer', 'kalimba_pair', 'none'));
ALTER TABLE owner ADD COLUMN sound_deleted TEXT NOT NULL DEFAULT 'paper_away' CONSTRAINT owner_sound_deleted CHECK (sound_deleted IN ('knock_away', 'falling', 'bloop', 'paper_away', 'none'));
ALTER TABLE owner ADD COLUMN sound_calendar_alert TEXT NOT NULL DEFAULT 'music_box' CONSTRAINT owner_sound_calendar_alert CHECK (sound_calendar_alert IN ('arpeggio', 'music_box', 'door_knock', 'window_knock', 'none'));
