-- Search by words: a full-text index of subject, predicate and object, kept by the database
-- itself. Trigram tokens make every part of a word of three characters or more findable,
-- without regard to letter case. The index reads its text from quads (external content):
-- rows are never deleted and a close changes no indexed column, so inserts are all it follows.
CREATE VIRTUAL TABLE IF NOT EXISTS quads_fts USING fts5(
    subject, predicate, object,
    content = 'quads', content_rowid = 'rowid',
    tokenize = 'trigram'
);

CREATE TRIGGER IF NOT EXISTS trig_quads_fts_insert
AFTER INSERT ON quads
BEGIN
    INSERT INTO quads_fts (rowid, subject, predicate, object) VALUES (NEW.rowid, NEW.subject, NEW.predicate, NEW.object);
END;

-- The facts stored before this migration.
INSERT INTO quads_fts (quads_fts) VALUES ('rebuild');
