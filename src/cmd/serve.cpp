#include "cmd/commands.h"

namespace cmd {

base::Error Serve() { return base::Error::New("serve: mode not available in this build"); }

}  // namespace cmd
