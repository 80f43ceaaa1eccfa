-- The owner's sound volume (CHECK owner_sound_volume).

ALTER TABLE owner ADD COLUMN sound_volume INTEGER NOT NULL DEFAULT 100 CONSTRAINT owner_sound_volume CHECK (sound_volume BETWEEN 10 AND 100);
