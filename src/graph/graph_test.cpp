#include "graph/graph.h"

#include <gtest/gtest.h>

#include <map>

#include "domain/domain.h"
#include "store/testutil.h"

namespace graph {
namespace {

using store::testing::Input;

class GraphTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::move(*store::Store::Open(dir_.File("graph.db")));
    metrics_ = std::make_shared<metrics::Collector>();
    store_->SetMetrics(metrics_);
    ASSERT_TRUE(domain::Seed({}, *store_, *domain::Load("building")));
  }
  // entity -> (depth, "predicate subject>object" per property)
  std::map<std::string, std::pair<int, std::vector<std::string>>> Nodes(const TraverseResult& r) {
    std::map<std::string, std::pair<int, std::vector<std::string>>> out;
    for (const auto& n : r.nodes) {
      auto& e = out[n.entity];
      e.first = n.depth;
      for (const auto& q : n.properties) e.second.push_back(q.predicate + " " + q.subject + ">" + q.object);
    }
    return out;
  }

  store::testing::TempDir dir_;
  std::unique_ptr<store::Store> store_;
  std::shared_ptr<metrics::Collector> metrics_;
};

TEST_F(GraphTest, InboundTraversalOfTheBuilding) {
  auto r = Traverse({}, *store_, "building:main", 1, "inbound", {}, "", std::nullopt, 0);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->depth, 1);
  EXPECT_EQ(r->direction, "inbound");
  EXPECT_EQ(r->total_quads, 7);
  using V = std::vector<std::string>;
  EXPECT_EQ(Nodes(*r), (std::map<std::string, std::pair<int, V>>{
                           {"building:main",
                            {0, V{"partOf floor:1>building:main", "partOf floor:2>building:main",
                                  "installedIn meter:elec-1>building:main"}}},
                           {"floor:1",
                            {1, V{"locatedOn room:101>floor:1", "locatedOn room:102>floor:1",
                                  "locatedOn mroom:1>floor:1"}}},
                           {"floor:2", {1, V{"locatedOn room:201>floor:2"}}},
                       }));
  EXPECT_EQ(metrics_->Traverses(), 1u);
  EXPECT_EQ(metrics_->Queries(), 4u);  // root, floor:1, floor:2, meter
}

TEST_F(GraphTest, LimitAndPredicateFilter) {
  auto limited = Traverse({}, *store_, "building:main", 1, "inbound", {}, "", std::nullopt, 2);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->total_quads, 2);
  ASSERT_EQ(limited->nodes.size(), 1u);
  EXPECT_EQ(limited->nodes[0].properties.size(), 2u);

  auto part_of = Traverse({}, *store_, "building:main", 2, "inbound", {"partOf", "partOf"}, "", std::nullopt, 0);
  ASSERT_TRUE(part_of);
  EXPECT_EQ(part_of->total_quads, 2);
  EXPECT_EQ(part_of->nodes.size(), 1u);

  auto nothing = Traverse({}, *store_, "nobody", 3, "", {}, "", std::nullopt, 0);
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->nodes.empty());
  EXPECT_EQ(nothing->total_quads, 0);
  EXPECT_EQ(nothing->direction, "both");

  // Depth and limit defaults and caps.
  EXPECT_EQ(Traverse({}, *store_, "x", 0, "", {}, "", std::nullopt, 0)->depth, 2);
  EXPECT_EQ(Traverse({}, *store_, "x", 9, "", {}, "", std::nullopt, 0)->depth, 5);
  // The instant is used as given; seed facts have no valid_from, so they held since always.
  auto past = Traverse({}, *store_, "building:main", 1, "inbound", {}, "", base::Instant::FromUnix(0), 0);
  EXPECT_EQ(past->valid_at, base::Instant::FromUnix(0));
  EXPECT_EQ(past->total_quads, 7);
}

TEST_F(GraphTest, Neighbors) {
  auto both = Neighbors({}, *store_, "room:101", "", "", "", std::nullopt, 0);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->direction, "both");
  std::vector<std::string> got;
  for (const auto& q : both->quads) got.push_back(q.predicate + " " + q.subject + ">" + q.object);
  EXPECT_EQ(got, (std::vector<std::string>{"type room:101>Office", "locatedOn room:101>floor:1",
                                           "memberOf room:101>zone:hvac-1f", "installedIn sensor:temp-101>room:101",
                                           "installedIn sensor:co2-101>room:101", "serves device:fcu-01>room:101"}));
  EXPECT_EQ(metrics_->Neighbors(), 1u);
  EXPECT_EQ(metrics_->Queries(), 2u);

  auto filtered = Neighbors({}, *store_, "room:101", "inbound", "installedIn", "structure", std::nullopt, 0);
  EXPECT_EQ(filtered->quads.size(), 2u);
  auto capped = Neighbors({}, *store_, "room:101", "both", "", "", std::nullopt, 2);
  EXPECT_EQ(capped->quads.size(), 2u);  // outbound side only

  EXPECT_EQ(Neighbors({}, *store_, "", "", "", "", std::nullopt, 0).error().text(), "\"entity\" is required");
  EXPECT_EQ(Neighbors({}, *store_, "x", "Outbound", "", "", std::nullopt, 0).error().text(),
            "invalid direction: \"Outbound\" (must be outbound, inbound, or both)");
  EXPECT_EQ(Traverse({}, *store_, "", 1, "", {}, "", std::nullopt, 0).error().text(), "\"entity\" is required");
}

TEST(GraphLimits, NeighborLimitsAndBothSides) {
  store::testing::TempDir dir;
  auto s = std::move(*store::Store::Open(dir.File("n.db")));
  std::vector<quad::AppendInput> in;
  for (int i = 0; i < 1100; ++i) in.push_back(Input("hub", "links", "leaf:" + std::to_string(i)));
  for (int i = 0; i < 10; ++i) in.push_back(Input("src:" + std::to_string(i), "links", "hub"));
  ASSERT_TRUE(s->AppendBatch({}, in));
  auto r = Neighbors({}, *s, "hub", "both", "", "", std::nullopt, 100);
  ASSERT_EQ(r->quads.size(), 100u);
  for (const auto& q : r->quads) EXPECT_EQ(q.subject, "hub");
  EXPECT_EQ(Neighbors({}, *s, "hub", "both", "", "", std::nullopt, 0)->quads.size(), 100u);
  EXPECT_EQ(Neighbors({}, *s, "hub", "both", "", "", std::nullopt, 5000)->quads.size(), 1000u);
  EXPECT_EQ(Neighbors({}, *s, "hub", "inbound", "", "", std::nullopt, 0)->quads.size(), 10u);
}

}  // namespace
}  // namespace graph
