// The request identifier at the HTTP edge.
#pragma once

#include "http/http.h"
#include "reqid/reqid.h"

namespace reqid {

// Takes "X-Request-Id" as sent (any value) or makes a fresh one, sets it on the response
// before anything else runs, and hands the request on with the id in its context.
http::Handler Middleware(http::Handler next);

}  // namespace reqid
