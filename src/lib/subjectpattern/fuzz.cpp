// libFuzzer target for pattern compilation and subject generation. Not part of the normal
// build; it needs clang with libFuzzer (`scripts/install-deps.sh --fuzz` installs clang-19):
//
//   CC=clang-19 CXX=clang++-19 cmake -S . -B build-subject-fuzz -G Ninja -DVELL_FUZZ=ON
//   cmake --build build-subject-fuzz -j2 --target subjectpattern_fuzz
//   mkdir -p build-subject-fuzz/corpus && build-subject-fuzz/src/lib/subjectpattern/subjectpattern_fuzz \
//       -max_total_time=60 -max_len=4096 build-subject-fuzz/corpus
//
// An input starting with '[' or '{' is read as JSON specs. Any other input is lines: the
// pattern, a regular expression, comma-separated allowed values, a line of rule bytes
// (numeric flag, lengths, bounds), then name=value lines. The checks abort on any subject
// that is handed out although it is invalid, and on a JSON form that does not read back.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "lib/subjectpattern/compile.h"
#include "lib/subjectpattern/manager.h"
#include "lib/subjectpattern/subject.h"

namespace {

using namespace subjectpattern;

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckGenerated(const Generated& g) {
  Check(g.Subject.empty() == g.Report.HasErrors());
  if (!g.Subject.empty()) Check(ValidateSubject(g.Subject).ok());
  (void)g.Report.String();
}

std::vector<std::string_view> Lines(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    const auto nl = s.find('\n');
    out.push_back(s.substr(0, nl));
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return out;
}

void Exercise(const std::vector<DomainSpec>& specs, const Values& values) {
  CompiledSet set = CompileSpecs(specs);
  for (const auto& [key, d] : set.domains) {
    CheckGenerated(d->Generate(values));
    // Every variable set to its own name: a valid token, so only the rules can object.
    Values own;
    for (const Segment& s : d->Segments()) {
      if (s.kind == TokenKind::Variable) own[s.text] = s.text;
    }
    CheckGenerated(d->Generate(own));
  }
  Manager m(std::make_shared<StaticProvider>(specs));
  const base::Error err = m.Load();
  Check(err.ok() == set.report.Items.empty());
  for (const DomainSpec& s : specs) {
    CheckGenerated(m.Generate(s.Name, values));
    (void)m.ExplainDomain(s.Name);
    if (auto subject = m.ErrorSubject(s.Name)) Check(ValidateSubject(*subject).ok());
  }
}

double Byte(std::string_view flags, std::size_t i) { return i < flags.size() ? static_cast<unsigned char>(flags[i]) : 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)ValidateSubject(in);

  if (!in.empty() && (in[0] == '[' || in[0] == '{')) {
    base::Result<std::vector<DomainSpec>> specs;
    if (in[0] == '[') {
      specs = ParseSpecs(in);
    } else if (auto one = ParseSpec(in)) {
      specs = std::vector<DomainSpec>{std::move(*one)};
    } else {
      return 0;
    }
    if (!specs) return 0;
    // The JSON form reads back to the same specs (input strings are valid UTF-8 here).
    auto back = ParseSpecs(ToJSON(*specs));
    Check(back.has_value() && *back == *specs);
    Exercise(*specs, {});
    return 0;
  }

  const auto lines = Lines(in);
  auto line = [&](std::size_t i) { return i < lines.size() ? std::string(lines[i]) : std::string(); };
  DomainSpec spec{.Name = "fuzz", .Pattern = line(0)};
  Values values;
  for (std::size_t i = 4; i < lines.size(); ++i) {
    const auto eq = lines[i].find('=');
    if (eq == std::string_view::npos) continue;
    values[std::string(lines[i].substr(0, eq))] = std::string(lines[i].substr(eq + 1));
  }

  // The rule goes to the pattern's first variable, when it has one.
  if (auto segs = ParsePattern(spec.Pattern)) {
    for (const Segment& s : *segs) {
      if (s.kind != TokenKind::Variable) continue;
      AttributeRule rule{.Regex = line(1)};
      std::string_view allowed = lines.size() > 2 ? lines[2] : std::string_view();
      while (!allowed.empty()) {
        const auto comma = allowed.find(',');
        rule.Enum.emplace_back(allowed.substr(0, comma));
        if (comma == std::string_view::npos) break;
        allowed.remove_prefix(comma + 1);
      }
      const std::string flags = line(3);
      const auto f = static_cast<unsigned>(Byte(flags, 0));
      rule.Numeric = f & 1;
      rule.MinLen = static_cast<std::int64_t>(Byte(flags, 1)) - 8;
      rule.MaxLen = static_cast<std::int64_t>(Byte(flags, 2)) - 8;
      if (f & 2) rule.Min = (Byte(flags, 3) - 128) / 4;
      if (f & 4) rule.Max = (Byte(flags, 4) - 128) / 4;
      spec.Attributes[s.text] = std::move(rule);
      break;
    }
  }
  if (!values.empty() || !spec.Attributes.empty()) {
    // A rule for a name the pattern may lack, to reach that check too.
    if (auto it = values.begin(); it != values.end() && spec.Attributes.empty()) spec.Attributes[it->first] = {};
  }
  Exercise({spec}, values);
  return 0;
}
