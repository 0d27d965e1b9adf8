/*
 * Table-driven tests of the scope grammar, the segment-wise covering relation, and ScopeSet
 * parsing and subset checks.
 */
#include "lib/tessel/scope.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "lib/tessel/errors.h"

namespace tessel {
namespace {

TEST(ParseScope, Grammar) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"vell:*", true},      {"vell:read:*", true}, {"vell:append", true},    {"vell", true},
      {"*", true},           {"vell:docs/*", true}, {"a/*:b/*:*", true},      {"", false},
      {"a:b:c:d", false},    {"vell::read", false}, {":vell", false},         {"vell:", false},
      {"vell:read*", false}, {"vell:*read", false}, {"vell:do*cs/*x", false}, {"vell:**", false},
  };
  for (const auto& c : cases) {
    const auto s = ParseScope(c.text);
    EXPECT_EQ(s.has_value(), c.valid) << base::Quote(c.text);
    if (s) {
      EXPECT_EQ(s->str(), c.text);
    } else {
      EXPECT_EQ(s.error(), ErrInvalidScope) << base::Quote(c.text);
    }
  }
}

TEST(Scope, Contains) {
  struct Case {
    std::string pattern, scope;
    bool covers;
  };
  // "vell" covers any scope whose first segment is vell, because only the pattern's segments are
  // compared.
  const Case cases[] = {
      {"vell:*", "vell:read:*", true},
      {"vell:*", "vell:append", true},
      {"vell", "vell:anything:at:all", true},
      {"vell:read:*", "vell:*", false},
      {"vell:read:*", "vell:read", false},
      {"vell:write:*", "vell:append", false},  // a longer pattern never covers a shorter scope
      {"vell:append", "vell:append", true},
      {"vell:append", "vell:appendx", false},
      {"vell:docs/*", "vell:docs/a", true},
      {"vell:docs/*", "vell:docs/", true},
      {"vell:docs/*", "vell:docsx", false},
      {"other:*", "vell:append", false},
  };
  // Scopes are built with the unchecked constructor, so Contains is tested apart from ParseScope.
  for (const auto& c : cases)
    EXPECT_EQ(Scope(c.pattern).Contains(Scope(c.scope)), c.covers) << c.pattern << " covers " << c.scope;
}

TEST(ScopeSet, ParseAndSubset) {
  // "a::b" fails first, on its empty segment, so "x:y:z:w" is never parsed.
  const auto bad = ParseScopeSet({"vell:*", "a::b", "x:y:z:w"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), ErrInvalidScope);  // the first failure, unchanged

  const auto parent = ParseScopeSet({"vell:read:*", "vell:append"});
  const auto child = ParseScopeSet({"vell:append", "vell:read:get"});
  // "vell:close" is covered by neither "vell:read:*" nor "vell:append", so this set is not a
  // subset.
  const auto wider = ParseScopeSet({"vell:append", "vell:close"});
  const auto empty = ParseScopeSet({});
  ASSERT_TRUE(parent && child && wider && empty);
  EXPECT_TRUE(child->IsSubsetOf(*parent));
  EXPECT_FALSE(wider->IsSubsetOf(*parent));
  EXPECT_TRUE(empty->IsSubsetOf(*empty));
  EXPECT_TRUE(empty->IsSubsetOf(*parent));
  // A non-empty set is never a subset of the empty set, since no member can be covered.
  EXPECT_FALSE(parent->IsSubsetOf(*empty));
  EXPECT_TRUE(parent->Contains(Scope("vell:read:query")));
}

}  // namespace
}  // namespace tessel
