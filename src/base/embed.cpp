#include "base/embed.h"

#include <algorithm>

#include "base/format.h"

namespace base {

const Error ErrNotExist = Error::New("file does not exist");

Result<std::vector<EmbeddedFS::DirEntry>> EmbeddedFS::ReadDir(std::string_view dir) const {
  std::string prefix;
  if (!dir.empty() && dir != ".") {
    prefix = std::string(dir);
    if (prefix.back() != '/') prefix.push_back('/');
  }
  std::vector<DirEntry> entries;
  bool found = prefix.empty();
  for (const EmbeddedFile& f : files_) {
    if (f.path.substr(0, prefix.size()) != prefix) continue;
    found = true;
    const std::string_view rest = f.path.substr(prefix.size());
    const auto slash = rest.find('/');
    DirEntry e{std::string(rest.substr(0, slash)), slash != std::string_view::npos};
    if (entries.empty() || entries.back().name != e.name) entries.push_back(std::move(e));
  }
  if (!found) return Fail(Errorf("open %s: %w", dir, ErrNotExist));
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

Result<std::string_view> EmbeddedFS::ReadFile(std::string_view path) const {
  auto it = std::lower_bound(files_.begin(), files_.end(), path,
                             [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  if (it == files_.end() || it->path != path) return Fail(Errorf("open %s: %w", path, ErrNotExist));
  return it->data;
}

}  // namespace base
