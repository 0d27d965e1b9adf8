// Decoding stored rows into quads. Internal to the store.
#pragma once

#include "store/db.h"
#include "store/store.h"

namespace store {

// The columns every read selects, in this order.
inline constexpr const char* kQuadColumns = "id, subject, predicate, object, ctx, appended_at";

// Decodes the current row of st into q. An appended_at that does not parse leaves the zero
// instant.
base::Error scanQuad(const db::Stmt& st, quad::Quad& q);

}  // namespace store
