// Runs the built zul-tessel program: keys, bundles and tessels it makes must verify with
// the library, and it must never show a private key.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "lib/tessel/tessel.h"

namespace tessel {
namespace {

namespace fs = std::filesystem;

std::string toolPath() {
  if (const char* dir = std::getenv("VELL_TEST_BINARY_DIR")) return std::string(dir) + "/zul-tessel";
  // ToolRun by hand: the test sits in <build>/src/lib/tessel/.
  return (fs::read_symlink("/proc/self/exe").parent_path() / "../../../zul-tessel").lexically_normal().string();
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct ToolRun {
  int status;
  std::string out, err;
};

class ToolTest : public ::testing::Test {
 protected:
  ToolTest() {
    std::string tmpl = (fs::temp_directory_path() / "zul-tessel-test-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  ~ToolTest() override { fs::remove_all(dir_); }

  ToolRun Tool(const std::vector<std::string>& args) const {
    std::string cmd = shellQuote(toolPath());
    for (const auto& a : args) cmd += " " + shellQuote(a);
    const fs::path out = dir_ / "stdout", err = dir_ / "stderr";
    cmd += " >" + shellQuote(out.string()) + " 2>" + shellQuote(err.string()) + " </dev/null";
    const int raw = std::system(cmd.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, readFile(out), readFile(err)};
  }

  // keygen + bundle: the key folder and a verifier for issuer "ops" and audience "zul-vell".
  Verifier Setup(const std::string& kid) {
    const ToolRun keygen = Tool({"keygen", "--out", (dir_ / "keys").string()});
    EXPECT_EQ(keygen.status, 0) << keygen.err;
    const ToolRun bundle = Tool({"bundle", "--key", (dir_ / "keys/tessel.pub").string(), "--kid", kid});
    EXPECT_EQ(bundle.status, 0) << bundle.err;
    auto parsed = ParseTrustBundle(bundle.out);
    EXPECT_TRUE(parsed) << bundle.out;
    return NewVerifier(parsed ? *parsed : TrustBundle{}, "ops", "zul-vell");
  }

  std::vector<std::string> MintArgs(const std::string& sub, std::vector<std::string> extra = {}) const {
    std::vector<std::string> a = {"mint",  "--key", (dir_ / "keys/tessel.key").string(),
                                  "--kid", "ops-1", "--iss",
                                  "ops",   "--aud", "zul-vell",
                                  "--sub", sub,     "--type",
                                  "agent", "--ttl", "1h30m"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  std::string PrivateSeed() const {
    return nlohmann::json::parse(readFile(dir_ / "keys/tessel.key")).at("d").get<std::string>();
  }

  fs::path dir_;
};

TEST_F(ToolTest, KeygenBundleMintVerify) {
  const Verifier v = Setup("ops-1");
  struct stat st;
  ASSERT_EQ(::stat((dir_ / "keys/tessel.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string seed = PrivateSeed();
  EXPECT_EQ(seed.size(), 43u);

  const ToolRun minted = Tool(MintArgs("halvo", {"--scope", "vell:read:*", "--scope", "vell:append"}));
  ASSERT_EQ(minted.status, 0) << minted.err;
  EXPECT_EQ(minted.out.find(seed), std::string::npos);
  ASSERT_TRUE(minted.out.ends_with("\n"));
  const auto got = v.Verify(base::Context::Background(), minted.out.substr(0, minted.out.size() - 1));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->claims.subject, "halvo");
  EXPECT_EQ(got->claims.type, "agent");
  EXPECT_EQ(got->claims.scope, (std::vector<std::string>{"vell:read:*", "vell:append"}));
  EXPECT_EQ(got->claims.expiry - got->claims.issued_at, 5400);
  EXPECT_FALSE(got->claims.id.empty());

  // A second keygen into the same folder refuses and keeps the key.
  const ToolRun again = Tool({"keygen", "--out", (dir_ / "keys").string()});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("already exists"), std::string::npos) << again.err;
  EXPECT_EQ(PrivateSeed(), seed);
}

TEST_F(ToolTest, DelegatedTessel) {
  const Verifier v = Setup("ops-1");
  const ToolRun parent = Tool(MintArgs("root", {"--scope", "vell:*", "--delegate", "helper"}));
  ASSERT_EQ(parent.status, 0) << parent.err;
  const std::string parent_token = parent.out.substr(0, parent.out.size() - 1);
  const ToolRun child = Tool(MintArgs("helper", {"--scope", "vell:read:*", "--parent", parent_token}));
  ASSERT_EQ(child.status, 0) << child.err;
  const auto got = v.Verify(base::Context::Background(), child.out.substr(0, child.out.size() - 1));
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->chain.size(), 2u);
  EXPECT_EQ(got->chain[0].sub, "root");
  EXPECT_EQ(got->chain[1].sub, "helper");
}

TEST_F(ToolTest, WarnsAboutScopesThatGrantNoOperation) {
  const Verifier v = Setup("ops-1");
  const std::vector<std::string> scopes = {" vell:*", "vell:read:*", "vell:append ", "*", "read"};
  std::vector<std::string> extra;
  for (const auto& s : scopes) extra.insert(extra.end(), {"--scope", s});
  const ToolRun r = Tool(MintArgs("x", extra));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "zul-tessel: warning: scope \" vell:*\" grants no zul-vell operation\n"
            "zul-tessel: warning: scope \"vell:append \" grants no zul-vell operation\n"
            "zul-tessel: warning: scope \"*\" grants no zul-vell operation\n"
            "zul-tessel: warning: scope \"read\" grants no zul-vell operation\n");
  const auto got = v.Verify(base::Context::Background(), r.out.substr(0, r.out.size() - 1));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->claims.scope, scopes);  // minted as asked

  const ToolRun good = Tool(MintArgs("y", {"--scope", "vell:*", "--scope", "vell:write:*", "--scope", "vell:read:graph",
                                           "--scope", "vell:close", "--scope", "vell:audit_query"}));
  ASSERT_EQ(good.status, 0) << good.err;
  EXPECT_EQ(good.err, "");
}

TEST_F(ToolTest, BundleDefaultsToTheThumbprintAndCarriesExpiry) {
  Setup("unused");
  const ToolRun b = Tool({"bundle", "--key", (dir_ / "keys/tessel.key").string(), "--exp", "4102444800"});
  ASSERT_EQ(b.status, 0) << b.err;
  const auto doc = nlohmann::json::parse(b.out);
  const auto pub = nlohmann::json::parse(readFile(dir_ / "keys/tessel.pub"));
  EXPECT_EQ(doc.at("exp"), 4102444800LL);
  const auto& k = doc.at("keys").at(0);
  EXPECT_EQ(k.at("x"), pub.at("x"));
  EXPECT_FALSE(k.contains("d"));
  EXPECT_EQ(b.out.find(PrivateSeed()), std::string::npos);
  const auto bundle = ParseTrustBundle(b.out);
  ASSERT_TRUE(bundle) << b.out;
  const auto key = bundle->Key(k.at("kid").get<std::string>());
  ASSERT_TRUE(key);
  EXPECT_EQ(k.at("kid"), Thumbprint(*key));
}

TEST_F(ToolTest, RefusesBadUse) {
  Setup("ops-1");
  const std::string priv = (dir_ / "keys/tessel.key").string();
  const std::string pub = (dir_ / "keys/tessel.pub").string();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{}, 2, "a command is required"},
      {{"frobnicate"}, 2, "unknown command \"frobnicate\""},
      {{"keygen"}, 2, "missing flag --out"},
      {{"bundle", "--key", pub, "--exp", "soon"}, 2, "\"soon\" is not an integer"},
      {{"bundle", "--key", (dir_ / "missing.pub").string()}, 1, "missing.pub"},
      {{"mint", "--key", priv}, 2, "missing flag --kid"},
      {MintArgs("x", {"--scope", "vell:*", "--color", "red"}), 2, "unknown flag --color"},
      {MintArgs("x", {"--scope", "vell:*", "--kid", "again"}), 2, "flag --kid given more than once"},
      {MintArgs("x", {"--scope", "vell::append"}), 2, "--scope \"vell::append\": tessel: invalid scope string"},
      {MintArgs("x", {"--scope", "vell:*", "--ttl"}), 2, "flag --ttl needs a value"},
      {MintArgs("x"), 2, "missing flag --scope"},
      {{"mint", "--key", pub, "--kid", "k", "--iss", "i", "--aud", "a", "--sub", "s", "--type", "t", "--scope",
        "vell:*", "--ttl", "1h"},
       1,
       "holds no private key"},
  };
  for (const auto& c : cases) {
    const ToolRun r = Tool(c.args);
    const std::string name = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.status, c.status) << name << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << name << ": " << r.err;
    EXPECT_TRUE(r.out.empty()) << name;
  }
}

TEST_F(ToolTest, TtlValues) {
  const Verifier v = Setup("ops-1");
  const std::pair<std::string, std::int64_t> cases[] = {{"90s", 90}, {"30m", 1800}, {"1h30m", 5400}, {"2h", 7200}};
  for (const auto& [ttl, secs] : cases) {
    auto args = MintArgs("x", {"--scope", "vell:*"});
    args[args.size() - 3] = ttl;  // the value after --ttl
    const ToolRun r = Tool(args);
    ASSERT_EQ(r.status, 0) << ttl << ": " << r.err;
    const auto got = v.Verify(base::Context::Background(), r.out.substr(0, r.out.size() - 1));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->claims.expiry - got->claims.issued_at, secs) << ttl;
  }
  for (const std::string ttl : {"0s", "1d", "h", "10", "1.5h", "-1h", ""}) {
    auto args = MintArgs("x", {"--scope", "vell:*"});
    args[args.size() - 3] = ttl;
    const ToolRun r = Tool(args);
    EXPECT_EQ(r.status, 2) << ttl;
    EXPECT_NE(r.err.find("invalid duration"), std::string::npos) << ttl << ": " << r.err;
  }
}

TEST_F(ToolTest, HelpExplainsEachCommand) {
  const ToolRun r = Tool({"--help"});
  EXPECT_EQ(r.status, 0);
  for (const char* word : {"zul-tessel keygen --out", "zul-tessel bundle --key", "zul-tessel mint --key", "0600"})
    EXPECT_NE(r.out.find(word), std::string::npos) << word;
  EXPECT_EQ(Tool({"mint", "--help"}).out, r.out);
}

}  // namespace
}  // namespace tessel
