// zul-tessel: makes what a zul-vell deployment needs to authenticate its callers: an
// Ed25519 key pair, a trust bundle listing the public key, and tessels signed with the
// private key. It never prints a private key.
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "authz/authz.h"
#include "base/format.h"
#include "base/instant.h"
#include "base/json.h"
#include "lib/tessel/codec.h"
#include "lib/tessel/tessel.h"
#include "lib/tessel/tool/keyfile.h"

namespace {

using tessel::tool::ReadPrivateKeyFile;
using tessel::tool::ReadPublicKeyFile;

constexpr std::string_view kHelp = R"(zul-tessel: Ed25519 keys, trust bundles and tessels (signed tokens) for zul-vell.

Usage:
  zul-tessel keygen --out DIR
  zul-tessel bundle --key PUB [--kid ID] [--exp UNIX]
  zul-tessel mint --key PRIV --kid ID --iss ISS --aud AUD --sub SUB --type TYPE
                  --scope S [--scope S ...] --ttl DURATION [--delegate SUB ...] [--parent TOKEN]
  zul-tessel --help

Commands:
  keygen  Creates a new Ed25519 key pair in DIR (created with mode 0700 if missing):
            DIR/tessel.key  the private key, mode 0600: keep it secret
            DIR/tessel.pub  the public key
          Both are JSON Web Keys (RFC 8037: "kty" "OKP", "crv" "Ed25519", "x" the public
          key; the private file also holds the seed "d"). Existing files are never
          overwritten. Prints the two paths and the key's thumbprint (RFC 7638), the
          default key id of the bundle command.
            zul-tessel keygen --out ./keys

  bundle  Prints a trust bundle that lists the public key PUB (a public or private key
          file; only the public key is written) under key id ID (default: the key's
          thumbprint). --exp makes the bundle expire at UNIX seconds (0, the default:
          never). zul-vell reads trust bundles from /etc/zul-tessel/ or /var/lib/zul-tessel/.
            zul-tessel bundle --key ./keys/tessel.pub --kid ops-1 > /etc/zul-tessel/bundle.json

  mint    Prints a tessel signed with the private key PRIV, naming key id ID (the one the
          trust bundle lists the key under). It is issued by ISS for the audience AUD
          (repeatable), to subject SUB of kind TYPE ("agent", "human", ...), grants every
          --scope S ("vell:*", "vell:read:*", "vell:append", ...) and is valid from now for
          DURATION (units h, m, s: "1h", "30m", "1h30m", "90s").
          A scope that grants none of zul-vell's operations is minted all the same, with a
          warning on standard error (" vell:*", "read" and "*" grant nothing).
          --delegate SUB (repeatable) lets subject SUB hold a tessel delegated from this one.
          --parent TOKEN makes this tessel a delegate of TOKEN: TOKEN must name this SUB
          with --delegate and grant every scope given here; chains hold at most three tessels.
            zul-tessel mint --key ./keys/tessel.key --kid ops-1 --iss ops --aud zul-vell \
              --sub halvo --type agent --scope 'vell:read:*' --scope vell:append --ttl 1h

Exit status: 0 on success, 1 when the command fails, 2 for a usage error.
)";

constexpr int kFailed = 1;
constexpr int kUsage = 2;

int fail(std::string_view cmd, const std::string& message, int status = kFailed) {
  std::fprintf(stderr, "zul-tessel %.*s: %s\n", static_cast<int>(cmd.size()), cmd.data(), message.c_str());
  if (status == kUsage) std::fprintf(stderr, "Run 'zul-tessel --help' for usage.\n");
  return status;
}

// "--name value" or "--name=value" for the flags a command accepts; repeatable flags
// collect every value, the others may appear once.
struct Flags {
  std::map<std::string, std::vector<std::string>> values;
  const std::string* One(const std::string& name) const {
    const auto it = values.find(name);
    return it == values.end() ? nullptr : &it->second.front();
  }
  std::vector<std::string> All(const std::string& name) const {
    const auto it = values.find(name);
    return it == values.end() ? std::vector<std::string>{} : it->second;
  }
};

base::Result<Flags> parseFlags(const std::vector<std::string>& args, const std::vector<std::string>& single,
                               const std::vector<std::string>& repeated) {
  Flags flags;
  const auto known = [](const std::vector<std::string>& list, const std::string& n) {
    return std::find(list.begin(), list.end(), n) != list.end();
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::string value;
    bool has_value = false;
    if (!name.starts_with("--")) return base::Fail(base::Errorf("unexpected argument %q", name));
    if (const auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    name.erase(0, 2);
    const bool is_single = known(single, name);
    if (!is_single && !known(repeated, name)) return base::Fail(base::Errorf("unknown flag --%s", name));
    if (!has_value) {
      if (i + 1 >= args.size()) return base::Fail(base::Errorf("flag --%s needs a value", name));
      value = args[++i];
    }
    auto& slot = flags.values[name];
    if (is_single && !slot.empty()) return base::Fail(base::Errorf("flag --%s given more than once", name));
    slot.push_back(std::move(value));
  }
  return flags;
}

base::Error require(const Flags& flags, const std::vector<std::string>& names) {
  for (const auto& n : names)
    if (!flags.One(n)) return base::Errorf("missing flag --%s", n);
  return {};
}

base::Result<std::int64_t> parseInt64(const std::string& text) {
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno == ERANGE || std::isspace(static_cast<unsigned char>(text[0])))
    return base::Fail(base::Errorf("%q is not an integer", text));
  return static_cast<std::int64_t>(v);
}

// "1h", "30m", "1h30m", "90s": whole numbers with units h, m and s, more than zero in all.
base::Result<std::int64_t> parseDurationSeconds(const std::string& text) {
  const auto bad = [&] {
    return base::Fail(base::Errorf("invalid duration %q (use units h, m, s: 1h, 30m, 90s)", text));
  };
  std::int64_t total = 0;
  std::size_t i = 0;
  if (text.empty()) return bad();
  while (i < text.size()) {
    std::int64_t n = 0;
    const std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      if (n > 1'000'000'000'000) return bad();
      n = n * 10 + (text[i++] - '0');
    }
    if (i == start || i == text.size()) return bad();
    const char unit = text[i++];
    const std::int64_t scale = unit == 'h' ? 3600 : unit == 'm' ? 60 : unit == 's' ? 1 : 0;
    if (scale == 0) return bad();
    total += n * scale;
    if (total > 100LL * 366 * 86400) return bad();  // a century is plenty
  }
  if (total <= 0) return bad();
  return total;
}

int keygen(const std::vector<std::string>& args) {
  const auto flags = parseFlags(args, {"out"}, {});
  if (!flags) return fail("keygen", flags.error().text(), kUsage);
  if (const auto err = require(*flags, {"out"})) return fail("keygen", err.text(), kUsage);
  std::string dir = *flags->One("out");
  while (dir.size() > 1 && dir.ends_with('/')) dir.pop_back();
  if (dir.empty()) return fail("keygen", "--out needs a directory", kUsage);

  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail("keygen", base::Sprintf("create directory %s: %s", dir, base::ErrnoText(errno)));
  const std::string priv_path = dir + "/tessel.key";
  const std::string pub_path = dir + "/tessel.pub";
  struct stat st;
  for (const auto& p : {priv_path, pub_path})
    if (::lstat(p.c_str(), &st) == 0) return fail("keygen", base::Sprintf("%s already exists; not overwriting", p));

  const auto key = tessel::SigningKey::Generate();
  if (!key) return fail("keygen", key.error().text());
  if (const auto err = tessel::tool::WriteNewFile(priv_path, tessel::tool::PrivateKeyJWK(*key) + "\n", 0600))
    return fail("keygen", err.text());
  if (const auto err = tessel::tool::WriteNewFile(pub_path, tessel::tool::PublicKeyJWK(key->Public()) + "\n", 0644))
    return fail("keygen", err.text());
  std::printf("private key: %s (mode 0600, keep it secret)\npublic key:  %s\nthumbprint:  %s\n", priv_path.c_str(),
              pub_path.c_str(), tessel::Thumbprint(key->Public()).c_str());
  return 0;
}

int bundle(const std::vector<std::string>& args) {
  const auto flags = parseFlags(args, {"key", "kid", "exp"}, {});
  if (!flags) return fail("bundle", flags.error().text(), kUsage);
  if (const auto err = require(*flags, {"key"})) return fail("bundle", err.text(), kUsage);
  std::int64_t exp = 0;
  if (const auto* e = flags->One("exp")) {
    const auto v = parseInt64(*e);
    if (!v) return fail("bundle", "--exp: " + v.error().text(), kUsage);
    exp = *v;
  }
  const auto key = ReadPublicKeyFile(*flags->One("key"));
  if (!key) return fail("bundle", key.error().text());
  const std::string kid = flags->One("kid") ? *flags->One("kid") : tessel::Thumbprint(*key);

  base::json::Writer w;
  w.BeginObject().Key("keys").BeginArray().BeginObject();
  w.Key("kid").String(kid).Key("kty").String("OKP").Key("crv").String("Ed25519");
  w.Key("x").String(tessel::EncodeBase64URL(std::string_view(reinterpret_cast<const char*>(key->data()), key->size())));
  w.EndObject().EndArray();
  if (exp != 0) w.Key("exp").Int(exp);
  w.EndObject();
  std::printf("%s\n", base::json::Indent(w.str()).c_str());
  return 0;
}

// True when scope grants at least one operation of the service; the grammar alone lets
// through scopes no check will ever accept, such as a stray blank or a bare "*".
bool grantsAnyOp(std::string_view scope) {
  for (const auto op : authz::AllOps())
    if (authz::scopeSatisfies(scope, op)) return true;
  return false;
}

int mint(const std::vector<std::string>& args) {
  const auto flags =
      parseFlags(args, {"key", "kid", "iss", "sub", "type", "ttl", "parent"}, {"aud", "scope", "delegate"});
  if (!flags) return fail("mint", flags.error().text(), kUsage);
  if (const auto err = require(*flags, {"key", "kid", "iss", "aud", "sub", "type", "scope", "ttl"}))
    return fail("mint", err.text(), kUsage);
  const auto ttl = parseDurationSeconds(*flags->One("ttl"));
  if (!ttl) return fail("mint", "--ttl: " + ttl.error().text(), kUsage);
  for (const auto& s : flags->All("scope"))
    if (const auto parsed = tessel::ParseScope(s); !parsed)
      return fail("mint", base::Sprintf("--scope %q: %s", s, parsed.error().text()), kUsage);

  const auto key = ReadPrivateKeyFile(*flags->One("key"));
  if (!key) return fail("mint", key.error().text());

  unsigned char id[16];
  randombytes_buf(id, sizeof id);
  const std::int64_t now = base::Instant::Now().Unix();
  tessel::Claims c;
  c.issuer = *flags->One("iss");
  c.subject = *flags->One("sub");
  c.audience = flags->All("aud");
  c.issued_at = now;
  c.expiry = now + *ttl;
  c.id = tessel::EncodeBase64URL(std::string_view(reinterpret_cast<const char*>(id), sizeof id));
  c.type = *flags->One("type");
  c.scope = flags->All("scope");
  c.delegate = flags->All("delegate");
  if (const auto* parent = flags->One("parent")) c.chain = {*parent};
  for (const auto& s : c.scope)
    if (!grantsAnyOp(s))
      std::fprintf(stderr, "zul-tessel: warning: scope %s grants no zul-vell operation\n", base::Quote(s).c_str());
  std::printf("%s\n", tessel::Mint(*flags->One("kid"), c, *key).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const auto wants_help = [&] {
    for (const auto& a : args)
      if (a == "--help" || a == "-h") return true;
    return !args.empty() && args[0] == "help";
  };
  if (wants_help()) {
    std::fwrite(kHelp.data(), 1, kHelp.size(), stdout);
    return 0;
  }
  if (args.empty()) {
    std::fprintf(stderr,
                 "zul-tessel: a command is required: keygen, bundle or mint\nRun 'zul-tessel --help' for usage.\n");
    return kUsage;
  }
  if (!tessel::EnsureSodium()) {
    std::fprintf(stderr, "zul-tessel: cannot initialise libsodium\n");
    return kFailed;
  }
  const std::string cmd = args[0];
  args.erase(args.begin());
  if (cmd == "keygen") return keygen(args);
  if (cmd == "bundle") return bundle(args);
  if (cmd == "mint") return mint(args);
  std::fprintf(stderr, "zul-tessel: unknown command %s\nRun 'zul-tessel --help' for usage.\n",
               base::Quote(cmd).c_str());
  return kUsage;
}
