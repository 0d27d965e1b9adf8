#include "quad/quad.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstring>
#include <pthread.h>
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

// Bytes from the operating system's secure random source, fetched a few kilobytes at a
// time per thread: one system call per ~400 ids instead of one per id. A forked child
// discards what it inherited, so parent and child never hand out the same bytes.
std::atomic<unsigned> g_fork_generation{0};

void RandomBytes(unsigned char* out, std::size_t n) {
  struct Pool {
    unsigned char buf[4096];
    std::size_t pos = sizeof buf;
    unsigned generation = 0;
  };
  static const bool ready = [] {
    // libsodium's default generator reads the system source (getrandom) and never fails once
    // initialised; sodium_init is idempotent and thread-safe.
    const bool ok = sodium_init() >= 0;
    pthread_atfork(nullptr, nullptr, [] { g_fork_generation.fetch_add(1); });
    return ok;
  }();
  (void)ready;
  thread_local Pool pool;
  const unsigned gen = g_fork_generation.load(std::memory_order_relaxed);
  if (pool.generation != gen || pool.pos + n > sizeof pool.buf) {
    randombytes_buf(pool.buf, sizeof pool.buf);
    pool.pos = 0;
    pool.generation = gen;
  }
  std::memcpy(out, pool.buf + pool.pos, n);
  sodium_memzero(pool.buf + pool.pos, n);  // each byte is handed out once
  pool.pos += n;
}

bool KeyCharAllowed(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

void WriteInstant(base::json::Writer& w, const base::Instant& t) { w.String(t.Format()); }

// Decoding: a JSON null leaves a field as it is, like a missing key; any other type that
// does not fit is an error.
base::Error TypeError(std::string_view key, std::string_view want) {
  return base::Errorf("json: cannot decode %s: want %s", key, want);
}

base::Error ReadText(base::json::Reader& r, std::string_view key, std::string& out) {
  if (r.Null() || r.String(out)) return {};
  return TypeError(key, "a string");
}

base::Error ReadInstant(base::json::Reader& r, std::string_view key, std::optional<base::Instant>& out) {
  if (r.Null()) {
    out.reset();
    return {};
  }
  std::string text;
  if (!r.String(text)) return TypeError(key, "an RFC 3339 string");
  auto t = base::Instant::Parse(text);
  if (!t) return t.error();
  out = *t;
  return {};
}

base::Error ReadProvenance(base::json::Reader& r, Provenance& p) {
  if (r.Null()) return {};
  if (!r.BeginObject()) return TypeError("provenance", "an object");
  std::string key;
  while (r.NextKey(key)) {
    base::Error err;
    if (key == "actor") err = ReadText(r, "provenance.actor", p.actor);
    else if (key == "source") err = ReadText(r, "provenance.source", p.source);
    else if (key == "channel") err = ReadText(r, "provenance.channel", p.channel);
    else if (key == "reason") err = ReadText(r, "provenance.reason", p.reason);
    else r.Skip();
    if (err) return err;
  }
  return r.ok() ? base::Error() : TypeError("provenance", "an object");
}

base::Error ReadCtx(base::json::Reader& r, Ctx& c) {
  if (!r.BeginObject()) return TypeError("ctx", "an object");
  std::string key;
  while (r.NextKey(key)) {
    base::Error err;
    if (key == "valid_from") err = ReadInstant(r, "valid_from", c.valid_from);
    else if (key == "valid_to") err = ReadInstant(r, "valid_to", c.valid_to);
    else if (key == "layer") err = ReadText(r, "layer", c.layer);
    else if (key == "provenance") err = ReadProvenance(r, c.provenance);
    else if (key == "extra") {
      const std::string_view raw = r.Skip();
      // Stored extension data is already compact ASCII as a rule: then it is taken as it stands.
      const bool plain = std::none_of(raw.begin(), raw.end(), [](char ch) {
        return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || static_cast<unsigned char>(ch) >= 0x80;
      });
      if (plain) {
        c.extra.assign(raw);
      } else {
        c.extra.clear();
        base::json::AppendCompact(c.extra, raw, base::json::Escape::Plain);
      }
    } else {
      r.Skip();
    }
    if (err) return err;
  }
  return r.ok() ? base::Error() : TypeError("ctx", "an object");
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

namespace {
std::mutex id_mu;
std::uint64_t id_last_ms = 0;  // the timestamp of the last id made (or seen stored)
}  // namespace

void SeedIDClock(std::string_view id) {
  if (id.size() != 26) return;
  // The first ten digits are the 48-bit millisecond timestamp.
  std::uint64_t ms = 0;
  for (std::size_t i = 0; i < 10; ++i) {
    const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(id[i])));
    const char* at = std::strchr("0123456789ABCDEFGHJKMNPQRSTVWXYZ", c);
    if (at == nullptr || c == '\0') return;
    ms = (ms << 5) | static_cast<std::uint64_t>(at - "0123456789ABCDEFGHJKMNPQRSTVWXYZ");
  }
  // The largest timestamp leaves no room for a next one; such an id is not a burst's.
  if (ms >= (std::uint64_t{1} << 48) - 1) return;
  std::lock_guard lock(id_mu);
  if (ms > id_last_ms) id_last_ms = ms;
}

std::string NewID() {
  auto& mu = id_mu;
  auto& last_ms = id_last_ms;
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
  RandomBytes(b + 6, 10);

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

void WriteQuads(base::json::Writer& w, const std::vector<Quad>& quads) {
  w.BeginArray();
  for (const Quad& q : quads) WriteQuad(w, q);
  w.EndArray();
}

void WriteSearchResult(base::json::Writer& w, const std::vector<Quad>& quads) {
  w.BeginObject().Key("quads");
  WriteQuads(w, quads);
  w.Key("total_count").Int(static_cast<std::int64_t>(quads.size()));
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

base::Error UnmarshalCtx(std::string_view json_text, Ctx& out) {
  base::json::Reader r(json_text);
  if (auto err = ReadCtx(r, out)) return err;
  if (!r.End()) return TypeError("ctx", "one object");
  return {};
}

base::Result<Ctx> UnmarshalCtx(std::string_view json_text) {
  Ctx c;
  if (auto err = UnmarshalCtx(json_text, c)) return base::Fail(err);
  return c;
}

base::Result<Quad> UnmarshalQuad(std::string_view json_text) {
  base::json::Reader r(json_text);
  if (!r.BeginObject()) return base::Fail(TypeError("quad", "an object"));
  Quad q;
  std::string key;
  while (r.NextKey(key)) {
    base::Error err;
    if (key == "id") err = ReadText(r, "id", q.id);
    else if (key == "subject") err = ReadText(r, "subject", q.subject);
    else if (key == "predicate") err = ReadText(r, "predicate", q.predicate);
    else if (key == "object") err = ReadText(r, "object", q.object);
    else if (key == "ctx") err = r.Null() ? base::Error() : ReadCtx(r, q.ctx);
    else if (key == "appended_at") {
      std::optional<base::Instant> t;
      err = ReadInstant(r, "appended_at", t);
      if (t) q.appended_at = *t;
    } else {
      r.Skip();
    }
    if (err) return base::Fail(err);
  }
  if (!r.End()) return base::Fail(TypeError("quad", "one object"));
  return q;
}

}  // namespace quad
