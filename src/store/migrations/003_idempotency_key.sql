-- Caller-chosen idempotency keys, stored as "<actor>/<key>". The migration runner adds a
-- column only when the table does not have it yet, so this file can run on every open.
ALTER TABLE quads ADD COLUMN idempotency_key TEXT;

CREATE UNIQUE INDEX IF NOT EXISTS idx_quads_idempotency ON quads (idempotency_key) WHERE idempotency_key IS NOT NULL;
