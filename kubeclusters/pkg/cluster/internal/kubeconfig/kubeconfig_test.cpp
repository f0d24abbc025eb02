/*
 * Checks how a cluster's kubeconfig is encoded, merged, located and removed, using real files in a
 * scratch folder. Configs come from raw kubeadm text through admin(). Results are parsed again or
 * read back from disk, so the tests judge the written YAML rather than a value in memory. Tests
 * about a user's own file start from kUsers, whose entries must survive next to the cluster's.
 */
#include "kubeclusters/pkg/cluster/internal/kubeconfig/kubeconfig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace norvak::kubeclusters::pkg::cluster::internal::kubeconfig {
namespace {

namespace fs = std::filesystem;

// Holds exactly one cluster, user and context, the shape KuboxFromRawKubeadm accepts. The first
// test breaks that by adding a user or by passing text with no lists.
const std::string kAdmin =
    "apiVersion: v1\nkind: Config\npreferences: {}\nclusters:\n- name: kubernetes\n  cluster:\n"
    "    certificate-authority-data: Q0E=\n    server: https://desktop-control-plane:6443\nusers:\n"
    "- name: kubernetes-admin\n  user:\n    client-certificate-data: Q0VSVA==\n    client-key-data: S0VZ\n"
    "contexts:\n- name: kubernetes-admin@kubernetes\n  context:\n    cluster: kubernetes\n    user: kubernetes-admin\n"
    "current-context: kubernetes-admin@kubernetes\n";
// The top-level "extensions" key belongs to none of the three lists, so it shows whether a merge
// carries over keys it has no use for.
const std::string kUsers =
    "apiVersion: v1\nkind: Config\nclusters:\n- name: work\n  cluster:\n    server: https://work.example:6443\n"
    "users:\n- name: me\n  user:\n    token: t\ncontexts:\n- name: work\n  context:\n    cluster: work\n    user: me\n"
    "current-context: work\nextensions: kept\n";

class Files : public ::testing::Test {
 protected:
  // Process id and test name together keep parallel runs and neighbouring tests out of each
  // other's folders.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kubeclusters-kubeconfig-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that died before TearDown may have left a folder of the same name, since process ids
    // are reused.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  // KUBECONFIG belongs to the whole process, so a value set by one test would steer the file
  // choice of the next.
  void TearDown() override {
    ::unsetenv("KUBECONFIG");
    fs::remove_all(dir_);
  }
  // An empty server keeps the address found in the kubeadm text; any other value replaces it. The
  // check is EXPECT_TRUE because gtest's ASSERT macros need a function that returns void.
  Config admin(const std::string& server = "") {
    auto c = KuboxFromRawKubeadm(kAdmin, "desktop", server);
    EXPECT_TRUE(c.ok()) << c.error().Message();
    return *c;
  }
  YAML::Node load(const fs::path& p) { return YAML::LoadFile(p.string()); }
  // Keeps the order of the list, so comparisons also prove that the user's entries stay ahead of
  // the added ones.
  std::vector<std::string> names(const YAML::Node& doc, const char* list) {
    std::vector<std::string> out;
    for (const auto& n : doc[list]) out.push_back(n["name"].as<std::string>());
    return out;
  }
  fs::path dir_;
};

TEST_F(Files, KubeadmRecordsAreRenamedToTheClusterKeyAndCountsChecked) {
  auto external = admin("https://127.0.0.1:41234");
  auto text = Encode(external);
  ASSERT_TRUE(text.ok());
  YAML::Node doc = YAML::Load(*text);
  EXPECT_EQ(doc["current-context"].as<std::string>(), "norvak-desktop");
  EXPECT_EQ(doc["clusters"][0]["name"].as<std::string>(), "norvak-desktop");
  EXPECT_EQ(doc["clusters"][0]["cluster"]["server"].as<std::string>(), "https://127.0.0.1:41234");
  EXPECT_EQ(doc["contexts"][0]["context"]["user"].as<std::string>(), "norvak-desktop");
  // Compared on the raw text, because looking up keys in the parsed document would not reveal
  // their order.
  EXPECT_LT(text->find("apiVersion"), text->find("clusters")) << "keys in ascending order";
  auto internal = Encode(admin());
  EXPECT_NE(internal->find("server: https://desktop-control-plane:6443"), std::string::npos);
  // A replace of length 0 is an insertion: the extra entry lands just before "contexts:", at the
  // end of the users list, which makes two users.
  std::string twoUsers = kAdmin;
  twoUsers.replace(twoUsers.find("contexts:"), 0, "- name: other\n  user: {}\n");
  EXPECT_EQ(KuboxFromRawKubeadm(twoUsers, "desktop", "").error().Message(), "kubeadm KUBECONFIG should have one user, but read 2");
  // With all lists absent the complaint is about clusters, so that count is checked before the
  // others.
  EXPECT_EQ(KuboxFromRawKubeadm("apiVersion: v1\n", "desktop", "").error().Message(),
            "kubeadm KUBECONFIG should have one cluster, but read 0");
}

TEST_F(Files, ExportCreatesMergesOnceAndKeepsTheUsersEntries) {
  // Neither "new" nor "new/folder" exists yet, so the write has to create the parents as well.
  const fs::path fresh = dir_ / "new/folder/config";
  ASSERT_FALSE(WriteMerged(admin(), fresh.string()));
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode. The file holds a client key, hence access for
  // the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto doc = load(fresh);
  EXPECT_EQ(doc["current-context"].as<std::string>(), "norvak-desktop");
  EXPECT_EQ(doc["kind"].as<std::string>(), "Config");

  const fs::path users = dir_ / "config";
  std::ofstream(users) << kUsers;
  ASSERT_FALSE(WriteMerged(admin(), users.string()));
  // The second merge has the same names but another server. It must replace the first entry, not
  // append: the lists still hold two names and clusters[1] carries the new address.
  ASSERT_FALSE(WriteMerged(admin("https://127.0.0.1:1"), users.string()));
  doc = load(users);
  EXPECT_EQ(names(doc, "contexts"), (std::vector<std::string>{"work", "norvak-desktop"}));
  EXPECT_EQ(names(doc, "users"), (std::vector<std::string>{"me", "norvak-desktop"}));
  EXPECT_EQ(doc["clusters"][1]["cluster"]["server"].as<std::string>(), "https://127.0.0.1:1");
  EXPECT_EQ(doc["current-context"].as<std::string>(), "norvak-desktop");
  EXPECT_EQ(doc["extensions"].as<std::string>(), "kept");
  EXPECT_EQ(doc["users"][0]["user"]["token"].as<std::string>(), "t");
}

TEST_F(Files, AWriteThroughALinkReplacesItsTargetWhole) {
  const fs::path target = dir_ / "real";
  std::ofstream(target) << kUsers;
  // The link's target is relative, so it resolves against the link's own folder and not the
  // working directory.
  fs::create_symlink("real", dir_ / "config");
  ASSERT_FALSE(WriteMerged(admin(), (dir_ / "config").string()));
  EXPECT_TRUE(fs::is_symlink(dir_ / "config"));
  EXPECT_EQ(names(load(target), "contexts"), (std::vector<std::string>{"work", "norvak-desktop"}));
  // A leftover lock or temporary file would show up here as a third name.
  for (const auto& e : fs::directory_iterator(dir_)) {
    EXPECT_TRUE(e.path().filename() == "real" || e.path().filename() == "config") << "left behind: " << e.path();
  }
}

TEST_F(Files, TheMergeTargetOfSeveralFilesIsTheFirstThatExistsElseTheLast) {
  const std::string a = (dir_ / "a").string(), b = (dir_ / "b").string();
  ::setenv("KUBECONFIG", (a + ":" + b + "::" + a).c_str(), 1);
  // From "a:b::a" the empty element and the repeated a are dropped, and the first-seen order is
  // kept.
  EXPECT_EQ(FilesInUse(""), (std::vector<std::string>{a, b}));
  // Neither file exists at this point, so the last one is the target.
  EXPECT_EQ(MergeTarget(FilesInUse("")), b);
  // Now b exists and a does not, so a write without an explicit path must go to b and must not
  // create a.
  std::ofstream(b) << kUsers;
  ASSERT_FALSE(WriteMerged(admin(), ""));
  EXPECT_FALSE(fs::exists(a));
  EXPECT_EQ(names(load(b), "contexts"), (std::vector<std::string>{"work", "norvak-desktop"}));
  fs::create_directories(dir_ / "dir");
  EXPECT_EQ(MergeTarget({(dir_ / "dir").string(), b}), b) << "a folder does not count as a file";
  // KUBECONFIG is still set here, so this shows that an explicit path overrides it, even one that
  // need not exist.
  EXPECT_EQ(FilesInUse("/explicit"), std::vector<std::string>{"/explicit"});
}

TEST_F(Files, RemovalTakesOnlyTheClustersEntriesAndALockStopsBoth) {
  const fs::path users = dir_ / "config";
  std::ofstream(users) << kUsers;
  ASSERT_FALSE(WriteMerged(admin(), users.string()));
  ASSERT_FALSE(RemoveKubox("desktop", users.string()));
  auto doc = load(users);
  EXPECT_EQ(names(doc, "contexts"), std::vector<std::string>{"work"});
  EXPECT_EQ(names(doc, "clusters"), std::vector<std::string>{"work"});
  // The current context pointed at the removed cluster. Both a missing key and an empty value
  // count as cleared.
  EXPECT_FALSE(doc["current-context"] && !doc["current-context"].as<std::string>().empty());
  // Nothing to remove: the file is left as it is.
  const auto before = fs::last_write_time(users);
  ASSERT_FALSE(RemoveKubox("other", users.string()));
  // An unchanged time shows that the file was not even rewritten with equal content.
  EXPECT_EQ(fs::last_write_time(users), before);

  // The temporary stream creates an empty file and closes it at once, so the mere existence of the
  // lock file is what stops the calls below.
  std::ofstream(users.string() + ".lock");
  base::Error err = WriteMerged(admin(), users.string());
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("failed to lock config file")) << err.Message();
  // The "desktop" entries are already gone, so the lock counts even when there would be nothing to
  // remove.
  err = RemoveKubox("desktop", users.string());
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("failed to lock config file")) << err.Message();
  EXPECT_TRUE(fs::exists(users.string() + ".lock")) << "another process's lock stays";
}

// A kubeconfig that cannot be read fails the step that reads it with the step's own words, and
// is left as it was.
TEST_F(Files, AnUnreadableKubeconfigFailsEachStepWithItsText) {
  const fs::path broken = dir_ / "config";
  // The flow list is never closed, which makes the text invalid YAML.
  std::ofstream(broken) << "clusters: [unclosed\n";
  struct Case {
    const char* name;
    std::function<base::Error()> run;
    const char* want;
  } cases[] = {
      {"merge", [&] { return WriteMerged(admin(), broken.string()); }, "failed to get kubeconfig to merge: "},
      {"removal", [&] { return RemoveKubox("desktop", broken.string()); }, "failed to read kubeconfig to remove KIND entry: "},
  };
  for (const auto& c : cases) {
    base::Error err = c.run();
    ASSERT_TRUE(err) << c.name;
    EXPECT_TRUE(err.Message().starts_with(c.want)) << c.name << ": " << err.Message();
    std::ifstream in(broken);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "clusters: [unclosed\n") << c.name;
    // The lock has to go on the error path too, or the next call would fail on the lock instead of
    // the broken file.
    EXPECT_FALSE(fs::exists(broken.string() + ".lock")) << c.name;
  }
}

}  // namespace
}  // namespace norvak::kubeclusters::pkg::cluster::internal::kubeconfig
