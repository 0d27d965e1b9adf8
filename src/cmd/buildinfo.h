// Build-time settings, fixed when the program is built (see the VELL_* CMake cache variables).
#pragma once

#include <string_view>

namespace cmd {

extern const std::string_view Version;    // release version
extern const std::string_view Commit;     // short source revision
extern const std::string_view BuildTime;  // build instant, RFC 3339 in UTC
extern const std::string_view OS;         // operating system the program was built for
extern const std::string_view Arch;       // processor architecture the program was built for

}  // namespace cmd
