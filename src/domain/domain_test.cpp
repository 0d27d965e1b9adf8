#include "domain/domain.h"

#include <gtest/gtest.h>

#include <set>

#include "store/testutil.h"

namespace domain {
namespace {

TEST(Domain, TemplatesMatchTheirListing) {
  auto ids = List();
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<std::string>{"accounting", "building", "inventory", "organization", "school"}));
  struct Want {
    const char* id;
    const char* name;
    const char* pattern;
    std::size_t types;
    std::vector<std::size_t> per_layer;  // schema, structure, state, meta, authz
    std::size_t seeds;
  } wants[] = {
      {"accounting", "Accounting & Invoicing", "org-{org-id}", 9, {1, 9, 3, 8, 3}, 7},
      {"building", "Building Management", "bld-{building-id}", 22, {1, 14, 7, 6, 3}, 45},
      {"inventory", "Asset & Inventory Management", "inv-{org-id}", 10, {2, 8, 5, 12, 3}, 9},
      {"organization", "Organization & HR", "org-{org-id}", 8, {1, 8, 4, 7, 5}, 18},
      {"school", "School Administration", "school-{school-id}", 10, {1, 4, 7, 7, 3}, 18},
  };
  for (const auto& w : wants) {
    auto d = Load(w.id);
    ASSERT_TRUE(d) << w.id << ": " << d.error().text();
    EXPECT_EQ(d->domain, w.id);
    EXPECT_EQ(d->name, w.name);
    EXPECT_EQ(d->instance_pattern, w.pattern);
    EXPECT_EQ(d->entity_types.size(), w.types) << w.id;
    std::vector<std::size_t> per;
    for (const char* layer : {"schema", "structure", "state", "meta", "authz"}) per.push_back(d->predicates[layer].size());
    EXPECT_EQ(per, w.per_layer) << w.id;
    EXPECT_EQ(d->predicates.size(), 5u) << w.id;
    EXPECT_EQ(d->seed.size(), w.seeds) << w.id;
    for (const auto& t : d->entity_types) EXPECT_FALSE(t.description.empty()) << w.id << " " << t.type;
    for (const auto& [layer, preds] : d->predicates)
      for (const auto& p : preds) EXPECT_FALSE(p.description.empty()) << w.id << " " << p.predicate;
    for (const auto& s : d->seed) {
      // Every seed uses a predicate of its own layer.
      bool known = false;
      for (const auto& p : d->predicates[s.layer]) known = known || p.predicate == s.predicate;
      EXPECT_TRUE(known) << w.id << " " << s.layer << "/" << s.predicate;
    }
  }
}

TEST(Domain, LoadRefusesUnknownIds) {
  for (const char* id : {"nope", "", "../templates/building", "Building"}) {
    auto d = Load(id);
    ASSERT_FALSE(d) << id;
    EXPECT_EQ(d.error().text(), std::string("domain: unknown domain \"") + id + "\"");
  }
}

TEST(Domain, SeedAppendsOneBatch) {
  store::testing::TempDir dir;
  auto s = store::Store::Open(dir.File("seed.db"));
  ASSERT_TRUE(s);
  auto def = Load("building");
  ASSERT_TRUE(def);
  auto n = Seed({}, **s, *def);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 45);
  store::testing::RawDB raw(dir.File("seed.db"));
  EXPECT_EQ(raw.One("SELECT COUNT(*), COUNT(DISTINCT appended_at) FROM quads WHERE valid_to IS NULL"), "45|1");
  EXPECT_EQ(raw.Rows("SELECT DISTINCT json_extract(ctx, '$.provenance') FROM quads"),
            (std::vector<std::string>{
                R"({"actor":"system","source":"system","channel":"init","reason":"Domain seed: Building Management"})"}));
  EXPECT_EQ(raw.One("SELECT subject || ' ' || predicate || ' ' || object || ' ' || layer FROM quads ORDER BY id DESC"),
            "zone:hvac-1f effectiveMode heating state");

  Definition empty = *def;
  empty.seed.clear();
  EXPECT_EQ(*Seed({}, **s, empty), 0);

  Definition bad = *def;
  bad.seed[1].object.clear();
  auto failed = Seed({}, **s, bad);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "domain: seed building: store: batch[1]: quad: object is required");
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM quads"), "45");
}

}  // namespace
}  // namespace domain
