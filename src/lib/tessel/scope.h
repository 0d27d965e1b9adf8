// Scopes: what a tessel grants, as colon-separated patterns ("vell:*", "vell:read:*",
// "vell:append"), and the covering relation that delegation uses to keep a child's grant
// within its parent's.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tessel {

class Scope {
 public:
  Scope() = default;
  // Takes the text as it is; ParseScope is the checked way in.
  explicit Scope(std::string text) : text_(std::move(text)) {}

  const std::string& str() const { return text_; }
  // The text split at every ":".
  std::vector<std::string_view> Segments() const;
  // True when this scope, as a pattern, covers other. Segments of other beyond this
  // scope's length are not examined; a longer pattern never covers a shorter scope.
  bool Contains(const Scope& other) const;

  friend bool operator==(const Scope&, const Scope&) = default;

 private:
  std::string text_;
};

// A valid scope: one to three non-empty segments; a segment holding "*" is exactly "*" or
// ends with "/*". Anything else gives ErrInvalidScope.
base::Result<Scope> ParseScope(std::string_view text);

struct ScopeSet {
  std::vector<Scope> scopes;

  // True when some member covers s.
  bool Contains(const Scope& s) const;
  // True when every member is covered by other; the empty set is a subset of every set.
  bool IsSubsetOf(const ScopeSet& other) const;
};

// ParseScope on every element in order; the first error is returned unchanged.
base::Result<ScopeSet> ParseScopeSet(const std::vector<std::string>& texts);

}  // namespace tessel
