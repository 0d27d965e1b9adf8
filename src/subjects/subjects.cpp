#include "subjects/subjects.h"

#include <cstdio>
#include <cstdlib>

#include "base/context.h"
#include "base/format.h"
#include "lib/subjectpattern/manager.h"
#include "lib/subjectpattern/report.h"

namespace subjects {
namespace {

subjectpattern::AttributeRule scopeRule() {
  subjectpattern::AttributeRule r;
  r.Required = true;
  r.Regex = "^[a-z][a-z0-9-]*$";
  r.Description = "Per-domain scope (VELL_INSTANCE), kebab-case.";
  return r;
}

subjectpattern::AttributeRule enumRule(std::vector<std::string> values) {
  subjectpattern::AttributeRule r;
  r.Required = true;
  r.Enum = std::move(values);
  return r;
}

template <std::size_t N>
std::vector<std::string> names(const std::array<std::string_view, N>& ops) {
  return {ops.begin(), ops.end()};
}

subjectpattern::DomainSpec spec(std::string name, std::string pattern,
                                std::map<std::string, subjectpattern::AttributeRule> extra = {}) {
  subjectpattern::DomainSpec s;
  s.Name = std::move(name);
  s.Pattern = std::move(pattern);
  s.Attributes = std::move(extra);
  s.Attributes.emplace("scope", scopeRule());
  return s;
}

}  // namespace

std::vector<subjectpattern::DomainSpec> specs() {
  return {
      spec("event.fact-asserted", "event.fact-asserted.:scope"),
      spec("event.fact-retracted", "event.fact-retracted.:scope"),
      spec("event.lifecycle", "event.lifecycle.:scope.:phase", {{"phase", enumRule({"start", "stop"})}}),
      spec("data.health", "data.health.:scope"),
      spec("data.metrics", "data.metrics.:scope"),
      spec("control.write", "control.write.:scope.vell.:op", {{"op", enumRule(names(kWriteOps))}}),
      spec("data.query", "data.query.:scope.vell.:op", {{"op", enumRule(names(kReadOps))}}),
  };
}

base::Result<std::string> Builder::gen(std::string_view name, const subjectpattern::Values& values) const {
  subjectpattern::Generated g = mgr_->Generate(name, values);
  if (g.Report.HasErrors()) {
    subjectpattern::ValidationError v{std::make_shared<const subjectpattern::ValidationReport>(std::move(g.Report))};
    return base::Fail(v.ToError());
  }
  return std::move(g.Subject);
}

std::string Builder::mustGen(std::string_view name, const subjectpattern::Values& values) const {
  base::Result<std::string> s = gen(name, values);
  if (!s) {
    // New built every subject with this scope: reaching here is a broken invariant.
    std::fprintf(stderr, "%s\n", base::Sprintf("subjects: %v", s.error()).c_str());
    std::abort();
  }
  return std::move(*s);
}

std::string Builder::FactAsserted() const { return mustGen("event.fact-asserted", {{"scope", scope_}}); }
std::string Builder::FactRetracted() const { return mustGen("event.fact-retracted", {{"scope", scope_}}); }
std::string Builder::Health() const { return mustGen("data.health", {{"scope", scope_}}); }
std::string Builder::Metrics() const { return mustGen("data.metrics", {{"scope", scope_}}); }
std::string Builder::LifecycleStart() const {
  return mustGen("event.lifecycle", {{"scope", scope_}, {"phase", "start"}});
}
std::string Builder::LifecycleStop() const {
  return mustGen("event.lifecycle", {{"scope", scope_}, {"phase", "stop"}});
}

base::Result<std::shared_ptr<const Builder>> New(std::string_view instance) {
  auto mgr = std::make_shared<subjectpattern::Manager>(std::make_shared<subjectpattern::StaticProvider>(specs()));
  if (base::Error err = mgr->LoadWithContext(base::Context())) return base::Fail(base::Errorf("subjects: load specs: %w", err));
  std::string scope = instance.empty() ? std::string("default") : std::string(instance);
  auto b = std::make_shared<const Builder>(mgr, scope);

  // Every subject of the service once, in a fixed order: the first failure names the scope.
  std::vector<std::pair<std::string, subjectpattern::Values>> all = {
      {"data.health", {{"scope", scope}}},
      {"data.metrics", {{"scope", scope}}},
      {"event.fact-asserted", {{"scope", scope}}},
      {"event.fact-retracted", {{"scope", scope}}},
      {"event.lifecycle", {{"scope", scope}, {"phase", "start"}}},
      {"event.lifecycle", {{"scope", scope}, {"phase", "stop"}}},
  };
  for (std::string_view op : kWriteOps) all.push_back({"control.write", {{"scope", scope}, {"op", std::string(op)}}});
  for (std::string_view op : kReadOps) all.push_back({"data.query", {{"scope", scope}, {"op", std::string(op)}}});
  for (const auto& [name, values] : all) {
    if (base::Result<std::string> s = b->gen(name, values); !s)
      return base::Fail(base::Errorf("subjects: invalid scope %q (must be kebab-case): %w", scope, s.error()));
  }
  return b;
}

}  // namespace subjects
