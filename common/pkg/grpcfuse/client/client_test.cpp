// The client file system mounted with FUSE in the kernel, over the host file server on a
// Unix socket, driven by ordinary tools.
#include "common/pkg/grpcfuse/client/client.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <grpcpp/support/client_interceptor.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "common/pkg/grpcfuse/dial/dial.h"
#include "common/pkg/grpcfuse/server/server_testing.h"
#include "base/testmain/wait.h"
#include "common/pkg/logger/logger_testing.h"
#include "fuse/fusetest/testmount.h"
#include "fuse/nodefs/connector.h"

namespace norvak::grpcfuse::client {
namespace {

namespace stdfs = std::filesystem;

int Sh(const std::string& cmd) { return std::system(("{ set -e; " + cmd + "; } >/dev/null 2>&1").c_str()); }

// The methods a channel's calls named, in the order they left.
class SentCalls {
 public:
  std::vector<std::string> Take() {
    std::lock_guard l(mu_);
    return std::exchange(calls_, {});
  }

  class Factory final : public grpc::experimental::ClientInterceptorFactoryInterface {
   public:
    explicit Factory(std::shared_ptr<SentCalls> sent) : sent_(std::move(sent)) {}
    grpc::experimental::Interceptor* CreateClientInterceptor(grpc::experimental::ClientRpcInfo* info) override {
      {
        std::lock_guard l(sent_->mu_);
        sent_->calls_.emplace_back(info->method());
      }
      return nullptr;  // nothing to do with the call itself
    }

   private:
    std::shared_ptr<SentCalls> sent_;
  };

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
};

class ClientMountTest : public server::testing::FileServerFixture {
 protected:
  void SetUp() override {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
    FileServerFixture::SetUp();
    target_ = Target();
    // Each connection of the pool as the VM dials it, or recording what it sends.
    auto dial = [target = target_, sent = sent_]() -> std::shared_ptr<grpc::Channel> {
      if (!sent) {
        auto conn = DialGRPC("unix", target, true);
        return conn.ok() ? *conn : nullptr;
      }
      grpc::ChannelArguments args;
      args.SetMaxReceiveMessageSize(kMaxMessage);
      args.SetMaxSendMessageSize(kMaxMessage);
      args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
      std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>> counting;
      counting.push_back(std::make_unique<SentCalls::Factory>(sent));
      return grpc::experimental::CreateCustomChannelWithInterceptors(
          "unix:" + target, grpc::InsecureChannelCredentials(), args, std::move(counting));
    };
    channel_ = dial();
    ASSERT_NE(channel_, nullptr);
    pool_ = std::make_shared<Connection>(channel_, target_, connectWait_, dial);
    gfs_ = std::make_shared<GrpcFs>(pool_, 2);
    fuse::pathfs::PathNodeFsOptions o;
    o.ClientInodes = true;
    pfs_ = fuse::pathfs::NewPathNodeFs(gfs_, &o);
    auto opts = std::make_shared<fuse::nodefs::Options>();
    opts->EntryTimeout = std::chrono::hours(1);
    opts->AttrTimeout = std::chrono::hours(1);
    conn_ = std::make_unique<fuse::nodefs::FileSystemConnector>(pfs_->Root(), opts);
    conn_->SetLogger([](std::string_view) {});
    // The VM's largest write: one request, one call.
    fuse::MountOptions mo;
    mo.MaxWrite = 1 << 20;
    mo.Options = {"max_read=" + std::to_string(1 << 20)};
    auto m = fuse::fusetest::TestMount::Start(conn_->RawFS(), mo);
    ASSERT_TRUE(m.ok()) << m.error().Message();
    mount_ = std::move(*m);
    mnt_ = mount_->dir() + "/" + server::testing::kShare;
  }
  void TearDown() override {
    if (HasFailure() && mount_) mount_->AbortAtClose();
    mount_.reset();
    conn_.reset();
    if (host_) FileServerFixture::TearDown();
  }

  // A new file server on the same socket, over the same files.
  void Restart() {
    host_ = std::move(*server::Host::New({fs_.get()}, fs_, token_));
    ASSERT_FALSE(host_->ListenUnix(socket_, server::AdmitPeer(::getuid())));
  }

  base::Duration connectWait_ = kConnectWait;
  // Set before SetUp: the channels record the calls they send here.
  std::shared_ptr<SentCalls> sent_;
  // Where the client dials, once the server listens.
  virtual std::string Target() { return socket_; }
  std::string target_;
  std::shared_ptr<grpc::Channel> channel_;  // the pool's first connection
  std::shared_ptr<Connection> pool_;
  std::shared_ptr<GrpcFs> gfs_;
  std::shared_ptr<fuse::pathfs::PathNodeFs> pfs_;
  std::unique_ptr<fuse::nodefs::FileSystemConnector> conn_;
  std::unique_ptr<fuse::fusetest::TestMount> mount_;
  std::string mnt_;
};

TEST_F(ClientMountTest, ToolsRoundTripThroughTheHost) {
  char src[] = "/tmp/grpcfuse-client-src-XXXXXX";
  ASSERT_NE(::mkdtemp(src), nullptr);
  std::string s = src;
  ASSERT_EQ(Sh("cd " + s + " && mkdir -p a/b/c && head -c 3000000 /dev/urandom > a/big && echo hi > a/b/c/f"
                " && ln -s ../big a/b/link && chmod 0640 a/b/c/f"),
            0);
  EXPECT_EQ(Sh("cp -a " + s + "/a " + mnt_ + "/"), 0);
  EXPECT_EQ(Sh("diff -r " + s + "/a " + mnt_ + "/a"), 0);
  EXPECT_EQ(Sh("cmp " + s + "/a/big " + (share() / "a" / "big").string()), 0);
  EXPECT_EQ(Sh("tar -C " + mnt_ + " -cf " + s + "/t.tar a && mkdir " + s + "/out && tar -C " + s +
                "/out -xf " + s + "/t.tar && diff -r " + s + "/a " + s + "/out/a"),
            0);
  EXPECT_EQ(Sh("mv " + mnt_ + "/a/b " + mnt_ + "/a/moved && test -f " + mnt_ + "/a/moved/c/f && test ! -e " +
                (share() / "a" / "b").string()),
            0);
  EXPECT_EQ(Sh("truncate -s 10 " + mnt_ + "/a/big && test $(stat -c %s " + (share() / "a" / "big").string() +
                ") = 10"),
            0);
  EXPECT_EQ(Sh("rm -r " + mnt_ + "/a && test ! -e " + (share() / "a").string()), 0);
  stdfs::remove_all(s);
}

TEST_F(ClientMountTest, HostAnswersReachTheCaller) {
  struct stat st {};
  EXPECT_EQ(::stat((mnt_ + "/missing").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);
  Put(share() / "f", "hello");
  auto [attr, status] = gfs_->GetAttr(std::string(server::testing::kShare) + "/f", nullptr);
  ASSERT_TRUE(status.Ok());
  EXPECT_EQ(attr->Size, 5u);
  EXPECT_TRUE(attr->IsRegular());
  // Operations the host is never asked about.
  EXPECT_EQ(gfs_->Access("x", 4, nullptr), ENOSYS);
  EXPECT_EQ(gfs_->GetXAttr("x", "user.a", nullptr).second, ENOSYS);
  EXPECT_EQ(gfs_->ListXAttr("x", nullptr).second, ENOSYS);
  EXPECT_EQ(gfs_->RemoveXAttr("x", "user.a", nullptr), ENOSYS);
  EXPECT_EQ(gfs_->SetXAttr("x", "user.a", {}, 0, nullptr), ENOSYS);
}

// The host keeps only whether a file may be written; the bits a chmod or a create asks for are
// what the VM is shown, the host's read-only attribute still decides writing, and set-ID bits
// are never kept.
TEST_F(ClientMountTest, PermissionBitsSetInTheVMAreWhatItIsShown) {
  Put(share() / "f", "x");
  const std::string f = mnt_ + "/f";
  auto perms = [](const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  // The host's read-only attribute, as its file system stand-in keeps it.
  auto writable = [](const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return (st.st_mode & S_IWUSR) != 0;
  };
  EXPECT_EQ(perms(f), 0755u);
  const struct {
    uint32_t asked, shown;
    bool hostWritable;
  } cases[] = {
      {0600, 0600, true}, {0444, 0444, false}, {0640, 0640, true}, {0755, 0755, true},
      {04755, 0755, true}, {02711, 0711, true}, {0000, 0000, false}, {0644, 0644, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    ASSERT_EQ(::chmod(f.c_str(), c.asked), 0);
    EXPECT_EQ(perms(f), c.shown);
    EXPECT_EQ(writable(share() / "f"), c.hostWritable) << "the host's read-only attribute";
  }
  // Kept with the file, not its name; a file the host makes read-only is shown so.
  ASSERT_EQ(::rename(f.c_str(), (mnt_ + "/g").c_str()), 0);
  EXPECT_EQ(perms(mnt_ + "/g"), 0644u);
  ASSERT_EQ(::chmod(f.c_str(), 0644), -1);
  // A file made with its bits, as an editor or a key generator makes one.
  const int fd = ::open((mnt_ + "/key").c_str(), O_CREAT | O_WRONLY | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "k", 1), 1);
  ::close(fd);
  EXPECT_EQ(perms(mnt_ + "/key"), 0600u);
  EXPECT_EQ(Slurp(share() / "key"), "k");
}

class CallsTest : public ClientMountTest {
 protected:
  CallsTest() { sent_ = std::make_shared<SentCalls>(); }
};

// What a save costs is mostly its round trips to the host: a new file is made with one call
// that answers its attributes too, and a new folder with the call and one question.
TEST_F(CallsTest, MakingAFileOrAFolderAsksTheHostNoMoreThanItMust) {
  const std::string f = mnt_ + "/made";
  ASSERT_TRUE(stdfs::is_directory(mnt_));  // the share's own path, looked up once
  sent_->Take();
  const int fd = ::open(f.c_str(), O_CREAT | O_WRONLY | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::vector<std::string> made = {"/pb.PathFS/GetAttrPath", "/pb.PathFS/Create"};
  EXPECT_EQ(sent_->Take(), made) << "the lookup that finds no file, then the create";
  ASSERT_EQ(::write(fd, "12345", 5), 5);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 5);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ::close(fd);
  EXPECT_EQ(Slurp(share() / "made"), "12345");

  sent_->Take();
  ASSERT_EQ(::mkdir((mnt_ + "/dir").c_str(), 0755), 0);
  // The kernel releases the closed file when it gets to it, maybe only now.
  auto calls = sent_->Take();
  std::erase(calls, "/pb.PathFS/Release");
  const std::vector<std::string> mkdir = {"/pb.PathFS/GetAttrPath", "/pb.PathFS/Mkdir", "/pb.PathFS/GetAttrPath"};
  EXPECT_EQ(calls, mkdir);
  EXPECT_TRUE(stdfs::is_directory(share() / "dir"));
}

// The attributes a create answered serve the kernel's first question only: every later one
// sees what the writes since made of the file.
TEST_F(CallsTest, ACreatedFilesLaterAttributesAreTheHosts) {
  const std::string path = std::string(server::testing::kShare) + "/direct";
  auto [file, st] = gfs_->Create(path, O_WRONLY, 0644, nullptr);
  ASSERT_TRUE(st.Ok()) << st.String();
  sent_->Take();
  fuse::Attr a{};
  ASSERT_EQ(file->GetAttr(&a), fuse::OK);
  EXPECT_EQ(a.Size, 0u);
  EXPECT_NE(a.Ino, 0u);
  EXPECT_TRUE(sent_->Take().empty()) << "answered from the create";
  const std::vector<uint8_t> data = {'a', 'b', 'c'};
  ASSERT_EQ(file->Write(data, 0).second, fuse::OK);
  ASSERT_EQ(file->GetAttr(&a), fuse::OK);
  EXPECT_EQ(a.Size, 3u);
  file->Release();
  // Written before anything asked: the create's answer is stale by then.
  auto [other, made] = gfs_->Create(path + "-other", O_WRONLY, 0644, nullptr);
  ASSERT_TRUE(made.Ok()) << made.String();
  ASSERT_EQ(other->Write(data, 0).second, fuse::OK);
  ASSERT_EQ(other->GetAttr(&a), fuse::OK);
  EXPECT_EQ(a.Size, 3u);
  other->Release();
  // The same file made again is refused, and its attributes are not answered.
  auto [again, st2] = gfs_->Create(path, O_WRONLY, 0644, nullptr);
  EXPECT_EQ(st2, EEXIST);
  EXPECT_EQ(again, nullptr);
}

// Runs op (which answers an errno, 0 for success, -1 for a short answer) in a thread of its
// own; nullopt when it is still blocked long after any bound of the client. The operation owns
// what it uses: a blocked one outlives the test.
std::optional<int> Unblocked(std::function<int()> op) {
  auto done = std::make_shared<std::promise<int>>();
  auto result = done->get_future();
  std::thread([op = std::move(op), done] { done->set_value(op()); }).detach();
  if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return std::nullopt;
  return result.get();
}

class UnreachableHostTest : public ClientMountTest {
 protected:
  UnreachableHostTest() { connectWait_ = std::chrono::seconds(1); }
};

TEST_F(UnreachableHostTest, RequestsFailWithinTheBoundWhileTheHostIsDownAndWorkWhenItIsBack) {
  auto& log = logger::testing::CapturedLog::Get();
  std::string data(16 << 20, 0);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
  Put(share() / "big", data);
  for (const char* f : {"f1", "f2", "w"}) Put(share() / f, f);
  stdfs::create_directories(share() / "dir" / "inner");
  // Files opened before the host goes: their reads and writes are calls of their own.
  int fd = ::open((mnt_ + "/big").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  int wfd = ::open((mnt_ + "/w").c_str(), O_WRONLY);
  ASSERT_GE(wfd, 0);
  char first[4096];
  ASSERT_EQ(::pread(fd, first, sizeof first, 0), 4096);
  constexpr off_t kUnread = 8 << 20;

  auto statOf = [](std::string p) {
    return [p] {
      struct stat st {};
      return ::stat(p.c_str(), &st) == 0 ? 0 : errno;
    };
  };
  auto readAt = [](int f) {
    return [f] {
      char b[4096];
      ssize_t n = ::pread(f, b, sizeof b, kUnread);
      return n == 4096 ? 0 : n < 0 ? errno : -1;
    };
  };
  auto writeAt = [](int f) {
    return [f] {
      const std::string b(1 << 20, 'w');
      ssize_t n = ::pwrite(f, b.data(), b.size(), 0);
      return n == static_cast<ssize_t>(b.size()) ? 0 : n < 0 ? errno : -1;
    };
  };
  auto list = [](std::string p) {
    return [p] {
      DIR* d = ::opendir(p.c_str());
      if (!d) return errno;
      int seen = 0;
      while (auto* e = ::readdir(d)) seen += std::string_view(e->d_name) == "inner";
      ::closedir(d);
      return seen == 1 ? 0 : -1;
    };
  };
  auto create = [](std::string p) {
    return [p] {
      int f = ::open(p.c_str(), O_CREAT | O_WRONLY | O_EXCL, 0644);
      if (f < 0) return errno;
      ::close(f);
      return 0;
    };
  };
  struct Case {
    const char* name;
    std::function<int()> op;
    int down;  // what it answers while the host is down
  };
  std::vector<Case> cases = {
      {"stat of a file not looked up yet", statOf(mnt_ + "/f1"), kUnreachable},
      {"stat of another (no second wait of the whole bound)", statOf(mnt_ + "/f2"), kUnreachable},
      {"listing a folder", list(mnt_ + "/dir"), kUnreachable},
      {"creating a file", create(mnt_ + "/made"), kUnreachable},
  };

  log.Take();
  host_->Stop();
  host_.reset();
  // A request racing the host's going finds the connection it had lost in the middle of the
  // call (EIO, as it may have been carried out); the cases are about the host being away.
  ASSERT_TRUE(testmain::WaitUntil([&] { return pool_->Connected() == 0; }));
  for (const auto& c : cases) {
    auto r = Unblocked(c.op);
    ASSERT_TRUE(r.has_value()) << c.name << ": still blocked with the host gone";
    EXPECT_EQ(*r, c.down) << c.name << ": " << std::strerror(*r);
  }
  auto r = Unblocked(readAt(fd));
  ASSERT_TRUE(r.has_value()) << "a read of an open file is still blocked with the host gone";
  EXPECT_EQ(*r, kUnreachable) << std::strerror(*r);
  r = Unblocked(writeAt(wfd));
  ASSERT_TRUE(r.has_value()) << "a write of an open file is still blocked with the host gone";
  EXPECT_EQ(*r, kUnreachable) << std::strerror(*r);
  ::close(wfd);
  EXPECT_EQ(Slurp(share() / "w"), "w");
  EXPECT_FALSE(stdfs::exists(share() / "made"));
  // Once per outage, and no line per request.
  EXPECT_EQ(log.Matching("is not reachable").size(), 1u);
  EXPECT_EQ(log.Matching("returning EIO").size(), 0u);

  Restart();
  for (const auto& c : cases) {
    auto r = Unblocked(c.op);
    ASSERT_TRUE(r.has_value()) << c.name << ": blocked with the host back";
    EXPECT_EQ(*r, 0) << c.name << " with the host back: " << std::strerror(*r);
  }
  EXPECT_TRUE(stdfs::exists(share() / "made"));
  EXPECT_EQ(log.Matching("answers again").size(), 1u);
  // The host forgets the descriptors of a lost connection: the old one answers an error, a
  // new one reads what the host holds.
  r = Unblocked(readAt(fd));
  ASSERT_TRUE(r.has_value());
  EXPECT_NE(*r, 0);
  ::close(fd);
  fd = ::open((mnt_ + "/big").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char later[4096];
  ASSERT_EQ(::pread(fd, later, sizeof later, kUnread), 4096);
  EXPECT_EQ(std::string(later, sizeof later), data.substr(kUnread, sizeof later));
  ::close(fd);
}

// The calls of a burst each on a connection of their own: an outage of all of them is told
// once, and its end once.
TEST_F(UnreachableHostTest, AnOutageOfEveryConnectionIsToldOnce) {
  auto& log = logger::testing::CapturedLog::Get();
  constexpr int kBurst = static_cast<int>(kConnections);
  for (int i = 0; i < kBurst; ++i) Put(share() / ("t" + std::to_string(i)), "data");
  // Each truncation waits in the host until let go, so the others find its connection busy.
  changes_->Hold();
  std::vector<std::thread> held;
  for (int i = 0; i < kBurst; ++i)
    held.emplace_back([this, i] { EXPECT_EQ(::truncate((mnt_ + "/t" + std::to_string(i)).c_str(), 1), 0) << i; });
  EXPECT_TRUE(testmain::WaitUntil([&] { return pool_->Connected() == kConnections; })) << pool_->Connected();
  changes_->Let();
  for (auto& t : held) t.join();

  log.Take();
  host_->Stop();
  host_.reset();
  ASSERT_TRUE(testmain::WaitUntil([&] { return pool_->Connected() == 0; }));
  auto statBurst = [&](const char* round) {
    std::vector<std::future<int>> stats;
    for (int i = 0; i < kBurst; ++i)
      stats.push_back(std::async(std::launch::async, [this, i, round] {
        struct stat st {};
        return ::stat((mnt_ + "/" + round + std::to_string(i)).c_str(), &st) == 0 ? 0 : errno;
      }));
    std::vector<int> got;
    for (auto& f : stats) got.push_back(f.get());
    return got;
  };
  EXPECT_EQ(statBurst("gone"), std::vector<int>(kBurst, kUnreachable));
  EXPECT_EQ(statBurst("still"), std::vector<int>(kBurst, kUnreachable));
  EXPECT_EQ(log.Matching("is not reachable").size(), 1u);
  Restart();
  for (int i = 0; i < kBurst; ++i) Put(share() / ("back" + std::to_string(i)), "data");
  EXPECT_EQ(statBurst("back"), std::vector<int>(kBurst, 0));
  EXPECT_EQ(log.Matching("answers again").size(), 1u);
}

// A Unix socket in front of the file server's that relays every connection made to it; one
// connection can be held part-way through what it carries to the host, and then cut.
class Relay {
 public:
  Relay(std::string path, std::string target) : path_(std::move(path)), target_(std::move(target)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = addressOf(path_);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 16) != 0)
      ADD_FAILURE() << "relay on " << path_ << ": " << std::strerror(errno);
    accepting_ = std::thread([this] { accept(); });
  }
  ~Relay() {
    ::shutdown(listener_, SHUT_RDWR);
    accepting_.join();
    std::vector<std::shared_ptr<Pair>> pairs;
    {
      std::lock_guard l(mu_);
      stopped_ = true;
      pairs = pairs_;
    }
    held_.notify_all();
    for (auto& p : pairs) p->Cut();
    for (auto& p : pairs) p->Join();
    ::close(listener_);
  }
  // The next connection to carry more than after bytes towards the host from now keeps back
  // the rest until CutHeld.
  void HoldAfter(size_t after) {
    std::lock_guard l(mu_);
    holdAfter_ = after;
    for (auto& p : pairs_) p->sinceArmed = 0;
  }
  bool Holding() {
    std::lock_guard l(mu_);
    return held_pair_ != nullptr;
  }
  // What the host sends on the connections made so far, their close included, is no longer
  // passed on, and the VM's next bytes on one cut it: the VM's end still looks connected, as
  // it does while a restarted server's close waits unread.
  void Freeze() {
    std::lock_guard l(mu_);
    for (auto& p : pairs_) p->frozen = true;
  }
  void CutHeld() {
    std::shared_ptr<Pair> p;
    {
      std::lock_guard l(mu_);
      p = std::exchange(held_pair_, nullptr);
      holdAfter_.reset();
    }
    if (p) p->Cut();
    held_.notify_all();
  }

 private:
  struct Pair {
    int vm = -1, host = -1;
    size_t sinceArmed = 0;  // under the relay's lock
    bool frozen = false;    // under the relay's lock
    std::thread up, down;
    void Cut() {
      ::shutdown(vm, SHUT_RDWR);
      ::shutdown(host, SHUT_RDWR);
    }
    void Join() {
      up.join();
      down.join();
      ::close(vm);
      ::close(host);
    }
  };
  static sockaddr_un addressOf(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    return a;
  }
  static bool writeAll(int fd, const char* b, size_t n) {
    for (ssize_t w; n > 0; b += w, n -= static_cast<size_t>(w))
      if ((w = ::send(fd, b, n, MSG_NOSIGNAL)) <= 0) return false;
    return true;
  }
  void accept() {
    for (;;) {
      int vm = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (vm < 0) return;
      int host = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un a = addressOf(target_);
      if (::connect(host, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(vm);
        ::close(host);
        continue;
      }
      auto p = std::make_shared<Pair>();
      p->vm = vm, p->host = host;
      std::lock_guard l(mu_);
      pairs_.push_back(p);
      p->up = std::thread([this, p] { relayUp(*p); });
      p->down = std::thread([this, p] { relayDown(*p); });
    }
  }
  bool frozen(const Pair& p) {
    std::lock_guard l(mu_);
    return p.frozen;
  }
  void relayDown(Pair& p) {
    char b[64 << 10];
    for (ssize_t n; (n = ::recv(p.host, b, sizeof b, 0)) > 0;)
      if (!frozen(p) && !writeAll(p.vm, b, static_cast<size_t>(n))) break;
    if (!frozen(p)) ::shutdown(p.vm, SHUT_WR);
  }
  // Towards the host, stopping for good at the armed count.
  void relayUp(Pair& p) {
    char b[64 << 10];
    for (ssize_t n; (n = ::recv(p.vm, b, sizeof b, 0)) > 0;) {
      size_t pass = static_cast<size_t>(n);
      bool hold = false;
      {
        std::lock_guard l(mu_);
        if (p.frozen) {
          p.Cut();
          return;
        }
        if (holdAfter_ && !held_pair_ && p.sinceArmed + pass > *holdAfter_) {
          pass = *holdAfter_ - p.sinceArmed;
          hold = true;
        }
        p.sinceArmed += pass;
      }
      if (!writeAll(p.host, b, pass)) break;
      if (hold) {
        std::unique_lock l(mu_);
        for (auto& q : pairs_)
          if (q.get() == &p) held_pair_ = q;
        held_.wait(l, [&] { return stopped_ || held_pair_.get() != &p; });
        return;  // cut
      }
    }
    ::shutdown(p.host, SHUT_WR);
  }

  std::string path_, target_;
  int listener_ = -1;
  std::thread accepting_;
  std::mutex mu_;
  std::condition_variable held_;
  std::vector<std::shared_ptr<Pair>> pairs_;
  std::optional<size_t> holdAfter_;
  std::shared_ptr<Pair> held_pair_;
  bool stopped_ = false;
};

class CutConnectionTest : public ClientMountTest {
 protected:
  std::string Target() override {
    relay_ = std::make_unique<Relay>((root_ / "relay.sock").string(), socket_);
    return (root_ / "relay.sock").string();
  }
  void TearDown() override {
    ClientMountTest::TearDown();
    relay_.reset();
  }
  std::unique_ptr<Relay> relay_;
};

std::string Pattern(size_t n, int seed) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 31 + seed + i / 4096);
  return s;
}

// A connection lost in the middle of a MiB written: the writes acknowledged before it stay,
// in order; the cut one fails and the file's later writes fail too (the host has let go of its
// descriptor), never applied to another; a file opened on another connection goes on.
TEST_F(CutConnectionTest, AConnectionCutMidWriteFailsOnlyTheFilesOpenedOnIt) {
  constexpr size_t kChunk = 64 << 10, kBig = 1 << 20;
  const int a = ::open((mnt_ + "/a").c_str(), O_CREAT | O_WRONLY | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(a, 0);
  std::string acked;
  for (int i = 0; i < 3; ++i) {
    const std::string c = Pattern(kChunk, i);
    ASSERT_EQ(::pwrite(a, c.data(), c.size(), static_cast<off_t>(acked.size())), static_cast<ssize_t>(kChunk));
    acked += c;
  }
  // The MiB is held a quarter of the way to the host.
  relay_->HoldAfter(kBig / 4);
  auto cut = std::async(std::launch::async, [a, at = acked.size()] {
    const std::string big = Pattern(kBig, 9);
    return ::pwrite(a, big.data(), big.size(), static_cast<off_t>(at)) < 0 ? errno : 0;
  });
  ASSERT_TRUE(testmain::WaitUntil([&] { return relay_->Holding(); }));
  // Made while the first connection is busy: on a connection of its own.
  const int b = ::open((mnt_ + "/b").c_str(), O_CREAT | O_WRONLY | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(b, 0) << std::strerror(errno);
  const std::string b1 = Pattern(kBig, 1), b2 = Pattern(kChunk, 2);
  ASSERT_EQ(::pwrite(b, b1.data(), b1.size(), 0), static_cast<ssize_t>(kBig));
  EXPECT_EQ(cut.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << "answered while held";

  relay_->CutHeld();
  EXPECT_EQ(cut.get(), EIO);
  ASSERT_EQ(::pwrite(b, b2.data(), b2.size(), static_cast<off_t>(kBig)), static_cast<ssize_t>(kChunk));
  const std::string late = Pattern(kChunk, 5);
  EXPECT_LT(::pwrite(a, late.data(), late.size(), static_cast<off_t>(acked.size())), 0)
      << "a write of a file whose connection was lost";
  ::close(a);
  ::close(b);
  EXPECT_EQ(Slurp(share() / "a"), acked);
  EXPECT_EQ(Slurp(share() / "b"), b1 + b2);
}

// The connections go through a relay that can keep a stopped server's close from them.
class RestartedHostTest : public CutConnectionTest {
 protected:
  RestartedHostTest() { sent_ = std::make_shared<SentCalls>(); }
};

// A call that changes the tree by name is not sent again when its connection is lost, since the
// old server may have done it; nor may it go out on a connection lost before it began. The file
// server restarts while every connection of the pool is open and their close still unread; one
// call finds its connection gone and stays under way on the new one, and a call of each kind,
// on a connection idle since the restart, is then carried out, once.
TEST_F(RestartedHostTest, ACallNotRepeatedIsNotSentOnAConnectionLostBeforeIt) {
  const std::string vm = server::testing::kShare;
  auto at = [&](const std::string& name) { return vm + "/" + name; };
  auto hostName = [](const std::string& name) { return std::string(server::testing::kShareHost) + "\\" + name; };
  struct Case {
    const char* name;
    std::string method;
    std::function<void()> before;
    std::function<Status()> op;
    std::function<bool()> done;  // what the host's tree shows afterwards
  };
  const std::vector<Case> cases = {
      {"create", "Create", nullptr,
       [&] {
         auto [f, st] = gfs_->Create(at("made"), O_WRONLY | O_CREAT | O_EXCL, 0644, nullptr);
         if (f) f->Release();
         return st;
       },
       [&] { return stdfs::is_regular_file(share() / "made"); }},
      {"mkdir", "Mkdir", nullptr, [&] { return gfs_->Mkdir(at("dir"), 0755, nullptr); },
       [&] { return stdfs::is_directory(share() / "dir"); }},
      {"mknod", "Mknod", nullptr, [&] { return gfs_->Mknod(at("node"), S_IFREG | 0644, 0, nullptr); },
       [&] { return stdfs::is_regular_file(share() / "node"); }},
      {"rename", "Rename", [&] { Put(share() / "from", "moved"); },
       [&] { return gfs_->Rename(at("from"), at("to"), nullptr); },
       [&] { return !stdfs::exists(share() / "from") && Slurp(share() / "to") == "moved"; }},
      {"link", "Link", [&] { Put(share() / "orig", "linked"); },
       [&] { return gfs_->Link(at("orig"), at("hard"), nullptr); },
       [&] { return Slurp(share() / "hard") == "linked"; }},
      {"symlink", "Symlink", nullptr, [&] { return gfs_->Symlink("orig", at("sym"), nullptr); },
       [&] { return gfs_->Readlink(at("sym"), nullptr).first == "orig"; }},
      {"unlink", "Unlink", [&] { Put(share() / "gone", "x"); }, [&] { return gfs_->Unlink(at("gone"), nullptr); },
       [&] { return !stdfs::exists(share() / "gone"); }},
      {"rmdir", "Rmdir", [&] { stdfs::create_directory(share() / "empty"); },
       [&] { return gfs_->Rmdir(at("empty"), nullptr); }, [&] { return !stdfs::exists(share() / "empty"); }},
  };
  for (size_t i = 0; i < kConnections; ++i) Put(share() / ("t" + std::to_string(i)), "data");
  Put(share() / "busy", "data");
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before) c.before();
    // Each connection carries a call at once, so that each is open when the server goes.
    ++round;
    changes_->Hold();
    std::vector<std::thread> opening;
    for (size_t i = 0; i < kConnections; ++i)
      opening.emplace_back([&, i] { EXPECT_EQ(gfs_->Truncate(at("t" + std::to_string(i)), 4, nullptr), fuse::OK); });
    EXPECT_TRUE(testmain::WaitUntil([&] {
      for (size_t i = 0; i < kConnections; ++i)
        if (changes_->Of(hostName("t" + std::to_string(i))).second < round) return false;
      return true;
    }));
    changes_->Let();
    for (auto& t : opening) t.join();

    relay_->Freeze();
    host_->Stop();
    host_.reset();
    Restart();
    changes_->Hold(hostName("busy"));
    std::thread busy([&] { EXPECT_EQ(gfs_->Truncate(at("busy"), 4, nullptr), fuse::OK); });
    EXPECT_TRUE(testmain::WaitUntil([&] { return changes_->Holding(); }));
    sent_->Take();
    EXPECT_EQ(c.op(), fuse::OK);
    changes_->Let();
    busy.join();
    EXPECT_TRUE(c.done());
    const auto sent = sent_->Take();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "/pb.PathFS/" + c.method), 1) << "sent once";
  }
}

TEST(ClientTest, CallersAndTimesAreSentAsTheHostExpects) {
  GrpcFs g(nullptr, 7);
  auto none = g.CallerContext(nullptr);
  EXPECT_EQ(none.export_(), 7u);
  EXPECT_TRUE(none.has_owner());
  EXPECT_EQ(none.owner().uid(), 0u);
  fuse::Caller c{{1000, 100}, 42};
  auto some = g.CallerContext(&c);
  EXPECT_EQ(some.owner().uid(), 1000u);
  EXPECT_EQ(some.owner().gid(), 100u);
  EXPECT_EQ(some.pid(), 42u);

  EXPECT_EQ(UnixNanos(std::nullopt), 0);
  EXPECT_EQ(UnixNanos(fuse::TimePoint(std::chrono::seconds(2))), 2000000000);

  pb::GetAttrResponse resp;
  fuse::Attr a{};
  EXPECT_FALSE(ToFuseAttr(&a, resp));  // no attributes
  resp.mutable_attr()->set_sizeattr(9);
  EXPECT_FALSE(ToFuseAttr(&a, resp));  // no owner
  resp.mutable_attr()->mutable_owner()->set_uid(5);
  resp.mutable_attr()->set_mode(0100644);
  ASSERT_TRUE(ToFuseAttr(&a, resp));
  EXPECT_EQ(a.Size, 9u);
  EXPECT_EQ(a.Owner.Uid, 5u);
  EXPECT_TRUE(a.IsRegular());
}

}  // namespace
}  // namespace norvak::grpcfuse::client
