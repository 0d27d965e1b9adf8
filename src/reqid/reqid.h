// Request identifiers: one id per request, carried in its context, echoed in the
// "X-Request-Id" response header, bound to its log lines and its audit records.
#pragma once

#include <string>

#include "base/context.h"
#include "log/log.h"

namespace reqid {

// A fresh identifier: a ULID.
std::string New();
// ctx carrying id; an empty id leaves ctx unchanged.
base::Context WithID(const base::Context& ctx, const std::string& id);
// The identifier ctx carries, or the empty text.
std::string FromContext(const base::Context& ctx);
// The default logger with "request_id" bound when ctx carries one.
logging::Logger Logger(const base::Context& ctx);
}  // namespace reqid
