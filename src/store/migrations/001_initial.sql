-- The append-only fact table. Rows are never edited or deleted; the only permitted change
-- is setting valid_to inside ctx, once. The generated columns follow ctx.
CREATE TABLE IF NOT EXISTS quads (
    id          TEXT NOT NULL PRIMARY KEY,
    subject     TEXT NOT NULL,
    predicate   TEXT NOT NULL,
    object      TEXT NOT NULL,
    ctx         TEXT NOT NULL,
    appended_at TEXT NOT NULL,
    valid_from  TEXT GENERATED ALWAYS AS (json_extract(ctx, '$.valid_from')) STORED,
    valid_to    TEXT GENERATED ALWAYS AS (json_extract(ctx, '$.valid_to')) STORED,
    layer       TEXT GENERATED ALWAYS AS (json_extract(ctx, '$.layer')) STORED
);

CREATE INDEX IF NOT EXISTS idx_quads_subject   ON quads (subject, predicate, valid_from);
CREATE INDEX IF NOT EXISTS idx_quads_predicate ON quads (predicate, object, valid_from);
CREATE INDEX IF NOT EXISTS idx_quads_layer     ON quads (layer, appended_at);
CREATE INDEX IF NOT EXISTS idx_quads_valid_to  ON quads (valid_to);

CREATE TRIGGER IF NOT EXISTS trig_restricted_update
BEFORE UPDATE ON quads
WHEN NEW.id IS NOT OLD.id
  OR NEW.subject IS NOT OLD.subject
  OR NEW.predicate IS NOT OLD.predicate
  OR NEW.object IS NOT OLD.object
  OR NEW.appended_at IS NOT OLD.appended_at
BEGIN
    SELECT RAISE(ABORT, 'quads: only ctx may be updated (to close a quad)');
END;

CREATE TRIGGER IF NOT EXISTS trig_close_only
BEFORE UPDATE ON quads
WHEN OLD.valid_to IS NOT NULL
BEGIN
    SELECT RAISE(ABORT, 'quads: quad is already closed (valid_to is set)');
END;

CREATE TRIGGER IF NOT EXISTS trig_no_delete
BEFORE DELETE ON quads
BEGIN
    SELECT RAISE(ABORT, 'quads: DELETE is forbidden (append-only store)');
END;
