// The fact operations that surfaces receive as free-form JSON objects (the A2A agent's
// commands, the NATS request bodies): which keys each reads and how loosely typed values are
// coerced, the caller-identity keys refused, provenance stamped from the caller's principal,
// the store or graph call, and the JSON text of the result. Permission checks happen before,
// in the surface; these operations check nothing of their own.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "authz/authz.h"
#include "base/context.h"
#include "base/error.h"
#include "quad/quad.h"

namespace store {
class Store;
}

namespace jsoncmd {

// The few places where the surfaces differ.
struct Surface {
  std::string_view channel;  // provenance channel and audit channel: "a2a" or "nats"
  // A close of an already closed quad answers {"already_closed": true, "id": ...} instead of
  // failing with the store's error.
  bool already_closed_succeeds = false;
};
inline constexpr Surface kA2A{"a2a", false};
inline constexpr Surface kNATS{"nats", true};

// The command object: a JSON object as the decoder yields it (anything else reads as empty).
using Object = nlohmann::json;

// The operations for one surface over one store. Results are JSON text indented by two
// spaces (except close's compact success text); errors of the store and the graph are
// returned unchanged, for the surface to show.
class Operations {
 public:
  Operations(store::Store& s, Surface surface) : store_(s), surface_(surface) {}

  base::Result<std::string> handleAppend(const base::Context& ctx, const Object& obj, const authz::Principal& p) const;
  // Appends every element of "items" in one all-or-nothing batch (the NATS surface's
  // append_batch): {"count": n, "quads": [...]}.
  base::Result<std::string> handleAppendBatch(const base::Context& ctx, const Object& obj,
                                              const authz::Principal& p) const;
  base::Result<std::string> handleReplace(const base::Context& ctx, const Object& obj, const authz::Principal& p) const;
  base::Result<std::string> handleClose(const base::Context& ctx, const Object& obj, const authz::Principal& p) const;
  base::Result<std::string> handleQuery(const base::Context& ctx, const Object& obj) const;
  base::Result<std::string> handleGet(const base::Context& ctx, const Object& obj) const;
  base::Result<std::string> handleNeighbors(const base::Context& ctx, const Object& obj) const;
  base::Result<std::string> handleTraverse(const base::Context& ctx, const Object& obj) const;
  // Facts by their words: "text", "layer", "valid_at", "include_closed" and "limit" (20 unless
  // a number above 0, at most 1000), best match first: {"quads": [...], "total_count": n}, n
  // being the number returned. A text without a word of three characters is refused by the store.
  base::Result<std::string> handleSearch(const base::Context& ctx, const Object& obj) const;

  // Records the refusal of a caller-supplied identity key and returns the refusal error.
  base::Error rejectCallerField(const base::Context& ctx, std::string_view key, const authz::Principal& p) const;

  // The refusal of a caller-supplied "actor" or "source" key, recorded; success without one.
  base::Error refuseCallerIdentity(const base::Context& ctx, const Object& obj, const authz::Principal& p) const;
  // The append input of obj: texts, instants ("invalid valid_from: ..."), provenance.
  base::Result<quad::AppendInput> appendInput(const Object& obj, const authz::Principal& p) const;

  // Runs the operation named op ("vell:append", ..., "vell:traverse", "vell:search"); Known
  // tells whether op is one of the eight.
  base::Result<std::string> Run(const base::Context& ctx, std::string_view op, const Object& obj,
                                const authz::Principal& p) const;
  static bool Known(std::string_view op);

  const Surface& surface() const { return surface_; }

 private:
  store::Store& store_;
  const Surface surface_;
};

// A compact JSON text re-indented by two spaces, the form of every result.
std::string marshalJSON(std::string_view compact);

}  // namespace jsoncmd
