#include "cmd/commands.h"

namespace cmd {

base::Error Serve() { return base::Error::New("serve: mode not available in this build"); }

base::Error ServeMCP(std::span<const std::string>) {
  return base::Error::New("serve-mcp: mode not available in this build");
}

}  // namespace cmd
