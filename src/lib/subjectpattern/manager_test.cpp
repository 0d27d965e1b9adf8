#include <gtest/gtest.h>

#include "lib/subjectpattern/manager.h"

namespace subjectpattern {
namespace {

// A provider whose answers the test sets between loads.
class FakeProvider : public Provider {
 public:
  std::vector<DomainSpec> specs;
  base::Error load_error;
  base::Result<base::Instant> mod_time = base::Instant();
  int loads = 0;

  base::Result<std::vector<DomainSpec>> Load(const base::Context&) override {
    ++loads;
    if (load_error) return base::Fail(load_error);
    return specs;
  }
  base::Result<base::Instant> ModTime(const base::Context&) override { return mod_time; }
};

DomainSpec Health() {
  return {.Name = "data.health",
          .Pattern = "data.health.:scope",
          .Attributes = {{"scope", {.Required = true, .Regex = "^[a-z][a-z0-9-]*$"}}}};
}

DomainSpec Query() {
  return {.Name = "Data.Query",
          .Pattern = "data.query.:scope.vell.:op",
          .Attributes = {{"op", {.Enum = {"query", "get"}}}},
          .Description = "reads"};
}

using Items = std::vector<ValidationItem>;

TEST(Manager, LoadsAndGenerates) {
  auto provider = std::make_shared<FakeProvider>();
  provider->specs = {Health(), Query()};
  Manager m(provider);

  // Before the first load every name is unknown.
  const Items unknown = {{CodeUnknownDomain, "domain", "domain not found", "call ListDomains to see available names"}};
  EXPECT_EQ(m.Generate("data.health", {{"scope", "b"}}).Report.Items, unknown);

  ASSERT_TRUE(m.Load().ok());
  EXPECT_EQ(m.ListDomains(), (std::vector<std::string>{"data.health", "Data.Query"}));
  EXPECT_EQ(m.Generate("DATA.QUERY", {{"scope", "building"}, {"op", "get"}}).Subject, "data.query.building.vell.get");
  EXPECT_EQ(m.Generate("data.health", {{"scope", "building"}}).Subject, "data.health.building");
  EXPECT_EQ(m.Generate("data.nothing", {{"scope", "b"}}).Report.Items, unknown);
  EXPECT_EQ(m.Generate("data.nothing").Subject, "");
}

TEST(Manager, FailedLoadKeepsThePreviousDomains) {
  auto provider = std::make_shared<FakeProvider>();
  provider->specs = {Health()};
  Manager m(provider);
  ASSERT_TRUE(m.LoadWithContext(base::Context::Background()).ok());

  DomainSpec bad = Query();
  bad.Attributes["missing"] = {};
  provider->specs = {Query(), bad};  // the first one is fine, the second is not: nothing is taken
  provider->specs[0].Name = "other";
  const base::Instant changed = base::Instant::FromUnix(1700000000);
  provider->mod_time = changed;

  const base::Error err = m.Load();
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, ErrValidation));
  EXPECT_EQ(err.text(),
            "validation errors:\n"
            "1) [invalid_pattern] Data.Query: attribute \"missing\" does not match any pattern variable\n"
            "   hint: check pattern and attribute rules\n");
  EXPECT_EQ(m.ListDomains(), std::vector<std::string>{"data.health"});
  EXPECT_EQ(m.Generate("data.health", {{"scope", "b"}}).Subject, "data.health.b");
  EXPECT_EQ(m.ModTime(), changed);  // recorded even though the load failed
}

TEST(Manager, ReportsEverySpecProblemInListOrder) {
  DomainSpec nameless = Health();
  nameless.Name = " \t";
  DomainSpec dup = Health();
  dup.Name = "Data.Health";
  DomainSpec again = Health();
  again.Name = "data.health";
  DomainSpec broken{.Name = "Broken", .Pattern = "a..b"};
  DomainSpec dupOfBroken{.Name = "broken", .Pattern = "a.b"};  // the broken one never compiled

  auto provider = std::make_shared<FakeProvider>();
  provider->specs = {nameless, dup, again, broken, dupOfBroken};
  Manager m(provider);
  const base::Error err = m.Load();
  const Items want = {
      {CodeInvalidPattern, "name", "missing domain name", "set domain.name"},
      {CodeInvalidPattern, "data.health", "duplicate domain name (names are case-insensitive)",
       "rename one of the domains"},
      {CodeInvalidPattern, "Broken", "empty segment at position 1", "check pattern and attribute rules"},
  };
  ValidationReport report{want};
  EXPECT_EQ(err.text(), report.String());
  EXPECT_TRUE(m.ListDomains().empty());
}

TEST(Manager, DomainNamesIgnoreUnicodeLetterCase) {
  auto provider = std::make_shared<FakeProvider>();
  provider->specs = {{.Name = "Ärger", .Pattern = "a.b"}, {.Name = "ärger", .Pattern = "a.c"}};
  Manager m(provider);
  const base::Error err = m.Load();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(),
            "validation errors:\n"
            "1) [invalid_pattern] ärger: duplicate domain name (names are case-insensitive)\n"
            "   hint: rename one of the domains\n");

  provider->specs.pop_back();
  ASSERT_TRUE(m.Load().ok());
  EXPECT_EQ(m.Generate("ÄRGER").Subject, "a.b");
}

TEST(Manager, ProviderErrorsAndTimes) {
  {
    Manager m(nullptr);
    const base::Error err = m.Load();
    EXPECT_EQ(err, ErrNoProvider);
    EXPECT_EQ(err.text(), "no provider configured");
  }
  auto provider = std::make_shared<FakeProvider>();
  provider->specs = {Health()};
  Manager m(provider);

  // An unknown modification time does not stop a load.
  provider->mod_time = base::Fail(base::Error::New("stat failed"));
  ASSERT_TRUE(m.Load().ok());
  EXPECT_TRUE(m.ModTime().IsZero());

  const base::Instant t1 = base::Instant::FromUnix(1700000000, 5);
  provider->mod_time = t1;
  ASSERT_TRUE(m.Load().ok());
  EXPECT_EQ(m.ModTime(), t1);

  // The zero time is never recorded over a known one.
  provider->mod_time = base::Instant();
  ASSERT_TRUE(m.Load().ok());
  EXPECT_EQ(m.ModTime(), t1);

  // A provider error comes back unchanged and changes nothing, not even the time.
  const base::Error boom = base::Error::New("read specs: permission denied");
  provider->load_error = boom;
  provider->mod_time = base::Instant::FromUnix(1800000000);
  provider->specs = {};
  EXPECT_EQ(m.Load(), boom);
  EXPECT_EQ(m.ModTime(), t1);
  EXPECT_EQ(m.Generate("data.health", {{"scope", "b"}}).Subject, "data.health.b");
}

TEST(StaticProvider, ReturnsItsListAndTheZeroTime) {
  StaticProvider p({Health(), Query()});
  auto specs = p.Load(base::Context::Background());
  ASSERT_TRUE(specs);
  EXPECT_EQ(*specs, (std::vector<DomainSpec>{Health(), Query()}));
  auto t = p.ModTime(base::Context::Background());
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->IsZero());

  Manager m(std::make_shared<StaticProvider>(std::vector<DomainSpec>{Health()}));
  EXPECT_TRUE(m.Load().ok());
  EXPECT_TRUE(m.ModTime().IsZero());
}

TEST(Manager, ErrorSubjectAndExplain) {
  auto provider = std::make_shared<FakeProvider>();
  provider->specs = {Health(), Query(), {.Name = "wild", .Pattern = "a.*"}, {.Name = "one", .Pattern = "x"}};
  Manager m(provider);
  ASSERT_TRUE(m.Load().ok());

  EXPECT_EQ(m.ErrorSubject("Data.Health"), "event.error.health");
  EXPECT_EQ(m.ErrorSubject("data.query"), "event.error.query");
  EXPECT_EQ(m.ErrorSubject("wild"), std::nullopt);
  EXPECT_EQ(m.ErrorSubject("one"), std::nullopt);
  EXPECT_EQ(m.ErrorSubject("nothing"), std::nullopt);

  EXPECT_EQ(m.ExplainDomain("data.query"),
            "domain: Data.Query\n"
            "description: reads\n"
            "pattern: data.query.:scope.vell.:op\n"
            "  :scope: required\n"
            "  :op: required; one of \"get\", \"query\"\n");
  EXPECT_EQ(m.ExplainDomain("x\"y"), R"(domain "x\"y" not found)");
}

}  // namespace
}  // namespace subjectpattern
