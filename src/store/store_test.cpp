#include "store/store.h"

#include <gtest/gtest.h>

#include "store/testutil.h"

namespace store {
namespace {

using testing::RawDB;
using testing::TempDir;

const char* kSchemaObjects =
    "SELECT type || ' ' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY type, name";

TEST(Open, FreshFileGetsTheFullSchema) {
  TempDir dir;
  auto s = Store::Open(dir.File("fresh.db"));
  ASSERT_TRUE(s) << s.error().text();
  RawDB raw(dir.File("fresh.db"));
  EXPECT_EQ(raw.Rows(kSchemaObjects),
            (std::vector<std::string>{
                "index idx_quads_idempotency", "index idx_quads_layer", "index idx_quads_open_layer",
                "index idx_quads_open_predicate", "index idx_quads_open_subject", "index idx_quads_predicate",
                "index idx_quads_subject", "table quads", "table quads_fts", "table quads_fts_config",
                "table quads_fts_data", "table quads_fts_docsize", "table quads_fts_idx", "trigger trig_close_only",
                "trigger trig_no_delete", "trigger trig_quads_fts_insert",
                "trigger trig_restricted_update"}));
  EXPECT_EQ(raw.One("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(raw.Rows("SELECT name FROM pragma_table_xinfo('quads')"),
            (std::vector<std::string>{"id", "subject", "predicate", "object", "ctx", "appended_at", "valid_from",
                                      "valid_to", "layer", "idempotency_key"}));
}

TEST(Open, ReopenChangesNothing) {
  TempDir dir;
  const std::string file = dir.File("again.db");
  {
    auto s = Store::Open(file);
    ASSERT_TRUE(s);
    ASSERT_TRUE((*s)->Append({}, testing::Input("a", "b", "c")));
  }
  std::vector<std::string> before;
  {
    RawDB raw(file);
    before = raw.Rows("SELECT type, name, sql FROM sqlite_master ORDER BY name");
  }
  auto s = Store::Open(file);
  ASSERT_TRUE(s) << s.error().text();
  RawDB raw(file);
  EXPECT_EQ(raw.Rows("SELECT type, name, sql FROM sqlite_master ORDER BY name"), before);
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM quads"), "1");
}

TEST(Open, AddsTheKeyColumnToAnOlderFile) {
  TempDir dir;
  const std::string file = dir.File("old.db");
  {
    // A file from a release before idempotency keys: the first two migrations only.
    RawDB raw(file);
    ASSERT_EQ(raw.Exec("CREATE TABLE quads (id TEXT NOT NULL PRIMARY KEY, subject TEXT NOT NULL, predicate TEXT "
                       "NOT NULL, object TEXT NOT NULL, ctx TEXT NOT NULL, appended_at TEXT NOT NULL, valid_from TEXT "
                       "GENERATED ALWAYS AS (json_extract(ctx, '$.valid_from')) STORED, valid_to TEXT GENERATED "
                       "ALWAYS AS (json_extract(ctx, '$.valid_to')) STORED, layer TEXT GENERATED ALWAYS AS "
                       "(json_extract(ctx, '$.layer')) STORED);"
                       "CREATE INDEX idx_quads_valid_to ON quads (valid_to);"
                       "INSERT INTO quads (id, subject, predicate, object, ctx, appended_at) VALUES "
                       "('01OLD', 's', 'p', 'o', '{\"layer\":\"meta\",\"provenance\":{\"actor\":\"x\",\"source\":\"ai\"}}',"
                       " '2024-01-01T00:00:00Z')"),
              "");
  }
  auto s = Store::Open(file);
  ASSERT_TRUE(s) << s.error().text();
  RawDB raw(file);
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM pragma_table_info('quads') WHERE name = 'idempotency_key'"), "1");
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_quads_valid_to'"), "0");
  EXPECT_EQ(raw.One("SELECT id || ' ' || layer || ' ' || ifnull(idempotency_key, 'NULL') FROM quads"),
            "01OLD meta NULL");
}

TEST(Open, UnusablePathsFailAsInternalErrors) {
  TempDir dir;
  auto missing = Store::Open(dir.File("no/such/folder/x.db"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrInternal));
  EXPECT_TRUE(missing.error().text().starts_with("store: migrate 001_initial.sql: ")) << missing.error().text();

  const std::string junk = dir.File("junk.db");
  {
    FILE* f = fopen(junk.c_str(), "w");
    fputs("this is not a database, just some text that is long enough to have a header\n", f);
    fclose(f);
  }
  auto notdb = Store::Open(junk);
  ASSERT_FALSE(notdb);
  EXPECT_TRUE(Is(notdb.error(), ErrInternal));
  EXPECT_TRUE(notdb.error().text().starts_with("store: migrate 001_initial.sql: ")) << notdb.error().text();
}

TEST(Schema, TriggersAndUniqueKeyGuardTheFile) {
  TempDir dir;
  const std::string file = dir.File("guard.db");
  auto s = Store::Open(file);
  ASSERT_TRUE(s);
  auto q = (*s)->Append({}, testing::Input("room:1", "status", "on", "agent:a", "k1"));
  ASSERT_TRUE(q);
  RawDB raw(file);
  const std::string where = " WHERE id = '" + q->id + "'";
  EXPECT_EQ(raw.Exec("DELETE FROM quads" + where), "quads: DELETE is forbidden (append-only store)");
  EXPECT_EQ(raw.Exec("UPDATE quads SET subject = 'x'" + where), "quads: only ctx may be updated (to close a quad)");
  EXPECT_EQ(raw.Exec("UPDATE quads SET appended_at = 'x'" + where),
            "quads: only ctx may be updated (to close a quad)");
  // Closing is the one permitted change, and only once.
  EXPECT_EQ(raw.Exec("UPDATE quads SET ctx = json_set(ctx, '$.valid_to', '2030-01-01T00:00:00Z')" + where), "");
  EXPECT_EQ(raw.One("SELECT valid_to FROM quads" + where), "2030-01-01T00:00:00Z");
  EXPECT_EQ(raw.Exec("UPDATE quads SET ctx = json_set(ctx, '$.layer', 'meta')" + where),
            "quads: quad is already closed (valid_to is set)");
  // One non-NULL key per table; NULL keys are not constrained.
  const std::string insert =
      "INSERT INTO quads (id, subject, predicate, object, ctx, appended_at, idempotency_key) VALUES ";
  EXPECT_EQ(raw.Exec(insert + "('X1', 's', 'p', 'o', '{}', 't', 'agent:a/k1')"),
            "UNIQUE constraint failed: quads.idempotency_key");
  EXPECT_EQ(raw.Exec(insert + "('X2', 's', 'p', 'o', '{}', 't', NULL), ('X3', 's', 'p', 'o', '{}', 't', NULL)"), "");
}

TEST(Store, PingAndClose) {
  TempDir dir;
  auto s = Store::Open(dir.File("ping.db"));
  ASSERT_TRUE(s);
  EXPECT_TRUE((*s)->Ping({}).ok());
  EXPECT_TRUE((*s)->Close().ok());
  EXPECT_FALSE((*s)->Ping({}).ok());
}

}  // namespace
}  // namespace store
