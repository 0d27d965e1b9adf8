/*
 * Turns DomainSpecs into immutable DomainCompiled objects and builds subjects from them.
 * ParsePattern splits a pattern on dots, classifies each part and bounds both the segment count
 * and the shortest subject the pattern could produce. CompileDomain adds checks on the spec's
 * attribute rules and prepares their regexes and enum sets. Generate walks the segments,
 * substituting values and collecting every problem instead of stopping at the first; a subject is
 * returned only when the report is empty. CompileSpecs compiles a list, reporting bad specs and
 * leaving them out of the map rather than failing as a whole.
 */
#include "lib/subjectpattern/compile.h"

#include <re2/re2.h>

#include <cmath>

#include "base/format.h"
#include "base/utf8.h"
#include "lib/subjectpattern/internal.h"
#include "lib/subjectpattern/subject.h"

namespace subjectpattern {
namespace {

// Only ASCII letters, digits, '_' and '-' pass; any other byte, including any byte of a multi-byte
// UTF-8 character, fails. An empty name passes here, so the caller rejects it first.
bool ValidVariableName(std::string_view name) {
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Empty parts are kept ("a..b" gives "a", "", "b"; "a." ends with ""), so ParsePattern can report
// an empty segment by its position. The views point into s, so s must outlive them.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

}  // namespace

base::Result<std::vector<Segment>> ParsePattern(std::string_view pattern) {
  // A whitespace-only pattern counts as empty. Otherwise the pattern is split as given, without
  // trimming.
  if (internal::TrimSpace(pattern).empty()) return base::Fail(base::Error::New("empty pattern"));
  const auto parts = Split(pattern, '.');
  // The count is checked before any per-part work. With kMaxSegments at 16, seventeen parts fail.
  if (parts.size() > kMaxSegments) {
    return base::Fail(base::Errorf("too many segments: %d (max %d)", parts.size(), kMaxSegments));
  }

  std::vector<Segment> segments;
  segments.reserve(parts.size());
  // A running lower bound on the subject length: one byte per dot, one per wildcard or variable
  // (each needs at least one byte), and the full length of each literal. For "orders.:id.>" this
  // is 2 + 6 + 1 + 1 = 10.
  std::size_t shortest = parts.size() - 1;  // the dots
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string_view part = parts[i];
    if (part.empty()) return base::Fail(base::Errorf("empty segment at position %d", i));
    if (part == "*") {
      segments.push_back({TokenKind::SingleWildcard, ""});
      shortest += 1;
      continue;
    }
    if (part == ">") {
      // Only the final part may be ">", so "a.>.b" is refused.
      if (i + 1 != parts.size()) return base::Fail(base::Error::New("> wildcard is only allowed as the last segment"));
      segments.push_back({TokenKind::TailWildcard, ""});
      shortest += 1;
      continue;
    }
    // Any part that is not a wildcard and does not start with ':' is a literal. It must be a valid
    // token before the '$' check, which applies only to the first segment.
    if (part[0] != ':') {
      if (!ValidToken(part)) return base::Fail(base::Errorf("invalid characters in literal at position %d", i));
      if (i == 0 && part[0] == '$') {
        return base::Fail(base::Error::New("pattern starts with '$' (reserved for NATS system use)"));
      }
      segments.push_back({TokenKind::Literal, std::string(part)});
      shortest += part.size();
      continue;
    }
    const std::string_view name = part.substr(1);
    if (name.empty()) return base::Fail(base::Errorf("missing variable name at position %d", i));
    if (!ValidVariableName(name)) {
      return base::Fail(base::Errorf("invalid variable name %q at position %d (allowed: [A-Za-z0-9_-]+)", name, i));
    }
    // A linear scan over the segments parsed so far; at most 16 segments keeps this small.
    for (const Segment& s : segments) {
      if (s.kind == TokenKind::Variable && s.text == name) {
        return base::Fail(base::Errorf("duplicate variable :%s at position %d", name, i));
      }
    }
    segments.push_back({TokenKind::Variable, std::string(name)});
    shortest += 1;
  }
  // Refuses a pattern up front when even its shortest possible subject exceeds kMaxSubjectBytes.
  if (shortest > kMaxSubjectBytes) {
    return base::Fail(base::Errorf("pattern literals too long: shortest possible subject is %d bytes (max %d)", shortest,
                                   kMaxSubjectBytes));
  }
  return segments;
}

// Turning off error logging keeps a bad user-supplied expression from being written to the log;
// its error text is returned instead. Holding the const RE2 in a shared_ptr makes a CompiledRegex
// cheap to copy.
base::Result<CompiledRegex> CompiledRegex::Compile(const std::string& expr) {
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<const RE2>(expr, opts);
  if (!re->ok()) return base::Fail(base::Error::New(re->error()));
  CompiledRegex out;
  out.re_ = std::move(re);
  return out;
}

bool CompiledRegex::MatchString(std::string_view s) const {
  // Anchoring at both ends through the matcher rather than by editing the expression, so
  // that no expression can escape its anchors (as "a)|(b" would inside "^(?:...)$").
  return re_ == nullptr || RE2::FullMatch(re2::StringPiece(s.data(), s.size()), *re_);
}

// Only a literal "error" in the second segment is refused; a variable named :error there is
// allowed.
base::Result<std::shared_ptr<const DomainCompiled>> CompileDomain(const DomainSpec& spec) {
  auto segments = ParsePattern(spec.Pattern);
  if (!segments) return base::Fail(segments.error());
  if (segments->size() >= 2 && (*segments)[1].kind == TokenKind::Literal && (*segments)[1].text == "error") {
    return base::Fail(base::Error::New(
        "'error' is a reserved schema-id (event.error.* subjects are derived; see adr/0002-error-subject-convention.md)"));
  }

  auto d = std::make_shared<DomainCompiled>();
  // Every attribute rule must name a variable of the pattern. A variable with no rule is still
  // checked in Generate as a non-empty, valid token.
  for (const auto& [name, rule] : spec.Attributes) {
    bool known = false;
    for (const Segment& s : *segments) known = known || (s.kind == TokenKind::Variable && s.text == name);
    if (!known) return base::Fail(base::Errorf("attribute %q does not match any pattern variable", name));

    // The raw rule is kept because CheckValue reads its limits and flags, and quotes the regex as
    // it was written.
    CompiledRule c{.raw = rule};
    if (!rule.Regex.empty()) {
      auto re = CompiledRegex::Compile(rule.Regex);
      if (!re) return base::Fail(base::Errorf("attribute %s: invalid regex: %w", name, re.error()));
      c.regex = std::move(*re);
    }
    // The set drops repeated values and iterates in sorted order, which fixes the order of the
    // "allowed:" hint.
    if (!rule.Enum.empty()) c.set.emplace(rule.Enum.begin(), rule.Enum.end());
    // Equal bounds are accepted: min 5 with max 5 allows only 5.
    if (rule.Min && rule.Max && *rule.Min > *rule.Max) {
      return base::Fail(base::Errorf("attribute %s: min (%v) greater than max (%v)", name, *rule.Min, *rule.Max));
    }
    // The lengths are compared only when both are positive, because CheckValue treats a zero or
    // negative length as no limit.
    if (rule.MinLen > 0 && rule.MaxLen > 0 && rule.MaxLen < rule.MinLen) {
      return base::Fail(
          base::Errorf("attribute %s: minLen (%d) greater than maxLen (%d)", name, rule.MinLen, rule.MaxLen));
    }
    // Validators fill a local object that is discarded on any later failure, so a partly built
    // domain is never returned.
    d->validators_.emplace(name, std::move(c));
  }
  d->name_ = spec.Name;
  d->description_ = spec.Description;
  d->pattern_ = spec.Pattern;
  d->segments_ = std::move(*segments);
  return std::shared_ptr<const DomainCompiled>(std::move(d));
}

namespace {

// Adds one item per failed check of the value against its rule, in a fixed order.
void CheckValue(const std::string& field, const std::string& value, const CompiledRule& rule,
                ValidationReport& report) {
  const AttributeRule& raw = rule.raw;
  // The checks run in the order enum, regex, number, length and do not stop each other, so one
  // value can add several items to the report.
  if (rule.set && !rule.set->contains(value)) {
    std::string allowed = "allowed: ";
    bool first = true;
    for (const auto& v : *rule.set) {  // a std::set iterates in sorted order
      if (!first) allowed += ", ";
      first = false;
      allowed += base::Quote(v);
    }
    report.Add(CodeInvalidValue, field, "not in allowed set", std::move(allowed));
  }
  if (!raw.Regex.empty() && !rule.regex.MatchString(value)) {
    report.Add(CodeInvalidValue, field, "does not match pattern", "regex: " + base::Quote(raw.Regex));
  }
  // Setting Numeric, Min or Max makes the value parse as a number. The bounds compare the parsed
  // double, so "10" passes min 9.5.
  if (raw.Numeric || raw.Min || raw.Max) {
    const internal::Number n = internal::ParseNumber(value);
    if (n.kind != internal::Number::Ok) {
      report.Add(CodeInvalidValue, field, "not a number", "value must be numeric");
    } else if (!std::isfinite(n.value)) {
      report.Add(CodeInvalidValue, field, "not a finite number", "NaN and infinities are not allowed");
    } else {
      if (raw.Min && n.value < *raw.Min) {
        report.Add(CodeInvalidValue, field, "below minimum", "min " + base::FormatFloat(*raw.Min));
      }
      if (raw.Max && n.value > *raw.Max) {
        report.Add(CodeInvalidValue, field, "above maximum", "max " + base::FormatFloat(*raw.Max));
      }
    }
  }
  if (raw.MinLen > 0 || raw.MaxLen > 0) {
    // Length counts code points, not bytes: "é" counts as 1 although it takes 2 bytes.
    const auto length = static_cast<std::int64_t>(base::utf8::RuneCount(value));
    if (raw.MinLen > 0 && length < raw.MinLen) {
      report.Add(CodeInvalidValue, field, "too short", base::Sprintf("min length %d", raw.MinLen));
    }
    if (raw.MaxLen > 0 && length > raw.MaxLen) {
      report.Add(CodeInvalidValue, field, "too long", base::Sprintf("max length %d", raw.MaxLen));
    }
  }
}

}  // namespace

// Literals and wildcards are copied as written. A missing or empty variable adds a report item and
// nothing to the subject, which is harmless because Subject is set only when the report is empty.
Generated DomainCompiled::Generate(const Values& values) const {
  Generated out;
  std::string subject;
  for (std::size_t i = 0; i < segments_.size(); ++i) {
    if (i > 0) subject += '.';
    const Segment& s = segments_[i];
    switch (s.kind) {
      case TokenKind::Literal:
        subject += s.text;
        break;
      case TokenKind::SingleWildcard:
        subject += '*';
        break;
      case TokenKind::TailWildcard:
        subject += '>';
        break;
      case TokenKind::Variable: {
        const auto it = values.find(s.text);
        if (it == values.end() || it->second.empty()) {
          out.Report.Add(CodeMissingAttribute, s.text, "missing required attribute",
                         "provide attribute '" + s.text + "'");
          break;
        }
        const std::string& value = it->second;
        if (const auto rule = validators_.find(s.text); rule != validators_.end()) {
          CheckValue(s.text, value, rule->second, out.Report);
        }
        // The token check applies whether or not the variable has a rule, and it can add an item
        // next to the rule's own items.
        if (!ValidToken(value)) {
          out.Report.Add(CodeInvalidSubject, s.text, "value is not a valid subject token",
                         "remove whitespace and '.', '*', '>' characters");
        }
        subject += value;
        break;
      }
    }
  }
  // The whole subject is checked only when every variable was fine, so a single bad value is not
  // reported twice.
  if (out.Report.Items.empty()) {
    if (auto err = ValidateSubject(subject)) {
      out.Report.Add(CodeInvalidSubject, "subject", err.text(), "check pattern literals and attribute values");
    }
  }
  if (out.Report.Items.empty()) out.Subject = std::move(subject);
  return out;
}

CompiledSet CompileSpecs(const std::vector<DomainSpec>& specs) {
  CompiledSet out;
  for (const DomainSpec& spec : specs) {
    // The name is trimmed only for this emptiness test. The key uses the untrimmed name, so "a"
    // and " a" end up as different domains.
    if (internal::TrimSpace(spec.Name).empty()) {
      out.report.Add(CodeInvalidPattern, "name", "missing domain name", "set domain.name");
      continue;
    }
    std::string key = DomainKey(spec.Name);
    // The first spec with a given key is kept; each later one is reported even if it would also
    // fail to compile.
    if (out.domains.contains(key)) {
      out.report.Add(CodeInvalidPattern, spec.Name, "duplicate domain name (names are case-insensitive)",
                     "rename one of the domains");
      continue;
    }
    auto compiled = CompileDomain(spec);
    if (!compiled) {
      // Every spec is processed; the compile error text becomes the message of this spec's report
      // item.
      out.report.Add(CodeInvalidPattern, spec.Name, compiled.error().text(), "check pattern and attribute rules");
      continue;
    }
    out.domains.emplace(std::move(key), std::move(*compiled));
  }
  return out;
}

}  // namespace subjectpattern
