// For the libFuzzer targets of the modules above the store: a store in a fresh temporary
// folder, with the process logger silenced, removed when the process exits normally.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "log/log.h"
#include "store/store.h"

namespace store::fuzzing {

// An invariant of the target broke: libFuzzer records the input.
inline void Check(bool ok) {
  if (!ok) std::abort();
}

// One per process (the folder is remembered for the removal at exit).
inline std::unique_ptr<Store> ScratchStore() {
  static std::string dir;
  logging::SetDefault(logging::Logger(logging::NewMultiHandler({})));
  std::string tmpl = (std::filesystem::temp_directory_path() / "vell-fuzz-XXXXXX").string();
  Check(mkdtemp(tmpl.data()) != nullptr);
  dir = tmpl;
  std::atexit([] { std::filesystem::remove_all(dir); });
  auto s = Store::Open(dir + "/fuzz.db");
  Check(s.has_value());
  return std::move(*s);
}

}  // namespace store::fuzzing
