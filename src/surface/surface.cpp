#include "surface/surface.h"

#include "authz/audit.h"
#include "reqid/reqid.h"
#include "store/store.h"

namespace surface {

quad::Provenance ProvenanceOf(const authz::Principal& p, std::string_view channel, std::string reason) {
  return quad::Provenance{p.Actor(), p.Source(), std::string(channel), std::move(reason)};
}

std::string StoreErrorText(const base::Context& ctx, const base::Error& err, std::string_view log_message) {
  if (!Is(err, store::ErrInternal)) return err.text();
  reqid::Logger(ctx).Error(log_message, {{"error", err}});
  return "internal storage error (request_id=" + reqid::FromContext(ctx) + ")";
}

int ClampQueryLimit(std::int64_t limit) {
  if (limit < 1) return 100;
  if (limit > 1000) return 1000;
  return static_cast<int>(limit);
}

int ClampSearchLimit(std::int64_t limit) {
  if (limit < 1) return 20;
  if (limit > 1000) return 1000;
  return static_cast<int>(limit);
}

base::Error Authorize(const base::Context& ctx, std::string_view channel, std::string_view op,
                      const authz::Principal& p) {
  if (base::Error denied = authz::Check(op, p)) {
    authz::LogPermissionDenied(ctx, channel, op, denied, p);
    return denied;
  }
  authz::LogAllowed(ctx, channel, op, p);
  return {};
}

base::Result<authz::PrincipalRef> PrincipalFrom(const base::Context& ctx) {
  authz::PrincipalRef p = authz::PrincipalFromContext(ctx);
  if (p == nullptr) return base::Fail(base::Error::New("authenticated principal missing from context"));
  return p;
}

}  // namespace surface
