// The fact model: quads, their context, the inputs of appends and queries, their JSON form,
// input validation and ULID generation. No storage and no I/O besides the random source.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include "base/error.h"
#include "base/instant.h"
#include "base/json.h"

namespace quad {

struct Provenance {
  std::string actor;    // always written
  std::string source;   // always written
  std::string channel;  // omitted when empty
  std::string reason;   // omitted when empty
};

struct Ctx {
  std::optional<base::Instant> valid_from;  // omitted when absent
  std::optional<base::Instant> valid_to;    // omitted when absent
  std::string layer;                        // always written
  Provenance provenance;                    // always written
  std::string extra;                        // raw JSON text; omitted when empty
};

struct Quad {
  std::string id;
  std::string subject;
  std::string predicate;
  std::string object;
  Ctx ctx;
  base::Instant appended_at;  // the zero instant when unknown
};

struct AppendInput {
  std::string subject;
  std::string predicate;
  std::string object;
  Ctx ctx;
  std::string idempotency_key;
};

// Absent and empty differ for the optional texts: a present empty subject filters for
// the empty subject.
struct QueryInput {
  std::optional<std::string> subject;
  std::optional<std::string> predicate;
  std::optional<std::string> object;
  std::optional<std::string> layer;
  std::map<std::string, std::string> ctx_filters;
  std::optional<base::Instant> valid_at;
  bool include_closed = false;
  int limit = 0;  // 0: the store's default page; negative: no limit
  std::string after;
};

// A search by words: every word of text (split at white space) of at least three characters
// must occur, ignoring letter case, in the subject, predicate or object, as a word or a part
// of one; shorter words are ignored. The text is data: quotes, operators and "*" are matched
// literally. Best match first (ties in id order), each quad once.
struct SearchInput {
  std::string text;
  std::optional<std::string> layer;
  std::optional<base::Instant> valid_at;  // facts valid at that instant instead of current ones
  bool include_closed = false;
  int limit = 0;  // 0: 20; at most 1000
};

extern const base::Error ErrNotQueryable;  // "quad: context key is not queryable"

// True for the context keys a query may filter on.
bool IsQueryableKey(std::string_view key);

// The first rule the input breaks, or success.
base::Error Validate(const AppendInput& in);
// Tests the context-filter keys only.
base::Error Validate(const QueryInput& in);

// A new 26-character ULID; ids of one process strictly increase. Safe from any thread.
std::string NewID();
// Makes every later NewID sort after id (a stored id that ran ahead of the clock in a burst).
void SeedIDClock(std::string_view id);

// JSON form. The writer's escaping applies to every text value and to extra.
void WriteCtx(base::json::Writer& w, const Ctx& c);
void WriteQuad(base::json::Writer& w, const Quad& q);
// A JSON array of quads.
void WriteQuads(base::json::Writer& w, const std::vector<Quad>& quads);
// A search's answer, as every surface returns it: {"quads": [...], "total_count": n}.
void WriteSearchResult(base::json::Writer& w, const std::vector<Quad>& quads);
// The context text the store keeps: compact, with <, >, &, U+2028 and U+2029 escaped.
std::string MarshalCtx(const Ctx& c);
// Compact JSON of a quad (plain escaping), as every surface returns it before indentation.
std::string MarshalQuad(const Quad& q);

// Decoding: unknown keys are ignored, missing keys leave fields empty, a key of the wrong
// JSON type or an instant that does not parse is an error.
base::Result<Ctx> UnmarshalCtx(std::string_view json_text);
// The same into an existing (empty) record, for decoding many rows.
base::Error UnmarshalCtx(std::string_view json_text, Ctx& out);
base::Result<Quad> UnmarshalQuad(std::string_view json_text);

}  // namespace quad
