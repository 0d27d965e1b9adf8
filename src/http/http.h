// The HTTP edge as the service's surfaces see it: requests, responses, handlers, middleware
// and the router. Nothing here depends on the network library, so code that only registers
// handlers compiles without it; the server itself is in http/server.h.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace http {

// ASCII case-insensitive equality, as header names and tokens compare.
bool EqualFold(std::string_view a, std::string_view b);

// Header fields in arrival (or insertion) order; names compare without regard to ASCII case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of the field, or the empty text.
  const std::string& Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of the field with this one.
  void Set(std::string_view name, std::string value);
  void Add(std::string name, std::string value);
  void Del(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

struct Request {
  std::string method;  // as sent: "GET", "POST", ...
  std::string target;  // the request target exactly as sent: "/a2a/x%20y?q=1"
  std::string path;    // the decoded path: "/a2a/x y"
  std::string raw_path;  // the path as sent, still escaped: "/a2a/x%20y"
  std::string query;     // the text after "?", still escaped; empty without one
  Headers headers;
  std::string body;
  // The connection's peer as "ip:port" ("[::1]:5000" for IPv6; IPv4 peers of a dual-stack
  // listener appear as plain IPv4). The only source of the client address.
  std::string remote_addr;
  // Request-scoped values (request id, principal). A middleware derives a new one and stores
  // it here before calling the next handler.
  base::Context ctx;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
};

// A handler fills the response. Handlers run synchronously and may block (a store call); a
// middleware may change the request before handing it on and may set response headers before
// or after calling next. Headers set before next are kept whatever next answers.
using Handler = std::function<void(Request&, Response&)>;
using Middleware = std::function<Handler(Handler)>;

// h wrapped in the middleware list, the first one outermost (it runs first).
Handler Chain(std::vector<Middleware> middleware, Handler h);

// Sets the status, "Content-Type: application/json" and the body.
void ReplyJSON(Response& res, int status, std::string body);
// ReplyJSON with the body {"error":code}.
void ReplyError(Response& res, int status, std::string_view code);

// Removes prefix from the start of the path (decoded and escaped forms alike) before calling
// next, so StripPrefix("/a2a") hands "/" on for "/a2a/". A request whose path does not start
// with the prefix is answered 404. The request's path is restored once next returns.
Middleware StripPrefix(std::string prefix);

// Method-and-path routing.
//
// A pattern ending in "/" is a subtree: "/a2a/" matches itself and every path below it; any
// other pattern matches its path exactly. An exact pattern wins over a subtree, and a longer
// subtree over a shorter one. A request for a subtree's root without its final slash ("/a2a")
// is redirected (301) to the root ("/a2a/"), keeping the query. A path with empty, "." or ".."
// segments is redirected to its cleaned form first.
//
// Each registration carries a method list; an empty list accepts every method, and a list
// with GET also accepts HEAD (the server drops the body of every HEAD answer). A pattern may be
// registered several times with disjoint method lists. Unregistered paths are answered 404, a
// registered path with a method it does not accept 405 with an "Allow" header.
class Router {
 public:
  // An error for a pattern that does not start with "/" or whose methods overlap an earlier
  // registration of the same pattern.
  base::Error Handle(std::string pattern, std::vector<std::string> methods, Handler h);

  void Serve(Request& req, Response& res) const;
  void operator()(Request& req, Response& res) const { Serve(req, res); }

 private:
  struct Entry {
    std::vector<std::string> methods;  // empty: any
    Handler handler;
  };
  std::map<std::string, std::vector<Entry>, std::less<>> routes_;
};

}  // namespace http
