/*
 * Turns a tessel's header and claims JSON into Header and Claims values and back, and answers the
 * claims' time checks. Parsing uses nlohmann::json without exceptions. Each key goes through a
 * reader that keeps the field's default when the key is absent and fails on a wrong type, and the
 * readers are chained with && so the first failure ends the parse. Encoding writes through
 * base::json::Writer in a fixed key order and always writes iss, sub, exp, iat, jti, zul:type and
 * zul:scope.
 */
#include "lib/tessel/claims.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "lib/tessel/errors.h"

namespace tessel {
namespace {

using nlohmann::json;

// Each reader leaves out untouched when the key is absent and fails on a wrong type.
bool readString(const json& obj, const char* key, std::string& out) {
  const auto it = obj.find(key);
  if (it == obj.end()) return true;
  if (!it->is_string()) return false;
  out = it->get_ref<const std::string&>();
  return true;
}

// Non-negative integers arrive as unsigned values, so this branch does the range check:
// 9223372036854775808 fails here instead of wrapping to a negative count.
bool readInt64(const json& obj, const char* key, std::int64_t& out) {
  const auto it = obj.find(key);
  if (it == obj.end()) return true;
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(u);
    return true;
  }
  // Floating-point values fail here, including integral ones such as 1.0, which the parser stores
  // as floats.
  if (!it->is_number_integer()) return false;
  out = it->get<std::int64_t>();
  return true;
}

// Builds into a local vector so out is replaced only when every element is a string; a mixed array
// leaves out as it was.
bool readStrings(const json& obj, const char* key, std::vector<std::string>& out) {
  const auto it = obj.find(key);
  if (it == obj.end()) return true;
  if (!it->is_array()) return false;
  std::vector<std::string> v;
  v.reserve(it->size());
  for (const auto& e : *it) {
    if (!e.is_string()) return false;
    v.push_back(e.get_ref<const std::string&>());
  }
  out = std::move(v);
  return true;
}

// A discarded value is not an object, so the is_object checks in both parsers reject it.
json parseObject(std::string_view text) {
  // Without exceptions: invalid JSON (invalid UTF-8 included) comes back discarded.
  return json::parse(text.begin(), text.end(), nullptr, false);
}

// a - b > d, exact for every pair of instants: claims may hold any 64-bit second count,
// so neither a + d nor a 64-bit nanosecond difference may be formed.
bool exceeds(const base::Instant& a, const base::Instant& b, std::chrono::nanoseconds d) {
  // Example: now 100 s, expiry 99 s, skew 1 s gives diff 1000000000, which is not greater, so the
  // claims are not yet expired; one nanosecond later they are.
  const __int128 diff = (static_cast<__int128>(a.Unix()) - b.Unix()) * 1000000000 + (a.Nanos() - b.Nanos());
  return diff > d.count();
}

void writeStrings(base::json::Writer& w, std::string_view key, const std::vector<std::string>& v) {
  w.Key(key).BeginArray();
  for (const auto& s : v) w.String(s);
  w.EndArray();
}

}  // namespace

// Parses scope afresh on every call, so an invalid entry surfaces here, not in ParseClaims.
base::Result<ScopeSet> Claims::ScopeSet() const { return ParseScopeSet(scope); }

// The claims are still valid at exactly expiry plus skew.
bool Claims::IsExpired(const base::Instant& now, std::chrono::nanoseconds skew) const {
  return exceeds(now, ExpiryTime(), skew);
}

// The arguments are swapped relative to IsExpired, so the issue instant is the one reduced by now.
bool Claims::IsIssuedInFuture(const base::Instant& now, std::chrono::nanoseconds skew) const {
  return exceeds(IssuedAtTime(), now, skew);
}

base::Result<Header> ParseHeader(std::string_view json_text) {
  const json obj = parseObject(json_text);
  Header h;
  // A missing alg, typ or kid leaves its field empty, which this parse accepts.
  if (!obj.is_object() || !readString(obj, "alg", h.algorithm) || !readString(obj, "typ", h.type) ||
      !readString(obj, "kid", h.key_id))
    return base::Fail(ErrMalformed);
  return h;
}

base::Result<Claims> ParseClaims(std::string_view json_text) {
  const json obj = parseObject(json_text);
  Claims c;
  // Absent keys keep the Claims defaults, so exp and iat read as zero when missing.
  const bool ok = obj.is_object() && readString(obj, "iss", c.issuer) && readString(obj, "sub", c.subject) &&
                  readStrings(obj, "aud", c.audience) && readInt64(obj, "exp", c.expiry) &&
                  readInt64(obj, "iat", c.issued_at) && readString(obj, "jti", c.id) &&
                  readString(obj, "zul:type", c.type) && readStrings(obj, "zul:scope", c.scope) &&
                  readStrings(obj, "zul:chain", c.chain) && readStrings(obj, "zul:delegate", c.delegate) &&
                  readString(obj, "zul:org", c.org) && readString(obj, "zul:authn", c.authn);
  if (!ok) return base::Fail(ErrMalformed);
  return c;
}

std::string EncodeHeader(const Header& h) {
  base::json::Writer w;
  // All three header members are written even when empty.
  w.BeginObject().Key("alg").String(h.algorithm).Key("typ").String(h.type).Key("kid").String(h.key_id).EndObject();
  return w.Take();
}

std::string EncodeClaims(const Claims& c) {
  base::json::Writer w;
  w.BeginObject();
  w.Key("iss").String(c.issuer).Key("sub").String(c.subject);
  // An empty audience is left out, but an empty scope list is still written below as [].
  if (!c.audience.empty()) writeStrings(w, "aud", c.audience);
  w.Key("exp").Int(c.expiry).Key("iat").Int(c.issued_at).Key("jti").String(c.id);
  w.Key("zul:type").String(c.type);
  writeStrings(w, "zul:scope", c.scope);
  if (!c.chain.empty()) writeStrings(w, "zul:chain", c.chain);
  if (!c.delegate.empty()) writeStrings(w, "zul:delegate", c.delegate);
  if (!c.org.empty()) w.Key("zul:org").String(c.org);
  if (!c.authn.empty()) w.Key("zul:authn").String(c.authn);
  w.EndObject();
  return w.Take();
}

}  // namespace tessel
