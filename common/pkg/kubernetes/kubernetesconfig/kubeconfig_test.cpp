/*
 * Checks a kubeconfig round trip: text is parsed or files are loaded, UpdateConfiguration or
 * SetContext changes the record, and the result is looked at in memory or in the files
 * ModifyConfig wrote. The first test works on parsed text alone, while the fixture tests build
 * their files in a temporary folder, so the user's own kubeconfig is not touched. Text searches
 * catch what the record itself would not show, such as unknown fields and layout, and a reload
 * checks the entries. Two of the tests also run the real kubectl on the same file, so it has to be
 * installed.
 */
#include "common/pkg/kubernetes/kubernetesconfig/kubeconfig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "common/pkg/kubernetes/kubernetesconfig/kubernetesconfig.h"
#include "platform/env_testing.h"

namespace norvak::kubernetes::kubernetesconfig {
namespace {

namespace fs = std::filesystem;

// Holds fields the record has no member for (the token, the TLS switch, the namespace, the
// preferences), so a write that rebuilt the file from known fields would show. It has no
// current-context and ends in a newline, which lets a test append that key at the top level.
constexpr const char* kOther = R"(apiVersion: v1
kind: Config
clusters:
- name: work
  cluster:
    server: https://work.example:6443
    insecure-skip-tls-verify: true
users:
- name: work
  user:
    token: secret-token
contexts:
- name: work
  context:
    cluster: work
    user: work
    namespace: dev
preferences:
  colors: true
)";

void write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

std::string read(const std::string& path) {
  auto t = base::ReadFile(path);
  return t.ok() ? *t : "";
}

// The mask drops the file type bits, so the result compares with a plain mode such as 0640; a
// failed stat leaves 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// One full load, change and write. The error tests false on success, hence ASSERT_FALSE around the
// calls.
base::Error update(const PathOptions& o) {
  auto c = LoadStartingConfig(o);
  if (!c.ok()) return c.error();
  UpdateConfiguration(*c, "CA", "CERT", "KEY");
  return ModifyConfig(o, *c);
}

struct CurrentCase {
  const char* name;
  const char* current;
  const char* want;
};

TEST(UpdateConfiguration, SetsTheEntriesRetiresTheOldNamesAndTakesOnlyAnEmptyOrOldCurrentContext) {
  const std::vector<CurrentCase> cases = {
      {"another cluster's current context stays", "work", "work"},
      {"an empty one becomes ours", "", "norvak-desktop"},
      {"the old name becomes the new one", "norvak-for-desktop", "norvak-desktop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The quotes matter for the empty case: a bare key with no value is a YAML null, while "" is
    // an empty string.
    auto config = Parse(std::string(kOther) + "current-context: \"" + c.current + "\"\n", "f");
    ASSERT_TRUE(config.ok()) << config.error().Message();
    // Empty entries will do, since the old names are erased by key and their bodies are not looked
    // at.
    config->Clusters.emplace("norvak-for-desktop-cluster", Entry{});
    config->Users.emplace("norvak-for-desktop", Entry{});
    config->Contexts.emplace("norvak-for-desktop", Entry{});
    UpdateConfiguration(*config, "CA", "CERT", "KEY");
    EXPECT_EQ(config->CurrentContext, c.want);
    EXPECT_FALSE(config->Contexts.count("norvak-for-desktop"));
    EXPECT_FALSE(config->Users.count("norvak-for-desktop"));
    EXPECT_FALSE(config->Clusters.count("norvak-for-desktop-cluster"));
    // Going through the context proves that it names the new cluster and user, beyond the three
    // entries just existing.
    auto rest = ClientConfig(*config, "norvak-desktop");
    ASSERT_TRUE(rest.ok()) << rest.error().Message();
    EXPECT_EQ(rest->CAData, "CA");
    EXPECT_EQ(rest->CertData, "CERT");
    EXPECT_EQ(rest->KeyData, "KEY");
    EXPECT_EQ(rest->Host, dnsResolved() ? "https://kubernetes.norvak.internal:6443" : "https://127.0.0.1:6443");
    EXPECT_TRUE(config->Contexts.count("work"));
  }
}

class KubeconfigFiles : public ::testing::Test {
 protected:
  std::string path(const std::string& rel) const { return tmp.Join(rel); }
  // With no KUBECONFIG list the default file is the only one in play, for reading and for new
  // entries.
  PathOptions global() const { return PathOptions{{}, path("home/.kube/config")}; }
  platform::testing::TempDir tmp;
};

TEST_F(KubeconfigFiles, AWriteBackKeepsEverythingElseOfTheUsersFileAndItsMode) {
  write(path("home/.kube/config"), kOther);
  ::chmod(path("home/.kube/config").c_str(), 0640);
  ASSERT_FALSE(update(global()));
  const std::string after = read(path("home/.kube/config"));
  for (const char* kept : {"secret-token", "insecure-skip-tls-verify", "namespace: dev", "colors: true"}) {
    EXPECT_NE(after.find(kept), std::string::npos) << kept << " in\n" << after;
  }
  // 0640 differs from the 0600 a new file gets, so a mode that was not carried over would show.
  EXPECT_EQ(modeOf(path("home/.kube/config")), 0640u);
  EXPECT_FALSE(fs::exists(path("home/.kube/config.lock")));
  // The real reader agrees.
  base::Command kubectl("kubectl", {"--kubeconfig", path("home/.kube/config"), "config", "get-contexts", "-o", "name"});
  auto [out, err] = kubectl.CombinedOutput();
  ASSERT_FALSE(err) << out;
  EXPECT_NE(out.find("norvak-desktop"), std::string::npos) << out;
  EXPECT_NE(out.find("work"), std::string::npos) << out;
}

// A file whose lists were emptied (written "[]") or that a tool wrote in flow style is written
// back in block style, as kubectl writes it: entries added to a flow list stayed on one line,
// where readers that go line by line (the dashboard helper's) found no cluster.
TEST_F(KubeconfigFiles, AWriteBackIsInBlockStyleWhateverStyleTheFileWasIn) {
  write(path("home/.kube/config"), "apiVersion: v1\nkind: Config\nclusters: []\ncontexts: []\n"
                                   "users: [{name: work, user: {token: secret-token}}]\npreferences: {}\n");
  ASSERT_FALSE(update(global()));
  const std::string after = read(path("home/.kube/config"));
  EXPECT_EQ(after.find('['), std::string::npos) << after;
  // The newline and the indent pin each key to a line of its own. The empty map stays {} because
  // YAML has no block form for it.
  for (const char* line : {"\n      server: https://127.0.0.1:6443\n", "\n      token: secret-token\n",
                           "\n      cluster: norvak-desktop\n", "\npreferences: {}\n"}) {
    EXPECT_NE(after.find(line), std::string::npos) << line << " in\n" << after;
  }
  auto reread = LoadStartingConfig(global());
  ASSERT_TRUE(reread.ok()) << reread.error().Message();
  EXPECT_EQ(reread->Users.count("work"), 1u);
  EXPECT_EQ(reread->Clusters.count("norvak-desktop"), 1u);
}

TEST_F(KubeconfigFiles, ANewFileIsPrivateAndALinkIsWrittenThroughAndStaysALink) {
  ASSERT_FALSE(update(global()));
  EXPECT_EQ(modeOf(path("home/.kube/config")), 0600u);

  write(path("real/config"), kOther);
  // create_symlink fails on a name already taken, so the file from the first half goes first.
  fs::remove(path("home/.kube/config"));
  fs::create_symlink(path("real/config"), path("home/.kube/config"));
  ASSERT_FALSE(update(global()));
  // A rename onto the link's own name would have put a plain file in its place.
  EXPECT_TRUE(fs::is_symlink(path("home/.kube/config")));
  EXPECT_NE(read(path("real/config")).find("norvak-desktop"), std::string::npos);
  EXPECT_NE(read(path("real/config")).find("secret-token"), std::string::npos);
}

TEST_F(KubeconfigFiles, EntriesGoBackToTheFileTheyCameFromAndNewOnesToTheFirstFileThatExists) {
  write(path("b"), kOther);
  // KUBECONFIG=a:b with a missing: new entries go to b, the first file that exists.
  PathOptions o{{path("a"), path("b")}, path("home/.kube/config")};
  auto err = update(o);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_FALSE(fs::exists(path("a")));
  auto b = Parse(read(path("b")), "b");
  ASSERT_TRUE(b.ok());
  EXPECT_TRUE(b->Clusters.count("norvak-desktop"));
  EXPECT_TRUE(b->Contexts.count("work"));

  // With a present, a's entries win the merge and a new entry goes there.
  write(path("a"), "apiVersion: v1\nkind: Config\ncurrent-context: work\n");
  auto c = LoadStartingConfig(o);
  ASSERT_TRUE(c.ok());
  // extra has no origin and goes to a, now the first file that exists, while the erased user was
  // read from b; one call has to change both files.
  SetContext(*c, "extra", "work", "work");
  c->Users.erase("work");
  ASSERT_FALSE(ModifyConfig(o, *c));
  EXPECT_NE(read(path("a")).find("extra"), std::string::npos);
  EXPECT_EQ(read(path("b")).find("secret-token"), std::string::npos) << "the user removed goes from its own file";
}

TEST_F(KubeconfigFiles, ALockLeftBehindIsReportedAsSuchAndNothingIsWritten) {
  write(path("home/.kube/config"), kOther);
  write(path("home/.kube/config.lock"), "");
  auto err = update(global());
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsLocked(err)) << err.Message();
  EXPECT_EQ(read(path("home/.kube/config")), kOther);
  EXPECT_TRUE(fs::exists(path("home/.kube/config.lock"))) << "someone else's lock is theirs to remove";

  // A list left open must fail the load, since taking the file for empty would hide the entries a
  // user has in it.
  write(path("broken/config"), "clusters: [unterminated\n");
  auto broken = LoadStartingConfig(PathOptions{{}, path("broken/config")});
  EXPECT_FALSE(broken.ok());
}

TEST_F(KubeconfigFiles, WritesBesideTheRealToolLoseNeitherSidesEntries) {
  const std::string file = path("home/.kube/config");
  ASSERT_FALSE(update(global()));
  base::Command set("kubectl", {"--kubeconfig", file, "config", "set-context", "theirs", "--cluster=norvak-desktop"});
  auto [out, err] = set.CombinedOutput();
  ASSERT_FALSE(err) << out;
  ASSERT_FALSE(update(global()));
  auto c = LoadStartingConfig(global());
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(c->Contexts.count("theirs"));
  EXPECT_TRUE(c->Contexts.count("norvak-desktop"));

  // An entry the tool adds after our read is not removed by our write of what we read.
  auto stale = LoadStartingConfig(global());
  ASSERT_TRUE(stale.ok());
  // Written between the load and the write of stale, whose loadedNames therefore lacks later; an
  // entry it never read must not count as removed. kubectl accepts a cluster name that does not
  // exist.
  base::Command later("kubectl", {"--kubeconfig", file, "config", "set-context", "later", "--cluster=x"});
  auto [out2, err2] = later.CombinedOutput();
  ASSERT_FALSE(err2) << out2;
  SetContext(*stale, "ours", "norvak-desktop", "norvak-desktop");
  ASSERT_FALSE(ModifyConfig(global(), *stale));
  auto now = LoadStartingConfig(global());
  ASSERT_TRUE(now.ok());
  EXPECT_TRUE(now->Contexts.count("later"));
  EXPECT_TRUE(now->Contexts.count("ours"));
}

}  // namespace
}  // namespace norvak::kubernetes::kubernetesconfig
