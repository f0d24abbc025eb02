#include "buildengine/session/dirsync/dirsync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "buildengine/session/dirsync/batch.h"
#include "buildengine/session/dirsync/dirsync_testing.h"

namespace norvak::buildengine::session::dirsync {
namespace {

namespace stdfs = std::filesystem;

class DirSync : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/dirsync-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    src_ = base_ + "/src";
    dst_ = base_ + "/dst";
    stdfs::create_directories(src_);
    stdfs::create_directories(dst_);
  }
  void TearDown() override { stdfs::remove_all(base_); }

  static void write(const std::string& path, const std::string& data, mode_t mode = 0644) {
    stdfs::create_directories(stdfs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << data;
    ::chmod(path.c_str(), mode);
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Sends fs into dst_ through an in-process stream; both halves' errors.
  std::pair<base::Error, base::Error> transfer(const FS& fs, ReceiveOpt opt = {}) {
    auto [a, b] = Pipe();
    base::Error sendErr;
    std::thread t([&, a = a.get()] { sendErr = Send(base::Context::Background(), *a, fs, nullptr); });
    auto recvErr = Receive(base::Context::Background(), *b, dst_, opt);
    b.reset();  // the sender sees the end of its peer
    t.join();
    return {sendErr, recvErr};
  }

  // The receiving half fed the given packets, as a peer that sends what it likes would.
  base::Error feed(const std::vector<Packet>& packets, ReceiveOpt opt = {.merge = true}) {
    auto [peer, me] = Pipe();
    for (const auto& p : packets) peer->Send(p).IgnoreError();  // in memory; cannot fail
    peer->CloseSend().IgnoreError();
    return Receive(base::Context::Background(), *me, dst_, opt);
  }

  // The same through a stream that hands the packets over as they are, as a stream of typed
  // messages does: the receiver must not count on its stream's decoder.
  base::Error feedRaw(const std::vector<Packet>& packets) {
    struct raw final : Stream {
      std::vector<Packet> in;
      size_t at = 0;
      base::Error Send(const Packet&) override { return {}; }
      base::Error Recv(Packet& p) override {
        if (at == in.size()) return base::ErrEOF;
        p = in[at++];
        return {};
      }
    } s;
    s.in = packets;
    return Receive(base::Context::Background(), s, dst_, {.merge = true});
  }

  static Packet stat(const std::string& path, mode_t mode, uint32_t id, const std::string& link = "", int64_t size = 0) {
    Packet p;
    p.set_type(Packet::STAT);
    p.set_id(id);
    auto* s = p.mutable_stat();
    s->set_path(path);
    s->set_mode(mode);
    s->set_uid(::getuid());
    s->set_gid(::getgid());
    s->set_linkname(link);
    s->set_size(size);
    return p;
  }
  static Packet end() {
    Packet p;
    p.set_type(Packet::STAT);
    return p;
  }
  static Packet data(uint32_t id, const std::string& d) {
    Packet p;
    p.set_type(Packet::DATA);
    p.set_id(id);
    p.set_data(d);
    return p;
  }
  static Packet fin() {
    Packet p;
    p.set_type(Packet::FIN);
    return p;
  }
  static Packet batch(const std::vector<Packet>& packets) {
    Packet p;
    p.set_type(Packet::BATCH);
    for (const auto& q : packets) *p.add_packets() = q;
    return p;
  }

  std::string base_, src_, dst_;
};

TEST_F(DirSync, CopiesFilesFoldersLinksModesAndTimes) {
  write(src_ + "/a.txt", "alpha", 0640);
  write(src_ + "/sub/deep/b.bin", std::string(3 * kDataPiece + 17, 'x'), 0755);
  write(src_ + "/empty.txt", "");
  write(src_ + "/latin1-caf\xe9", "not UTF-8");  // names are bytes
  stdfs::create_directories(src_ + "/emptydir");
  ::chmod((src_ + "/emptydir").c_str(), 0711);
  stdfs::create_symlink("sub/deep/b.bin", src_ + "/link");
  ASSERT_EQ(::link((src_ + "/a.txt").c_str(), (src_ + "/sub/hard").c_str()), 0);
  ASSERT_EQ(::mkfifo((src_ + "/fifo").c_str(), 0600), 0);
  timespec t[2] = {{1000, 5}, {1000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (src_ + "/sub").c_str(), t, 0), 0);

  auto [sendErr, recvErr] = transfer(*NewFS(src_));
  ASSERT_FALSE(sendErr) << sendErr.Message();
  ASSERT_FALSE(recvErr) << recvErr.Message();

  EXPECT_EQ(read(dst_ + "/a.txt"), "alpha");
  EXPECT_EQ(read(dst_ + "/sub/deep/b.bin"), read(src_ + "/sub/deep/b.bin"));
  EXPECT_EQ(read(dst_ + "/empty.txt"), "");
  EXPECT_EQ(read(dst_ + "/latin1-caf\xe9"), "not UTF-8");
  EXPECT_EQ(stdfs::read_symlink(dst_ + "/link"), "sub/deep/b.bin");
  struct stat a, h, d, e, f, sub;
  ASSERT_EQ(::stat((dst_ + "/a.txt").c_str(), &a), 0);
  ASSERT_EQ(::stat((dst_ + "/sub/hard").c_str(), &h), 0);
  EXPECT_EQ(a.st_ino, h.st_ino);
  EXPECT_EQ(a.st_mode & 07777, 0640u);
  ASSERT_EQ(::stat((dst_ + "/sub/deep/b.bin").c_str(), &d), 0);
  EXPECT_EQ(d.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((dst_ + "/emptydir").c_str(), &e), 0);
  EXPECT_EQ(e.st_mode & 07777, 0711u);
  ASSERT_EQ(::lstat((dst_ + "/fifo").c_str(), &f), 0);
  EXPECT_TRUE(S_ISFIFO(f.st_mode));
  ASSERT_EQ(::stat((dst_ + "/sub").c_str(), &sub), 0);
  EXPECT_EQ(sub.st_mtim.tv_sec, 1000);
  EXPECT_EQ(sub.st_mtim.tv_nsec, 5);
}

// Small packets travel in batches both ways; a tree large enough to fill several, with pieces
// on either side of the size that goes alone, arrives whole and each file with its own bytes.
TEST_F(DirSync, ATreeOfManyBatchesArrivesWhole) {
  const std::string longName(120, 'n');
  const int files = 2500;
  for (int i = 0; i < files; ++i) {
    write(src_ + "/d" + std::to_string(i % 7) + "/" + longName + std::to_string(i), std::string(100 + i % 300, char('a' + i % 26)),
          0600 | (i % 2 ? 0044 : 0));
  }
  for (size_t size : {kInlinePiece - 1, kInlinePiece, kInlinePiece + 1, kBatchBytes + 3}) {
    write(src_ + "/d3/piece" + std::to_string(size), std::string(size, 'p'));
  }
  auto [sendErr, recvErr] = transfer(*NewFS(src_));
  ASSERT_FALSE(sendErr) << sendErr.Message();
  ASSERT_FALSE(recvErr) << recvErr.Message();
  int compared = 0;
  for (const auto& e : stdfs::recursive_directory_iterator(src_)) {
    const std::string rel = e.path().string().substr(src_.size());
    SCOPED_TRACE(rel);
    struct stat a, b;
    ASSERT_EQ(::lstat(e.path().c_str(), &a), 0);
    ASSERT_EQ(::lstat((dst_ + rel).c_str(), &b), 0);
    EXPECT_EQ(a.st_mode, b.st_mode);
    if (!S_ISREG(a.st_mode)) continue;
    EXPECT_EQ(a.st_mtim.tv_sec * 1000000000 + a.st_mtim.tv_nsec, b.st_mtim.tv_sec * 1000000000 + b.st_mtim.tv_nsec);
    ASSERT_EQ(read(dst_ + rel), read(e.path()));
    ++compared;
  }
  EXPECT_EQ(compared, files + 4);
}

TEST_F(DirSync, PatternsAndFiltersChooseTheEntriesSent) {
  write(src_ + "/keep/a", "a");
  write(src_ + "/keep/skip.log", "s");
  write(src_ + "/other/b", "b");
  write(src_ + "/other/back.log", "k");
  FS fs = WithPatterns(*NewFS(src_), {"keep", "other/*.log"}, {"*/skip.log"}, {});
  fs = WithFilter(fs, [](Stat& st) {
    st.set_mode((st.mode() & ~07777u) | (S_ISDIR(st.mode()) ? 0700 : 0600));
    return true;
  });
  auto [sendErr, recvErr] = transfer(fs);
  ASSERT_FALSE(sendErr) << sendErr.Message();
  ASSERT_FALSE(recvErr) << recvErr.Message();
  EXPECT_TRUE(stdfs::exists(dst_ + "/keep/a"));
  EXPECT_FALSE(stdfs::exists(dst_ + "/keep/skip.log"));
  EXPECT_FALSE(stdfs::exists(dst_ + "/other/b"));
  EXPECT_TRUE(stdfs::exists(dst_ + "/other/back.log"));
  struct stat st;
  ASSERT_EQ(::stat((dst_ + "/keep/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(DirSync, AFollowedLinkComesWithWhatItPointsAt) {
  write(src_ + "/real/dir/file", "f");
  write(src_ + "/real/other", "o");
  write(src_ + "/z", "z");
  write(src_ + "/unrelated", "u");
  stdfs::create_symlink("real/dir", src_ + "/a");         // a folder
  stdfs::create_symlink("y", src_ + "/x");                // a chain to a file
  stdfs::create_symlink("/z", src_ + "/y");               // absolute: against the root
  stdfs::create_symlink("../../outside", src_ + "/out");  // leaves the root
  stdfs::create_symlink("../dir/file", src_ + "/real/up");
  FS fs = WithPatterns(*NewFS(src_), {}, {}, {"a", "x", "out", "real/up"});
  auto [sendErr, recvErr] = transfer(fs);
  ASSERT_FALSE(sendErr) << sendErr.Message();
  ASSERT_FALSE(recvErr) << recvErr.Message();
  std::vector<std::string> got;
  for (auto it = stdfs::recursive_directory_iterator(dst_); it != stdfs::recursive_directory_iterator(); ++it) {
    got.push_back(it->path().lexically_relative(dst_).string());
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"a", "out", "real", "real/dir", "real/dir/file", "real/up", "x", "y", "z"}));
  EXPECT_EQ(stdfs::read_symlink(dst_ + "/a"), "real/dir");
}

// A file changes between its listing and its bytes: the receiver gets what the file holds when
// it is sent, whichever way its size moved, and its bytes alone.
TEST_F(DirSync, AFileThatChangesAfterItsListingArrivesAsItIsWhenSent) {
  struct {
    const char* name;
    size_t listed;
    size_t sent;
  } cases[] = {
      {"grows a little", 5, 6},
      {"grows past a piece", 5, kDataPiece + 3},
      {"grows from nothing", 0, 9},
      {"shrinks", kDataPiece + 3, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(src_);
    const std::string listed(c.listed, 'l'), sent(c.sent, 's');
    write(src_ + "/f", listed);
    FS fs = *NewFS(src_);
    // Called once the file's stat is taken for the listing.
    fs.filters.push_back([&](Stat& st) {
      if (st.path() == "f") write(src_ + "/f", sent);
      return true;
    });
    auto [sendErr, recvErr] = transfer(fs);
    ASSERT_FALSE(sendErr) << sendErr.Message();
    ASSERT_FALSE(recvErr) << recvErr.Message();
    // A file listed empty is not asked for: it arrives as listed.
    EXPECT_EQ(read(dst_ + "/f"), c.listed == 0 ? "" : sent);
  }

  // A file the receiver made at the listing and something else wrote before its bytes came
  // ends with those bytes only, no tail of what was there.
  ReceiveOpt opt{.merge = true};
  opt.filter = [&](Stat& st) {
    if (st.path() == "z") write(dst_ + "/a", "older and longer");
    return true;
  };
  auto err = feed({stat("a", S_IFREG | 0644, 0, "", 3), stat("z", S_IFREG | 0644, 1), end(), data(0, "new"), data(0, ""),
                   fin()},
                  opt);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(read(dst_ + "/a"), "new");
}

TEST_F(DirSync, MergeKeepsWhatTheStreamDoesNotNameAndReplacesWhatItDoes) {
  write(src_ + "/f", "new");
  write(dst_ + "/old", "kept");
  stdfs::create_directories(dst_ + "/f");  // a folder where the stream has a file
  write(dst_ + "/f/x", "gone");
  ReceiveOpt merge;
  merge.merge = true;
  auto [sendErr, recvErr] = transfer(*NewFS(src_), merge);
  ASSERT_FALSE(recvErr) << recvErr.Message();
  EXPECT_EQ(read(dst_ + "/f"), "new");
  EXPECT_EQ(read(dst_ + "/old"), "kept");

  // Without merging, the destination ends as the source is.
  auto [sendErr2, recvErr2] = transfer(*NewFS(src_));
  ASSERT_FALSE(recvErr2) << recvErr2.Message();
  EXPECT_FALSE(stdfs::exists(dst_ + "/old"));
  EXPECT_EQ(read(dst_ + "/f"), "new");

  // Nothing goes into a folder that one of the stream's files, still to come, will replace.
  stdfs::create_directories(dst_ + "/g");
  EXPECT_TRUE(feed({stat("g", S_IFREG | 0644, 0, "", 1), stat("g/y", S_IFREG | 0644, 1), end(), data(0, "z"), data(0, ""), fin()}));
  EXPECT_FALSE(stdfs::exists(dst_ + "/g/y"));
}

// Nothing a peer sends lands outside the destination: names that climb or start at the root
// are refused, and a link received earlier is never a way out, nor is one already there.
TEST_F(DirSync, NothingThePeerSendsLandsOutsideTheDestination) {
  const std::string outside = base_ + "/outside";
  stdfs::create_directories(outside);
  const mode_t dir = S_IFDIR | 0755, reg = S_IFREG | 0644, lnk = S_IFLNK | 0777;
  struct testCase {
    const char* name;
    std::vector<Packet> packets;
  };
  std::vector<testCase> cases = {
      {"climbing name", {stat("../outside/pwned", reg, 0, "", 0), end(), fin()}},
      {"absolute name", {stat(outside + "/pwned", reg, 0), end(), fin()}},
      {"absolute link, then a file beneath it", {stat("esc", lnk, 0, outside), stat("esc/pwned", reg, 1), end(), fin()}},
      {"relative link out, then a file beneath it",
       {stat("esc", lnk, 0, "../outside"), stat("esc/pwned", reg, 1), end(), fin()}},
      {"link out, then bytes into it",
       {stat("d", dir, 0), stat("d/pwned", lnk, 1, outside + "/pwned"), stat("d/pwned", reg, 2, "", 4), end(),
        data(2, "evil"), data(2, ""), fin()}},
      {"hard link to a file outside", {stat("h", reg, 0, "../outside/target"), end(), fin()}},
      {"climbing name in a batch", {batch({stat("a", reg, 0), stat("../outside/pwned", reg, 1)}), end(), fin()}},
      {"the folder above, to change its mode", {stat("..", S_IFDIR | 0777, 0), end(), fin()}},
  };
  struct stat above;
  ASSERT_EQ(::stat(base_.c_str(), &above), 0);
  write(outside + "/target", "precious");
  for (const auto& c : cases) {
    for (bool decoded : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (decoded ? "" : ", not decoded on the way"));
      EXPECT_TRUE(decoded ? feed(c.packets) : feedRaw(c.packets)) << "accepted";
      EXPECT_FALSE(stdfs::exists(outside + "/pwned"));
      EXPECT_EQ(read(outside + "/target"), "precious");
      struct stat now;
      ASSERT_EQ(::stat(base_.c_str(), &now), 0);
      EXPECT_EQ(now.st_mode, above.st_mode);
      stdfs::remove_all(dst_);
      stdfs::create_directories(dst_);
    }
  }
  // A link the destination already held is replaced, not written through.
  stdfs::create_symlink(outside + "/target", dst_ + "/f");
  EXPECT_FALSE(feed({stat("f", reg, 0, "", 3), end(), data(0, "new"), data(0, ""), fin()}));
  EXPECT_EQ(read(outside + "/target"), "precious");
  EXPECT_EQ(read(dst_ + "/f"), "new");
  EXPECT_FALSE(stdfs::is_symlink(dst_ + "/f"));
}

TEST_F(DirSync, RefusesPacketsOutOfTurn) {
  const mode_t reg = S_IFREG | 0644;
  struct testCase {
    const char* name;
    std::vector<Packet> packets;
    const char* text;
  };
  std::vector<testCase> cases = {
      {"stream ends in the listing", {stat("a", reg, 0)}, "unexpected EOF"},
      {"data not asked for", {stat("a", reg, 0, "", 2), end(), data(7, "xx")}, "not asked for"},
      {"finish before the data", {stat("a", reg, 0, "", 2), end(), fin()}, "transfer ended before entry 0"},
      {"entry sent twice", {stat("a", reg, 0), stat("a", reg, 1)}, "sent twice"},
      {"sender's error", {[] {
                            Packet p;
                            p.set_type(Packet::ERR);
                            p.set_data("disk on fire");
                            return p;
                          }()},
       "sender failed: disk on fire"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = feed(c.packets);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find(c.text), std::string::npos) << err.Message();
  }
}

// The files' bytes are written beside the stream: what arrived before the stream was cut is
// written whole, with its mode and time, and a write that fails fails the transfer.
TEST_F(DirSync, WhatArrivedBeforeACutIsWrittenWholeAndAFailedWriteFailsTheTransfer) {
  const mode_t reg = S_IFREG | 0644;
  const int64_t when = 1500000000LL * 1000000000 + 987654321;
  auto withTime = [&](Packet p) {
    p.mutable_stat()->set_modtime(when);
    return p;
  };
  auto err = feed({withTime(stat("a", S_IFREG | 0751, 0, "", 5)), stat("b", reg, 1, "", 4), end(), data(0, "hello"),
                   data(0, ""), data(1, "pa")});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("unexpected EOF"), std::string::npos) << err.Message();
  EXPECT_EQ(read(dst_ + "/a"), "hello");
  struct stat st;
  ASSERT_EQ(::stat((dst_ + "/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  EXPECT_EQ(static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, when);
  EXPECT_EQ(read(dst_ + "/b"), "pa");

  // Once "a"'s bytes have come, their folder is swapped for a link, which no write may follow.
  stdfs::remove_all(dst_);
  stdfs::create_directories(dst_);
  ReceiveOpt opt{.merge = true};
  bool swapped = false;
  opt.progress = [&](int64_t, bool) {
    if (swapped) return;
    swapped = true;
    stdfs::rename(dst_ + "/d", dst_ + "/moved");
    stdfs::create_directory_symlink("moved", dst_ + "/d");
  };
  err = feed({stat("d", S_IFDIR | 0755, 0), stat("d/a", reg, 1, "", 1), stat("d/b", reg, 2, "", 1), end(), data(1, "x"),
              data(1, ""), data(2, "y"), data(2, ""), fin()},
             opt);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find(dst_ + "/d/"), std::string::npos) << err.Message();
  EXPECT_FALSE(stdfs::exists(dst_ + "/moved/b"));
}

TEST(DirSyncPacket, DecoderRefusesNamesThatAreNotCleanAndRelative) {
  for (const char* bad : {"", "/a", "..", "a/..", "a//b", "./a", "a/", "a/./b"}) {
    Packet p;
    p.set_type(Packet::STAT);
    p.mutable_stat()->set_path(bad);
    EXPECT_FALSE(DecodePacket(p.SerializeAsString()).ok()) << bad;
  }
  Packet p;
  p.set_type(Packet::STAT);
  p.mutable_stat()->set_path("a/b..c/.d");
  EXPECT_TRUE(DecodePacket(p.SerializeAsString()).ok());
  // A batch is held to the same, packet by packet, and holds no batch.
  Packet b;
  b.set_type(Packet::BATCH);
  *b.add_packets() = p;
  EXPECT_TRUE(DecodePacket(b.SerializeAsString()).ok());
  b.add_packets()->mutable_stat()->set_path("../a");
  EXPECT_FALSE(DecodePacket(b.SerializeAsString()).ok());
  b.mutable_packets()->RemoveLast();
  Packet nested = b;
  *b.add_packets() = nested;
  EXPECT_FALSE(DecodePacket(b.SerializeAsString()).ok());
  EXPECT_FALSE(DecodePacket("\x08\x63").ok());  // type 99
  EXPECT_FALSE(DecodePacket("\xff").ok());
}

}  // namespace
}  // namespace norvak::buildengine::session::dirsync
