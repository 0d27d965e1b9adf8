// What every caller-facing surface (MCP, A2A, NATS) shares once decoding is done: provenance
// stamped from the caller's principal, store errors turned into the caller's text (internal
// failures masked behind the request id and logged), and the limit clamps of the reads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "authz/authz.h"
#include "base/context.h"
#include "base/error.h"
#include "quad/quad.h"

namespace surface {

// actor and source from the principal, the surface's channel, the caller's reason.
quad::Provenance ProvenanceOf(const authz::Principal& p, std::string_view channel, std::string reason);

// The text a remote caller sees for an error of the store or the graph: an internal storage
// failure becomes "internal storage error (request_id=...)" and is logged at error level as
// log_message (e.g. "a2a.store.internal") with the request id; any other error keeps its text.
std::string StoreErrorText(const base::Context& ctx, const base::Error& err, std::string_view log_message);

// The page size of a query: 100 below 1, at most 1000.
int ClampQueryLimit(std::int64_t limit);
// The size of a search's answer: 20 below 1, at most 1000.
int ClampSearchLimit(std::int64_t limit);

// The permission check of op for the caller, recorded in the audit trail either way: a
// refusal returns the check's error.
base::Error Authorize(const base::Context& ctx, std::string_view channel, std::string_view op,
                      const authz::Principal& p);

// The principal the surface put into the context, or "authenticated principal missing from context".
base::Result<authz::PrincipalRef> PrincipalFrom(const base::Context& ctx);

}  // namespace surface
