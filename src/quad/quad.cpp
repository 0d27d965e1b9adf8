#include "quad/quad.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <sodium.h>

#include "base/format.h"

namespace quad {

const base::Error ErrNotQueryable = base::Error::New("quad: context key is not queryable");

namespace {

constexpr std::array<std::string_view, 7> kQueryableKeys = {
    "valid_from",        "valid_to",           "layer",           "provenance.actor",
    "provenance.source", "provenance.channel", "provenance.reason",
};

const base::Error kSubjectRequired = base::Error::New("quad: subject is required");

bool KeyCharAllowed(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

void WriteInstant(base::json::Writer& w, const base::Instant& t) { w.String(t.Format()); }

// Decoding helpers: a JSON null leaves the field as it is, like a missing key.
base::Error TypeError(std::string_view key, std::string_view want) {
  return base::Errorf("json: cannot decode %s: want %s", key, want);
}

base::Error DecodeText(std::string_view key, std::string_view raw, std::string& out) {
  if (raw == "null") return {};
  auto s = base::json::DecodeString(raw);
  if (!s) return TypeError(key, "a string");
  out = std::move(*s);
  return {};
}

base::Error DecodeInstant(std::string_view key, std::string_view raw, std::optional<base::Instant>& out) {
  if (raw == "null") {
    out.reset();
    return {};
  }
  auto s = base::json::DecodeString(raw);
  if (!s) return TypeError(key, "an RFC 3339 string");
  auto t = base::Instant::Parse(*s);
  if (!t) return t.error();
  out = *t;
  return {};
}

base::Error DecodeProvenance(std::string_view raw, Provenance& p) {
  if (raw == "null") return {};
  auto members = base::json::ObjectMembers(raw);
  if (!members) return TypeError("provenance", "an object");
  for (const auto& m : *members) {
    base::Error err;
    if (m.key == "actor") err = DecodeText("provenance.actor", m.raw, p.actor);
    else if (m.key == "source") err = DecodeText("provenance.source", m.raw, p.source);
    else if (m.key == "channel") err = DecodeText("provenance.channel", m.raw, p.channel);
    else if (m.key == "reason") err = DecodeText("provenance.reason", m.raw, p.reason);
    if (err) return err;
  }
  return {};
}

base::Error DecodeCtxMembers(std::string_view raw, Ctx& c) {
  auto members = base::json::ObjectMembers(raw);
  if (!members) return TypeError("ctx", "an object");
  for (const auto& m : *members) {
    base::Error err;
    if (m.key == "valid_from") err = DecodeInstant("valid_from", m.raw, c.valid_from);
    else if (m.key == "valid_to") err = DecodeInstant("valid_to", m.raw, c.valid_to);
    else if (m.key == "layer") err = DecodeText("layer", m.raw, c.layer);
    else if (m.key == "provenance") err = DecodeProvenance(m.raw, c.provenance);
    else if (m.key == "extra") {
      c.extra.clear();
      base::json::AppendCompact(c.extra, m.raw, base::json::Escape::Plain);
    }
    if (err) return err;
  }
  return {};
}

}  // namespace

bool IsQueryableKey(std::string_view key) {
  for (auto k : kQueryableKeys)
    if (k == key) return true;
  return false;
}

base::Error Validate(const AppendInput& in) {
  if (in.subject.empty()) return kSubjectRequired;
  if (in.predicate.empty()) return base::Error::New("quad: predicate is required");
  if (in.object.empty()) return base::Error::New("quad: object is required");
  if (in.ctx.layer.empty()) return base::Error::New("quad: layer is required");
  if (in.ctx.provenance.actor.empty()) return base::Error::New("quad: provenance.actor is required");
  if (in.ctx.provenance.source.empty()) return base::Error::New("quad: provenance.source is required");
  if (in.ctx.valid_from && in.ctx.valid_to && !(*in.ctx.valid_from < *in.ctx.valid_to))
    return base::Error::New("quad: valid_from must be before valid_to");
  if (!in.ctx.extra.empty() && !base::json::Valid(in.ctx.extra))
    return base::Error::New("quad: extra must be valid JSON");
  if (!in.idempotency_key.empty()) {
    if (in.idempotency_key.size() > 256)
      return base::Error::New("quad: idempotency_key must not exceed 256 characters");
    for (unsigned char c : in.idempotency_key)
      if (!KeyCharAllowed(c)) return base::Error::New("quad: idempotency_key may only contain [a-zA-Z0-9_-]");
  }
  return {};
}

base::Error Validate(const QueryInput& in) {
  for (const auto& [key, value] : in.ctx_filters)
    if (!IsQueryableKey(key)) return base::Errorf("%w: %q", ErrNotQueryable, key);
  return {};
}

std::string NewID() {
  static std::mutex mu;
  static std::uint64_t last_ms = 0;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto clock_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  std::uint64_t ms;
  {
    std::lock_guard lock(mu);
    ms = clock_ms > last_ms ? clock_ms : last_ms + 1;
    last_ms = ms;
  }
  unsigned char b[16];
  for (int i = 0; i < 6; ++i) b[i] = static_cast<unsigned char>(ms >> (8 * (5 - i)));
  // libsodium's generator reads the operating system's secure source and never fails once
  // initialised; sodium_init is idempotent and thread-safe.
  static const bool ready = sodium_init() >= 0;
  (void)ready;
  randombytes_buf(b + 6, 10);

  static constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  // 128 bits as 26 base-32 digits, most significant first: the first digit holds 3 bits.
  std::string out(26, '0');
  unsigned __int128 v = 0;
  for (unsigned char c : b) v = (v << 8) | c;
  for (int i = 25; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kAlphabet[static_cast<unsigned>(v & 31)];
    v >>= 5;
  }
  return out;
}

void WriteCtx(base::json::Writer& w, const Ctx& c) {
  w.BeginObject();
  if (c.valid_from) {
    w.Key("valid_from");
    WriteInstant(w, *c.valid_from);
  }
  if (c.valid_to) {
    w.Key("valid_to");
    WriteInstant(w, *c.valid_to);
  }
  w.Key("layer").String(c.layer);
  w.Key("provenance").BeginObject();
  w.Key("actor").String(c.provenance.actor);
  w.Key("source").String(c.provenance.source);
  if (!c.provenance.channel.empty()) w.Key("channel").String(c.provenance.channel);
  if (!c.provenance.reason.empty()) w.Key("reason").String(c.provenance.reason);
  w.EndObject();
  if (!c.extra.empty()) w.Key("extra").Raw(c.extra);
  w.EndObject();
}

void WriteQuad(base::json::Writer& w, const Quad& q) {
  w.BeginObject();
  w.Key("id").String(q.id);
  w.Key("subject").String(q.subject);
  w.Key("predicate").String(q.predicate);
  w.Key("object").String(q.object);
  w.Key("ctx");
  WriteCtx(w, q.ctx);
  w.Key("appended_at");
  WriteInstant(w, q.appended_at);
  w.EndObject();
}

std::string MarshalCtx(const Ctx& c) {
  base::json::Writer w(base::json::Escape::Html);
  WriteCtx(w, c);
  return w.Take();
}

std::string MarshalQuad(const Quad& q) {
  base::json::Writer w;
  WriteQuad(w, q);
  return w.Take();
}

base::Result<Ctx> UnmarshalCtx(std::string_view json_text) {
  Ctx c;
  if (auto err = DecodeCtxMembers(json_text, c)) return base::Fail(err);
  return c;
}

base::Result<Quad> UnmarshalQuad(std::string_view json_text) {
  auto members = base::json::ObjectMembers(json_text);
  if (!members) return base::Fail(TypeError("quad", "an object"));
  Quad q;
  for (const auto& m : *members) {
    base::Error err;
    if (m.key == "id") err = DecodeText("id", m.raw, q.id);
    else if (m.key == "subject") err = DecodeText("subject", m.raw, q.subject);
    else if (m.key == "predicate") err = DecodeText("predicate", m.raw, q.predicate);
    else if (m.key == "object") err = DecodeText("object", m.raw, q.object);
    else if (m.key == "ctx") err = m.raw == "null" ? base::Error() : DecodeCtxMembers(m.raw, q.ctx);
    else if (m.key == "appended_at") {
      std::optional<base::Instant> t;
      err = DecodeInstant("appended_at", m.raw, t);
      if (t) q.appended_at = *t;
    }
    if (err) return base::Fail(err);
  }
  return q;
}

}  // namespace quad
