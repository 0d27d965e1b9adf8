/*
 * Implements the network-free half of the HTTP layer: header storage, middleware chaining, JSON
 * replies, request-target parsing, path cleaning and escaping, and the router. A server parses
 * each target with ParseTarget into path, raw_path and query, then calls Router::Serve. Serve
 * first redirects to the CleanPath form of the path. It then looks for an exact pattern, then a
 * slash-added redirect, then the longest subtree prefix. Last, it runs the first entry whose
 * method list accepts the request. StripPrefix trims both path forms for the inner handler and
 * restores them afterwards.
 */
#include "http/http.h"

#include <algorithm>
#include <cctype>

#include "base/format.h"
#include "base/json.h"
#include "http/target.h"

namespace http {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The cast to unsigned char keeps bytes above 0x7F from reaching tolower as negative values,
    // which it does not accept.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

namespace {

// Any character that is not a hex digit gives -1, which unescape treats as a broken escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes each %XX into one byte and leaves every other character, including '+', as it is;
// "x%20y" becomes "x y". Decoded bytes are not checked, so '/' or NUL may appear in the result.
base::Result<std::string> unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must exist: for "%2" (size 2, i 0) the check 0+2 >= 2 fails the decode, while
    // "%20" (size 3) passes.
    if (i + 2 >= s.size()) return base::Fail(base::Error::New("http: invalid URL escape"));
    int hi = hexValue(s[i + 1]);
    int lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return base::Fail(base::Error::New("http: invalid URL escape"));
    out.push_back(static_cast<char>(hi * 16 + lo));
    // Skips the two digits; the loop's ++i then moves past the escape.
    i += 2;
  }
  return out;
}

// Names compare case-sensitively. An empty list accepts every method, and a GET entry also accepts
// HEAD.
bool acceptsMethod(const std::vector<std::string>& methods, std::string_view method) {
  if (methods.empty()) return true;
  for (const auto& m : methods) {
    if (m == method || (method == "HEAD" && m == "GET")) return true;
  }
  return false;
}

void redirect(Response& res, std::string location, const Request& req) {
  // Appends the query still escaped, so "/a2a?id=7" goes to "/a2a/?id=7".
  if (!req.query.empty()) location += "?" + req.query;
  res.status = 301;
  res.headers.Set("Location", std::move(location));
  // Clears any body already set so the 301 carries none.
  res.body.clear();
}

}  // namespace

const std::string& Headers::Get(std::string_view name) const {
  // A function-local static, so the returned reference stays valid when no field matches.
  static const std::string empty;
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return v;
  }
  return empty;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFold(f.first, name); });
}

void Headers::Set(std::string_view name, std::string value) {
  // Del removes every case variant first, so a replaced field moves to the end of the order.
  Del(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
}

Handler Chain(std::vector<Middleware> middleware, Handler h) {
  // Walks the list backwards so the first middleware wraps last and runs first: Chain({A, B}, h)
  // builds A(B(h)).
  for (auto it = middleware.rbegin(); it != middleware.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

void ReplyJSON(Response& res, int status, std::string body) {
  res.status = status;
  res.headers.Set("Content-Type", "application/json");
  res.body = std::move(body);
}

void ReplyError(Response& res, int status, std::string_view code) {
  base::json::Writer w;
  // The JSON writer puts code into the body as a JSON string rather than pasting it in raw.
  w.BeginObject().Key("error").String(code).EndObject();
  ReplyJSON(res, status, w.Take());
}

Middleware StripPrefix(std::string prefix) {
  return [prefix = std::move(prefix)](Handler next) -> Handler {
    return [prefix, next = std::move(next)](Request& req, Response& res) {
      // Both forms are checked because they can differ: "/a2%61/x" decodes to "/a2a/x", but its
      // raw form lacks "/a2a", so it is answered 404.
      if (!req.path.starts_with(prefix) || !req.raw_path.starts_with(prefix)) {
        ReplyError(res, 404, "not found");
        return;
      }
      // Layers outside this one keep seeing the path they routed on.
      struct Restore {
        Request& req;
        std::string path, raw_path;
        ~Restore() {
          req.path = std::move(path);
          req.raw_path = std::move(raw_path);
        }
      } restore{req, req.path, req.raw_path};
      req.path.erase(0, prefix.size());
      req.raw_path.erase(0, prefix.size());
      next(req, res);
    };
  };
}

base::Error Router::Handle(std::string pattern, std::vector<std::string> methods, Handler h) {
  if (pattern.empty() || pattern[0] != '/') return base::Errorf("http: pattern %q must start with \"/\"", pattern);
  // A bad pattern returns before this line and leaves routes_ untouched.
  auto& entries = routes_[pattern];
  for (const auto& e : entries) {
    // An empty list on either side always overlaps. Otherwise, an existing {"GET"} refuses a new
    // {"HEAD"}, and an existing {"HEAD"} refuses a new {"GET"}.
    bool overlap = e.methods.empty() || methods.empty() ||
                   std::any_of(methods.begin(), methods.end(), [&](const std::string& m) {
                     return acceptsMethod(e.methods, m) || (m == "GET" && acceptsMethod(e.methods, "HEAD"));
                   });
    if (overlap) return base::Errorf("http: pattern %q registered twice for the same method", pattern);
  }
  entries.push_back(Entry{std::move(methods), std::move(h)});
  return {};
}

void Router::Serve(Request& req, Response& res) const {
  std::string clean = CleanPath(req.path);
  if (clean != req.path) {
    // "//healthz?x" decodes to "//healthz" and cleans to "/healthz". The Location is escaped again
    // and carries the query: "/healthz?x".
    redirect(res, EscapePath(clean), req);
    return;
  }

  const std::vector<Entry>* entries = nullptr;
  if (auto it = routes_.find(req.path); it != routes_.end()) {
    entries = &it->second;
  } else if (routes_.contains(req.path + "/")) {
    redirect(res, req.raw_path + "/", req);
    return;
  } else {
    // The longest subtree pattern that is a prefix of the path.
    std::string_view p = req.path;
    // For "/a2a/tasks/x y" the loop tries "/a2a/tasks/" and then "/a2a/". The root "/" is tried
    // last, when the slash found is at index 0.
    for (auto slash = p.rfind('/'); slash != std::string_view::npos; slash = p.rfind('/')) {
      if (auto it = routes_.find(p.substr(0, slash + 1)); it != routes_.end()) {
        entries = &it->second;
        break;
      }
      p = p.substr(0, slash);
    }
  }
  if (entries == nullptr) {
    ReplyError(res, 404, "not found");
    return;
  }

  for (const auto& e : *entries) {
    if (acceptsMethod(e.methods, req.method)) {
      e.handler(req, res);
      return;
    }
  }
  // Reached only when no entry accepts the method, so none has an empty list. Each GET adds HEAD,
  // and sort plus unique turns /items into "GET, HEAD, POST".
  std::vector<std::string> allow;
  for (const auto& e : *entries) {
    for (const auto& m : e.methods) {
      allow.push_back(m);
      if (m == "GET") allow.push_back("HEAD");
    }
  }
  std::sort(allow.begin(), allow.end());
  allow.erase(std::unique(allow.begin(), allow.end()), allow.end());
  std::string text;
  for (const auto& m : allow) text += (text.empty() ? "" : ", ") + m;
  res.headers.Set("Allow", std::move(text));
  ReplyError(res, 405, "method not allowed");
}

base::Result<Target> ParseTarget(std::string_view target) {
  std::string_view rest = target;
  // Anything not starting with "/" must be absolute form, so "*" fails here for lack of "://".
  if (rest.empty() || rest[0] != '/') {
    // Absolute form: scheme "://" authority path-abempty [ "?" query ].
    auto scheme_end = rest.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) {
      return base::Fail(base::Errorf("http: invalid request target %q", target));
    }
    for (char c : rest.substr(0, scheme_end)) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
        return base::Fail(base::Errorf("http: invalid request target %q", target));
      }
    }
    // Skips "://" to the authority. The authority is discarded, and the path begins at the first
    // '/' or '?'.
    rest.remove_prefix(scheme_end + 3);
    auto path_start = rest.find_first_of("/?");
    rest = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
  }
  Target t;
  auto q = rest.find('?');
  t.raw_path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) t.query = std::string(rest.substr(q + 1));
  if (t.raw_path.empty()) t.raw_path.push_back('/');  // (assigning "/" trips a false -Wrestrict in g++ 12)
  auto path = unescape(t.raw_path);
  // Every decode failure is reported as the same invalid-target error.
  if (!path) return base::Fail(base::Errorf("http: invalid request target %q", target));
  t.path = std::move(*path);
  return t;
}

std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t pos = 0;
  // Runs to pos == size so the text after the final slash is handled; "/a/" ends with one empty
  // segment.
  while (pos <= path.size()) {
    auto slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(pos, slash - pos);
    if (seg == "..") {
      // A ".." at the root is dropped: "/../x" cleans to "/x".
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    pos = slash + 1;
  }
  std::string out;
  for (auto seg : segments) {
    out += '/';
    out += seg;
  }
  // Keeps a trailing slash from the input and makes an empty result "/". "/a/b/.." cleans to "/a",
  // because the input ends in "..".
  if (out.empty() || path.ends_with('/')) out += '/';
  return out;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    // Letters, digits, '/' and the listed punctuation pass through. Every other byte becomes '%'
    // plus two uppercase hex digits, so a space becomes "%20".
    if (std::isalnum(c) || std::string_view("-._~/:@!$&'()*+,;=").find(ch) != std::string_view::npos) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace http
