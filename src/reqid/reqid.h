// Request identifiers: one id per request, carried in its context, echoed in the
// "X-Request-Id" response header, bound to its log lines and its audit records.
#pragma once

#include <string>

#include "base/context.h"
#include "http/http.h"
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
// Takes "X-Request-Id" as sent (any value) or makes a fresh one, sets it on the response
// before anything else runs, and hands the request on with the id in its context.
http::Handler Middleware(http::Handler next);

}  // namespace reqid
