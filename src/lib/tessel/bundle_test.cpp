#include "lib/tessel/bundle.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "lib/tessel/codec.h"
#include "lib/tessel/errors.h"
#include "lib/tessel/sign.h"

namespace tessel {
namespace {

const base::Instant kNow = base::Instant::FromUnix(1700000000);

std::string keyX(const PublicKey& k) {
  return EncodeBase64URL(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
}

std::string jwk(std::string_view kid, std::string_view x, std::string_view kty = "OKP",
                std::string_view crv = "Ed25519") {
  return std::string(R"({"kid":")") + std::string(kid) + R"(","kty":")" + std::string(kty) + R"(","crv":")" +
         std::string(crv) + R"(","x":")" + std::string(x) + R"("})";
}

TEST(TrustBundle, LaterKeyOfSameKidWinsAndEmptyKidIsAKey) {
  const auto a = SigningKey::Generate();
  const auto b = SigningKey::Generate();
  ASSERT_TRUE(a && b);
  const std::string doc = R"({"keys":[)" + jwk("k1", keyX(a->Public())) + "," + jwk("k1", keyX(b->Public())) + "," +
                          jwk("", keyX(a->Public())) + R"(],"ignored":true})";
  const auto bundle = ParseTrustBundleAt(doc, kNow);
  ASSERT_TRUE(bundle) << bundle.error().text();
  EXPECT_EQ(bundle->size(), 2u);
  EXPECT_EQ(bundle->Key("k1"), b->Public());
  EXPECT_EQ(bundle->Key(""), a->Public());
  EXPECT_FALSE(bundle->Key("k2"));
  EXPECT_TRUE(bundle->Expiry().IsZero());
}

TEST(TrustBundle, Expiry) {
  struct Case {
    std::string exp;
    bool expired;
    bool zero_expiry;
  };
  const Case cases[] = {
      {"0", false, true},           {"-5", false, true},
      {"1700000000", false, false},  // equal to now: still valid
      {"1699999999", true, false},  {"9223372036854775807", false, false},
  };
  for (const auto& c : cases) {
    const auto bundle = ParseTrustBundleAt(R"({"keys":[],"exp":)" + c.exp + "}", kNow);
    if (c.expired) {
      ASSERT_FALSE(bundle) << c.exp;
      EXPECT_EQ(bundle.error(), ErrTrustBundleExpired) << c.exp;
      EXPECT_EQ(bundle.error().text(), "tessel: trust bundle has expired");
    } else {
      ASSERT_TRUE(bundle) << c.exp << ": " << bundle.error().text();
      EXPECT_EQ(bundle->Expiry().IsZero(), c.zero_expiry) << c.exp;
    }
  }
  // "exp" 0 never expires, however late it is.
  EXPECT_TRUE(ParseTrustBundleAt(R"({"keys":[],"exp":0})", base::Instant::FromUnix(253402300799)));
}

TEST(TrustBundle, InvalidBundles) {
  const auto key = SigningKey::Generate();
  ASSERT_TRUE(key);
  const std::string x = keyX(key->Public());
  const std::string short_x = EncodeBase64URL(std::string(31, 'k'));
  struct Case {
    std::string doc;
    std::string message;
  };
  const Case cases[] = {
      {"not json", "tessel: invalid trust bundle: invalid JSON"},
      {R"({"keys":[]} trailing)", "tessel: invalid trust bundle: invalid JSON"},
      {R"([])", "tessel: invalid trust bundle: invalid JSON"},
      {R"({"keys":{}})", "tessel: invalid trust bundle: invalid JSON"},
      {R"({"keys":[],"exp":1.5})", "tessel: invalid trust bundle: invalid JSON"},
      {R"({"keys":[],"exp":"1"})", "tessel: invalid trust bundle: invalid JSON"},
      {R"({"keys":[{"kid":1,"kty":"OKP","crv":"Ed25519","x":")" + x + R"("}]})",
       "tessel: invalid trust bundle: invalid JSON"},
      {R"({"keys":[)" + jwk("k", x, "okp") + "]}", "tessel: invalid trust bundle: unsupported key type"},
      {R"({"keys":[)" + jwk("k", x, "OKP", "X25519") + "]}", "tessel: invalid trust bundle: unsupported key type"},
      {R"({"keys":[)" + jwk("k", x + "=") + "]}", "tessel: invalid trust bundle: failed to decode key"},
      {R"({"keys":[)" + jwk("k", "a+b/") + "]}", "tessel: invalid trust bundle: failed to decode key"},
      {R"({"keys":[)" + jwk("k", short_x) + "]}", "tessel: invalid trust bundle: key has wrong size"},
      {R"({"keys":[{"kid":"k","kty":"OKP","crv":"Ed25519"}]})", "tessel: invalid trust bundle: key has wrong size"},
      // One bad key fails the whole bundle, wherever it stands.
      {R"({"keys":[)" + jwk("good", x) + "," + jwk("bad", short_x) + "]}",
       "tessel: invalid trust bundle: key has wrong size"},
  };
  for (const auto& c : cases) {
    const auto bundle = ParseTrustBundleAt(c.doc, kNow);
    ASSERT_FALSE(bundle) << c.doc;
    EXPECT_EQ(bundle.error().text(), c.message) << c.doc;
    EXPECT_TRUE(Is(bundle.error(), ErrInvalidTrustBundle)) << c.doc;
  }
}

TEST(CleanPath, Lexical) {
  const std::pair<std::string, std::string> cases[] = {
      {"/etc/zul-tessel/../passwd", "/etc/passwd"},
      {"/etc//zul-tessel/./b.json", "/etc/zul-tessel/b.json"},
      {"/../../etc/zul-tessel/", "/etc/zul-tessel"},
      {"a/../../b", "../b"},
      {"./", "."},
      {"", "."},
      {"/", "/"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(CleanPath(in), out) << in;
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tessel-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string Write(const std::string& name, const std::string& data) const {
    const std::string p = path_ + "/" + name;
    std::ofstream(p) << data;
    return p;
  }

 private:
  std::string path_;
};

TEST(LoadTrustBundleFile, DirectoryCheck) {
  // Default directories: the path is judged after cleaning, before any file access.
  for (const std::string path : {"/etc/zul-tessel/../passwd", "/etc/zul-tessel", "etc/zul-tessel/b.json",
                                 "./bundle.json", "/var/lib/zul-tessel/../../../etc/zul-tessel-other/b.json"}) {
    const auto bundle = LoadTrustBundleFile(path);
    ASSERT_FALSE(bundle) << path;
    EXPECT_EQ(bundle.error(), ErrPathNotAllowed) << path;
    EXPECT_EQ(bundle.error().text(), "tessel: path not in allowed directories");
  }
  // A path that cleans into an allowed directory passes the check and is read as cleaned.
  const auto missing = LoadTrustBundleFile("/etc//zul-tessel/./x/../no-such-bundle-for-tests.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "tessel: read trust bundle: open /etc/zul-tessel/no-such-bundle-for-tests.json: no such file or directory");
}

TEST(LoadTrustBundleFile, ReadsAllowedFiles) {
  const TempDir dir;
  const auto key = SigningKey::Generate();
  ASSERT_TRUE(key);
  const std::string good = dir.Write("bundle.json", R"({"keys":[)" + jwk("k1", keyX(key->Public())) + "]}");
  const std::string bad = dir.Write("bad.json", "{");

  const auto loaded = LoadTrustBundleFile(good, {WithAllowedBundleDirs({dir.path() + "/"})});
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->Key("k1"), key->Public());

  // Options apply in order; an empty list switches the check off.
  EXPECT_EQ(LoadTrustBundleFile(good, {WithAllowedBundleDirs({}), WithAllowedBundleDirs({"/nowhere/"})}).error(),
            ErrPathNotAllowed);
  EXPECT_TRUE(LoadTrustBundleFile(good, {WithAllowedBundleDirs({})}));

  const auto invalid = LoadTrustBundleFile(bad, {WithAllowedBundleDirs({})});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().text(), "tessel: invalid trust bundle: invalid JSON");

  const auto dir_read = LoadTrustBundleFile(dir.path(), {WithAllowedBundleDirs({})});
  ASSERT_FALSE(dir_read);
  EXPECT_TRUE(dir_read.error().text().starts_with("tessel: read trust bundle: ")) << dir_read.error().text();
}

TEST(LoadTrustBundleFile, NulInPathIsNotCutShort) {
  // Opening the text only up to the NUL would load bundle.json for a path that names
  // another file.
  const TempDir dir;
  const auto key = SigningKey::Generate();
  ASSERT_TRUE(key);
  dir.Write("bundle.json", R"({"keys":[)" + jwk("k1", keyX(key->Public())) + "]}");
  const std::string path = dir.path() + "/bundle.json" + std::string(1, '\0') + ".bak";
  const auto loaded = LoadTrustBundleFile(path, {WithAllowedBundleDirs({dir.path() + "/"})});
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().text().starts_with("tessel: read trust bundle: open ")) << loaded.error().text();
  EXPECT_TRUE(loaded.error().text().ends_with(": invalid argument")) << loaded.error().text();
}

}  // namespace
}  // namespace tessel
