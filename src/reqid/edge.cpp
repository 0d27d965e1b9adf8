#include "reqid/edge.h"

namespace reqid {

http::Handler Middleware(http::Handler next) {
  return [next = std::move(next)](http::Request& req, http::Response& res) {
    std::string id = req.headers.Get("X-Request-Id");
    if (id.empty()) id = New();
    res.headers.Set("X-Request-Id", id);
    req.ctx = WithID(req.ctx, id);
    next(req, res);
  };
}

}  // namespace reqid
