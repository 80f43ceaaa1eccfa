-- Relay passes of paired devices.
-- The statements come with the subsystem that owns these tables.

-- The hash of each device's relay pass; NULL for a device paired before
-- passes existed, which the relay never lets through.
ALTER TABLE remote_devices ADD COLUMN pass_hash TEXT CHECK (pass_hash IS NULL OR length(pass_hash) = 43);
