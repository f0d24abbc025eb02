/*
 * Drives the bridge between raw FUSE requests and a tree of Inode objects in-process, with no
 * mount. BridgeTest wraps a TableDir root with NewNodeFS, fills request structs by hand and feeds
 * the node ids and handles from one reply into the next request. Tests either add rows to the
 * root's table and look them up, or attach nodes that implement just the capabilities under test.
 * What a reply can't show, such as lookup counts and table sizes, is read from internal fields
 * through fixture helpers. The closing tests cover node locking and the in-memory file without a
 * bridge.
 */
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/panic.h"
#include "fuse/fusetest/dirents.h"
#include "fuse/fs/bridge.h"

namespace norvak::fuse::fs {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A directory whose names come from a table: each lookup makes a node for the name.
struct TableDir : Inode, NodeLookuper, NodeReaddirer, NodeMkdirer {
  struct Item {
    uint32_t mode;
    // Zero leaves the choice to the bridge, which then reports an automatic number in the lookup
    // reply.
    uint64_t ino = 0;
  };
  // The map is ordered, so listings come out by name whatever the insertion order. The transparent
  // comparator lets find take a string_view.
  std::map<std::string, Item, std::less<>> items;
  bool sameObject = false;  // answer every lookup of a name with one object
  // Each lookup that creates a node records it here, but the record is consulted only when
  // sameObject is set.
  std::map<std::string, std::shared_ptr<Inode>> made;
  int readdirs = 0;
  // Copied into a stream when Readdir creates it, so a change affects later streams only. 0 fails
  // before the first entry and -1 disables the failure.
  int failAfter = -1;  // the listing fails after this many entries
  std::set<std::string> missing;  // listed but not found by lookup

  std::pair<std::shared_ptr<Inode>, Errno> Lookup(Context& ctx, std::string_view name, EntryOut* out) override {
    auto it = items.find(name);
    if (it == items.end() || missing.count(std::string(name))) return {nullptr, ENOENT};
    out->Attr.Mode = it->second.mode;
    std::shared_ptr<Inode> node;
    // Without this shortcut a lookup would build a fresh TableDir or MemRegularFile, and the
    // special node a test attached would not be reached. Attr.Mode is already filled in by now, so
    // both paths report it.
    if (sameObject && made.count(std::string(name))) return {made[std::string(name)], OK};
    if ((it->second.mode & S_IFMT) == S_IFDIR) {
      node = std::make_shared<TableDir>();
    } else {
      node = std::make_shared<MemRegularFile>();
    }
    node = NewInode(ctx, node, fs::StableAttr{it->second.mode, it->second.ino, 0});
    made[std::string(name)] = node;
    return {node, OK};
  }

  struct FailingStream : DirStream {
    std::vector<DirEntry> entries;
    size_t at = 0;
    int failAfter;
    // Stays true at the failure position even when the entries are used up, so that a failure
    // placed right after the last entry is still delivered by Next.
    bool HasNext() override { return at < entries.size() || (failAfter >= 0 && int(at) == failAfter); }
    std::pair<DirEntry, Errno> Next() override {
      if (failAfter >= 0 && int(at) == failAfter) {
        // The error is given once and the position doesn't move: with failAfter 2 the calls yield
        // "a", "b", EIO, and a further call would yield "c".
        failAfter = -1;
        return {{}, EIO};
      }
      return {entries[at++], OK};
    }
    void Close() override {}
  };
  // The stream gets its own copy of the table, so later edits to items don't disturb a listing in
  // progress. The counter lets tests tell a continued stream from a restarted one.
  std::pair<std::unique_ptr<DirStream>, Errno> Readdir(Context&) override {
    readdirs++;
    auto s = std::make_unique<FailingStream>();
    for (const auto& [n, i] : items) s->entries.push_back(DirEntry{i.mode, n, i.ino});
    s->failAfter = failAfter;
    return {std::move(s), OK};
  }
  std::pair<std::shared_ptr<Inode>, Errno> Mkdir(Context& ctx, std::string_view, uint32_t mode,
                                                 EntryOut* out) override {
    out->Attr.Mode = mode;  // a bare permission mode is completed by the bridge
    // The node is a directory whatever mode was asked for, so a request with S_IFREG | 0644 hands
    // the bridge a mode that contradicts the node's type.
    return {NewInode(ctx, std::make_shared<TableDir>(), fs::StableAttr{S_IFDIR, 0, 0}), OK};
  }
};

// A bare directory with no capabilities: its listing is the tree's children.
struct PlainDir : Inode {};

class BridgeTest : public ::testing::Test {
 protected:
  // May be called again within a test to change options. It replaces the root as well as the
  // bridge, so table rows must be added after the call, and ids from before it no longer apply.
  void Build(Options o = {}) {
    root = std::make_shared<TableDir>();
    o.Logger = [this](std::string_view l) { logs.emplace_back(l); };
    raw = NewNodeFS(root, o);
    bridge = static_cast<rawBridge*>(raw.get());
  }
  void SetUp() override { Build(); }

  InHeader H(uint64_t node) {
    InHeader h{};
    h.NodeId = node;
    return h;
  }
  // The status is dropped unless st is given; callers that pass none judge the result by the
  // returned entry.
  EntryOut Lookup(uint64_t parent, const std::string& name, Status* st = nullptr) {
    EntryOut out{};
    InHeader h = H(parent);
    Status s = raw->Lookup(cancel, &h, name, &out);
    if (st) *st = s;
    return out;
  }
  // A failed open marks the test as failed but doesn't stop it. The result is 0 when the node
  // opens without a handle.
  uint64_t Open(uint64_t node) {
    OpenIn in{};
    in.Header = H(node);
    OpenOut out{};
    EXPECT_EQ(raw->Open(cancel, &in, &out), OK);
    return out.Fh;
  }
  // off is the number of entries already consumed, so 3 resumes at the fourth name. room is the
  // size of the reply buffer and thereby limits how many records one call can return.
  std::vector<std::string> List(uint64_t node, uint64_t fh, uint64_t off, size_t room, Status* st = nullptr,
                                bool plus = false, std::vector<EntryOut>* entries = nullptr) {
    std::vector<uint8_t> buf(room);
    ReadIn in{};
    in.Header = H(node);
    in.Fh = fh;
    in.Offset = off;
    DirEntryList list(buf, off);
    Status s = plus ? raw->ReadDirPlus(cancel, &in, &list) : raw->ReadDir(cancel, &in, &list);
    if (st) *st = s;
    return fusetest::DirentNames(list.bytes(), plus, entries);
  }
  // Makes node the answer to looking name up in the root.
  std::shared_ptr<Inode> Attach(const std::string& name, std::shared_ptr<Inode> node, fs::StableAttr a) {
    Context ctx;
    node = root->NewInode(ctx, node, a);
    root->items[name] = {a.Mode, a.Ino};
    root->made[name] = node;
    // This switches the whole root: names looked up earlier are answered with their recorded
    // object from here on too.
    root->sameObject = true;
    return node;
  }
  // at() throws for an unknown id, so a node that has been forgotten fails the test instead of
  // yielding a null entry.
  std::shared_ptr<Inode> Known(uint64_t id) { return bridge->kernelNodeIds_.at(id); }
  size_t NodeCountHigh() { return bridge->nodeCountHigh_; }
  uint64_t LookupCount(Inode* n) { return n->lookupCount_; }
  static size_t Cap(Inode* n) { return n->children_.cap; }
  static std::pair<bool, bool> RemoveRef(Inode* n, uint64_t lookups, bool drop) { return n->removeRef(lookups, drop); }

  CancelSignal cancel;
  std::shared_ptr<TableDir> root;
  std::unique_ptr<RawFileSystem> raw;
  // Set by Build alone. Tests that assign raw directly don't refresh it, so Known and
  // NodeCountHigh must not be used after such an assignment.
  rawBridge* bridge = nullptr;
  std::vector<std::string> logs;
};

// The root holds node id 1, so the first node looked up gets 2. Automatic inode numbers start at 1
// << 63 by default, while the root keeps inode number 0.
TEST_F(BridgeTest, NumberingOfAFreshBridge) {
  root->items["f"] = {S_IFREG | 0644};
  EntryOut e = Lookup(1, "f");
  EXPECT_EQ(e.NodeId, 2u);
  EXPECT_EQ(e.Attr.Ino, uint64_t(1) << 63);
  EXPECT_EQ(root->nodeId(), 1u);
  EXPECT_EQ(root->StableAttr().Ino, 0u);
  EXPECT_EQ(root->Mode(), uint32_t(S_IFDIR));
}

TEST_F(BridgeTest, AutomaticNumbersSkipKnownIdentities) {
  Options o;
  o.FirstAutomaticIno = 100;
  Build(o);
  root->items["fixed"] = {S_IFREG | 0644, 100};
  root->items["auto"] = {S_IFREG | 0644};
  root->items["dir"] = {S_IFDIR | 0755};
  // This lookup has to come first: it makes 100 a known number before the bridge picks one for
  // "auto".
  EXPECT_EQ(Lookup(1, "fixed").Attr.Ino, 100u);
  EXPECT_EQ(Lookup(1, "auto").Attr.Ino, 101u);  // 100 is a known regular file
  EXPECT_EQ(Lookup(1, "dir").Attr.Ino, 102u);
  Options o2;
  o2.FirstAutomaticIno = 100;
  Build(o2);
  root->items["fixed"] = {S_IFREG | 0644, 100};
  root->items["dir"] = {S_IFDIR | 0755};
  Lookup(1, "fixed");
  EXPECT_EQ(Lookup(1, "dir").Attr.Ino, 100u);  // same number, another type
}

TEST_F(BridgeTest, LookupsOfOneIdentityShareANode) {
  // TableDir makes a separate object for each of these names; the shared number and type are what
  // lead both to one node id, with a lookup counted for each name.
  root->items["a"] = {S_IFREG | 0644, 7};
  root->items["b"] = {S_IFREG | 0644, 7};
  root->items["n"] = {S_IFREG | 0644};
  EntryOut a = Lookup(1, "a");
  EntryOut b = Lookup(1, "b");
  EXPECT_EQ(a.NodeId, b.NodeId);  // equal stable attributes are one inode
  EXPECT_EQ(LookupCount(Known(a.NodeId).get()), 2u);
  // New objects with automatic numbers are new nodes each time.
  EntryOut n1 = Lookup(1, "n");
  // Takes the name out of the tree without a Forget, so the first node still has its lookup
  // counted when the second one is created.
  root->Inode::RmChild({"n"});
  EntryOut n2 = Lookup(1, "n");
  EXPECT_NE(n1.NodeId, n2.NodeId);
  EXPECT_NE(n1.Attr.Ino, n2.Attr.Ino);
}

TEST_F(BridgeTest, HandlesAreReusedLastInFirstOut) {
  root->items["f"] = {S_IFREG | 0644};
  EntryOut e = Lookup(1, "f");
  // MemRegularFile opens without a handle; give it one through a node of our own.
  struct WithHandle : Inode, NodeOpener {
    OpenResult Open(Context&, uint32_t) override { return {std::make_shared<FileHandle>(), 0, OK}; }
  };
  Attach("h2", std::make_shared<WithHandle>(), fs::StableAttr{S_IFREG, 5, 0});
  EntryOut h = Lookup(1, "h2");
  // Handle numbers start at 1 because 0 stands for no handle. Releasing 1 while 2 stays open makes
  // the next open return 1 rather than 3.
  uint64_t a = Open(h.NodeId), b = Open(h.NodeId);
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(b, 2u);
  ReleaseIn rel{};
  rel.Header = H(h.NodeId);
  rel.Fh = a;
  raw->Release(cancel, &rel);
  EXPECT_EQ(Open(h.NodeId), a);
  EXPECT_EQ(Open(e.NodeId), 0u);  // an open without a handle never gets one
  rel.Fh = 0;
  raw->Release(cancel, &rel);  // nothing to do
}

TEST_F(BridgeTest, AttributeDefaults) {
  // Returns a prepared Attr unchanged, so whatever else appears in the reply was filled in by the
  // bridge.
  struct Raw : Inode, NodeGetattrer {
    fuse::Attr a{};
    Errno Getattr(Context&, FileHandle*, AttrOut* out) override {
      out->Attr = a;
      return OK;
    }
  };
  // Blocks are 512-byte units rounded up to whole 4096-byte blocks: 1 byte gives 8, 4097 bytes
  // take two blocks and give 16, and 0 gives 0. A mode of 0 gets default permissions by type
  // unless nullPerms is set, and a nonzero one such as 0600 only gains the type bits.
  struct Case {
    uint32_t stable, mode;
    uint64_t size;
    bool nullPerms;
    uint32_t wantMode;
    uint64_t wantBlocks;
  } cases[] = {
      {S_IFREG, 0, 1, false, S_IFREG | 0644, 8},
      {S_IFDIR, 0, 0, false, S_IFDIR | 0755, 0},
      {S_IFREG, 0, 4097, false, S_IFREG | 0644, 16},
      {S_IFREG, 0, 1, true, S_IFREG, 8},
      {S_IFREG, 0600, 1, false, S_IFREG | 0600, 8},
  };
  for (const auto& c : cases) {
    Options o;
    o.NullPermissions = c.nullPerms;
    Build(o);
    auto n = std::make_shared<Raw>();
    n->a.Mode = c.mode;
    n->a.Size = c.size;
    Attach("x", n, fs::StableAttr{c.stable, 0, 0});
    EntryOut e = Lookup(1, "x");
    GetAttrIn in{};
    in.Header = H(e.NodeId);
    AttrOut out{};
    ASSERT_EQ(raw->GetAttr(cancel, &in, &out), OK);
    EXPECT_EQ(out.Attr.Mode, c.wantMode) << std::oct << c.mode;
    EXPECT_EQ(out.Attr.Blksize, 4096u);
    EXPECT_EQ(out.Attr.Blocks, c.wantBlocks) << c.size;
  }
}

TEST_F(BridgeTest, EntryTimeoutFillsOnlyWhatTheNodeLeftAtZero) {
  Options o;
  o.EntryTimeout = std::chrono::milliseconds(1500);
  Build(o);
  root->items["f"] = {S_IFREG | 0644};
  EntryOut e = Lookup(1, "f");
  // 1500 ms is split into 1 whole second and 500000000 ns.
  EXPECT_EQ(e.EntryValid, 1u);
  EXPECT_EQ(e.EntryValidNsec, 500000000u);

  struct Timed : Inode, NodeLookuper {
    std::pair<std::shared_ptr<Inode>, Errno> Lookup(Context& ctx, std::string_view, EntryOut* out) override {
      // 7 seconds in nanoseconds, set by the node itself; the 1.5 s option must not replace it.
      out->SetEntryTimeout(7000000000);
      return {NewInode(ctx, std::make_shared<MemRegularFile>(), fs::StableAttr{S_IFREG, 0, 0}), OK};
    }
  };
  auto t = std::make_shared<Timed>();
  raw = NewNodeFS(t, o);
  EntryOut kept{};
  InHeader h = H(1);
  ASSERT_EQ(raw->Lookup(cancel, &h, "x", &kept), OK);
  EXPECT_EQ(kept.EntryTimeout(), 7000000000);
}

TEST_F(BridgeTest, DefaultsOfMissingCapabilities) {
  // Implements no capability, so each status below is the bridge's own fallback: some operations
  // are refused, while listing attributes and StatFs succeed.
  auto plain = std::make_shared<PlainDir>();
  raw = NewNodeFS(plain, Options{});
  InHeader h = H(1);
  CreateIn cin{};
  cin.Header = h;
  CreateOut cout{};
  EXPECT_EQ(raw->Create(cancel, &cin, "x", &cout), EROFS);
  OpenIn oin{};
  oin.Header = h;
  OpenOut oout{};
  EXPECT_EQ(raw->Open(cancel, &oin, &oout), ENOTSUP);
  std::vector<uint8_t> buf(8);
  EXPECT_EQ(raw->GetXAttr(cancel, &h, "user.a", buf).second, ENODATA);
  EXPECT_EQ(raw->ListXAttr(cancel, &h, buf), std::make_pair(uint32_t(0), OK));
  MkdirIn min{};
  min.Header = h;
  EntryOut e{};
  EXPECT_EQ(raw->Mkdir(cancel, &min, "d", &e), ENOTSUP);
  StatfsOut st{};
  EXPECT_EQ(raw->StatFs(cancel, &h, &st), OK);
  // Without an unlinker the name just leaves the tree.
  Context ctx;
  auto f = plain->NewInode(ctx, std::make_shared<MemRegularFile>(), fs::StableAttr{S_IFREG, 0, 0});
  plain->AddChild("f", f, false);
  EXPECT_EQ(raw->Unlink(cancel, &h, "f"), OK);
  EXPECT_EQ(plain->GetChild("f"), nullptr);
}

TEST_F(BridgeTest, LseekWithoutASeeker) {
  struct Sized : Inode, NodeGetattrer {
    Errno Getattr(Context&, FileHandle*, AttrOut* out) override {
      out->Attr.Size = 100;
      return OK;
    }
  };
  Attach("s", std::make_shared<Sized>(), fs::StableAttr{S_IFREG, 0, 0});
  EntryOut e = Lookup(1, "s");
  // With no seeker the file counts as one run of data followed by a hole at its size, 100. Data
  // can be found at 10 but not at 100; a hole can be found at 100, but 101 lies past the end.
  // Other whence values are refused.
  struct Case {
    uint32_t whence;
    uint64_t off;
    Status st;
    uint64_t want;
  } cases[] = {{SEEK_DATA, 10, OK, 10}, {SEEK_DATA, 100, ENXIO, 0}, {SEEK_HOLE, 100, OK, 100},
               {SEEK_HOLE, 101, ENXIO, 0}, {SEEK_SET, 0, ENOTSUP, 0}};
  for (const auto& c : cases) {
    LseekIn in{};
    in.Header = H(e.NodeId);
    in.Offset = c.off;
    in.Whence = c.whence;
    LseekOut out{};
    EXPECT_EQ(raw->Lseek(cancel, &in, &out), c.st) << c.whence << " " << c.off;
    if (c.st == OK) {
      EXPECT_EQ(out.Offset, c.want);
    }
  }
}

TEST_F(BridgeTest, MkdirCompletesABareModeAndRefusesAnotherType) {
  MkdirIn in{};
  in.Header = H(1);
  in.Mode = 0755;
  EntryOut e{};
  ASSERT_EQ(raw->Mkdir(cancel, &in, "d", &e), OK);
  EXPECT_EQ(e.Attr.Mode, uint32_t(S_IFDIR | 0755));
  in.Mode = S_IFREG | 0644;
  // Caught by hand rather than with EXPECT_THROW because the message is checked too. It prints
  // modes in octal, hence 40000 and 100644.
  try {
    (void)raw->Mkdir(cancel, &in, "e", &e);
    FAIL() << "no panic";
  } catch (const base::Panic& p) {
    EXPECT_THAT(p.Message(), HasSubstr("Mkdir: mode must be S_IFDIR (40000), got 100644"));
  }
}

TEST_F(BridgeTest, GetattrBorrowsAnOpenHandleAndReleaseWaitsForIt) {
  // Getattr parks inside the node until letGo is set, and both methods log to events, which shows
  // the order in which the bridge let them through.
  struct Slow : Inode, NodeOpener, NodeGetattrer, NodeReleaser {
    std::mutex mu;
    std::condition_variable cv;
    bool inGetattr = false, letGo = false;
    std::vector<std::string> events;
    FileHandle* seen = nullptr;
    OpenResult Open(Context&, uint32_t) override { return {std::make_shared<FileHandle>(), 0, OK}; }
    Errno Getattr(Context&, FileHandle* f, AttrOut*) override {
      std::unique_lock l(mu);
      seen = f;
      inGetattr = true;
      cv.notify_all();
      // Waiting gives up mu, so the test thread can inspect the state and a Release arriving too
      // early could still record itself.
      cv.wait(l, [&] { return letGo; });
      events.push_back("getattr done");
      return OK;
    }
    Errno Release(Context&, FileHandle*) override {
      std::lock_guard l(mu);
      events.push_back("release");
      cv.notify_all();
      return OK;
    }
  };
  auto n = std::make_shared<Slow>();
  Attach("s", n, fs::StableAttr{S_IFREG, 0, 0});
  EntryOut e = Lookup(1, "s");
  uint64_t fh = Open(e.NodeId);
  std::thread getattr([&] {
    GetAttrIn in{};
    in.Header = H(e.NodeId);
    AttrOut out{};
    (void)raw->GetAttr(cancel, &in, &out);
  });
  {
    std::unique_lock l(n->mu);
    // The release may start only once Getattr is inside the node; otherwise it could win the race
    // and leave no open handle to borrow.
    n->cv.wait(l, [&] { return n->inGetattr; });
    // The request carried no handle, so a non-null one here was supplied by the bridge.
    EXPECT_NE(n->seen, nullptr);
  }
  std::thread release([&] {
    ReleaseIn rel{};
    rel.Header = H(e.NodeId);
    rel.Fh = fh;
    raw->Release(cancel, &rel);
  });
  {
    // The release must not reach the node while the borrowed handle is in use.
    std::unique_lock l(n->mu);
    // A correct bridge passes however slow the machine is. A premature release is noticed if it
    // reaches the node within the 100 ms.
    EXPECT_FALSE(n->cv.wait_for(l, std::chrono::milliseconds(100), [&] { return !n->events.empty(); }));
    n->letGo = true;
    n->cv.notify_all();
  }
  // Both threads are joined before events is read, so no lock is needed below.
  getattr.join();
  release.join();
  EXPECT_THAT(n->events, ElementsAre("getattr done", "release"));
}

TEST_F(BridgeTest, ForgetCompactsTheTablesBelowOnePercent) {
  // 999 files and the root make 1000 known nodes, so one percent is 10. Each file is looked up
  // once, which lets a Forget of 1 drop it completely. Exactly 10 left doesn't trigger compaction;
  // the limit is strict.
  for (int i = 0; i < 999; i++) root->items["f" + std::to_string(i)] = {S_IFREG | 0644};
  std::vector<uint64_t> ids;
  for (int i = 0; i < 999; i++) ids.push_back(Lookup(1, "f" + std::to_string(i)).NodeId);
  EXPECT_EQ(NodeCountHigh(), 1000u);
  // Forget down to 10 known (the root included): no compaction yet.
  for (size_t i = 0; i < 990; i++) raw->Forget(ids[i], 1);
  EXPECT_EQ(NodeCountHigh(), 1000u);
  raw->Forget(ids[990], 1);  // 9 left: below 1 %
  EXPECT_EQ(NodeCountHigh(), 9u);
}

TEST_F(BridgeTest, DirectoryListingPagingAndRestarts) {
  for (const char* n : {"a", "b", "c", "d", "e"}) root->items[n] = {S_IFREG | 0644};
  OpenIn oin{};
  oin.Header = H(1);
  OpenOut oout{};
  ASSERT_EQ(raw->OpenDir(cancel, &oin, &oout), OK);
  uint64_t fh = oout.Fh;
  // Room for three 24+8-byte records.
  EXPECT_THAT(List(1, fh, 0, 96), ElementsAre("a", "b", "c"));
  // Still 1 after the next read as well: continuing at the offset where the last reply ended
  // reuses the open stream.
  EXPECT_EQ(root->readdirs, 1);
  EXPECT_THAT(List(1, fh, 3, 4096), ElementsAre("d", "e"));  // "d" was kept back
  EXPECT_EQ(root->readdirs, 1);
  EXPECT_THAT(List(1, fh, 1, 4096), ElementsAre("b", "c", "d", "e"));  // seek back: a new stream
  EXPECT_EQ(root->readdirs, 2);
  EXPECT_THAT(List(1, fh, 9, 4096), ElementsAre());
  // Offset 0 lies behind the position reached by the read at 9, so this call opens the third
  // stream.
  EXPECT_THAT(List(1, fh, 0, 4096), ElementsAre("a", "b", "c", "d", "e"));
  EXPECT_EQ(root->readdirs, 3);  // past the end is a seek forward, not a new stream

  // Takes effect because the next read starts at offset 0 again and thus opens a new stream.
  root->failAfter = 0;
  Status st;
  EXPECT_THAT(List(1, fh, 0, 4096, &st), ElementsAre());
  EXPECT_EQ(st, EIO);
  // The two names read before the failure are returned with OK. The error isn't lost: the
  // following read at offset 2 reports it.
  root->failAfter = 2;
  EXPECT_THAT(List(1, fh, 0, 4096, &st), ElementsAre("a", "b"));
  EXPECT_EQ(st, OK);
  List(1, fh, 2, 4096, &st);
  EXPECT_EQ(st, EIO);

  ReleaseIn rel{};
  rel.Header = H(1);
  rel.Fh = fh;
  // Directory handles are reused like file handles: the number freed here comes back from the next
  // OpenDir.
  raw->ReleaseDir(&rel);
  ASSERT_EQ(raw->OpenDir(cancel, &oin, &oout), OK);
  EXPECT_EQ(oout.Fh, fh);
}

TEST_F(BridgeTest, ListingWithoutAReaddirerShowsTheTree) {
  auto plain = std::make_shared<PlainDir>();
  raw = NewNodeFS(plain, Options{});
  Context ctx;
  // The children are linked directly, without any lookup; the tree alone is enough for them to be
  // listed.
  plain->AddChild("x", plain->NewInode(ctx, std::make_shared<MemRegularFile>(), fs::StableAttr{S_IFREG, 11, 0}), false);
  plain->AddChild("y", plain->NewInode(ctx, std::make_shared<PlainDir>(), fs::StableAttr{S_IFDIR, 12, 0}), false);
  OpenIn oin{};
  oin.Header = H(1);
  OpenOut oout{};
  ASSERT_EQ(raw->OpenDir(cancel, &oin, &oout), OK);
  EXPECT_THAT(List(1, oout.Fh, 0, 4096), ElementsAre("x", "y"));
}

TEST_F(BridgeTest, ReadDirPlusLooksEachNameUp) {
  Options o;
  o.NegativeTimeout = std::chrono::seconds(3);
  Build(o);
  root->items["f"] = {S_IFREG | 0644};
  root->items["gone"] = {S_IFREG | 0644};
  root->items["d"] = {S_IFDIR | 0755};
  root->missing.insert("gone");
  OpenIn oin{};
  oin.Header = H(1);
  OpenOut oout{};
  ASSERT_EQ(raw->OpenDir(cancel, &oin, &oout), OK);
  std::vector<EntryOut> entries;
  EXPECT_THAT(List(1, oout.Fh, 0, 4096, nullptr, true, &entries), ElementsAre("d", "f", "gone"));
  EXPECT_NE(entries[1].NodeId, 0u);
  // Returning an entry with attributes counts as a lookup of that node, just as a separate Lookup
  // would.
  EXPECT_EQ(LookupCount(Known(entries[1].NodeId).get()), 1u);
  // A name that can't be found stays in the listing, with node id 0 and the 3 s negative timeout.
  // Names arrive sorted, so index 2 is "gone".
  EXPECT_EQ(entries[2].NodeId, 0u);
  EXPECT_EQ(entries[2].EntryTimeout(), 3000000000);
}

TEST_F(BridgeTest, ChildrenTableGrowsAndCompactsInOrder) {
  Context ctx;
  auto dir = std::make_shared<PlainDir>();
  root->NewInode(ctx, dir, fs::StableAttr{S_IFDIR, 0, 0});
  std::map<std::string, std::shared_ptr<Inode>> kids;
  std::vector<size_t> caps;
  for (const char* n : {"a", "b", "c"}) {
    kids[n] = root->NewInode(ctx, std::make_shared<MemRegularFile>(), fs::StableAttr{S_IFREG, 0, 0});
    dir->AddChild(n, kids[n], false);
    caps.push_back(Cap(dir.get()));
  }
  // The sizes match twice the live children plus one whenever the table is full: 0 children give
  // 1, 1 gives 3, and the third child still fits.
  EXPECT_THAT(caps, ElementsAre(1u, 3u, 3u));
  dir->RmChild({"b"});
  kids["d"] = root->NewInode(ctx, std::make_shared<MemRegularFile>(), fs::StableAttr{S_IFREG, 0, 0});
  dir->AddChild("d", kids["d"], false);
  // Removing "b" leaves its slot in use, so adding "d" finds the table full. It is rebuilt for the
  // 2 live children, giving 2 * 2 + 1 = 5, and the survivors keep their order.
  EXPECT_EQ(Cap(dir.get()), 5u);
  std::vector<std::string> order;
  for (auto& [n, ch] : dir->Children()) order.push_back(n);
  EXPECT_THAT(order, ElementsAre("a", "c", "d"));
}

TEST_F(BridgeTest, TreeEditsKeepLinksInStep) {
  Context ctx;
  auto mk = [&] { return root->NewInode(ctx, std::make_shared<MemRegularFile>(), fs::StableAttr{S_IFREG, 0, 0}); };
  auto d1 = root->NewInode(ctx, std::make_shared<PlainDir>(), fs::StableAttr{S_IFDIR, 0, 0});
  ASSERT_TRUE(root->AddChild("d1", d1, false));
  auto x = mk(), y = mk();
  ASSERT_TRUE(d1->AddChild("n", x, false));
  // Without overwrite a taken name is refused and the old child stays; with it, the old child is
  // unlinked.
  EXPECT_FALSE(d1->AddChild("n", y, false));
  EXPECT_EQ(d1->GetChild("n"), x);
  EXPECT_TRUE(d1->AddChild("n", y, true));
  EXPECT_EQ(x->Parent().second, nullptr);  // lost its only link

  // Removal is all or nothing: one unknown name makes the call fail, and "n" stays. The second
  // value tells whether the directory itself is still live.
  EXPECT_EQ(d1->RmChild({"n", "missing"}), std::make_pair(false, true));
  EXPECT_EQ(d1->GetChild("n"), y);

  auto z = mk();
  d1->AddChild("m", z, false);
  EXPECT_FALSE(d1->MvChild("m", d1.get(), "n", false));
  // Overwriting takes away y's last link, and as nothing looked it up or made it persistent, it is
  // forgotten.
  EXPECT_TRUE(d1->MvChild("m", d1.get(), "n", true));
  EXPECT_EQ(d1->GetChild("n"), z);
  EXPECT_TRUE(y->Forgotten());

  // Swapping a name with itself in one directory must leave the child in place.
  d1->ExchangeChild("n", d1.get(), "n");
  EXPECT_EQ(d1->GetChild("n"), z);

  // The last child gone, a directory nobody looked up or keeps leaves its parent too.
  EXPECT_EQ(d1->RmChild({"n"}), std::make_pair(true, false));
  EXPECT_EQ(root->GetChild("d1"), nullptr);
}

TEST_F(BridgeTest, ADirectoryHasOneParent) {
  Context ctx;
  auto d = root->NewInode(ctx, std::make_shared<PlainDir>(), fs::StableAttr{S_IFDIR, 0, 0});
  auto p1 = root->NewInode(ctx, std::make_shared<PlainDir>(), fs::StableAttr{S_IFDIR, 0, 0});
  root->AddChild("p1", p1, false);
  p1->AddChild("d", d, false);
  // The second link moves the directory instead of adding a parent, so its path is "d2" and not
  // "p1/d". Regular files may have several links.
  root->AddChild("d2", d, false);
  EXPECT_EQ(d->Parent().first, "d2");
  EXPECT_EQ(d->Path(root.get()), "d2");
}

TEST_F(BridgeTest, PathsAndOrphans) {
  Context ctx;
  EXPECT_EQ(root->Path(root.get()), "");
  auto a = root->NewInode(ctx, std::make_shared<PlainDir>(), fs::StableAttr{S_IFDIR, 0, 0});
  // Persistent, so the node outlives the removal of its only name and can still be asked for a
  // path.
  auto f = root->NewPersistentInode(ctx, std::make_shared<MemRegularFile>(), fs::StableAttr{S_IFREG, 0, 0});
  root->AddChild("a", a, false);
  a->AddChild("f", f, false);
  EXPECT_EQ(f->Path(root.get()), "a/f");
  EXPECT_EQ(f->Path(nullptr), "a/f");
  a->RmChild({"f"});
  EXPECT_FALSE(f->Forgotten());  // still persistent
  // With no parent left there is no real path to the root, so a made-up one is returned and a
  // single log line notes the orphan.
  EXPECT_THAT(f->Path(root.get()), ::testing::MatchesRegex("\\.vellum\\.[0-9]+/deleted"));
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_THAT(logs[0], HasSubstr("is orphaned"));
  f->ForgetPersistent();
  EXPECT_TRUE(f->Forgotten());
}

TEST_F(BridgeTest, RemoveRefMisuseIsFatal) {
  EXPECT_THROW((void)RemoveRef(root.get(), 1, true), base::Panic);
  EXPECT_THROW((void)RemoveRef(root.get(), 5, false), base::Panic);
}

TEST(LockOrderTest, LocksEachNodeOnceInAddressOrder) {
  auto a = std::make_shared<PlainDir>(), b = std::make_shared<PlainDir>();
  // std::less gives a total order even for pointers to unrelated objects, which a plain < doesn't
  // promise.
  Inode* lo = std::min(a.get(), b.get(), std::less<Inode*>());
  Inode* hi = lo == a.get() ? b.get() : a.get();
  std::vector<Inode*> ns{hi, lo, nullptr, lo};
  lockNodes(ns);
  // The vector is sorted in place, nulls first. Duplicates end up side by side, which makes it
  // possible to lock each node once by comparing neighbours; unlockNodes is given the same sorted
  // vector.
  EXPECT_THAT(ns, ElementsAre(nullptr, lo, lo, hi));
  unlockNodes(ns);
  // Passing one node twice must neither block on its own lock nor release it twice.
  lockNode2(a.get(), a.get());
  unlockNode2(a.get(), a.get());
}

TEST(MemRegularFileTest, ReadWriteAndTruncate) {
  MemRegularFile f;
  f.Data = {'h', 'e', 'l', 'l', 'o'};
  Context ctx;
  std::vector<uint8_t> buf(10);
  // Reading at 3 in five bytes yields the 2 that remain, although the buffer has room for 10. A
  // read at exactly the size, 5, is an empty success.
  auto [r, st] = f.Read(ctx, nullptr, buf, 3);
  auto [bytes, bst] = r->Bytes(buf);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "lo");
  auto [r2, st2] = f.Read(ctx, nullptr, buf, 5);
  EXPECT_EQ(r2->Size(), 0u);
  const uint8_t two[] = {'x', 'y'};
  // Writing past the end fills the gap: bytes 5 and 6 become zero, and the size grows to 7 + 2 =
  // 9.
  EXPECT_EQ(f.Write(ctx, nullptr, two, 7), std::make_pair(uint32_t(2), OK));
  EXPECT_EQ(f.Data, (std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o', 0, 0, 'x', 'y'}));
  SetAttrIn in{};
  AttrOut out{};
  // No bit is set in Valid, so nothing changes and the call just reports the current size. Size
  // counts only once FATTR_SIZE is set.
  EXPECT_EQ(f.Setattr(ctx, nullptr, &in, &out), OK);
  EXPECT_EQ(out.Attr.Size, 9u);
  in.Valid = FATTR_SIZE;
  in.Size = 2;
  EXPECT_EQ(f.Setattr(ctx, nullptr, &in, &out), OK);
  EXPECT_EQ(out.Attr.Size, 2u);
  EXPECT_EQ(f.Data, (std::vector<uint8_t>{'h', 'e'}));
  OpenResult o = f.Open(ctx, O_RDWR | O_TRUNC);
  // The file opens without a handle object, which is why the bridge answers such opens with handle
  // 0.
  EXPECT_EQ(o.fh, nullptr);
  EXPECT_EQ(o.fuseFlags, FOPEN_KEEP_CACHE);
}

}  // namespace norvak::fuse::fs
