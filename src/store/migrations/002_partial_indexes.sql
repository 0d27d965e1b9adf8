-- The dominant read is "current facts only": index just the open rows, so its cost does
-- not grow with the depth of history. A plain index on valid_to cannot target that set.
CREATE INDEX IF NOT EXISTS idx_quads_open_subject   ON quads (subject, predicate)        WHERE valid_to IS NULL;
CREATE INDEX IF NOT EXISTS idx_quads_open_predicate ON quads (predicate, object)         WHERE valid_to IS NULL;
CREATE INDEX IF NOT EXISTS idx_quads_open_layer     ON quads (layer, subject, predicate) WHERE valid_to IS NULL;

DROP INDEX IF EXISTS idx_quads_valid_to;
