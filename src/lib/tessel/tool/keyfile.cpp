#include "lib/tessel/tool/keyfile.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/format.h"
#include "base/json.h"
#include "lib/tessel/codec.h"

namespace tessel::tool {

namespace {

std::string b64(const unsigned char* p, std::size_t n) {
  return EncodeBase64URL(std::string_view(reinterpret_cast<const char*>(p), n));
}

struct KeyFile {
  std::string x;
  std::string d;  // secret; empty for a public key file
};

// Messages never include the file's contents: it may hold a private key.
base::Result<KeyFile> readKeyFile(const std::string& path) {
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(base::Errorf("read %s: %s", path, errno != 0 ? base::ErrnoText(errno) : "cannot open"));
  std::stringstream buf;
  buf << in.rdbuf();
  const auto doc = nlohmann::json::parse(buf.str(), nullptr, false);
  const auto str = [&](const char* k) -> std::optional<std::string> {
    const auto it = doc.find(k);
    if (it == doc.end()) return std::string();
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (!doc.is_object()) return base::Fail(base::Errorf("%s: not a JSON Web Key", path));
  const auto kty = str("kty"), crv = str("crv"), x = str("x"), d = str("d");
  if (!kty || !crv || !x || !d || *kty != "OKP" || *crv != "Ed25519")
    return base::Fail(base::Errorf("%s: not an Ed25519 JSON Web Key (\"kty\" \"OKP\", \"crv\" \"Ed25519\")", path));
  return KeyFile{*x, *d};
}

}  // namespace

std::string PublicKeyJWK(const PublicKey& key) {
  base::json::Writer w;
  w.BeginObject().Key("crv").String("Ed25519").Key("kty").String("OKP");
  w.Key("x").String(b64(key.data(), key.size())).EndObject();
  return w.Take();
}

std::string PrivateKeyJWK(const SigningKey& key) {
  std::string seed = key.Seed();
  base::json::Writer w;
  w.BeginObject().Key("crv").String("Ed25519").Key("d").String(EncodeBase64URL(seed)).Key("kty").String("OKP");
  w.Key("x").String(b64(key.Public().data(), key.Public().size())).EndObject();
  sodium_memzero(seed.data(), seed.size());
  return w.Take();
}

base::Result<PublicKey> ReadPublicKeyFile(const std::string& path) {
  auto f = readKeyFile(path);
  if (!f) return base::Fail(f.error());
  sodium_memzero(f->d.data(), f->d.size());
  const auto x = DecodeBase64URL(f->x);
  PublicKey key;
  if (!x || x->size() != key.size()) return base::Fail(base::Errorf("%s: \"x\" is not a 32-byte base64url key", path));
  std::memcpy(key.data(), x->data(), key.size());
  return key;
}

base::Result<SigningKey> ReadPrivateKeyFile(const std::string& path) {
  auto f = readKeyFile(path);
  if (!f) return base::Fail(f.error());
  if (f->d.empty()) return base::Fail(base::Errorf("%s: holds no private key (\"d\"); is it the public key?", path));
  auto seed = DecodeBase64URL(f->d);
  sodium_memzero(f->d.data(), f->d.size());
  if (!seed || seed->size() != SigningKey::kSeedSize) {
    if (seed) sodium_memzero(seed->data(), seed->size());
    return base::Fail(base::Errorf("%s: \"d\" is not a 32-byte base64url seed", path));
  }
  auto key = SigningKey::FromSeed(*seed);
  sodium_memzero(seed->data(), seed->size());
  if (!key) return base::Fail(key.error());
  if (!f->x.empty() && f->x != b64(key->Public().data(), key->Public().size()))
    return base::Fail(base::Errorf("%s: \"x\" does not match the private key", path));
  return key;
}

base::Error WriteNewFile(const std::string& path, const std::string& data, unsigned mode) {
  // A temporary file beside the target, created with mode 0600 by mkostemp, narrowed or
  // widened to mode with fchmod before any byte is written, then linked into place: link
  // refuses an existing target, and the target name never shows a partial file.
  const auto slash = path.rfind('/');
  std::string tmp = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + ".zul-tessel-XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return base::Errorf("create %s: %s", tmp, base::ErrnoText(errno));
  const auto fail = [&](const char* what, int e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return base::Errorf("%s %s: %s", what, path, base::ErrnoText(e));
  };
  if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write", errno);
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return base::Errorf("write %s: %s", path, base::ErrnoText(e));
  }
  if (::link(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return base::Errorf("create %s: %s", path, base::ErrnoText(e));
  }
  ::unlink(tmp.c_str());
  return {};
}

}  // namespace tessel::tool
