// The two JSON objects a tessel carries: its header and its claims. Decoding is strict
// about JSON types: a listed key holding the wrong type (an "aud" that is one string, an
// "exp" with a fraction, a number beyond 64 bits) makes the object malformed. Keys not
// listed are ignored.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/instant.h"
#include "lib/tessel/scope.h"

namespace tessel {

struct Header {
  std::string algorithm;  // "alg"
  std::string type;       // "typ"
  std::string key_id;     // "kid"
};

struct Claims {
  std::string issuer;                 // "iss"
  std::string subject;                // "sub"
  std::vector<std::string> audience;  // "aud", optional
  std::int64_t expiry = 0;            // "exp", Unix seconds
  std::int64_t issued_at = 0;         // "iat", Unix seconds
  std::string id;                     // "jti": revocation key and chain link
  std::string type;                   // "zul:type": principal kind ("agent", "human", ...)
  std::vector<std::string> scope;     // "zul:scope"
  std::vector<std::string> chain;     // "zul:chain": the parent tessel, compact form
  std::vector<std::string> delegate;  // "zul:delegate": subjects that may act as delegates
  std::string org;                    // "zul:org", optional; carried, never compared
  std::string authn;                  // "zul:authn"; carried, never compared

  // ParseScopeSet of "zul:scope".
  base::Result<tessel::ScopeSet> ScopeSet() const;
  base::Instant ExpiryTime() const { return base::Instant::FromUnix(expiry); }
  base::Instant IssuedAtTime() const { return base::Instant::FromUnix(issued_at); }
  // True when now is later than the expiry plus skew.
  bool IsExpired(const base::Instant& now, std::chrono::nanoseconds skew) const;
  // True when the issue instant is later than now plus skew.
  bool IsIssuedInFuture(const base::Instant& now, std::chrono::nanoseconds skew) const;
};

// Both fail with ErrMalformed when text is not one JSON object of the expected shape.
base::Result<Header> ParseHeader(std::string_view json_text);
base::Result<Claims> ParseClaims(std::string_view json_text);

// Compact JSON; optional members that are empty are left out.
std::string EncodeHeader(const Header& h);
std::string EncodeClaims(const Claims& c);

}  // namespace tessel
