-- Getting-started tips the owner has hidden for good.
CREATE TABLE hidden_tips (
  tip TEXT PRIMARY KEY CONSTRAINT hidden_tips_tip CHECK (tip IN ('today', 'calendar')),
  hidden_at INTEGER NOT NULL
) STRICT, WITHOUT ROWID;

-- An owner who finished the welcome before this table existed has seen both
-- tips.
INSERT INTO hidden_tips (tip, hidden_at)
  SELECT t.tip, o.welcomed_at FROM owner o, (SELECT 'today' AS tip UNION ALL SELECT 'calendar') t
  WHERE o.welcomed_at IS NOT NULL;
