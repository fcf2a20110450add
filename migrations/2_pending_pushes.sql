-- Pending pushes found without reading every object.

-- +migrate Up
-- Only the bookkeeping rows that wait for a push.
CREATE INDEX IF NOT EXISTS sync_states_pending ON sync_states (object_id)
WHERE updated_at != synced_at OR synced_at IS NULL;

-- The push order of an object read without its row.
CREATE UNIQUE INDEX IF NOT EXISTS objects_id_push_order ON objects (id, created_at, updated_at, deleted_at);

-- +migrate Down
DROP INDEX IF EXISTS objects_id_push_order;
DROP INDEX IF EXISTS sync_states_pending;
