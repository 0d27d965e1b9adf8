#include "domain/domain.h"

#include <nlohmann/json.hpp>

#include "base/embed.h"
#include "base/format.h"

namespace domain {

const base::EmbeddedFS& templates();  // the embedded "templates" folder

namespace {

// Reads an optional text member: a missing key or null leaves it empty, any other type fails.
std::string Text(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  return it->get<std::string>();
}

Definition Parse(const nlohmann::json& j) {
  Definition d;
  d.domain = Text(j, "domain");
  d.name = Text(j, "name");
  d.description = Text(j, "description");
  d.instance_pattern = Text(j, "instance_pattern");
  if (auto it = j.find("entity_types"); it != j.end() && !it->is_null())
    for (const auto& e : it->get_ref<const nlohmann::json::array_t&>())
      d.entity_types.push_back({Text(e, "type"), Text(e, "description")});
  if (auto it = j.find("predicates"); it != j.end() && !it->is_null())
    for (const auto& [layer, list] : it->get_ref<const nlohmann::json::object_t&>()) {
      auto& preds = d.predicates[layer];
      if (!list.is_null())
        for (const auto& p : list.get_ref<const nlohmann::json::array_t&>())
          preds.push_back({Text(p, "predicate"), Text(p, "description")});
    }
  if (auto it = j.find("seed"); it != j.end() && !it->is_null())
    for (const auto& s : it->get_ref<const nlohmann::json::array_t&>())
      d.seed.push_back({Text(s, "subject"), Text(s, "predicate"), Text(s, "object"), Text(s, "layer")});
  return d;
}

}  // namespace

base::Result<std::vector<std::string>> List() {
  auto entries = templates().ReadDir("templates");
  if (!entries) return base::Fail(base::Errorf("domain: read dir: %w", entries.error()));
  std::vector<std::string> ids;
  for (const auto& e : *entries)
    if (e.name.size() >= 5 && e.name.ends_with(".json")) ids.push_back(e.name.substr(0, e.name.size() - 5));
  return ids;
}

base::Result<Definition> Load(const std::string& id) {
  // Ids name files at the top of the template set only.
  if (id.find('/') != std::string::npos) return base::Fail(base::Errorf("domain: unknown domain %q", id));
  auto text = templates().ReadFile("templates/" + id + ".json");
  if (!text) return base::Fail(base::Errorf("domain: unknown domain %q", id));
  try {
    return Parse(nlohmann::json::parse(*text));
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(base::Errorf("domain: parse %s: %w", id, base::Error::New(e.what())));
  }
}

base::Result<int> Seed(const base::Context& ctx, store::Store& s, const Definition& def) {
  if (def.seed.empty()) return 0;
  std::vector<quad::AppendInput> inputs;
  inputs.reserve(def.seed.size());
  const std::string reason = base::Sprintf("Domain seed: %s", def.name);
  for (const auto& sq : def.seed) {
    quad::AppendInput in;
    in.subject = sq.subject;
    in.predicate = sq.predicate;
    in.object = sq.object;
    in.ctx.layer = sq.layer;
    in.ctx.provenance = {"system", "system", "init", reason};
    inputs.push_back(std::move(in));
  }
  auto out = s.AppendBatch(ctx, inputs);
  if (!out) return base::Fail(base::Errorf("domain: seed %s: %w", def.domain, out.error()));
  return static_cast<int>(def.seed.size());
}

}  // namespace domain
