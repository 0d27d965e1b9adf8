#include "reqid/reqid.h"

#include "quad/quad.h"

namespace reqid {
namespace {
const base::ContextKey<std::string> kRequestID{"request_id"};
}  // namespace

std::string New() { return quad::NewID(); }

base::Context WithID(const base::Context& ctx, const std::string& id) {
  return id.empty() ? ctx : ctx.WithValue(kRequestID, id);
}

std::string FromContext(const base::Context& ctx) {
  const std::string* id = ctx.Value(kRequestID);
  return id ? *id : std::string();
}

logging::Logger Logger(const base::Context& ctx) {
  logging::Logger l = logging::Default();
  const std::string id = FromContext(ctx);
  return id.empty() ? l : l.With({{"request_id", id}});
}

}  // namespace reqid
