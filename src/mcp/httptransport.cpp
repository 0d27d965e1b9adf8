#include "mcp/httptransport.h"

#include <sodium.h>

#include <algorithm>

#include "authz/authz.h"
#include "base/format.h"
#include "base/json.h"

namespace mcp {
namespace {

constexpr int kServerError = -32000;      // transport refusals, as the SDKs answer them
constexpr int kSessionNotFound = -32001;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

void refuse(http::Response& res, int status, int code, std::string_view message) {
  http::ReplyJSON(res, status, ErrorResponse("", code, message));
}

// The media type of a header value, without its parameters, in lower case.
std::string mediaType(std::string_view value) { return lower(trim(value.substr(0, value.find(';')))); }

// Whether an "Accept" value admits type ("application/json"): named itself, by its kind
// ("application/*") or by "*/*", and not with a quality of zero.
bool accepts(std::string_view header, std::string_view type) {
  const std::string kind = std::string(type.substr(0, type.find('/'))) + "/*";
  while (!header.empty()) {
    const std::size_t comma = header.find(',');
    const std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    const std::string range = mediaType(item);
    if (range != type && range != kind && range != "*/*") continue;
    bool refused = false;
    for (std::string_view params = item.substr(std::min(item.find(';'), item.size())); !params.empty();) {
      params.remove_prefix(1);
      const std::string param = lower(trim(params.substr(0, params.find(';'))));
      params = params.substr(std::min(params.find(';'), params.size()));
      if (param.starts_with("q=")) {
        const std::string_view q = std::string_view(param).substr(2);
        refused = !q.empty() && q.find_first_not_of("0.") == std::string_view::npos;
      }
    }
    if (!refused) return true;
  }
  return false;
}

std::string newSessionID() {
  static const bool ready = sodium_init() >= 0;
  (void)ready;
  unsigned char b[16];
  randombytes_buf(b, sizeof b);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char c : b) {
    out += kHex[c >> 4];
    out += kHex[c & 0x0f];
  }
  return out;
}

// Refuses an "MCP-Protocol-Version" naming a version this server does not speak; without the
// header the session's negotiated version applies.
bool versionAccepted(const http::Request& req, http::Response& res) {
  if (!req.headers.Has("MCP-Protocol-Version")) return true;
  const std::string& v = req.headers.Get("MCP-Protocol-Version");
  if (std::find(kProtocolVersions.begin(), kProtocolVersions.end(), v) != kProtocolVersions.end()) return true;
  std::string supported;
  for (std::string_view s : kProtocolVersions) supported += (supported.empty() ? "" : ", ") + std::string(s);
  refuse(res, 400, kServerError,
         base::Sprintf("Bad Request: Unsupported protocol version: %s (supported versions: %s)", v, supported));
  return false;
}

// "scheme://host[:port]" of a URL in lower case, the scheme's default port left out, as
// browsers write an origin; empty when the text has no scheme and host.
std::string originOf(std::string_view url) {
  url = trim(url);
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return {};
  const std::string scheme = lower(url.substr(0, sep));
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return {};
  std::string host = lower(authority);
  if ((scheme == "http" && host.ends_with(":80")) || (scheme == "https" && host.ends_with(":443")))
    host.erase(host.rfind(':'));
  return scheme + "://" + host;
}

}  // namespace

HTTPTransport::HTTPTransport(std::shared_ptr<const Server> server, HTTPOptions opts)
    : server_(std::move(server)), opts_([&] {
        opts.max_sessions = std::max<std::size_t>(opts.max_sessions, 1);
        return std::move(opts);
      }()) {}

std::size_t HTTPTransport::Sessions() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

void HTTPTransport::Serve(http::Request& req, http::Response& res) {
  if (req.method != "POST" && req.method != "DELETE") {
    res.headers.Set("Allow", "POST, DELETE");
    return refuse(res, 405, kServerError, "Method not allowed.");
  }
  const authz::PrincipalRef principal = authz::PrincipalFromContext(req.ctx);
  // The bearer middleware in front lets no request through without one.
  if (principal == nullptr) return http::ReplyError(res, 401, "unauthenticated");
  const std::string actor = principal->Actor();
  if (req.method == "DELETE") return remove(req, res, actor);
  post(req, res, actor);
}

std::shared_ptr<Session> HTTPTransport::sessionOf(const http::Request& req, http::Response& res,
                                                  const std::string& actor) {
  if (!req.headers.Has("Mcp-Session-Id")) {
    refuse(res, 400, kServerError, "Bad Request: Mcp-Session-Id header is required");
    return nullptr;
  }
  {
    std::lock_guard lock(mu_);
    const auto it = sessions_.find(req.headers.Get("Mcp-Session-Id"));
    if (it != sessions_.end()) {
      const auto now = opts_.now();
      if (now - it->second.last_seen > opts_.idle_timeout) {
        sessions_.erase(it);
      } else if (it->second.owner == actor) {
        it->second.last_seen = now;
        return it->second.session;
      }
      // Another actor's session is answered as if it did not exist: an id is no credential.
    }
  }
  refuse(res, 404, kSessionNotFound, "Session not found");
  return nullptr;
}

std::shared_ptr<Session> HTTPTransport::open(const http::Request& req, const Message& initialize,
                                             const std::string& actor, std::string& response) {
  auto session = std::make_shared<Session>(newSessionID(), Credentials::PerRequest);
  response = server_->Respond(req.ctx, session, initialize);
  if (!session->Initialized()) return nullptr;  // refused: no session to keep

  std::lock_guard lock(mu_);
  if (sessions_.size() >= opts_.max_sessions) {
    const auto now = opts_.now();
    std::erase_if(sessions_, [&](const auto& kv) { return now - kv.second.last_seen > opts_.idle_timeout; });
  }
  while (!sessions_.empty() && sessions_.size() >= opts_.max_sessions) {
    auto oldest = sessions_.begin();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
      if (it->second.last_seen < oldest->second.last_seen) oldest = it;
    sessions_.erase(oldest);
  }
  sessions_.emplace(session->ID(), Entry{session, actor, opts_.now()});
  return session;
}

void HTTPTransport::post(http::Request& req, http::Response& res, const std::string& actor) {
  if (!accepts(req.headers.Get("Accept"), "application/json") || !accepts(req.headers.Get("Accept"), "text/event-stream"))
    return refuse(res, 406, kServerError, "Not Acceptable: Client must accept both application/json and text/event-stream");
  if (mediaType(req.headers.Get("Content-Type")) != "application/json")
    return refuse(res, 415, kServerError, "Unsupported Media Type: Content-Type must be application/json");

  const Message m = DecodeMessage(req.body);
  if (m.kind == Message::Kind::Invalid) {
    return http::ReplyJSON(res, 400, m.error.empty() ? ErrorResponse("", kInvalidRequest, "Invalid Request") : m.error);
  }
  if (m.kind == Message::Kind::Request && m.method == "initialize" && !req.headers.Has("Mcp-Session-Id")) {
    if (req.body.size() > kMaxInitializeBytes)
      return refuse(res, 400, kInvalidRequest,
                    base::Sprintf("Invalid Request: initialize larger than %d bytes", kMaxInitializeBytes));
    std::string response;
    if (std::shared_ptr<Session> s = open(req, m, actor, response)) res.headers.Set("Mcp-Session-Id", s->ID());
    return http::ReplyJSON(res, 200, std::move(response));
  }

  const std::shared_ptr<Session> session = sessionOf(req, res, actor);
  if (session == nullptr || !versionAccepted(req, res)) return;
  if (m.kind != Message::Kind::Request) {
    res.status = 202;
    return;
  }
  http::ReplyJSON(res, 200, server_->Respond(req.ctx, session, m));
}

void HTTPTransport::remove(http::Request& req, http::Response& res, const std::string& actor) {
  const std::shared_ptr<Session> session = sessionOf(req, res, actor);
  if (session == nullptr || !versionAccepted(req, res)) return;
  {
    std::lock_guard lock(mu_);
    sessions_.erase(session->ID());
  }
  res.status = 200;
}

http::Middleware OriginGuard(std::vector<std::string> allowed) {
  for (std::string& o : allowed) o = lower(trim(o));
  return [allowed = std::move(allowed)](http::Handler next) -> http::Handler {
    return [allowed, next = std::move(next)](http::Request& req, http::Response& res) {
      if (req.headers.Has("Origin")) {
        const std::string origin = lower(trim(req.headers.Get("Origin")));
        if (std::find(allowed.begin(), allowed.end(), origin) == allowed.end())
          return refuse(res, 403, kServerError, "Forbidden: Origin not allowed");
      }
      next(req, res);
    };
  };
}

std::vector<std::string> ServiceOrigins(std::string_view base_url, std::string_view listen_addr,
                                        std::string_view extra) {
  std::vector<std::string> out;
  auto add = [&](std::string o) {
    if (!o.empty() && std::find(out.begin(), out.end(), o) == out.end()) out.push_back(std::move(o));
  };
  add(originOf(base_url));

  std::string host(listen_addr), port;
  if (const std::size_t colon = listen_addr.rfind(':');
      colon != std::string_view::npos && listen_addr.find(']', colon) == std::string_view::npos) {
    host = listen_addr.substr(0, colon);
    port = listen_addr.substr(colon + 1);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  host = lower(host);
  const std::string suffix = port.empty() ? "" : ":" + port;
  if (host.empty() || host == "0.0.0.0" || host == "::" || host == "127.0.0.1" || host == "localhost" ||
      host == "::1") {
    for (const char* loopback : {"127.0.0.1", "localhost", "[::1]"}) add(originOf("http://" + std::string(loopback) + suffix));
  } else {
    add(originOf("http://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + suffix));
  }

  while (!extra.empty()) {
    const std::size_t comma = extra.find(',');
    const std::string_view item = trim(extra.substr(0, comma));
    extra = comma == std::string_view::npos ? std::string_view() : extra.substr(comma + 1);
    // An entry that is no URL ("null", a typo) is kept as written: it can only match itself.
    const std::string o = originOf(item);
    add(o.empty() ? lower(item) : o);
  }
  return out;
}

}  // namespace mcp
