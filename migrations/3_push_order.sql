-- Pushes and saves that cost their own rows, not the size of the store.

-- +migrate Up
-- Beside each bookkeeping row: the object's push order (its created_at and
-- updated_at, kept by every statement that changes them) and a hash of its
-- stored data, so that a save can tell "unchanged" without reading the data.
ALTER TABLE sync_states ADD COLUMN created_at INTEGER NOT NULL DEFAULT 0;
ALTER TABLE sync_states ADD COLUMN object_updated_at INTEGER NOT NULL DEFAULT 0;
ALTER TABLE sync_states ADD COLUMN data_hash INTEGER;

UPDATE sync_states SET (created_at, object_updated_at) =
    (SELECT o.created_at, o.updated_at FROM objects o WHERE o.id = sync_states.object_id)
WHERE EXISTS (SELECT 1 FROM objects o WHERE o.id = sync_states.object_id);

-- Every object has its bookkeeping row; a new one is pending, as no row was.
INSERT INTO sync_states (object_id, updated_at, created_at, object_updated_at)
SELECT o.id, o.updated_at, o.created_at, o.updated_at FROM objects o
WHERE NOT EXISTS (SELECT 1 FROM sync_states s WHERE s.object_id = o.id);

CREATE TRIGGER IF NOT EXISTS objects_bookkeeping AFTER INSERT ON objects BEGIN
    INSERT INTO sync_states (object_id, updated_at, created_at, object_updated_at)
    VALUES (new.id, new.updated_at, new.created_at, new.updated_at)
    ON CONFLICT (object_id) DO UPDATE SET created_at = excluded.created_at,
        object_updated_at = excluded.object_updated_at;
END;

-- The pending rows in push order: a push reads one batch of entries.
CREATE INDEX IF NOT EXISTS sync_states_push_order ON sync_states (created_at, object_updated_at, object_id)
WHERE updated_at != synced_at OR synced_at IS NULL;

-- Every save rewrites updated_at: no index keeps it. Organisations are few, so
-- their rows are found by org_id and filtered.
DROP INDEX IF EXISTS sync_states_pending;
DROP INDEX IF EXISTS objects_id_push_order;
DROP INDEX IF EXISTS objects_created_at_updated_at;
DROP INDEX IF EXISTS objects_org_id_updated_at;
DROP INDEX IF EXISTS objects_org_id_type;
CREATE INDEX IF NOT EXISTS objects_org_id ON objects (org_id);

-- +migrate Down
DROP INDEX IF EXISTS objects_org_id;
CREATE INDEX IF NOT EXISTS objects_org_id_updated_at ON objects (org_id, updated_at);
CREATE INDEX IF NOT EXISTS objects_org_id_type ON objects (org_id, type);
CREATE INDEX IF NOT EXISTS objects_created_at_updated_at ON objects (created_at, updated_at);
CREATE UNIQUE INDEX IF NOT EXISTS objects_id_push_order ON objects (id, created_at, updated_at, deleted_at);
CREATE INDEX IF NOT EXISTS sync_states_pending ON sync_states (object_id)
WHERE updated_at != synced_at OR synced_at IS NULL;
DROP INDEX IF EXISTS sync_states_push_order;
DROP TRIGGER IF EXISTS objects_bookkeeping;
ALTER TABLE sync_states DROP COLUMN data_hash;
ALTER TABLE sync_states DROP COLUMN object_updated_at;
ALTER TABLE sync_states DROP COLUMN created_at;
