#include "authz/edge.h"

#include "authz/audit.h"

namespace authz {

std::optional<std::string> extractBearer(std::string_view value) {
  if (value.size() <= 6 || !value.starts_with("Bearer ")) return std::nullopt;
  std::string_view rest = value.substr(7);
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!rest.empty() && space(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && space(rest.back())) rest.remove_suffix(1);
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

void writeAuthError(http::Response& res, int status, std::string_view code) { http::ReplyError(res, status, code); }

http::Middleware Middleware(std::shared_ptr<const Verifier> verifier) {
  return [verifier](http::Handler next) -> http::Handler {
    return [verifier, next = std::move(next)](http::Request& req, http::Response& res) {
      auto token = extractBearer(req.headers.Get("Authorization"));
      if (!token) {
        LogVerifyFailed(req.ctx, "http", "no_bearer", base::Error::New("no bearer token"));
        writeAuthError(res, 401, "unauthenticated");
        return;
      }
      auto p = verifier->Verify(req.ctx, *token);
      if (!p) {
        const PublicError pub = classifyVerifyError(p.error());
        LogVerifyFailed(req.ctx, "http", pub.code, p.error());
        writeAuthError(res, pub.status, pub.code);
        return;
      }
      req.ctx = WithPrincipal(req.ctx, std::move(*p));
      next(req, res);
    };
  };
}

http::Handler Limiter::Wrap(http::Handler next) {
  return [this, next = std::move(next)](http::Request& req, http::Response& res) {
    if (!Allow(clientIP(req.remote_addr))) {
      http::ReplyError(res, 429, "rate limited");
      return;
    }
    next(req, res);
  };
}

}  // namespace authz
