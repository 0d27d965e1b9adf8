// Read-only file trees compiled into the program (migrations, domain templates, payload
// contracts). The build turns a folder into a sorted list of files; the code lists and
// reads it like a directory. Paths use "/" and are relative to the folder's parent.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

struct EmbeddedFile {
  std::string_view path;  // e.g. "migrations/001_initial.sql"
  std::string_view data;
};

class EmbeddedFS {
 public:
  struct DirEntry {
    std::string name;
    bool is_dir;
  };

  // files must be sorted by path in ascending byte order.
  explicit EmbeddedFS(std::span<const EmbeddedFile> files) : files_(files) {}

  // The entries directly inside dir ("" or "." for the top), sorted by name.
  Result<std::vector<DirEntry>> ReadDir(std::string_view dir) const;
  Result<std::string_view> ReadFile(std::string_view path) const;

 private:
  std::span<const EmbeddedFile> files_;
};

extern const Error ErrNotExist;  // "file does not exist"

}  // namespace base
