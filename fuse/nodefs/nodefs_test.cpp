/*
 * Checks the handle map and the file system connector by calling them directly, with no kernel or
 * mounted server behind them. ConnectorTest builds a connector over a FakeNode root; requests go
 * in through small helpers, and results are read back from the reply records, the inode tree and
 * the counters and call lists that FakeNode and RecFile keep. A name added to a FakeNode is at
 * first known to that fake alone and enters the inode tree when a lookup, a plus listing or a path
 * walk reaches it. Node 1 addresses the root in requests, although the map hands out numbers from
 * 2.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/panic.h"
#include "fuse/fusetest/dirents.h"
#include "fuse/nodefs/connector.h"

namespace norvak::fuse::nodefs {
namespace {

using ::testing::ElementsAre;

// Adds nothing of its own; the handle and count that the tests read come from Handled.
struct Obj : Handled {};

// Numbers start at 2 and generations at 1. Five distinct objects use up generations 1 to 5, so the
// first reused number gets generation 6.
TEST(HandleMapTest, NumbersGenerationsAndReuse) {
  HandleMap<Obj> m;
  auto a = std::make_shared<Obj>(), b = std::make_shared<Obj>();
  EXPECT_EQ(m.Register(a), std::make_pair(uint64_t(2), uint64_t(1)));
  EXPECT_EQ(m.Register(b), std::make_pair(uint64_t(3), uint64_t(2)));
  // Registering again only raises the count.
  EXPECT_EQ(m.Register(a), std::make_pair(uint64_t(2), uint64_t(1)));
  EXPECT_EQ(a->count, 2);
  EXPECT_EQ(m.Count(), 2u);

  std::vector<std::shared_ptr<Obj>> more;
  for (int i = 0; i < 3; i++) {
    more.push_back(std::make_shared<Obj>());
    m.Register(more.back());  // numbers 4, 5, 6
  }
  ASSERT_EQ(more[1]->handle, 5u);
  // 5 is freed before 3, so the free numbers must come back in the opposite order: 3 first, then
  // 5.
  EXPECT_EQ(m.Forget(5, 1).first, true);
  EXPECT_EQ(m.Forget(3, 1).first, true);
  // 0 stands for an object that is not registered, which is why no real handle may be 0.
  EXPECT_EQ(m.Handle(b.get()), 0u);
  EXPECT_FALSE(m.Has(3));
  // The most recently freed number comes back first, each time with a new generation.
  auto c = std::make_shared<Obj>(), d = std::make_shared<Obj>();
  EXPECT_EQ(m.Register(c), std::make_pair(uint64_t(3), uint64_t(6)));
  EXPECT_EQ(m.Register(d), std::make_pair(uint64_t(5), uint64_t(7)));
  EXPECT_EQ(m.Decode(3), c);
  // A count not yet at zero keeps the number.
  auto [freed, obj] = m.Forget(2, 1);
  // a was registered twice, so forgetting one takes its count from 2 to 1 and the object stays.
  EXPECT_FALSE(freed);
  EXPECT_EQ(obj, a);
  EXPECT_EQ(m.Handle(a.get()), 2u);
  EXPECT_EQ(m.Decode(99), nullptr);
}

// One registration minus three forgets gives -2, and the panic message reports that remainder next
// to the handle and the count asked for.
TEST(HandleMapTest, ForgettingMoreThanTheCountIsFatal) {
  HandleMap<Obj> m;
  auto a = std::make_shared<Obj>();
  m.Register(a);
  try {
    (void)m.Forget(2, 3);
    FAIL() << "no panic";
  } catch (const base::Panic& p) {
    EXPECT_EQ(p.Message(), "underflow: handle 2, count 3, object -2");
  }
}

// A file that remembers what was asked of it.
struct RecFile : File {
  // Kept in order of arrival, so a test can check the sequence of calls as well as their presence.
  std::vector<std::string> calls;
  Inode* inode = nullptr;
  Status chmodStatus = OK;
  Status Chmod(uint32_t perms) override {
    // The number is written in decimal, so octal 04755 shows up as 2541.
    calls.push_back("chmod " + std::to_string(perms));
    return chmodStatus;
  }
  Status Flush() override {
    calls.push_back("flush");
    return OK;
  }
  // Keeps a bare pointer for comparison; the file does not keep the inode alive.
  void SetInode(Inode* i) override { inode = i; }
  void Release() override { calls.push_back("release"); }
};

// A node file system whose names live in fsChildren until the tree learns them.
struct FakeNode : Node {
  // mode carries the file type bits as well as the permissions, since isDir() reads the type from
  // it. An ino of 0 leaves the inode number for the connector to fill in.
  explicit FakeNode(uint32_t mode, uint64_t ino = 0) {
    attr.Mode = mode;
    attr.Ino = ino;
  }
  bool isDir() const { return (attr.Mode & S_IFMT) == S_IFDIR; }
  // Puts the node in fsChildren without creating an inode, so the tree stays unaware of it until
  // Lookup runs. Adding a name twice replaces the earlier node.
  std::shared_ptr<FakeNode> Add(const std::string& name, uint32_t mode, uint64_t ino = 0) {
    auto n = std::make_shared<FakeNode>(mode, ino);
    fsChildren[name] = n;
    return n;
  }

  // The count goes up before the search, so misses count too; tests use it to see whether the tree
  // answered without asking this node. The return type is spelled nodefs::Inode because the member
  // Inode() hides the type's name inside the class.
  std::pair<std::shared_ptr<nodefs::Inode>, Status> Lookup(Attr* out, std::string_view name, Context*) override {
    lookups++;
    auto it = fsChildren.find(std::string(name));
    if (it == fsChildren.end()) return {nullptr, ENOENT};
    *out = it->second->attr;
    // NewChild is what ties the fake to the tree; after it the child can be found with GetChild.
    auto ch = Inode()->NewChild(name, it->second->isDir(), it->second);
    return {ch, OK};
  }
  // The attributes are filled in even when getattrStatus is an error.
  Status GetAttr(Attr* out, File*, Context*) override {
    *out = attr;
    return getattrStatus;
  }
  // std::map iterates in name order, so listings come out sorted whatever the order of Add. No
  // inode is created here.
  std::pair<std::vector<DirEntry>, Status> OpenDir(Context*) override {
    opendirs++;
    std::vector<DirEntry> out;
    for (const auto& [n, c] : fsChildren) out.push_back(DirEntry{c->attr.Mode, n, c->attr.Ino});
    return {out, OK};
  }
  // openFile is null unless a test sets it, so by default an open succeeds without giving a file.
  std::pair<std::shared_ptr<File>, Status> Open(uint32_t, Context*) override { return {openFile, OK}; }
  // The call is recorded before the status is returned, so a refused chmod still appears in calls.
  Status Chmod(File*, uint32_t perms, Context*) override {
    calls.push_back("chmod " + std::to_string(perms));
    return chmodStatus;
  }
  Status Chown(File*, uint32_t uid, uint32_t gid, Context*) override {
    calls.push_back("chown " + std::to_string(uid) + " " + std::to_string(gid));
    return OK;
  }
  Status Truncate(File*, uint64_t size, Context*) override {
    calls.push_back("truncate " + std::to_string(size));
    return OK;
  }
  // Ignores the name and gives three bytes for any attribute; the size test relies on that length.
  std::pair<std::vector<uint8_t>, Status> GetXAttr(std::string_view, Context*) override {
    return {{'v', 'a', 'l'}, OK};
  }
  // On the wire each name is followed by a zero byte, so these two names take 3 + 2 = 5 bytes.
  std::pair<std::vector<std::string>, Status> ListXAttr(Context*) override { return {{"ab", "c"}, OK}; }
  // S_IFDIR is added so that a later Lookup, which goes by isDir(), treats the new node as a
  // directory when mode holds just permissions.
  std::pair<std::shared_ptr<nodefs::Inode>, Status> Mkdir(std::string_view name, uint32_t mode, Context*) override {
    auto n = Add(std::string(name), S_IFDIR | mode);
    return {Inode()->NewChild(name, true, n), OK};
  }
  void OnUnmount() override { unmounts++; }
  void OnForget() override { forgets++; }

  Attr attr{};
  Status getattrStatus = OK;
  Status chmodStatus = OK;
  std::map<std::string, std::shared_ptr<FakeNode>> fsChildren;
  std::shared_ptr<File> openFile;
  std::vector<std::string> calls;
  int lookups = 0, opendirs = 0, unmounts = 0, forgets = 0;
};

class ConnectorTest : public ::testing::Test {
 protected:
  // The two timeouts differ so that a mix-up between entry and attribute timeouts would show. opts
  // stays shared with the connector, which lets a test change an option after construction.
  void SetUp() override {
    root = std::make_shared<FakeNode>(S_IFDIR | 0755);
    opts = std::make_shared<Options>();
    opts->EntryTimeout = std::chrono::seconds(3);
    opts->AttrTimeout = std::chrono::seconds(2);
    conn = std::make_unique<FileSystemConnector>(root, opts);
    conn->SetLogger([this](std::string_view l) { logs.emplace_back(l); });
  }
  // Sets nothing but the node; the caller's ids and the request number stay zero.
  InHeader H(uint64_t node) {
    InHeader h{};
    h.NodeId = node;
    return h;
  }
  // Returns the reply record even when the lookup fails; a test that cares about the status passes
  // st.
  EntryOut Lookup(uint64_t parent, const std::string& name, Status* st = nullptr) {
    EntryOut out{};
    InHeader h = H(parent);
    Status s = conn->Lookup(cancel, &h, name, &out);
    if (st != nullptr) *st = s;
    return out;
  }
  // Each call builds a fresh list that starts at offset, as the kernel does when it continues a
  // listing. The room is set by the 4096-byte buffer, since in.Size stays 0.
  std::vector<std::string> ListNames(uint64_t node, uint64_t fh, uint64_t offset, bool plus = false,
                                     std::vector<EntryOut>* entries = nullptr) {
    std::vector<uint8_t> buf(4096);
    ReadIn in{};
    in.Header = H(node);
    in.Fh = fh;
    in.Offset = offset;
    DirEntryList list(buf, offset);
    Status st = plus ? conn->ReadDirPlus(cancel, &in, &list) : conn->ReadDir(cancel, &in, &list);
    EXPECT_EQ(st, OK);
    return fusetest::DirentNames(list.bytes(), plus, entries);
  }
  uint64_t OpenDir(uint64_t node) {
    OpenIn in{};
    in.Header = H(node);
    OpenOut out{};
    EXPECT_EQ(conn->OpenDir(cancel, &in, &out), OK);
    EXPECT_EQ(out.OpenFlags, FOPEN_KEEP_CACHE | FOPEN_CACHE_DIR);
    return out.Fh;
  }

  CancelSignal cancel;
  std::shared_ptr<FakeNode> root;
  std::shared_ptr<Options> opts;
  std::unique_ptr<FileSystemConnector> conn;
  std::vector<std::string> logs;
};

TEST_F(ConnectorTest, LookupRegistersOncePerReplyAndFillsTheEntry) {
  root->Add("f", S_IFREG | 0644);
  Status st;
  EntryOut a = Lookup(1, "f", &st);
  ASSERT_EQ(st, OK);
  EXPECT_EQ(a.NodeId, 3u);  // the root's own registration took 2
  // The fake has inode number 0, so the reply carries the node number instead.
  EXPECT_EQ(a.Attr.Ino, a.NodeId);
  // The fake's link count is 0 and is raised to 1 in the reply.
  EXPECT_EQ(a.Attr.Nlink, 1u);
  // Timeouts are compared in nanoseconds: 3 seconds is 3000000000.
  EXPECT_EQ(a.EntryTimeout(), 3000000000);
  EXPECT_EQ(a.AttrTimeout(), 2000000000);
  EntryOut b = Lookup(1, "f");
  EXPECT_EQ(b.NodeId, a.NodeId);
  EXPECT_EQ(b.Generation, a.Generation);
  EXPECT_EQ(root->lookups, 1);  // the known child answered the second time
  // Two replies raised the count to 2, so the first forget leaves f registered next to the root,
  // and the second removes it.
  conn->Forget(a.NodeId, 1);
  EXPECT_EQ(conn->InodeHandleCount(), 2u);
  conn->Forget(a.NodeId, 1);
  EXPECT_EQ(conn->InodeHandleCount(), 1u);
  EXPECT_EQ(root->Inode()->GetChild("f"), nullptr);  // dropped from the tree
}

TEST_F(ConnectorTest, LookupFailures) {
  root->Add("f", S_IFREG | 0644);
  EntryOut f = Lookup(1, "f");
  Status st;
  Lookup(f.NodeId, "x", &st);
  EXPECT_EQ(st, ENOTDIR);
  // The 3 is f's node number, the first one after the root's 2.
  EXPECT_THAT(logs, ElementsAre("Lookup \"x\" called on non-Directory node 3"));
  Lookup(1, "missing", &st);
  EXPECT_EQ(st, ENOENT);

  // With a negative timeout set, a missing name becomes a successful reply with node 0, which lets
  // the kernel remember for 7 seconds that the name does not exist.
  opts->NegativeTimeout = std::chrono::seconds(7);
  EntryOut neg = Lookup(1, "missing", &st);
  EXPECT_EQ(st, OK);
  EXPECT_EQ(neg.NodeId, 0u);
  EXPECT_EQ(neg.EntryTimeout(), 7000000000);
}

// Losing the last kernel reference frees d's number, but the inode stays in the tree because x
// still hangs below it, and OnForget is not called. The next lookup therefore registers the same
// inode under a newer generation.
TEST_F(ConnectorTest, ForgetKeepsDirectoriesWithChildrenAndTheRoot) {
  auto d = root->Add("d", S_IFDIR | 0755);
  d->Add("x", S_IFREG | 0644);
  EntryOut de = Lookup(1, "d");
  EntryOut xe = Lookup(de.NodeId, "x");
  (void)xe;
  conn->Forget(de.NodeId, 1);
  auto kept = root->Inode()->GetChild("d");
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(d->forgets, 0);
  EntryOut again = Lookup(1, "d");
  EXPECT_GT(again.Generation, de.Generation);

  // Forgetting the root ends in OnUnmount, yet its tree stays intact.
  conn->Forget(1, 1);
  EXPECT_EQ(root->unmounts, 1);
  EXPECT_EQ(conn->RootInode()->GetChild("d"), kept);
}

TEST_F(ConnectorTest, DirectoryListingOrderPagingAndRefresh) {
  root->Add("a", S_IFREG | 0644);
  root->Add("b", S_IFDIR | 0755);
  auto sub = std::make_shared<FakeNode>(S_IFDIR | 0755);
  ASSERT_EQ(conn->Mount(conn->RootInode(), "m", sub, nullptr), OK);
  // A name already taken in the tree cannot be mounted over.
  EXPECT_EQ(conn->Mount(conn->RootInode(), "m", std::make_shared<FakeNode>(S_IFDIR | 0755), nullptr), EBUSY);

  uint64_t fh = OpenDir(1);
  // The node's own entries come first, then the mounts, then the two dot entries.
  EXPECT_THAT(ListNames(1, fh, 0), ElementsAre("a", "b", "m", ".", ".."));
  // The offset counts entries: 3 skips a, b and m.
  EXPECT_THAT(ListNames(1, fh, 3), ElementsAre(".", ".."));
  // An offset beyond the end gives an empty listing, not an error.
  EXPECT_THAT(ListNames(1, fh, 9), ElementsAre());
  EXPECT_EQ(root->opendirs, 1);  // paged from one listing
  root->Add("c", S_IFREG | 0644);
  // Going back to offset 0 asks the node for a new listing, which is how c becomes visible on the
  // same handle.
  EXPECT_THAT(ListNames(1, fh, 0), ElementsAre("a", "b", "c", "m", ".", ".."));
  EXPECT_EQ(root->opendirs, 2);

  std::vector<EntryOut> entries;
  EXPECT_THAT(ListNames(1, fh, 0, true, &entries), ElementsAre("a", "b", "c", "m", ".", ".."));
  EXPECT_NE(entries[0].NodeId, 0u);
  EXPECT_EQ(entries[4].NodeId, 0u);  // "." is never looked up
  EXPECT_EQ(entries[4].Attr.Ino, 0xFFFFFFFFu);
  // The plain listings registered nothing; the single plus listing accounts for this one
  // reference.
  EXPECT_EQ(root->Inode()->GetChild("a")->count, 1);

  ReleaseIn rel{};
  rel.Header = H(1);
  rel.Fh = fh;
  conn->ReleaseDir(&rel);
  ReadIn in{};
  in.Header = H(1);
  in.Fh = fh;
  std::vector<uint8_t> buf(512);
  DirEntryList list(buf, 0);
  // ReleaseDir has dropped the handle, so its number is no longer valid.
  EXPECT_EQ(conn->ReadDir(cancel, &in, &list), EBADF);
}

TEST_F(ConnectorTest, ExtendedAttributeSizes) {
  InHeader h = H(1);
  std::vector<uint8_t> small;
  // A buffer that is too small yields ERANGE together with the size needed, so a caller can retry
  // with enough room.
  EXPECT_EQ(conn->GetXAttr(cancel, &h, "user.x", small), std::make_pair(uint32_t(3), Status(ERANGE)));
  std::vector<uint8_t> buf(16);
  EXPECT_EQ(conn->GetXAttr(cancel, &h, "user.x", buf), std::make_pair(uint32_t(3), OK));
  EXPECT_EQ(conn->ListXAttr(cancel, &h, small), std::make_pair(uint32_t(5), Status(ERANGE)));
  EXPECT_EQ(conn->ListXAttr(cancel, &h, buf), std::make_pair(uint32_t(5), OK));
  // The length is given explicitly because the text contains zero bytes, at which a plain C string
  // would end.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), 5), std::string("ab\0c\0", 5));
}

// A node may allow an open without supplying a file. The handle is then 0; flush succeeds, fsync
// is unsupported, and release must cope with having nothing to drop.
TEST_F(ConnectorTest, OpenWithoutAFile) {
  auto f = root->Add("f", S_IFREG | 0644);
  EntryOut e = Lookup(1, "f");
  OpenIn in{};
  in.Header = H(e.NodeId);
  OpenOut out{};
  ASSERT_EQ(conn->Open(cancel, &in, &out), OK);
  EXPECT_EQ(out.Fh, 0u);
  FlushIn fl{};
  fl.Header = H(e.NodeId);
  EXPECT_EQ(conn->Flush(cancel, &fl), OK);
  FsyncIn fs{};
  fs.Header = H(e.NodeId);
  EXPECT_EQ(conn->Fsync(cancel, &fs), ENOSYS);
  ReleaseIn rel{};
  rel.Header = H(e.NodeId);
  conn->Release(cancel, &rel);
  EXPECT_TRUE(root->Inode()->GetChild("f")->Files(0).empty());
}

TEST_F(ConnectorTest, OpenFilesCarryUnwrappedFlagsAndAreReleased) {
  auto f = root->Add("f", S_IFREG | 0644);
  auto inner = std::make_shared<RecFile>();
  // Two wrappers are nested around inner: the flags of both are merged into the reply, and the
  // descriptions are joined from the outside in, giving "ab".
  auto mid = std::make_shared<WithFlags>(inner, "b", FOPEN_DIRECT_IO, 0);
  f->openFile = std::make_shared<WithFlags>(mid, "a", FOPEN_KEEP_CACHE, 0);
  EntryOut e = Lookup(1, "f");
  OpenIn in{};
  in.Header = H(e.NodeId);
  in.Flags = O_RDWR;
  OpenOut out{};
  ASSERT_EQ(conn->Open(cancel, &in, &out), OK);
  EXPECT_EQ(out.Fh, 2u);
  EXPECT_EQ(out.OpenFlags, FOPEN_KEEP_CACHE | FOPEN_DIRECT_IO);
  auto inode = root->Inode()->GetChild("f");
  // The innermost file is told its inode, not the wrappers.
  EXPECT_EQ(inner->inode, inode.get());
  auto files = inode->Files(0);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].File, inner);
  EXPECT_EQ(files[0].Description, "ab");
  EXPECT_EQ(inode->AnyFile(), inner);
  // A mask of 0 lists the file, but this one does not: O_RDWR is a value of its own, not O_RDONLY
  // and O_WRONLY combined, so it shares no bit with the mask.
  EXPECT_TRUE(inode->Files(O_WRONLY | O_APPEND).empty());

  FlushIn fl{};
  fl.Header = H(e.NodeId);
  fl.Fh = out.Fh;
  EXPECT_EQ(conn->Flush(cancel, &fl), OK);
  ReleaseIn rel{};
  rel.Header = H(e.NodeId);
  rel.Fh = out.Fh;
  conn->Release(cancel, &rel);
  EXPECT_THAT(inner->calls, ElementsAre("flush", "release"));
  EXPECT_TRUE(inode->Files(0).empty());
}

TEST_F(ConnectorTest, AnyFilePrefersTheLastWriter) {
  auto f = root->Add("f", S_IFREG | 0644);
  EntryOut e = Lookup(1, "f");
  std::vector<std::shared_ptr<RecFile>> files;
  for (uint32_t flags : {uint32_t(O_RDONLY), uint32_t(O_RDONLY), uint32_t(O_WRONLY), uint32_t(O_RDWR),
                         uint32_t(O_RDONLY)}) {
    files.push_back(std::make_shared<RecFile>());
    f->openFile = files.back();
    OpenIn in{};
    in.Header = H(e.NodeId);
    in.Flags = flags;
    OpenOut out{};
    ASSERT_EQ(conn->Open(cancel, &in, &out), OK);
  }
  // Index 3 is the O_RDWR open. The read-only file opened after it does not displace it, because
  // one that can write is preferred.
  EXPECT_EQ(root->Inode()->GetChild("f")->AnyFile(), files[3]);
}

TEST_F(ConnectorTest, SetAttrOrderAndDefaults) {
  auto f = root->Add("f", S_IFREG | 0644);
  EntryOut e = Lookup(1, "f");
  SetAttrIn in{};
  in.Header = H(e.NodeId);
  in.Valid = FATTR_UID | FATTR_SIZE;
  in.Owner.Uid = 7;
  in.Size = 10;
  AttrOut out{};
  ASSERT_EQ(conn->SetAttr(cancel, &in, &out), OK);
  // The group was not marked valid, so it is passed as 4294967295, the unsigned form of -1 that
  // chown takes as "leave unchanged". The owner changes before the size.
  EXPECT_THAT(f->calls, ElementsAre("chown 7 4294967295", "truncate 10"));
  EXPECT_EQ(out.Attr.Ino, e.NodeId);

  f->calls.clear();
  f->chmodStatus = EPERM;
  in.Valid = FATTR_MODE | FATTR_SIZE;
  in.Mode = 0104755;
  EXPECT_EQ(conn->SetAttr(cancel, &in, &out), EPERM);
  EXPECT_THAT(f->calls, ElementsAre("chmod 2541"));  // 04755: type bits cut, no truncate after
}

TEST_F(ConnectorTest, GetAttrRaisesAZeroLinkCount) {
  auto d = root->Add("d", S_IFDIR | 0755);
  EntryOut e = Lookup(1, "d");
  GetAttrIn in{};
  in.Header = H(e.NodeId);
  AttrOut out{};
  ASSERT_EQ(conn->GetAttr(cancel, &in, &out), OK);
  // attr starts zeroed, so the 1 comes from the connector.
  EXPECT_EQ(out.Attr.Nlink, 1u);
  EXPECT_EQ(out.Timeout(), 2000000000);
}

TEST_F(ConnectorTest, RenameRules) {
  root->Add("f", S_IFREG | 0644);
  RenameIn in{};
  in.Header = H(1);
  in.Newdir = 1;
  in.Flags = 1;  // RENAME_NOREPLACE
  // Flags are refused before the names are looked at; otherwise f, still unknown to the tree,
  // would give ENOENT.
  EXPECT_EQ(conn->Rename(cancel, &in, "f", "g"), ENOSYS);
  in.Flags = 0;
  EXPECT_EQ(conn->Rename(cancel, &in, "f", "g"), ENOENT);  // not in the tree yet
  ASSERT_EQ(conn->Mount(conn->RootInode(), "m", std::make_shared<FakeNode>(S_IFDIR | 0755), nullptr), OK);
  EXPECT_EQ(conn->Rename(cancel, &in, "m", "n"), EBUSY);
  EntryOut me = Lookup(1, "m");
  // f has to be in the tree now, or the missing name would hide the EXDEV for moving between
  // mounts.
  Lookup(1, "f");
  in.Newdir = me.NodeId;
  EXPECT_EQ(conn->Rename(cancel, &in, "f", "g"), EXDEV);
}

TEST_F(ConnectorTest, PathWalkAndLookupNode) {
  auto a = root->Add("a", S_IFDIR | 0755);
  auto f = a->Add("f", S_IFREG | 0644);
  (void)f;
  auto [start, rest] = conn->Node(nullptr, "");
  EXPECT_EQ(start.get(), conn->RootInode());
  EXPECT_TRUE(rest.empty());
  std::tie(start, rest) = conn->Node(nullptr, "/");
  EXPECT_EQ(start.get(), conn->RootInode());
  EXPECT_TRUE(rest.empty());

  EXPECT_EQ(conn->LookupNode(conn->RootInode(), "a/missing"), nullptr);
  // Walking a path creates inodes without giving them node numbers, so the root is still the one
  // registered.
  EXPECT_EQ(conn->InodeHandleCount(), 1u);  // nothing registered
  auto an = conn->LookupNode(conn->RootInode(), "a");
  ASSERT_NE(an, nullptr);
  // Node returns the deepest inode the tree already knows and the components left over, without
  // asking the file system for b.
  std::tie(start, rest) = conn->Node(nullptr, "a/b");
  EXPECT_EQ(start, an);
  EXPECT_THAT(rest, ElementsAre("b"));
  auto fn = conn->LookupNode(conn->RootInode(), "a/f");
  // The path is cleaned first: "." and the doubled slash vanish and "x/.." cancels out, leaving
  // a/f/y.
  std::tie(start, rest) = conn->Node(nullptr, "./a//f/x/../y");
  EXPECT_EQ(start, fn);
  EXPECT_THAT(rest, ElementsAre("y"));
}

TEST_F(ConnectorTest, UnmountRules) {
  root->Add("f", S_IFREG | 0644);
  auto sub = std::make_shared<FakeNode>(S_IFDIR | 0755);
  auto sf = sub->Add("g", S_IFREG | 0644);
  sf->openFile = std::make_shared<RecFile>();
  auto fi = conn->LookupNode(conn->RootInode(), "f");
  EXPECT_EQ(conn->Unmount(fi.get()), EINVAL);
  // The 0 is the node number of an inode that was found by path and never registered.
  EXPECT_THAT(logs, ElementsAre("not a mountpoint: 0"));

  ASSERT_EQ(conn->Mount(conn->RootInode(), "m", sub, nullptr), OK);
  EntryOut me = Lookup(1, "m");
  EntryOut ge = Lookup(me.NodeId, "g");
  OpenIn in{};
  in.Header = H(ge.NodeId);
  OpenOut out{};
  ASSERT_EQ(conn->Open(cancel, &in, &out), OK);
  // The open file sits on g, below the mount's root, and still blocks the unmount until it is
  // released.
  EXPECT_EQ(conn->Unmount(sub->Inode()), EBUSY);
  ReleaseIn rel{};
  rel.Header = H(ge.NodeId);
  rel.Fh = out.Fh;
  conn->Release(cancel, &rel);
  // Without a kernel there is no one to notify, so nothing is awaited.
  EXPECT_EQ(conn->Unmount(sub->Inode()), OK);
  EXPECT_EQ(sub->unmounts, 1);
  EXPECT_EQ(conn->RootInode()->GetChild("m"), nullptr);
}

// fi was reached by path alone, so the kernel has no number for it. Invalidations then succeed
// trivially, storing reports ENOENT, and retrieving gives zero bytes with OK.
TEST_F(ConnectorTest, NotificationsForUnknownInodesSendNothing) {
  root->Add("f", S_IFREG | 0644);
  auto fi = conn->LookupNode(conn->RootInode(), "f");
  EXPECT_EQ(conn->FileNotify(fi.get(), 0, 0), OK);
  uint8_t b[4];
  EXPECT_EQ(conn->FileNotifyStoreCache(fi.get(), 0, b), ENOENT);
  EXPECT_EQ(conn->FileRetrieveCache(fi.get(), 0, b), std::make_pair(0, OK));
  EXPECT_EQ(conn->EntryNotify(fi.get(), "x"), OK);
}

TEST_F(ConnectorTest, NameIsTheRootNodesType) { EXPECT_EQ(conn->String(), "FakeNode"); }

}  // namespace
}  // namespace norvak::fuse::nodefs
