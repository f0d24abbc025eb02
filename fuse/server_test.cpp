// The server against a scripted kernel: a sequenced-packet socket keeps message
// boundaries as the FUSE device does, and is handed over as an inherited descriptor.
#include "fuse/server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "fuse/fusetest/passthrough.h"
#include "fuse/request.h"

namespace norvak::fuse {
namespace {

using fusetest::MemFs;

// The header and the bytes after it, of one message the server wrote. as() copies no more than the
// body holds, so a short or empty body leaves the remaining fields of the record at zero.
struct Reply {
  OutHeader header{};
  std::vector<uint8_t> body;
  template <typename T>
  T as() const {
    T v{};
    std::memcpy(&v, body.data(), std::min(sizeof v, body.size()));
    return v;
  }
};

// Plays the kernel: the test writes requests to kernel_ and reads replies from it, while the
// server gets device_ by its descriptor path. The Serve loop runs in its own task so that the test
// body can block on replies.
class FakeKernel : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    kernel_ = fds[0];
    device_ = fds[1];
  }

  // The order matters: closing the kernel's end lets Serve finish, Join waits for it, and only
  // then may the server be destroyed. Tests also call this by hand, and the -1 keeps the second
  // call from closing a descriptor number that may have been reused.
  void TearDown() override {
    if (kernel_ >= 0) ::close(kernel_);
    kernel_ = -1;
    serve_.Join();
    server_.reset();
  }

  // The record must begin with an InHeader, because the header is filled in through a cast of the
  // first bytes. That happens after the tail is appended, so Length counts both. A tail that holds
  // a name must bring its own closing zero byte.
  template <typename T>
  void Send(T rec, uint32_t op, uint64_t unique, uint64_t node, std::string tail = "") {
    std::string msg(reinterpret_cast<const char*>(&rec), sizeof rec);
    msg += tail;
    auto* h = reinterpret_cast<InHeader*>(msg.data());
    h->Length = uint32_t(msg.size());
    h->Opcode = op;
    h->Unique = unique;
    h->NodeId = node;
    h->Caller.Pid = 42;
    ASSERT_EQ(::send(kernel_, msg.data(), msg.size(), 0), ssize_t(msg.size()));
  }
  void SendHeader(uint32_t op, uint64_t unique, uint64_t node, std::string tail = "") {
    Send(InHeader{}, op, unique, node, std::move(tail));
  }

  // The next message the server wrote; fails the test when none comes.
  Reply Recv() {
    struct pollfd p = {kernel_, POLLIN, 0};
    Reply r;
    // The limit of 60 seconds turns a lost reply into a failure instead of a hang. The test body
    // goes on with a reply that is all zeros, so Unique and Error are then 0.
    if (::poll(&p, 1, 60000) != 1) {
      ADD_FAILURE() << "no reply from the server";
      return r;
    }
    // A sequenced-packet socket drops whatever part of a packet does not fit, so the buffer of 2
    // MiB has to exceed the largest reply.
    std::vector<uint8_t> buf(1 << 21);
    ssize_t n = ::recv(kernel_, buf.data(), buf.size(), 0);
    EXPECT_GE(n, ssize_t(sizeof(OutHeader)));
    if (n < ssize_t(sizeof(OutHeader))) return r;
    std::memcpy(&r.header, buf.data(), sizeof r.header);
    EXPECT_EQ(r.header.Length, uint32_t(n)) << "the header counts the whole message";
    r.body.assign(buf.begin() + sizeof(OutHeader), buf.begin() + n);
    return r;
  }
  // The timeout of zero looks only at what has already arrived; a message written a moment later
  // is not noticed.
  bool NothingPending() {
    struct pollfd p = {kernel_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

  // Sends INIT, creates the server of fs (the plain file system unless named) on the
  // descriptor and returns the INIT reply.
  Reply Start(uint32_t major = 7, uint32_t minor = 40, uint32_t flags = 0xFFFFFFFF, MountOptions opts = {},
              RawFileSystem* fs = nullptr) {
    InitIn init{};
    init.Major = major;
    init.Minor = minor;
    init.Flags = flags;
    init.MaxReadAhead = 131072;
    // INIT has to be waiting in the socket before NewServer runs, because NewServer answers it
    // before returning and this same thread could not send it later.
    Send(init, OP_INIT, 1, 0);
    // InitNegotiation relies on this default: it expects 12 back, with a congestion threshold of
    // 9.
    if (opts.MaxBackground == 0) opts.MaxBackground = 12;
    // The server's tasks may log while the test thread runs, hence the lock. The lambda holds the
    // fixture's address, so the server must be gone before the fixture is.
    opts.Logger = [this](std::string_view line) {
      std::lock_guard lock(logMu_);
      log_ += std::string(line) + "\n";
    };
    auto s = NewServer(fs ? fs : &fs_, "/dev/fd/" + std::to_string(device_), &opts);
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().Message());
    if (!s.ok()) return {};
    server_ = std::move(*s);
    // The INIT reply is already in the socket here, so it can be read before the Serve task
    // exists.
    Reply r = Recv();
    serve_ = base::Task("serve", [this] { server_->Serve(); });
    return r;
  }

  std::string Log() {
    std::lock_guard lock(logMu_);
    return log_;
  }

  MemFs fs_;
  int kernel_ = -1;
  int device_ = -1;
  std::unique_ptr<Server> server_;
  base::Task serve_;
  std::mutex logMu_;
  std::string log_;
};

TEST_F(FakeKernel, InitNegotiation) {
  Reply r = Start(7, 40, 0xFFFFFFFF);
  EXPECT_EQ(r.header.Error, 0);
  ASSERT_EQ(r.body.size(), sizeof(InitOut));
  auto out = r.as<InitOut>();
  EXPECT_EQ(out.Major, 7u);
  // The kernel offered minor 40 and is answered with 28, while KernelSettings below still reports
  // the kernel's own 40.
  EXPECT_EQ(out.Minor, 28u);
  // The kernel offered every bit, and the reply names just these seven. The lock capabilities are
  // missing because EnableLocks is off by default; the next test turns them on.
  EXPECT_EQ(out.Flags, CAP_ASYNC_READ | CAP_FILE_OPS | CAP_BIG_WRITES | CAP_NO_OPEN_SUPPORT | CAP_PARALLEL_DIROPS |
                           CAP_MAX_PAGES | CAP_AUTO_INVAL_DATA);
  EXPECT_EQ(out.MaxWrite, 131072u);
  // With pages of 4096 bytes this is 131072 / 4096 = 32.
  EXPECT_EQ(out.MaxPages, 131072 / PageSize());
  EXPECT_EQ(out.MaxBackground, 12);
  EXPECT_EQ(out.CongestionThreshold, 9);
  EXPECT_EQ(server_->KernelSettings().Minor, 40u);
}

TEST_F(FakeKernel, InitOptionsAddAndRemoveCapabilities) {
  MountOptions o;
  o.EnableLocks = true;
  o.SyncRead = true;
  o.MaxWrite = 1 << 20;
  o.MaxReadAhead = 1 << 30;
  // The kernel offers only ASYNC_READ. SyncRead takes that one away and EnableLocks adds both lock
  // flags, though they were not offered, so the two lock flags are all that remains.
  auto out = Start(7, 40, CAP_ASYNC_READ, o).as<InitOut>();
  EXPECT_EQ(out.Flags, CAP_POSIX_LOCKS | CAP_FLOCK_LOCKS);
  // With pages of 4096 bytes, 1048576 / 4096 = 256.
  EXPECT_EQ(out.MaxPages, (1u << 20) / PageSize());
  EXPECT_EQ(out.MaxReadAhead, 131072u) << "never raised above the kernel's value";
}

TEST_F(FakeKernel, OldKernelGetsItsMinorAndTheShortReply) {
  Reply r = Start(7, 19);
  EXPECT_EQ(r.header.Error, 0);
  // The body is cut to 24 bytes instead of the full InitOut; as() below fills the missing fields
  // with zeros.
  EXPECT_EQ(r.body.size(), 24u);
  EXPECT_EQ(r.as<InitOut>().Minor, 19u);
}

TEST_F(FakeKernel, UnsupportedVersionsAreRefused) {
  struct Case {
    uint32_t major, minor;
  } cases[] = {{7, 11}, {8, 0}};
  for (auto c : cases) {
    SCOPED_TRACE(c.major * 100 + c.minor);
    // INIT is answered once for each server, so each case needs a new socket pair and server. The
    // pair that SetUp or the previous pass opened is closed first.
    TearDown();
    SetUp();
    Reply r = Start(c.major, c.minor);
    EXPECT_EQ(r.header.Error, -EIO);
    EXPECT_EQ(r.body.size(), 0u);
    EXPECT_EQ(server_->KernelSettings().Major, 0u) << "a refused INIT stores nothing";
  }
}

TEST_F(FakeKernel, RequestsTheLibraryAnswersItself) {
  Start();
  // FORGET and BATCH_FORGET get no reply; the next reply is the STATFS's.
  Send(ForgetIn{{}, 1}, OP_FORGET, 2, 5);
  // The count of 1 promises one entry of 16 bytes after the record, which the tail supplies.
  Send(BatchForgetIn{{}, 1, 0}, OP_BATCH_FORGET, 3, 0, std::string(16, '\0'));
  SendHeader(OP_STATFS, 4, 1);
  Reply r = Recv();
  // Unique 4 shows that nothing was written for requests 2 and 3 ahead of it.
  EXPECT_EQ(r.header.Unique, 4u);
  EXPECT_EQ(r.header.Error, 0);
  EXPECT_EQ(r.body.size(), sizeof(StatfsOut));

  // SendHeader sends a bare InHeader, so tail stands for the rest of the record: 32 zero bytes
  // complete an ioctl, while "ab" is too short for an open. The interrupt's eight 0x7f bytes form
  // the number of a request that was never sent.
  struct Case {
    const char* what;
    uint32_t op;
    std::string tail;
    int32_t error;
  } cases[] = {
      {"unknown opcode", 99, "", -ENOSYS},
      {"no handler", OP_BMAP, std::string(16, '\0'), -ENOSYS},
      {"ioctl", OP_IOCTL, std::string(32, '\0'), -ENOTTY},
      {"record too short", OP_OPEN, "ab", -EIO},
      {"name missing", OP_LOOKUP, "", -EIO},
      {"interrupt of nothing", OP_INTERRUPT, std::string(8, '\x7f'), -EAGAIN},
      {"probe file, other opcode", OP_UNLINK, std::string(".vellum-epoll-hack") + '\0', -ERANGE},
  };
  uint64_t unique = 10;
  for (const auto& c : cases) {
    SendHeader(c.op, unique, 1, c.tail);
    // Each reply is read before the next request goes out, so a reply can be matched to its case.
    Reply got = Recv();
    EXPECT_EQ(got.header.Unique, unique) << c.what;
    EXPECT_EQ(got.header.Error, c.error) << c.what;
    EXPECT_EQ(got.body.size(), 0u) << c.what << ": an error reply carries no record";
    unique++;
  }
}

TEST_F(FakeKernel, ProbeFileIsAnsweredWithoutTheFileSystem) {
  Start();
  // Node 1 is the root, the only folder in which the probe name is special. The mode 0100644 below
  // is a regular file with permissions 0644.
  SendHeader(OP_LOOKUP, 2, 1, std::string(".vellum-epoll-hack") + '\0');
  auto e = Recv().as<EntryOut>();
  EXPECT_EQ(e.NodeId, pollHackInode);
  EXPECT_EQ(e.Attr.Mode, 0100644u);
  SendHeader(OP_LOOKUP, 3, 2, std::string(".vellum-epoll-hack") + '\0');
  EXPECT_EQ(Recv().header.Error, -ENOENT) << "in other folders the name is an ordinary name";
}

TEST_F(FakeKernel, GetXAttrSizeQuery) {
  // Answers ERANGE with length 42 whatever the name, so a different result in the test must come
  // from the server itself.
  struct XFs : MemFs {
    std::pair<uint32_t, Status> GetXAttr(Cancel, const InHeader*, std::string_view, std::span<uint8_t>) override {
      return {42, ERANGE};
    }
  };
  // The scripted kernel talks to this file system instead of the plain one.
  XFs xfs;
  MountOptions o;
  o.IgnoreSecurityLabels = true;
  Start(7, 40, 0, o, &xfs);
  ASSERT_NE(server_, nullptr);

  // A size of 0 asks how long the value is. The server turns the file system's ERANGE into success
  // and sends the length 42 in the body; with room for 100 bytes, as in the next request, ERANGE
  // is passed on.
  Send(GetXAttrIn{{}, 0, 0}, OP_GETXATTR, 2, 1, std::string("user.a") + '\0');
  Reply r = Recv();
  EXPECT_EQ(r.header.Error, 0);
  ASSERT_EQ(r.body.size(), 8u);
  EXPECT_EQ(r.as<GetXAttrOut>().Size, 42u);
  Send(GetXAttrIn{{}, 100, 0}, OP_GETXATTR, 3, 1, std::string("user.a") + '\0');
  EXPECT_EQ(Recv().header.Error, -ERANGE);
  // ENODATA instead of this file system's ERANGE shows that IgnoreSecurityLabels answers for the
  // ACL name without asking it.
  Send(GetXAttrIn{{}, 100, 0}, OP_GETXATTR, 4, 1, std::string("system.posix_acl_access") + '\0');
  EXPECT_EQ(Recv().header.Error, -ENODATA);
  TearDown();  // before the file system goes
}

// WRITE data a file system keeps past its reply (handed to a message still being sent) is not
// overwritten by the requests read after it, and its holder may outlive the server. Data that
// arrived in the small buffer, or that is not the request's, is never lent.
TEST_F(FakeKernel, RetainedWriteDataOutlivesItsReply) {
  struct KeepFs : MemFs {
    std::mutex mu;
    // The span only points into the request's buffer; the holder stored beside it is what keeps
    // those bytes from being reused.
    std::vector<std::pair<std::shared_ptr<const void>, std::span<const uint8_t>>> kept;
    int notLent = 0;
    std::pair<uint32_t, Status> Write(Cancel, const WriteIn*, std::span<const uint8_t> data) override {
      static const uint8_t elsewhere[4096] = {};
      std::lock_guard lock(mu);
      if (RetainInput(elsewhere)) ADD_FAILURE() << "memory outside the request was lent";
      if (auto h = RetainInput(data)) {
        kept.push_back({h, data});
      } else {
        notLent++;
      }
      return {uint32_t(data.size()), OK};
    }
  };
  KeepFs kfs;
  MountOptions o;
  o.MaxWrite = 1 << 20;
  Start(7, 40, 0, o, &kfs);
  ASSERT_NE(server_, nullptr);

  EXPECT_EQ(RetainInput(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("x"), 1)), nullptr)
      << "outside a handler nothing is lent";
  // Eight bytes arrive in the small buffer, which makes this the one write counted in notLent.
  Send(WriteIn{{}, 0, 0, 8, 0, 0, 0}, OP_WRITE, 2, 1, "smallish");
  EXPECT_EQ(Recv().header.Error, 0);
  constexpr int kWrites = 8;
  constexpr size_t kSize = 32 << 10;  // within one packet of the scripted device
  for (int i = 0; i < kWrites; i++) {
    // Every write has its own letter, so a reused buffer would show up as the wrong text: write 2
    // is all 'c' at offset 65536.
    Send(WriteIn{{}, 0, uint64_t(i) * kSize, uint32_t(kSize), 0, 0, 0}, OP_WRITE, uint64_t(3 + i), 1,
         std::string(kSize, char('a' + i)));
    // Waiting for the reply ends the request before the next one is read, which is when an unheld
    // buffer could be used again.
    EXPECT_EQ(Recv().header.Error, 0);
  }
  TearDown();  // the server goes first: the holders outlive it
  EXPECT_EQ(kfs.notLent, 1);
  ASSERT_EQ(kfs.kept.size(), size_t(kWrites));
  for (int i = 0; i < kWrites; i++) {
    const auto& data = kfs.kept[size_t(i)].second;
    EXPECT_EQ(std::string(data.begin(), data.end()), std::string(kSize, char('a' + i))) << "write " << i;
  }
  // The last holders let go here, after the server has been destroyed, so the buffers go back to a
  // pool that only the holders kept alive.
  kfs.kept.clear();
}

// A READ held by the file system keeps its handle's RELEASE waiting, while other
// requests go on being served.
TEST_F(FakeKernel, ReleaseWaitsForTheHandlesRequests) {
  uint64_t node = fs_.Put("f", "hello");
  std::mutex mu;
  std::condition_variable cv;
  bool readEntered = false, letRead = false;
  std::atomic<bool> released{false};
  // Hooks are set before Start, since the server's tasks call them once requests arrive. This one
  // holds its READ until letRead is set.
  fs_.readHook = [&](Cancel, const ReadIn*) {
    std::unique_lock lock(mu);
    readEntered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return letRead; });
    return OK;
  };
  fs_.releaseHook = [&](const ReleaseIn*) { released = true; };
  Start();
  Send(OpenIn{{}, O_RDONLY, 0}, OP_OPEN, 2, node);
  uint64_t fh = Recv().as<OpenOut>().Fh;
  Send(ReadIn{{}, fh, 0, 5, 0, 0, 0, 0}, OP_READ, 3, node);
  {
    // RELEASE may be sent only once the READ is inside the file system; otherwise there might be
    // no request in flight for it to wait on.
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return readEntered; });
  }
  Send(ReleaseIn{{}, fh, 0, 0, 0}, OP_RELEASE, 4, node);
  // STATFS is sent after RELEASE but answered first, which shows RELEASE waiting without blocking
  // the request loop.
  SendHeader(OP_STATFS, 5, 1);
  Reply statfs = Recv();
  EXPECT_EQ(statfs.header.Unique, 5u) << "the held READ does not stop other requests";
  EXPECT_FALSE(released.load());
  {
    std::lock_guard lock(mu);
    letRead = true;
  }
  cv.notify_all();
  // The replies must come in this order: RELEASE runs only once the READ has been answered.
  Reply read = Recv();
  EXPECT_EQ(read.header.Unique, 3u);
  EXPECT_EQ(std::string(read.body.begin(), read.body.end()), "hello");
  Reply release = Recv();
  EXPECT_EQ(release.header.Unique, 4u);
  EXPECT_TRUE(released.load());
}

TEST_F(FakeKernel, ReleaseOfAnUnknownHandleRunsAtOnce) {
  std::atomic<int> releases{0};
  fs_.releaseHook = [&](const ReleaseIn*) { releases++; };
  Start();
  // Handle 777 was never opened, so there are no requests in flight to wait for. The hook has run
  // by the time the reply arrives, so the count can be checked straight away.
  Send(ReleaseIn{{}, 777, 0, 0, 0}, OP_RELEASE, 2, 1);
  EXPECT_EQ(Recv().header.Unique, 2u);
  EXPECT_EQ(releases.load(), 1);
}

TEST_F(FakeKernel, InterruptCancelsTheRequest) {
  uint64_t node = fs_.Put("f", "data");
  std::atomic<bool> entered{false};
  fs_.readHook = [&](Cancel cancel, const ReadIn*) {
    entered = true;
    cancel.Wait();
    return Status(EINTR);
  };
  Start();
  Send(ReadIn{{}, 0, 0, 4, 0, 0, 0, 0}, OP_READ, 7, node);
  // The interrupt may come before the READ is in flight; the kernel then sends it again.
  Reply r;
  // An interrupt that finds the READ gets no reply of its own, so the next message is the READ's,
  // with Unique 7. One that comes too early is answered with EAGAIN under its own number, and the
  // loop tries again with the next.
  for (uint64_t unique = 8;; unique++) {
    Send(InterruptIn{{}, 7}, OP_INTERRUPT, unique, 0);
    r = Recv();
    if (r.header.Unique == 7) break;
    ASSERT_EQ(r.header.Error, -EAGAIN);
  }
  EXPECT_EQ(r.header.Error, -EINTR);
  EXPECT_TRUE(entered.load());
  // An interrupt for the finished request finds nothing.
  Send(InterruptIn{{}, 7}, OP_INTERRUPT, 100, 0);
  EXPECT_EQ(Recv().header.Error, -EAGAIN);
}

TEST_F(FakeKernel, NotificationsAreWrittenWithTheirCodes) {
  Start(7, 40);
  ASSERT_EQ(server_->EntryNotify(1, "abcde"), OK);
  Reply r = Recv();
  EXPECT_EQ(r.header.Unique, 0u);
  // A notification has Unique 0 and carries its code as a positive number in the Error field.
  EXPECT_EQ(r.header.Error, 3);
  // OutHeader takes 16 bytes, the entry record 16, and "abcde" with its closing zero 6, so 38 in
  // all. NameLen leaves the zero byte out.
  EXPECT_EQ(r.header.Length, 16u + 16u + 6u);
  EXPECT_EQ(r.as<NotifyInvalEntryOut>().NameLen, 5u);

  ASSERT_EQ(server_->DeleteNotify(1, 9, "x"), OK);
  r = Recv();
  EXPECT_EQ(r.header.Error, 6);
  EXPECT_EQ(r.as<NotifyInvalDeleteOut>().Child, 9u);

  ASSERT_EQ(server_->InodeNotify(5, 0, -1), OK);
  r = Recv();
  EXPECT_EQ(r.header.Error, 2);
  EXPECT_EQ(r.as<NotifyInvalInodeOut>().Length, -1);
}

TEST_F(FakeKernel, OldKernelsGetOlderNotifications) {
  // Minor 14 lies below the 15 needed to store or retrieve cache data and the 18 needed for
  // deletions, but above the 12 needed for entry invalidation.
  Start(7, 14);
  EXPECT_EQ(server_->InodeNotifyStoreCache(5, 0, std::span<const uint8_t>()), ENOSYS);
  std::vector<uint8_t> dest(10);
  EXPECT_EQ(server_->InodeRetrieveCache(5, 0, dest).second, ENOSYS);
  ASSERT_EQ(server_->DeleteNotify(1, 9, "x"), OK);
  EXPECT_EQ(Recv().header.Error, 3) << "before 7.18 a deletion is an entry invalidation";
  // The two calls refused with ENOSYS wrote nothing to the device.
  EXPECT_TRUE(NothingPending());
}

TEST_F(FakeKernel, RetrieveCacheGetsTheKernelsData) {
  Start(7, 40);
  std::vector<uint8_t> dest(8);
  std::pair<int, Status> got;
  // InodeRetrieveCache blocks until the kernel has answered, so it runs in a task while the test
  // thread plays the kernel.
  base::Task caller("retrieve", [&] { got = server_->InodeRetrieveCache(5, 100, dest); });
  Reply r = Recv();
  ASSERT_EQ(r.header.Error, 5);
  auto ask = r.as<NotifyRetrieveOut>();
  EXPECT_EQ(ask.NotifyUnique, 0u);
  EXPECT_EQ(ask.Offset, 100u);
  EXPECT_EQ(ask.Size, 8u);
  NotifyRetrieveIn answer{};
  answer.Offset = 100;
  answer.Size = 4;
  // The answer is a request of its own whose Unique repeats NotifyUnique; that is how the server
  // finds the waiting call. It brings 4 of the 8 bytes, so the next question starts at 100 + 4 =
  // 104.
  Send(answer, OP_NOTIFY_REPLY, ask.NotifyUnique, 5, "wxyz");
  // The second chunk asks for the rest; the kernel has nothing more.
  r = Recv();
  ask = r.as<NotifyRetrieveOut>();
  EXPECT_EQ(ask.NotifyUnique, 1u);
  EXPECT_EQ(ask.Offset, 104u);
  answer.Offset = 104;
  // An answer of size 0 ends the retrieval; the call then returns OK with the 4 bytes it has.
  answer.Size = 0;
  Send(answer, OP_NOTIFY_REPLY, ask.NotifyUnique, 5);
  // got and dest belong to the task until it has been joined.
  caller.Join();
  EXPECT_EQ(got.first, 4);
  EXPECT_EQ(got.second, OK);
  EXPECT_EQ(std::string(dest.begin(), dest.begin() + 4), "wxyz");
  EXPECT_TRUE(NothingPending()) << "NOTIFY_REPLY gets no reply";
}

TEST_F(FakeKernel, SingleThreadedRunsOneRequestAtATime) {
  uint64_t a = fs_.Put("a", "1");
  uint64_t b = fs_.Put("b", "2");
  std::atomic<int> inside{0}, most{0};
  std::atomic<int> done{0};
  fs_.readHook = [&](Cancel, const ReadIn*) {
    int now = ++inside;
    most = std::max(most.load(), now);
    // Yielding inside the hook gives a second reader the chance to enter, so that an overlap would
    // raise most above 1.
    std::this_thread::yield();
    --inside;
    done++;
    return OK;
  };
  MountOptions o;
  o.SingleThreaded = true;
  Start(7, 40, 0xFFFFFFFF, o);
  // All 20 requests are sent before a reply is read, so the server has a backlog that it could
  // serve in parallel.
  for (int i = 0; i < 20; i++) Send(ReadIn{{}, 0, 0, 1, 0, 0, 0, 0}, OP_READ, 10 + uint64_t(i), i % 2 ? a : b);
  for (int i = 0; i < 20; i++) EXPECT_EQ(Recv().header.Error, 0);
  EXPECT_EQ(most.load(), 1);
}

}  // namespace
}  // namespace norvak::fuse
