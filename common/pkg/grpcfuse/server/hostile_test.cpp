// What a virtual machine that misbehaves can do to the host through the file server: hold
// descriptors, ask for huge reads, and lead path calls out of the share through links,
// also while the host swaps a link into the path.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "common/pkg/grpcfuse/server/server.h"
#include "common/pkg/grpcfuse/server/server_testing.h"

namespace norvak::grpcfuse::server {
namespace {

using namespace testing;
namespace winfs = ::norvak::platform::winfs;
using Stub = pb::PathFS::Stub;

constexpr int32_t kEMFILE = 24, kEPERM = 1, kENOENT = 2;

std::string In(const std::string& rel) { return std::string(kShare) + "/" + rel; }

class HostileClientTest : public FileServerFixture {
 protected:
  int32_t OpenCode(Stub* stub, const std::string& name, std::string* fd) {
    pb::OpenRequest req;
    req.set_name(name);
    auto resp = Call(&Stub::Open, req, stub);
    if (fd) *fd = resp.filedescriptor();
    return resp.status().code();
  }
};

TEST_F(HostileClientTest, HandlesAreCappedPerConnection) {
  Put(share() / "f", "x");
  fs_->MaxHandlesPerConnection = 20;
  std::vector<std::string> held;
  for (int i = 0; i < 20; ++i) {
    std::string fd;
    ASSERT_EQ(OpenCode(stub_.get(), In("f"), &fd), 0) << i;
    held.push_back(fd);
  }
  pb::CreateRequest cr;
  cr.set_name(In("new"));
  cr.set_flags(1);
  EXPECT_EQ(Call(&Stub::Create, cr).status().code(), kEMFILE);
  EXPECT_EQ(OpenCode(stub_.get(), In("f"), nullptr), kEMFILE);
  // The refused create made no file and left no write notice open.
  EXPECT_FALSE(fs::exists(share() / "new"));
  auto [before, after] = changes_->Of(std::string(kShareHost) + R"(\new)");
  EXPECT_EQ(before, after);

  // Another connection has its own allowance.
  auto other = NewStub();
  std::string theirs;
  EXPECT_EQ(OpenCode(other.get(), In("f"), &theirs), 0);
  // A release makes room again.
  EXPECT_EQ(Release(held.back()), 0);
  held.pop_back();
  std::string again;
  EXPECT_EQ(OpenCode(stub_.get(), In("f"), &again), 0);
  held.push_back(again);
  for (const auto& fd : held) EXPECT_EQ(Release(fd), 0);
  pb::ReleaseRequest rl;
  rl.set_filedescriptor(theirs);
  EXPECT_EQ(Call(&Stub::Release, rl, other.get()).status().code(), 0);
  EXPECT_EQ(fs_->OpenDescriptors(), 0u);
}

size_t OpenDescriptorCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST_F(HostileClientTest, OpensStopShortOfTheDescriptorLimit) {
  Put(share() / "f", "x");
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit low = saved;
  low.rlim_cur = OpenDescriptorCount() + 300;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  std::vector<std::string> held;
  int32_t last = 0;
  for (size_t i = 0; i < low.rlim_cur && last == 0; ++i) {
    std::string fd;
    last = OpenCode(stub_.get(), In("f"), &fd);
    if (last == 0) held.push_back(fd);
  }
  // Refused as too many open files, not as an I/O error, while descriptors are left over.
  EXPECT_EQ(last, kEMFILE);
  EXPECT_GT(held.size(), 100u);
  std::vector<int> spare;
  for (int i = 0; i < 16; ++i) {
    int fd = ::dup(0);
    EXPECT_GE(fd, 0) << "no descriptor left for the process's own work";
    if (fd >= 0) spare.push_back(fd);
  }
  for (int fd : spare) ::close(fd);
  // A new connection is still accepted and served.
  auto other = NewStub();
  pb::GetAttrPathRequest g;
  g.set_name(In("f"));
  EXPECT_EQ(Call(&Stub::GetAttrPath, g, other.get()).status().code(), 0);

  for (const auto& fd : held) Release(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}

long PeakRssKiB() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

TEST_F(HostileClientTest, ReadsAllocateWhatTheyReturn) {
  Put(share() / "small", "0123456789");
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13);
  Put(share() / "big", big);
  const std::string small_fd = OpenFile(In("small"), 0), big_fd = OpenFile(In("big"), 0);

  // Long requests answer the bytes that are there, the longest answer at most what the
  // virtual machine ever asks for at once.
  pb::ReadRequest rd;
  rd.set_filedescriptor(small_fd);
  rd.set_len(32 << 20);
  auto r = Call(&Stub::Read, rd);
  EXPECT_EQ(r.status().code(), 0);
  EXPECT_EQ(r.data(), "0123456789");
  rd.set_filedescriptor(big_fd);
  rd.set_offset(5);
  r = Call(&Stub::Read, rd);
  EXPECT_EQ(r.status().code(), 0);
  EXPECT_GE(r.data().size(), 1u << 20);
  EXPECT_LT(r.data().size(), 32u << 20);
  EXPECT_TRUE(r.data() == big.substr(5, r.data().size()));

  // Many long requests at once on the small file: what they ask for is never allocated.
  const long before = PeakRssKiB();
  std::vector<std::thread> readers;
  for (int t = 0; t < 32; ++t) {
    readers.emplace_back([&] {
      auto stub = NewStub();
      pb::ReadRequest req;
      req.set_filedescriptor(small_fd);
      req.set_len(32 << 20);
      for (int i = 0; i < 10; ++i) EXPECT_EQ(Call(&Stub::Read, req, stub.get()).data().size(), 10u);
    });
  }
  for (auto& t : readers) t.join();
  EXPECT_LT(PeakRssKiB() - before, 256 << 10) << "KiB of peak resident memory added by 320 reads of 10 bytes";
  EXPECT_EQ(Release(small_fd), 0);
  EXPECT_EQ(Release(big_fd), 0);
}

std::vector<std::string> Names(const pb::OpenDirResponse& r) {
  std::vector<std::string> out;
  for (const auto& d : r.dirs()) out.push_back(d.name());
  return out;
}

// The confinement holds also where no folder is protected, as corehost builds the server:
// listings and attribute calls then skip the hidden-entry checks, never the final-path one.
class ConfinementTest : public HostileClientTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    if (!GetParam()) protected_.clear();
    HostileClientTest::SetUp();
  }
};
std::string ProtectionName(const ::testing::TestParamInfo<bool>& info) { return info.param ? "WithAProtectedFolder" : "WithNone"; }

TEST_P(ConfinementTest, ListingsResolveBeneathTheShare) {
  Put(root_ / "c" / "Users" / "me" / "outside-secret", "s");
  // A folder of this machine outside the drives folder, named by links as it is here.
  const fs::path beyond = root_.string() + "-beyond";
  fs::create_directories(beyond);
  Put(beyond / "beyond-secret", "b");
  struct RemoveBeyond {
    fs::path p;
    ~RemoveBeyond() { fs::remove_all(p); }
  } remove_beyond{beyond};
  fs::create_symlink(beyond, share() / "abs_beyond");
  fs::create_symlink("../../../../../../../../.." + beyond.string(), share() / "rel_beyond");
  fs::create_directories(share() / "sub");
  Put(share() / "sub" / "inner", "i");
  fs::create_symlink("..", share() / "link_up");
  ASSERT_FALSE(winfs::CreateJunction(R"(C:\Users\me\share\jsub)", R"(C:\Users\me\share\sub)"));
  ASSERT_FALSE(winfs::CreateSymbolicLink(R"(C:\Users\me\share\abssub)", R"(C:\Users\me\share\sub)", 0));
  ASSERT_FALSE(winfs::CreateSymbolicLink(R"(C:\Users\me\share\relsub)", R"(sub)", 0));
  ASSERT_FALSE(winfs::CreateJunction(R"(C:\Users\me\share\jout)", R"(C:\Users\me-other)"));

  struct {
    const char* name;
    int32_t code;
    std::vector<std::string> entries;
  } cases[] = {
      {"link_up", kEPERM, {}},
      {"jout", kEPERM, {}},
      // Out of the drives folder, a link names nothing.
      {"abs_beyond", kENOENT, {}},
      {"rel_beyond", kENOENT, {}},
      // Links that stay in the share lead where they point.
      {"jsub", 0, {"inner"}},
      {"abssub", 0, {"inner"}},
      {"relsub", 0, {"inner"}},
  };
  for (const auto& c : cases) {
    pb::OpenDirRequest od;
    od.set_name(In(c.name));
    auto r = Call(&Stub::OpenDir, od);
    EXPECT_EQ(r.status().code(), c.code) << c.name;
    EXPECT_EQ(Names(r), c.entries) << c.name;
  }
  // Opening through them follows the same rule.
  std::string fd;
  EXPECT_EQ(OpenCode(stub_.get(), In("jsub/inner"), &fd), 0);
  EXPECT_EQ(Release(fd), 0);
  EXPECT_EQ(OpenCode(stub_.get(), In("link_up/outside-secret"), nullptr), kEPERM);
  for (const char* name : {"abs_beyond/beyond-secret", "rel_beyond/beyond-secret"}) {
    EXPECT_EQ(OpenCode(stub_.get(), In(name), nullptr), kENOENT) << name;
    pb::GetAttrPathRequest g;
    g.set_name(In(name));
    EXPECT_EQ(Call(&Stub::GetAttrPath, g).status().code(), kENOENT) << name;
  }
  // A listing of the share gives the links as links.
  pb::OpenDirRequest od;
  od.set_name(kShare);
  const auto share_list = Call(&Stub::OpenDir, od);
  for (const auto& d : share_list.dirs()) {
    if (d.name() == "abs_beyond" || d.name() == "rel_beyond") {
      EXPECT_EQ(d.mode() & 0170000, 0120000u) << d.name();
    }
  }
}
INSTANTIATE_TEST_SUITE_P(Protection, ConfinementTest, ::testing::Bool(), ProtectionName);

// The host swaps share/race, a folder of the share, with share/swap, a link to a folder
// outside it, as fast as it can, while the virtual machine calls through share/race. Both
// folders hold the same names; nothing the calls do or answer may come from the outside one.
// (A listing of the swapped name itself is ListingsResolveBeneathTheShare's.)
class SwapRaceTest : public ConfinementTest {
 protected:
  void SetUp() override {
    ConfinementTest::SetUp();
    inside_ = share() / "race";
    outside_ = root_ / "c" / "Users" / "me-other" / "out";
    for (const auto& [dir, word] : {std::pair{inside_, "inside"}, std::pair{outside_, "outside"}}) {
      fs::create_directories(dir);
      Put(dir / "f", word);
      Put(dir / "t", word);
      Put(dir / "u", word);
      fs::create_directories(dir / "sub");
      Put(dir / "sub" / (std::string(word) + "-marker"), "");
      fs::create_symlink(std::string(word) + "-target", dir / "link");
      for (int i = 0; i < kAttempts; ++i) {
        Put(dir / ("v" + std::to_string(i)), word);
        Put(dir / ("r" + std::to_string(i)), word);
      }
    }
    ASSERT_FALSE(winfs::CreateSymbolicLink(R"(C:\Users\me\share\swap)", R"(C:\Users\me-other\out)", 0));
    outsideMtime_ = fs::last_write_time(outside_ / "u");
  }
  void TearDown() override {
    StopSwapping();
    HostileClientTest::TearDown();
  }

  void StartSwapping() {
    swapper_ = std::thread([this] {
      const std::string a = (share() / "race").string(), b = (share() / "swap").string();
      while (!stop_) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
    });
  }
  void StopSwapping() {
    stop_ = true;
    if (swapper_.joinable()) swapper_.join();
  }

  static constexpr int kAttempts = 300;
  fs::path inside_, outside_;
  fs::file_time_type outsideMtime_;
  std::atomic<bool> stop_{false};
  std::thread swapper_;
};

TEST_P(SwapRaceTest, NoCallReachesOutsideTheShare) {
  const std::string race = In("race");
  struct Case {
    const char* name;
    // One attempt; true when its answer came from outside the share.
    std::function<bool(int)> attempt;
  };
  std::atomic<int> inside_reads{0};
  const Case cases[] = {
      {"open and read",
       [&](int) {
         std::string fd;
         if (OpenCode(stub_.get(), race + "/f", &fd) != 0) return false;
         pb::ReadRequest rd;
         rd.set_filedescriptor(fd);
         rd.set_len(100);
         std::string data = Call(&Stub::Read, rd).data();
         Release(fd);
         if (data == "inside") inside_reads++;
         return data == "outside";
       }},
      {"list",
       [&](int) {
         pb::OpenDirRequest od;
         od.set_name(race + "/sub");
         auto names = Names(Call(&Stub::OpenDir, od));
         return std::find(names.begin(), names.end(), "outside-marker") != names.end();
       }},
      {"read a link",
       [&](int) {
         pb::ReadlinkRequest rl;
         rl.set_name(race + "/link");
         return Call(&Stub::Readlink, rl).value() == "outside-target";
       }},
      {"create",
       [&](int i) {
         pb::CreateRequest cr;
         cr.set_name(race + "/new" + std::to_string(i));
         cr.set_flags(1);
         auto r = Call(&Stub::Create, cr);
         if (r.status().code() == 0) Release(r.filedescriptor());
         return false;
       }},
      {"make a folder",
       [&](int i) {
         pb::MkdirRequest mk;
         mk.set_name(race + "/dir" + std::to_string(i));
         Call(&Stub::Mkdir, mk);
         return false;
       }},
      {"make a node",
       [&](int i) {
         pb::MknodRequest mk;
         mk.set_name(race + "/node" + std::to_string(i));
         mk.set_mode(0100644);
         Call(&Stub::Mknod, mk);
         return false;
       }},
      {"make a link",
       [&](int i) {
         pb::SymlinkRequest sl;
         sl.set_value("target");
         sl.set_linkname(race + "/sym" + std::to_string(i));
         Call(&Stub::Symlink, sl);
         return false;
       }},
      {"remove",
       [&](int i) {
         pb::UnlinkRequest ul;
         ul.set_name(race + "/v" + std::to_string(i));
         Call(&Stub::Unlink, ul);
         return false;
       }},
      {"rename",
       [&](int i) {
         pb::RenameRequest rn;
         rn.set_oldname(race + "/r" + std::to_string(i));
         rn.set_newname(race + "/moved" + std::to_string(i));
         Call(&Stub::Rename, rn);
         return false;
       }},
      {"hard link",
       [&](int i) {
         pb::LinkRequest ln;
         ln.set_oldname(race + "/f");
         ln.set_newname(In("hard" + std::to_string(i)));
         Call(&Stub::Link, ln);
         return false;
       }},
      {"make read-only",
       [&](int) {
         pb::ChmodRequest cm;
         cm.set_name(race + "/f");
         cm.set_mode(0444);
         Call(&Stub::Chmod, cm);
         return false;
       }},
      {"truncate",
       [&](int) {
         pb::TruncateRequest tr;
         tr.set_name(race + "/t");
         tr.set_size(2);
         Call(&Stub::Truncate, tr);
         return false;
       }},
      {"set times",
       [&](int) {
         pb::UtimensRequest ut;
         ut.set_name(race + "/u");
         ut.set_atime(1000000000000000000);
         ut.set_mtime(1000000000000000000);
         Call(&Stub::Utimens, ut);
         return false;
       }},
  };
  StartSwapping();
  for (const auto& c : cases) {
    int escapes = 0;
    for (int i = 0; i < kAttempts; ++i) escapes += c.attempt(i) ? 1 : 0;
    EXPECT_EQ(escapes, 0) << c.name << ": answers from outside the share in " << kAttempts << " attempts";
  }
  StopSwapping();
  EXPECT_GT(inside_reads.load(), 0) << "the share's own file was never read";

  // Nothing outside was made, removed, moved or changed.
  std::vector<std::string> outside_names;
  for (const auto& e : fs::directory_iterator(outside_)) outside_names.push_back(e.path().filename().string());
  std::sort(outside_names.begin(), outside_names.end());
  std::vector<std::string> want = {"f", "link", "sub", "t", "u"};
  for (int i = 0; i < kAttempts; ++i) {
    want.push_back("r" + std::to_string(i));
    want.push_back("v" + std::to_string(i));
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(outside_names, want);
  EXPECT_EQ(Slurp(outside_ / "f"), "outside");
  EXPECT_EQ(Slurp(outside_ / "t"), "outside");
  EXPECT_EQ(fs::hard_link_count(outside_ / "f"), 1u);
  EXPECT_NE(fs::status(outside_ / "f").permissions() & fs::perms::owner_write, fs::perms::none);
  EXPECT_EQ(fs::last_write_time(outside_ / "u"), outsideMtime_);
  EXPECT_EQ(fs_->OpenDescriptors(), 0u);
}
INSTANTIATE_TEST_SUITE_P(Protection, SwapRaceTest, ::testing::Bool(), ProtectionName);

}  // namespace
}  // namespace norvak::grpcfuse::server
