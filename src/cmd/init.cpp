#include "base/format.h"
#include "cmd/commands.h"
#include "domain/domain.h"
#include "store/store.h"

namespace cmd {

base::Error RunDomains(std::FILE* out) {
  auto ids = domain::List();
  if (!ids) return ids.error();
  std::string text = "Available domain templates:\n\n";
  for (const auto& id : *ids) {
    auto def = domain::Load(id);
    if (!def) continue;  // a template that does not load is left out silently
    text += base::Sprintf("  %-15s %s\n", def->domain, def->name);
    text += base::Sprintf("  %-15s %s\n", "", def->description);
    text += base::Sprintf("  %-15s %d entity types, %d seed quads\n", "", def->entity_types.size(), def->seed.size());
    text += "\n";
  }
  std::fputs(text.c_str(), out);
  return {};
}

base::Error RunInit(std::span<const std::string> args, std::FILE* out) {
  std::string path, id;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--db") path = args[i + 1];
    else if (args[i] == "--domain") id = args[i + 1];
  }
  if (path.empty() || id.empty()) return base::Error::New("usage: zul-vell init --domain <name> --db <path>");

  auto def = domain::Load(id);
  if (!def) {
    auto ids = domain::List();
    return base::Errorf("%w\navailable domains: %v", def.error(), ids ? *ids : std::vector<std::string>{});
  }
  auto s = store::Store::Open(path);
  if (!s) return base::Errorf("open store: %w", s.error());
  // No caller identity travels in this context, so the seed writes no audit records.
  auto n = domain::Seed(base::Context(), **s, *def);
  if (!n) {
    (*s)->Close();
    return n.error();
  }
  std::fputs(base::Sprintf("Domain: %s (%s)\nSeeded: %d quads into %s\nEntity types: %d\nInstance pattern: %s\n",
                           def->name, def->domain, *n, path, def->entity_types.size(), def->instance_pattern)
                 .c_str(),
             out);
  return (*s)->Close();
}

}  // namespace cmd
