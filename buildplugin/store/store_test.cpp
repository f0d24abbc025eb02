/*
 * Checks the store against real files in a temporary folder. Tests built on StoreTest share one
 * open transaction, place files behind the store's back with write, and compare both what the
 * transaction returns and the raw text on disk. The NodeGroup tests work in memory and cover node
 * edits and the exact stored JSON. The last test forks two processes that compete for the lock and
 * then counts what they saved.
 */
#include "buildplugin/store/store.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/json.h"
#include "platform/env_testing.h"

namespace norvak::buildplugin::store {
namespace {

namespace fs = std::filesystem;

// SetUp takes the store's lock and holds it for the whole test. A second store->Txn() in a test
// body would wait forever, because flock also conflicts between two opens within one process.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = New(util::confutil::Config(tmp.path()));
    ASSERT_TRUE(s.ok()) << s.error().Message();
    store.emplace(*s);
    auto t = store->Txn();
    ASSERT_TRUE(t.ok()) << t.error().Message();
    txn = std::move(t->first);
    release = std::move(t->second);
  }
  void TearDown() override {
    // TearDown runs even when SetUp stopped early, and calling an empty std::function throws. The
    // call comes while txn is still alive, as the function's bare pointer needs.
    if (release) release();
  }
  // Bypasses the store, standing in for another program that writes the same folder. Parent
  // folders are made on the way, which deeper paths such as refs/mybuilder/mybuilder0 need.
  void write(const std::string& rel, std::string_view data) {
    fs::create_directories((fs::path(tmp.path()) / rel).parent_path());
    std::ofstream(tmp.Join(rel), std::ios::binary) << data;
  }
  // Any read failure gives "<absent>", not just a missing file.
  std::string read(const std::string& rel) {
    auto d = base::ReadFile(tmp.Join(rel));
    return d.ok() ? *d : "<absent>";
  }
  // The empty node name makes Update pick one, so saving "a" creates node "a0". An Error is true
  // when it holds a failure, hence ASSERT_FALSE for success.
  void save(const std::string& name, const std::string& endpoint = "ep") {
    NodeGroup ng{.Name = name, .Driver = "norvak-container"};
    ASSERT_FALSE(ng.Update("", endpoint, {}, true, true, std::nullopt, "", std::nullopt));
    ASSERT_FALSE(txn->Save(ng));
  }
  std::string currentName(const std::string& key) {
    auto c = txn->Current(key);
    EXPECT_TRUE(c.ok()) << c.error().Message();
    return c.ok() && *c ? (*c)->Name : "<none>";
  }

  // Declared first and so destroyed last, after the transaction has closed its descriptors in the
  // folder.
  platform::testing::TempDir tmp;
  std::optional<Store> store;
  std::unique_ptr<Txn> txn;
  ReleaseFunc release;
};

TEST(ValidateName, Rule) {
  EXPECT_EQ(*ValidateName("MyBuilder"), "mybuilder");
  EXPECT_EQ(*ValidateName("a.b-c_9"), "a.b-c_9");
  // One case for each way to fail: empty, digit first, a space, a slash, a dot first, and a letter
  // outside ASCII.
  for (std::string bad : {"", "9lives", "has space", "a/b", "..", "é"}) {
    auto v = ValidateName(bad);
    ASSERT_FALSE(v.ok()) << bad;
    EXPECT_TRUE(IsErrInvalidName(v.error()));
    EXPECT_TRUE(IsErrInvalidName(v.error().Wrap("outer")));
    EXPECT_EQ(v.error().Message(), "invalid name " + bad +
                                       ", name needs to start with a letter and may not contain symbols, except ._-");
  }
  EXPECT_FALSE(IsErrInvalidName(base::Error::New("other")));
  // Retry 0 must end without a digit and higher retries with one; both forms have to pass the
  // rule, since GenerateName looks them up by name.
  for (int retry : {0, 1, 5}) {
    const std::string name = GetRandomName(retry);
    EXPECT_TRUE(ValidateName(name).ok()) << name;
    EXPECT_EQ(isdigit(static_cast<unsigned char>(name.back())) != 0, retry > 0) << name;
  }
}

TEST_F(StoreTest, SaveReadListRemove) {
  save("MyBuilder");
  EXPECT_NE(read("instances/mybuilder"), "<absent>");
  EXPECT_NE(read("activity/MyBuilder"), "<absent>");
  struct stat st {};
  ASSERT_EQ(::stat(tmp.Join("instances/mybuilder").c_str(), &st), 0);
  // The mask drops the file-type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(tmp.Join("instances").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto ng = txn->NodeGroupByName("mybuilder");
  ASSERT_TRUE(ng.ok()) << ng.error().Message();
  EXPECT_EQ((*ng)->Name, "MyBuilder");
  // The node name is built from "MyBuilder" and then lower-cased by ValidateName, while the
  // instance keeps the user's spelling.
  EXPECT_EQ((*ng)->Nodes.at(0).Name, "mybuilder0");
  EXPECT_GT((*ng)->LastActivity, base::Time{});
  EXPECT_TRUE(base::IsNotExist(txn->NodeGroupByName("missing").error()));

  // A file from another program: nulls for empty lists, files as Base64.
  write("instances/other",
        R"({"Name":"other","Driver":"remote","Nodes":[{"Name":"other0","Endpoint":"tcp://h:1234","Platforms":null,)"
        R"("DriverOpts":null,"Flags":null,"Files":{"craftmilld.toml":"ZGVidWcgPSB0cnVl"}}],"Dynamic":false})");
  // An entry whose lower-case name has no file is dropped.
  write("instances/Upper", "{}");
  auto list = txn->List();
  ASSERT_TRUE(list.ok()) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  // The order is by bytes of the stored name, where capitals come before small letters:
  // "MyBuilder" precedes "other".
  EXPECT_EQ((*list)[0]->Name, "MyBuilder");
  EXPECT_EQ((*list)[1]->Nodes[0].Files.at("craftmilld.toml"), std::vector<uint8_t>({'d', 'e', 'b', 'u', 'g', ' ',
                                                                                     '=', ' ', 't', 'r', 'u', 'e'}));
  // No activity file was written for "other", which gives the zero time and not an error.
  EXPECT_EQ((*list)[1]->LastActivity, base::Time{});
  EXPECT_FALSE(fs::exists(tmp.Join("instances/Upper")));

  // Stands for build records of the instance, which Remove clears through localstate.
  write("refs/mybuilder/mybuilder0/r1", R"({"Target":"t"})");
  ASSERT_FALSE(txn->Remove("MyBuilder"));
  EXPECT_EQ(read("instances/mybuilder"), "<absent>");
  EXPECT_EQ(read("activity/mybuilder"), "<absent>");
  EXPECT_FALSE(fs::exists(tmp.Join("refs/mybuilder")));
  EXPECT_FALSE(txn->Remove("MyBuilder"));  // a missing instance is no error
}

TEST_F(StoreTest, ListFailsOnBrokenEntries) {
  // The first entry fails in the JSON parser, the second in ValidateName because it starts with a
  // digit. Neither is a not-exist error, so List reports it instead of dropping the entry.
  for (auto [name, data] : {std::pair{"broken", "{not json"}, std::pair{"9bad", "{}"}}) {
    write(std::string("instances/") + name, data);
    EXPECT_FALSE(txn->List().ok()) << name;
    // Removed so that the next round can fail only on its own entry.
    fs::remove(tmp.Join(std::string("instances/") + name));
  }
  // The instance itself is valid here; the failure comes from its time stamp, which is not RFC
  // 3339, and travels through NodeGroupByName to List.
  write("activity/late", "yesterday");
  write("instances/late", R"({"Name":"late"})");
  EXPECT_FALSE(txn->List().ok());
}

TEST_F(StoreTest, CurrentAndDefaults) {
  // Nothing recorded: none, and "current" now holds the key with no name.
  EXPECT_EQ(currentName("k1"), "<none>");
  EXPECT_EQ(read("current"), R"({"Key":"k1","Name":"","Global":false})");

  save("a");
  save("b", "ep2");
  ASSERT_FALSE(txn->SetCurrent("k1", "a", false, true));
  EXPECT_EQ(read("defaults/" + keyHash("k1")), "a");
  EXPECT_EQ(keyHash("k1").size(), 20u);
  EXPECT_EQ(currentName("k1"), "a");
  // Another key falls back to its own default, which then becomes current.
  EXPECT_EQ(currentName("k2"), "<none>");
  // The k2 lookup above found no default and reset "current" to k2 with no name. Setting k1 again
  // makes the next k2 lookup start from a record that belongs to another key.
  ASSERT_FALSE(txn->SetCurrent("k1", "a", false, true));
  write("defaults/" + keyHash("k2"), "b");
  EXPECT_EQ(currentName("k2"), "b");
  EXPECT_EQ(read("current"), R"({"Key":"k2","Name":"b","Global":false})");
  // A global current wins over a key match.
  ASSERT_FALSE(txn->SetCurrent("k2", "a", true, false));
  EXPECT_EQ(read("defaults/" + keyHash("k2")), "<absent>");
  EXPECT_EQ(currentName("k1"), "a");
  // A key match whose instance is gone gives none, even with a default there.
  ASSERT_FALSE(txn->SetCurrent("k1", "gone", false, false));
  // Must come after SetCurrent, which deletes the key's default when its last argument is false.
  write("defaults/" + keyHash("k1"), "b");
  EXPECT_EQ(currentName("k1"), "<none>");
  // A default whose instance is gone gives none and stays.
  ASSERT_FALSE(txn->SetCurrent("k3", "", false, false));
  write("defaults/" + keyHash("k3"), "gone");
  EXPECT_EQ(currentName("k3"), "<none>");
  EXPECT_EQ(read("defaults/" + keyHash("k3")), "gone");
}

TEST_F(StoreTest, GenerateName) {
  auto name = GenerateName(*txn);
  // With no instance stored, the first try is already free, so this covers the name without a
  // digit.
  ASSERT_TRUE(name.ok());
  EXPECT_TRUE(ValidateName(*name).ok());
}

TEST(NodeGroup, UpdateAndLeave) {
  NodeGroup ng{.Name = "builder"};
  // Goes in without actionAppend because the group is empty. One string may list several
  // platforms, split at the comma.
  ASSERT_FALSE(ng.Update("", "ep0", {"linux/amd64,linux/arm64"}, true, false, std::nullopt, "", std::nullopt));
  // Naming this node builder2 leaves a gap at 1, which the next unnamed node fills as builder1.
  ASSERT_FALSE(ng.Update("builder2", "ep2", {}, true, true, std::nullopt, "", std::nullopt));
  ASSERT_FALSE(ng.Update("", "ep1", {"linux/arm64"}, true, true, std::vector<std::string>{"--debug"}, "",
                         std::map<std::string, std::string>{{"k", "v"}}));
  ASSERT_EQ(ng.Nodes.size(), 3u);
  EXPECT_EQ(ng.Nodes[2].Name, "builder1");
  // The node that claims linux/arm64 takes it from the others.
  EXPECT_EQ(util::platformutil::Format(ng.Nodes[0].Platforms), std::vector<std::string>{"linux/amd64"});
  EXPECT_EQ(ng.Nodes[2].CraftmilldFlags, std::vector<std::string>{"--debug"});

  EXPECT_EQ(ng.Update("nope", "x", {}, true, false, std::nullopt, "", std::nullopt).Message(),
            "node nope not found, did you mean to append?");
  // The node is appended as builder3 first; then two nodes have ep2 and the check refuses it.
  EXPECT_EQ(ng.Update("", "ep2", {}, true, true, std::nullopt, "", std::nullopt).Message(),
            "invalid duplicate endpoint ep2");
  ng.Nodes.pop_back();  // the appended node stays in memory after the failed check
  // Changing a node: an empty flag list still replaces the flags.
  ASSERT_FALSE(ng.Update("builder1", "ep1b", {}, true, false, std::vector<std::string>{}, "", std::nullopt));
  EXPECT_EQ(ng.Nodes[2].Endpoint, "ep1b");
  EXPECT_TRUE(ng.Nodes[2].CraftmilldFlags.empty());
  // Driver options were passed as nullopt in the change above, so the old ones stay.
  EXPECT_EQ(ng.Nodes[2].DriverOpts.at("k"), "v");

  NodeGroup ab{.Name = "Ab"};
  ASSERT_FALSE(ab.Update("", "e0", {}, true, true, std::nullopt, "", std::nullopt));
  ASSERT_FALSE(ab.Update("", "e1", {}, true, true, std::nullopt, "", std::nullopt));
  EXPECT_EQ(ab.Nodes[0].Name, "ab0");
  // "Ab0" is compared as "ab0" and found taken, so the second node moves on to 1.
  EXPECT_EQ(ab.Nodes[1].Name, "ab1");

  EXPECT_EQ(ng.Leave("nope").Message(), R"(node "nope" not found for builder)");
  ASSERT_FALSE(ng.Leave("builder2"));
  ASSERT_FALSE(ng.Leave("builder0"));
  EXPECT_EQ(ng.Leave("builder1").Message(), "can not leave last node, do you want to rm instance instead?");

  NodeGroup dyn{.Name = "d", .Dynamic = true};
  EXPECT_EQ(dyn.Update("", "e", {}, true, true, std::nullopt, "", std::nullopt).Message(),
            "dynamic node group does not support Update");
  // The group has no nodes, yet the message is about Dynamic: that check comes before the name
  // lookup.
  EXPECT_EQ(dyn.Leave("x").Message(), "dynamic node group does not support Leave");

  // Only builder1 is left by now. Changing an option in the copy must not reach the original.
  NodeGroup copy = ng.Copy();
  copy.Nodes[0].DriverOpts["k"] = "changed";
  EXPECT_EQ(ng.Nodes[0].DriverOpts.at("k"), "v");
}

TEST(NodeGroup, WrittenAsStored) {
  // NorvakContext is set to show that it stays out of the text. The exact string also pins the key
  // "Flags" for CraftmilldFlags and Base64 for file contents, which other programs sharing these
  // files depend on.
  NodeGroup ng{.Name = "n", .Driver = "remote", .NorvakContext = true};
  ng.Nodes.push_back(Node{.Name = "n0", .Endpoint = "e", .Platforms = {{.Architecture = "arm64", .OS = "linux"}},
                          .CraftmilldFlags = {"--x"}, .Files = {{"f", {'h', 'i'}}}});
  auto text = base::json::Marshal(ng);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            R"({"Name":"n","Driver":"remote","Nodes":[{"Name":"n0","Endpoint":"e","Platforms":[{"architecture":"arm64",)"
            R"("os":"linux"}],"DriverOpts":{},"Flags":["--x"],"Files":{"f":"aGk="}}],"Dynamic":false})");
}

// Two processes run transactions that read, change and write one shared instance and save one of
// their own: under the lock no change is lost and every file reads whole.
TEST(StoreProcesses, TransactionsDoNotInterleave) {
  platform::testing::TempDir tmp;
  const util::confutil::Config cfg(tmp.path());
  {
    // The inner scope drops the transaction and its lock before the fork. Otherwise the children
    // would wait for the lock while the parent waits for them.
    auto s = New(cfg);
    ASSERT_TRUE(s.ok());
    auto t = s->Txn();
    ASSERT_TRUE(t.ok());
    NodeGroup shared{.Name = "shared", .Driver = "remote"};
    ASSERT_FALSE(shared.Update("", "seed", {}, true, true, std::nullopt, "", std::nullopt));
    ASSERT_FALSE(t->first->Save(shared));
  }
  constexpr int kRounds = 25;
  std::vector<pid_t> children;
  for (int c = 0; c < 2; ++c) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child reports through its exit code, a different number for each failing step, and
      // leaves by _exit so that it neither runs the remaining tests nor deletes the shared
      // temporary folder.
      int status = 0;
      auto s = New(cfg);
      for (int i = 0; s.ok() && i < kRounds && status == 0; ++i) {
        auto t = s->Txn();
        if (!t.ok()) status = 2;
        // When the transaction failed, t has no value to use, so a made-up error takes the place
        // of the lookup.
        auto ng = status ? base::Result<std::shared_ptr<NodeGroup>>(base::Error::New("x"))
                         : t->first->NodeGroupByName("shared");
        if (!ng.ok()) status = 3;
        if (status) break;
        // For example "c1r7": unique across both children, so it can serve as node name, endpoint
        // and instance name without a clash.
        const std::string tag = "c" + std::to_string(c) + "r" + std::to_string(i);
        if ((*ng)->Update(tag, tag, {}, true, true, std::nullopt, "", std::nullopt)) status = 4;
        if (t->first->Save(**ng)) status = 5;
        if (t->first->Save(NodeGroup{.Name = tag})) status = 6;
        // Releasing at the end of each round lets the other process in between rounds.
        t->second();
      }
      ::_exit(s.ok() ? status : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // WIFEXITED comes first because a child killed by a signal has no exit code to read.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  auto s = New(cfg);
  ASSERT_TRUE(s.ok());
  auto t = s->Txn();
  ASSERT_TRUE(t.ok());
  auto list = t->first->List();
  ASSERT_TRUE(list.ok()) << list.error().Message();
  // The shared instance plus 25 from each child: 51.
  EXPECT_EQ(list->size(), 1u + 2 * kRounds);
  auto shared = t->first->NodeGroupByName("shared");
  ASSERT_TRUE(shared.ok());
  // This count is what reveals a lost change: had both children read the same version, the later
  // save would have wiped out the other's node, leaving fewer than 51.
  EXPECT_EQ((*shared)->Nodes.size(), 1u + 2 * kRounds);
}

}  // namespace
}  // namespace norvak::buildplugin::store
