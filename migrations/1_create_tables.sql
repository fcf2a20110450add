-- Inventory objects, their push bookkeeping and the discovery progress.
-- Times are signed 64-bit Unix nanoseconds.

-- +migrate Up
CREATE TABLE IF NOT EXISTS objects (
    id         TEXT    NOT NULL PRIMARY KEY,
    version    INTEGER NOT NULL,
    type       INTEGER NOT NULL,
    org_id     TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    deleted_at INTEGER,
    data       TEXT    NOT NULL DEFAULT '',
    raw_data   BLOB
);

-- Tombstoning by organisation and age; users of an organisation.
CREATE INDEX IF NOT EXISTS objects_org_id_updated_at ON objects (org_id, updated_at);
CREATE INDEX IF NOT EXISTS objects_org_id_type ON objects (org_id, type);
-- The push query walks objects oldest first and stops at its limit.
CREATE INDEX IF NOT EXISTS objects_created_at_updated_at ON objects (created_at, updated_at);

CREATE TABLE IF NOT EXISTS sync_states (
    object_id  TEXT    NOT NULL UNIQUE,
    updated_at INTEGER NOT NULL,
    synced_at  INTEGER
);

CREATE TABLE IF NOT EXISTS discovery_states (
    id          INTEGER NOT NULL PRIMARY KEY,
    address     TEXT    NOT NULL,
    state       INTEGER NOT NULL,
    location_id TEXT    NOT NULL
);

-- +migrate Down
DROP TABLE IF EXISTS discovery_states;
DROP TABLE IF EXISTS sync_states;
DROP INDEX IF EXISTS objects_created_at_updated_at;
DROP INDEX IF EXISTS objects_org_id_type;
DROP INDEX IF EXISTS objects_org_id_updated_at;
DROP TABLE IF EXISTS objects;
