/*
 * Parses scope strings and decides coverage between them. Every operation splits the text at
 * colons. ParseScope checks segment count and wildcard form, Scope::Contains matches each pattern
 * segment against the same position in the other scope, and ScopeSet lifts that to containment by
 * any member and to subsets.
 */
#include "lib/tessel/scope.h"

#include "lib/tessel/errors.h"

namespace tessel {
namespace {

// An empty string yields one empty segment, and a trailing colon yields an empty last one: "a:"
// gives {"a", ""}.
std::vector<std::string_view> splitColons(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto i = s.find(':');
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

bool matchSegment(std::string_view p, std::string_view t) {
  if (p == "*" || p == t) return true;
  return p.ends_with('*') && t.starts_with(p.substr(0, p.size() - 1));
}

}  // namespace

std::vector<std::string_view> Scope::Segments() const { return splitColons(text_); }

bool Scope::Contains(const Scope& other) const {
  const auto p = Segments();
  const auto t = other.Segments();
  if (t.size() < p.size()) return false;
  for (std::size_t i = 0; i < p.size(); ++i)
    if (!matchSegment(p[i], t[i])) return false;
  return true;
}

base::Result<Scope> ParseScope(std::string_view text) {
  if (text.empty()) return base::Fail(ErrInvalidScope);
  const auto segments = splitColons(text);
  if (segments.size() > 3) return base::Fail(ErrInvalidScope);
  for (const auto seg : segments) {
    if (seg.empty()) return base::Fail(ErrInvalidScope);
    if (seg.find('*') != std::string_view::npos && seg != "*" && !seg.ends_with("/*"))
      return base::Fail(ErrInvalidScope);
  }
  return Scope(std::string(text));
}

bool ScopeSet::Contains(const Scope& s) const {
  for (const auto& m : scopes)
    if (m.Contains(s)) return true;
  return false;
}

bool ScopeSet::IsSubsetOf(const ScopeSet& other) const {
  for (const auto& m : scopes)
    if (!other.Contains(m)) return false;
  return true;
}

base::Result<ScopeSet> ParseScopeSet(const std::vector<std::string>& texts) {
  ScopeSet set;
  set.scopes.reserve(texts.size());
  for (const auto& t : texts) {
    auto s = ParseScope(t);
    if (!s) return base::Fail(s.error());
    set.scopes.push_back(std::move(*s));
  }
  return set;
}

}  // namespace tessel
