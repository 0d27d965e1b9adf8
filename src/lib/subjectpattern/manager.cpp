#include "lib/subjectpattern/manager.h"

#include "base/format.h"
#include "lib/subjectpattern/subject.h"

namespace subjectpattern {

const base::Error ErrNoProvider = base::Error::New("no provider configured");

Manager::Manager(std::shared_ptr<Provider> provider) : provider_(std::move(provider)) {}

base::Error Manager::LoadWithContext(const base::Context& ctx) {
  if (!provider_) return ErrNoProvider;
  std::lock_guard load(load_mu_);

  // An error from ModTime only means the time is unknown.
  const auto mod = provider_->ModTime(ctx);
  auto specs = provider_->Load(ctx);
  if (!specs) return specs.error();

  CompiledSet set = CompileSpecs(*specs);
  {
    std::unique_lock lock(mu_);
    if (mod && !mod->IsZero()) mod_time_ = *mod;
    if (set.report.Items.empty()) domains_.swap(set.domains);
  }
  // set.domains now holds the replaced map (or the rejected one); it is released here,
  // outside the lock.
  return set.report.Err();
}

base::Error Manager::Load() { return LoadWithContext(base::Context::Background()); }

std::shared_ptr<const DomainCompiled> Manager::Domain(std::string_view name) const {
  const std::string key = DomainKey(name);
  std::shared_lock lock(mu_);
  const auto it = domains_.find(key);
  return it == domains_.end() ? nullptr : it->second;
}

Generated Manager::Generate(std::string_view domain, const Values& values) const {
  const auto d = Domain(domain);
  if (!d) {
    Generated out;
    out.Report.Add(CodeUnknownDomain, "domain", "domain not found", "call ListDomains to see available names");
    return out;
  }
  return d->Generate(values);  // compiled domains never change: no lock needed
}

std::vector<std::string> Manager::ListDomains() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> names;
  names.reserve(domains_.size());
  for (const auto& [key, d] : domains_) names.push_back(d->Name());
  return names;
}

std::optional<std::string> Manager::ErrorSubject(std::string_view domain) const {
  const auto d = Domain(domain);
  if (!d || d->Segments().size() < 2 || d->Segments()[1].kind != TokenKind::Literal) return std::nullopt;
  std::string subject = "event.error." + d->Segments()[1].text;
  if (ValidateSubject(subject)) return std::nullopt;
  return subject;
}

std::string Manager::ExplainDomain(std::string_view domain) const {
  const auto d = Domain(domain);
  if (!d) return base::Sprintf("domain %q not found", domain);
  std::string out = "domain: " + d->Name() + "\n";
  if (!d->Description().empty()) out += "description: " + d->Description() + "\n";
  out += "pattern: " + d->Pattern() + "\n";
  for (const Segment& s : d->Segments()) {
    if (s.kind != TokenKind::Variable) continue;
    out += "  :" + s.text + ": required";
    if (const auto it = d->Validators().find(s.text); it != d->Validators().end()) {
      const AttributeRule& r = it->second.raw;
      if (!r.Enum.empty()) {
        std::string list;
        for (const auto& v : *it->second.set) list += (list.empty() ? "" : ", ") + base::Quote(v);
        out += "; one of " + list;
      }
      if (!r.Regex.empty()) out += "; matches " + base::Quote(r.Regex);
      if (r.Numeric || r.Min || r.Max) out += "; a finite number";
      if (r.Min) out += "; min " + base::FormatFloat(*r.Min);
      if (r.Max) out += "; max " + base::FormatFloat(*r.Max);
      if (r.MinLen > 0) out += base::Sprintf("; min length %d", r.MinLen);
      if (r.MaxLen > 0) out += base::Sprintf("; max length %d", r.MaxLen);
      if (!r.Description.empty()) out += " (" + r.Description + ")";
    }
    out += "\n";
  }
  return out;
}

base::Instant Manager::ModTime() const {
  std::shared_lock lock(mu_);
  return mod_time_;
}

}  // namespace subjectpattern
