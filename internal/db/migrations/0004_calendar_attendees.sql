-- The attendees of stored calendar events.
-- The statements come with the subsystem that owns these tables.

-- ---- people: attendees are matched to people by address, ignoring case ----
CREATE INDEX email_addresses_address_lower ON email_addresses (lower(address));
-- ---- end of people ----
