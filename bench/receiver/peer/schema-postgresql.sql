-- The one-row table of the bench's minimal peer and of the store's one-row limit (PostgreSQL).
CREATE TABLE IF NOT EXISTS reports (
    id bigserial PRIMARY KEY,
    receipt text NOT NULL UNIQUE,
    received_ms bigint NOT NULL,
    sender text NOT NULL,
    user_agent text NOT NULL,
    body bytea NOT NULL,
    tool text NOT NULL,
    name text NOT NULL,
    note text NOT NULL,
    os text NOT NULL,
    local_time text NOT NULL,
    tz_minutes integer NOT NULL,
    duration_sec double precision NOT NULL
);
