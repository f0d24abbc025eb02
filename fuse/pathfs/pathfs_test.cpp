/*
 * Tests how a path-based file system is served as a tree of nodes, and how access bits are
 * checked. Typically a request goes in through the connector, the path layer turns node and name
 * into a path, and an in-memory table answers it. The tests then look at the reply, the nodes
 * below the root and the table's call log. The fixture builds this stack anew for each test, and
 * entries go into the table before the requests that need them. The access tests call their
 * function directly.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fuse/pathfs/pathfs.h"

namespace norvak::fuse::pathfs {
namespace {

using ::testing::ElementsAre;

// A path file system held in a table of paths; it records the calls it gets.
struct TableFs : FileSystem {
  std::map<std::string, Attr, std::less<>> files;
  // Entries are pushed before the outcome is known, so a match proves that the call arrived with
  // these paths, not that it succeeded. Open leaves no entry.
  std::vector<std::string> calls;
  bool nilAttr = false;
  std::shared_ptr<nodefs::File> openFile;
  Status chmodStatus = OK;

  void Put(const std::string& path, uint32_t mode, uint64_t ino = 0, uint32_t nlink = 1) {
    Attr a{};
    a.Mode = mode;
    a.Ino = ino;
    a.Nlink = nlink;
    files[path] = a;
  }
  std::pair<std::optional<Attr>, Status> GetAttr(std::string_view path, Context*) override {
    calls.push_back("getattr " + std::string(path));
    if (nilAttr) return {std::nullopt, OK};
    auto it = files.find(path);
    if (it == files.end()) return {std::nullopt, ENOENT};
    return {it->second, OK};
  }
  Status Unlink(std::string_view path, Context*) override {
    calls.push_back("unlink " + std::string(path));
    return files.erase(std::string(path)) ? OK : Status(ENOENT);
  }
  // Moves this one entry; paths below a renamed directory keep their old keys. Inserting into a
  // map leaves iterators valid, so the source can still be erased through its iterator.
  Status Rename(std::string_view from, std::string_view to, Context*) override {
    calls.push_back("rename " + std::string(from) + " " + std::string(to));
    auto it = files.find(from);
    if (it == files.end()) return ENOENT;
    files[std::string(to)] = it->second;
    files.erase(it);
    return OK;
  }
  Status Link(std::string_view from, std::string_view to, Context*) override {
    calls.push_back("link " + std::string(from) + " " + std::string(to));
    files[std::string(to)] = files[std::string(from)];
    return OK;
  }
  Status Chmod(std::string_view path, uint32_t mode, Context*) override {
    calls.push_back("chmod " + std::string(path) + " " + std::to_string(mode));
    return chmodStatus;
  }
  std::pair<std::shared_ptr<nodefs::File>, Status> Open(std::string_view, uint32_t, Context*) override {
    return {openFile, OK};
  }
};

// A file whose Chmod answers as told.
struct ChmodFile : nodefs::File {
  Status answer;
  int calls = 0;
  explicit ChmodFile(Status a) : answer(a) {}
  Status Chmod(uint32_t) override {
    calls++;
    return answer;
  }
};

class PathFsTest : public ::testing::Test {
 protected:
  // Replaces the whole stack, so a test that calls this again must do so before filling the table.
  // ClientInodes decides whether the file system's own inode numbers may join several names to one
  // node.
  void Build(bool clientInodes) {
    fs = std::make_shared<TableFs>();
    PathNodeFsOptions o;
    o.ClientInodes = clientInodes;
    pfs = NewPathNodeFs(fs, &o);
    auto opts = std::make_shared<nodefs::Options>();
    conn = std::make_unique<nodefs::FileSystemConnector>(pfs->Root(), opts);
    conn->SetLogger([](std::string_view) {});
    conn->Init(nullptr);
  }
  void SetUp() override { Build(true); }

  InHeader H(uint64_t node) {
    InHeader h{};
    h.NodeId = node;
    return h;
  }
  EntryOut Lookup(uint64_t parent, const std::string& name, Status* st = nullptr) {
    EntryOut out{};
    InHeader h = H(parent);
    Status s = conn->Lookup(cancel, &h, name, &out);
    if (st != nullptr) *st = s;
    return out;
  }
  Status Unlink(uint64_t parent, const std::string& name) {
    InHeader h = H(parent);
    return conn->Unlink(cancel, &h, name);
  }
  std::shared_ptr<nodefs::Inode> Child(const std::string& name) { return conn->RootInode()->GetChild(name); }

  CancelSignal cancel;
  std::shared_ptr<TableFs> fs;
  std::shared_ptr<PathNodeFs> pfs;
  std::unique_ptr<nodefs::FileSystemConnector> conn;
};

TEST_F(PathFsTest, PathsOfRootChildAndGrandchild) {
  fs->Put("a", S_IFDIR | 0755);
  fs->Put("a/b", S_IFREG | 0644);
  EXPECT_EQ(pfs->Path(conn->RootInode()), "");
  // Nothing has been looked up yet, so LookupNode has to bring the nodes for "a" and "a/b" into
  // the tree itself.
  auto a = pfs->LookupNode("a");
  auto b = pfs->LookupNode("a/b");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(pfs->Path(a.get()), "a");
  EXPECT_EQ(pfs->Path(b.get()), "a/b");
  EXPECT_EQ(pfs->Node("a/b"), b);
  EXPECT_EQ(pfs->Node("a/c"), nullptr);
}

TEST_F(PathFsTest, AnUnlinkedOpenFileHasAnOrphanPath) {
  fs->Put("f", S_IFREG | 0644);
  EntryOut e = Lookup(1, "f");
  // Holding the pointer keeps the node alive after its name is gone, so its path can still be
  // asked for.
  auto f = Child("f");
  ASSERT_EQ(Unlink(1, "f"), OK);
  EXPECT_EQ(Child("f"), nullptr);
  EXPECT_EQ(pfs->Path(f.get()), ".deleted.node{" + std::to_string(e.NodeId) + "}");
}

TEST_F(PathFsTest, LookupReplacesAChildWhoseTypeChangedAndDropsAStaleOne) {
  // The connector answers known names from the child itself; the path layer's own lookup
  // is what checks the name again.
  auto root = pfs->Root();
  Attr attr{};
  fs->Put("x", S_IFREG | 0644);
  auto [before, st1] = root->Lookup(&attr, "x", nullptr);
  ASSERT_EQ(st1, OK);
  fs->Put("x", S_IFDIR | 0755);
  auto [after, st2] = root->Lookup(&attr, "x", nullptr);
  ASSERT_EQ(st2, OK);
  ASSERT_NE(after, nullptr);
  EXPECT_NE(after, before);
  EXPECT_TRUE(after->IsDir());
  EXPECT_EQ(Child("x"), after);
  // Taken out of the table directly, so the tree keeps the node until the next lookup finds the
  // path missing.
  fs->files.erase("x");
  auto [gone, st3] = root->Lookup(&attr, "x", nullptr);
  EXPECT_EQ(st3, ENOENT);
  EXPECT_EQ(gone, nullptr);
  EXPECT_EQ(Child("x"), nullptr);
}

TEST_F(PathFsTest, HardLinksShareANodeWhileTheyHaveNames) {
  for (const char* n : {"a", "b", "c", "d"}) fs->Put(n, S_IFREG | 0644, 42, 2);
  Lookup(1, "a");
  Lookup(1, "b");
  // Holding the first node also keeps its memory in use, so the node made for "d" cannot land at
  // the same address and pass for it.
  auto node = Child("a");
  EXPECT_EQ(Child("b"), node);
  ASSERT_EQ(Unlink(1, "a"), OK);
  Lookup(1, "c");  // one name is left, so the number still names the node
  EXPECT_EQ(Child("c"), node);
  ASSERT_EQ(Unlink(1, "b"), OK);
  ASSERT_EQ(Unlink(1, "c"), OK);
  Lookup(1, "d");  // every name went, and with it the number's entry
  EXPECT_NE(Child("d"), node);
}

// Equal numbers must not join these names: a directory cannot have two places in the tree, and 0
// counts as no number.
TEST_F(PathFsTest, DirectoriesAndInodeZeroStaySeparate) {
  fs->Put("d1", S_IFDIR | 0755, 7);
  fs->Put("d2", S_IFDIR | 0755, 7);
  fs->Put("z1", S_IFREG | 0644, 0);
  fs->Put("z2", S_IFREG | 0644, 0);
  for (const char* n : {"d1", "d2", "z1", "z2"}) Lookup(1, n);
  EXPECT_NE(Child("d1"), Child("d2"));
  EXPECT_NE(Child("z1"), Child("z2"));
}

TEST_F(PathFsTest, WithoutClientInodesEqualNumbersAreSeparateAndLinkIsRefused) {
  Build(false);
  fs->Put("a", S_IFREG | 0644, 42, 2);
  fs->Put("b", S_IFREG | 0644, 42, 2);
  EntryOut a = Lookup(1, "a");
  Lookup(1, "b");
  EXPECT_NE(Child("a"), Child("b"));
  LinkIn in{};
  in.Header = H(1);
  in.Oldnodeid = a.NodeId;
  EntryOut out{};
  EXPECT_EQ(conn->Link(cancel, &in, "c", &out), ENOSYS);
}

TEST_F(PathFsTest, LinkJoinsTheExistingNode) {
  fs->Put("a", S_IFREG | 0644, 42, 1);
  EntryOut a = Lookup(1, "a");
  LinkIn in{};
  in.Header = H(1);
  in.Oldnodeid = a.NodeId;
  EntryOut out{};
  ASSERT_EQ(conn->Link(cancel, &in, "b", &out), OK);
  EXPECT_EQ(out.NodeId, a.NodeId);
  EXPECT_EQ(Child("b"), Child("a"));
  EXPECT_THAT(fs->calls, testing::Contains("link a b"));
}

TEST_F(PathFsTest, RenameMovesTheTreeNodeOnlyOnSuccess) {
  fs->Put("d", S_IFDIR | 0755);
  fs->Put("f", S_IFREG | 0644);
  EntryOut d = Lookup(1, "d");
  Lookup(1, "f");
  auto f = Child("f");
  RenameIn in{};
  in.Header = H(1);
  // The header names the old parent, the root, and Newdir the new one. The path layer has to turn
  // them into "f" and "d/g".
  in.Newdir = d.NodeId;
  ASSERT_EQ(conn->Rename(cancel, &in, "f", "g"), OK);
  EXPECT_EQ(Child("f"), nullptr);
  EXPECT_EQ(pfs->Path(f.get()), "d/g");
  EXPECT_THAT(fs->calls, testing::Contains("rename f d/g"));
}

TEST_F(PathFsTest, GetAttrRules) {
  fs->Put("f", S_IFREG | 0644, 5, 0);
  EntryOut e = Lookup(1, "f");
  GetAttrIn in{};
  in.Header = H(e.NodeId);
  AttrOut out{};
  ASSERT_EQ(conn->GetAttr(cancel, &in, &out), OK);
  EXPECT_EQ(out.Attr.Nlink, 1u);
  // Success without attributes must reach the caller as EINVAL, since there is nothing to fill the
  // reply with.
  fs->nilAttr = true;
  EXPECT_EQ(conn->GetAttr(cancel, &in, &out), EINVAL);
}

// No open comes first, so the node has no file to read from or write to, and both calls end in
// ENOSYS.
TEST_F(PathFsTest, ReadAndWriteWithoutAFile) {
  fs->Put("f", S_IFREG | 0644);
  EntryOut e = Lookup(1, "f");
  ReadIn rin{};
  rin.Header = H(e.NodeId);
  std::vector<uint8_t> buf(16);
  EXPECT_EQ(conn->Read(cancel, &rin, buf).second, ENOSYS);
  WriteIn win{};
  win.Header = H(e.NodeId);
  EXPECT_EQ(conn->Write(cancel, &win, buf).second, ENOSYS);
}

struct FileFirstCase {
  const char* name;
  Status fileAnswer;  // the open file's Chmod; OK means a file open for writing settles it
  int openFlags;
  bool pathCalled;
  // What SetAttr returns. chmodStatus stays OK in these cases, so an error here comes from the
  // open file.
  Status result;
};

class FileFirstTest : public PathFsTest, public ::testing::WithParamInterface<FileFirstCase> {};

TEST_P(FileFirstTest, ChmodGoesToAWriterFirst) {
  const FileFirstCase& c = GetParam();
  fs->Put("f", S_IFREG | 0644);
  EntryOut e = Lookup(1, "f");
  auto file = std::make_shared<ChmodFile>(c.fileAnswer);
  fs->openFile = file;
  OpenIn oin{};
  oin.Header = H(e.NodeId);
  oin.Flags = uint32_t(c.openFlags);
  OpenOut oout{};
  ASSERT_EQ(conn->Open(cancel, &oin, &oout), OK);
  SetAttrIn in{};
  in.Header = H(e.NodeId);
  // The mode alone is marked valid and no handle is passed, so the writer has to be found through
  // the node.
  in.Valid = FATTR_MODE;
  in.Mode = 0600;
  AttrOut out{};
  EXPECT_EQ(conn->SetAttr(cancel, &in, &out), c.result);
  // TableFs logs the mode in decimal: 0600 is 6 * 64 = 384.
  bool pathCalled = std::find(fs->calls.begin(), fs->calls.end(), "chmod f 384") != fs->calls.end();
  EXPECT_EQ(pathCalled, c.pathCalled);
}

// A file opened read-only is passed over. From a writer, ENOSYS and EBADF send the change on to
// the path, while EPERM is final and the path must not be tried.
INSTANTIATE_TEST_SUITE_P(Cases, FileFirstTest,
                         ::testing::Values(FileFirstCase{"writerSettles", OK, O_WRONLY, false, OK},
                                           FileFirstCase{"readerIgnored", OK, O_RDONLY, true, OK},
                                           FileFirstCase{"writerNosys", ENOSYS, O_RDWR, true, OK},
                                           FileFirstCase{"writerBadf", EBADF, O_RDWR, true, OK},
                                           FileFirstCase{"writerRefuses", EPERM, O_RDWR, false, EPERM}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PathFsTest, NameAndMounting) {
  EXPECT_EQ(pfs->String(), "TableFs");
  fs->Put("d", S_IFDIR | 0755);
  auto sub = NewPathNodeFs(std::make_shared<TableFs>());
  EXPECT_EQ(pfs->Mount("m", sub->Root(), nullptr), OK);
  EXPECT_NE(Child("m"), nullptr);
  // "x" is not in the table, so the mount point has no parent. "d" was never looked up either, yet
  // the next mount works, so Mount has to find the parent through the file system.
  EXPECT_EQ(pfs->Mount("x/m", NewPathNodeFs(std::make_shared<TableFs>())->Root(), nullptr), ENOENT);
  EXPECT_EQ(pfs->Mount("d/m", NewPathNodeFs(std::make_shared<TableFs>())->Root(), nullptr), OK);
  EXPECT_NE(pfs->Node("d/m"), nullptr);
  EXPECT_EQ(pfs->Unmount("nothing"), ENOENT);
}

TEST_F(PathFsTest, ForgetAndRereadClientInodes) {
  fs->Put("a", S_IFREG | 0644, 42, 2);
  fs->Put("b", S_IFREG | 0644, 42, 2);
  Lookup(1, "a");
  pfs->ForgetClientInodes();
  Lookup(1, "b");
  EXPECT_NE(Child("a"), Child("b"));  // the number was forgotten
  pfs->RereadClientInodes();
  // The nodes of "a" and "b" both carry 42 and either may hold the number after the reread, so the
  // check accepts both.
  fs->Put("c", S_IFREG | 0644, 42, 3);
  Lookup(1, "c");
  auto c = Child("c");
  EXPECT_TRUE(c == Child("a") || c == Child("b"));
}

struct AccessCase {
  uint32_t uid, gid, fileUid, fileGid, perms, mask;
  bool granted;
};

// A mask of 6 asks for read and write. A failed owner match does not end the check: with 0460, uid
// 5 gets 4 as owner, which is not enough, but 6 through group 9. In the last two rows the group
// bits would allow reading, but the caller's gid differs and its uid is expected to be unknown to
// the host.
TEST(HasAccessTest, Table) {
  const AccessCase cases[] = {
      {0, 0, 5, 5, 0000, 7, true},          // root
      {5, 5, 6, 6, 0000, 0, true},          // nothing asked
      {5, 9, 5, 6, 0600, 6, true},          // owner bits
      {5, 9, 5, 6, 0400, 6, false},         // owner lacks write; group and other too
      {5, 9, 5, 9, 0460, 6, true},          // falls on to the group bits
      {5, 9, 5, 8, 0406, 6, true},          // ...and the other bits
      {3999999, 9, 5, 6, 0750, 4, false},   // group bits allow it, but no such user to ask
      {4000000000u, 1, 5, 6, 0070, 4, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HasAccess(c.uid, c.gid, c.fileUid, c.fileGid, c.perms, c.mask), c.granted)
        << c.uid << " " << c.gid << " " << std::oct << c.perms << " " << c.mask;
  }
}

// In the second check gid 4242 is not the file's group, and 0070 gives owner and others nothing,
// so it passes only through the groups listed for uid 1. The host's user database must put that
// user in group 1.
TEST(HasAccessTest, SupplementaryGroupsOfARealUser) {
  // root's own groups come from the user database; gid 0 is its primary group.
  EXPECT_TRUE(HasAccess(0, 1, 5, 0, 0070, 4));
  // A user of the database: its primary group is among its groups.
  EXPECT_TRUE(HasAccess(1, 4242, 5, 1, 0070, 4)) << "daemon (uid 1) is in group 1";
}

}  // namespace
}  // namespace norvak::fuse::pathfs
