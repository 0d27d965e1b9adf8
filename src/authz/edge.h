// Authorization at the HTTP edge: bearer authentication in front of a handler and rate
// limiting by client address. Kept apart from principals and checks so that surfaces without
// HTTP use authz without linking the HTTP edge.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "authz/authz.h"
#include "authz/limiter.h"
#include "http/http.h"

namespace authz {

// The tessel of an "Authorization" value "Bearer <tessel>", or nothing.
std::optional<std::string> extractBearer(std::string_view value);
// JSON body {"error":code} with the status.
void writeAuthError(http::Response& res, int status, std::string_view code);
// Bearer authentication in front of next: refuses (and audits) requests without a valid
// tessel, and hands the others on with the principal in their context.
http::Middleware Middleware(std::shared_ptr<const Verifier> verifier);

}  // namespace authz
