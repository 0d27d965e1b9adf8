// Compiled subject patterns: a spec's pattern split into segments, its rules made ready
// for use (regular expressions compiled, allowed values as a set), and generation of
// subjects from variable values with every problem collected in a report. A compiled
// domain never changes, so it may be used from any number of threads at once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "lib/subjectpattern/report.h"
#include "lib/subjectpattern/domain_spec.h"

namespace re2 {
class RE2;
}

namespace subjectpattern {

inline constexpr std::size_t kMaxSegments = 16;

enum class TokenKind { Literal, Variable, SingleWildcard, TailWildcard };

struct Segment {
  TokenKind kind;
  std::string text;  // the literal, or the variable name without its colon; empty for wildcards

  friend bool operator==(const Segment&, const Segment&) = default;
};

// Splits a pattern into segments; the first problem ends parsing.
base::Result<std::vector<Segment>> ParsePattern(std::string_view pattern);

// One compiled regular expression that must match a whole value.
class CompiledRegex {
 public:
  CompiledRegex() = default;  // holds no expression
  static base::Result<CompiledRegex> Compile(const std::string& expr);
  // True when the whole of s matches, or when no expression is held.
  bool MatchString(std::string_view s) const;
  bool empty() const { return re_ == nullptr; }

 private:
  std::shared_ptr<const re2::RE2> re_;
};

struct CompiledRule {
  AttributeRule raw;
  CompiledRegex regex;                       // empty when the rule has no Regex
  std::optional<std::set<std::string>> set;  // absent when Enum is empty
};

// Variable values by name; names that are not variables of the pattern are ignored.
using Values = std::map<std::string, std::string, std::less<>>;

struct Generated {
  std::string Subject;      // empty whenever Report has items
  ValidationReport Report;  // empty on success
};

class DomainCompiled {
 public:
  const std::string& Name() const { return name_; }  // as written in its DomainSpec
  const std::string& Description() const { return description_; }
  const std::string& Pattern() const { return pattern_; }
  const std::vector<Segment>& Segments() const { return segments_; }
  const std::map<std::string, CompiledRule>& Validators() const { return validators_; }

  // Builds the subject from the values: every variable needs a non-empty value that passes
  // its rule and is a valid subject token; the joined subject must be a valid subject.
  Generated Generate(const Values& values) const;

 private:
  friend base::Result<std::shared_ptr<const DomainCompiled>> CompileDomain(const DomainSpec& spec);
  std::string name_;
  std::string description_;
  std::string pattern_;
  std::vector<Segment> segments_;
  std::map<std::string, CompiledRule> validators_;
};

// Compiles one spec; the error text says what is wrong with its pattern or rules.
base::Result<std::shared_ptr<const DomainCompiled>> CompileDomain(const DomainSpec& spec);

// Compiled domains keyed by lower-cased (untrimmed) name.
using DomainMap = std::map<std::string, std::shared_ptr<const DomainCompiled>>;

struct CompiledSet {
  DomainMap domains;
  ValidationReport report;  // every problem of every spec, in list order
};

// Compiles a list of specs: nameless specs, names repeated ignoring letter case and specs
// that fail to compile are reported ("invalid_pattern") and left out of the map.
CompiledSet CompileSpecs(const std::vector<DomainSpec>& specs);

// The key a domain name is looked up by: Unicode simple lower case (bytes that are not
// valid UTF-8 are kept as they are).
std::string DomainKey(std::string_view name);

}  // namespace subjectpattern
