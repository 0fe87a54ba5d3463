-- The one-row table of the bench's minimal peer and of the store's one-row limit (SQLite).
CREATE TABLE IF NOT EXISTS reports (
    id INTEGER PRIMARY KEY,
    receipt TEXT NOT NULL UNIQUE,
    received_ms INTEGER NOT NULL,
    sender TEXT NOT NULL,
    user_agent TEXT NOT NULL,
    body BLOB NOT NULL,
    tool TEXT NOT NULL,
    name TEXT NOT NULL,
    note TEXT NOT NULL,
    os TEXT NOT NULL,
    local_time TEXT NOT NULL,
    tz_minutes INTEGER NOT NULL,
    duration_sec REAL NOT NULL
);
