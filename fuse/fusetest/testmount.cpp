#include "fuse/fusetest/testmount.h"
#include "base/testmain/wait.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>


namespace norvak::fuse::fusetest {

namespace {

// A hung test must not wedge the run: its mount is aborted after this long.
constexpr auto kWatchdog = std::chrono::seconds(240);

}  // namespace

base::Result<std::unique_ptr<TestMount>> TestMount::Start(RawFileSystem* fs, MountOptions opts) {
  std::unique_ptr<TestMount> m(new TestMount());
  char tmpl[] = "/tmp/norvak-fuse-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return base::PathErrno("mkdtemp", tmpl, errno);
  m->dir_ = tmpl;
  if (opts.MaxBackground == 0) opts.MaxBackground = 12;
  auto server = NewServer(fs, m->dir_, &opts);
  if (!server.ok()) {
    ::rmdir(m->dir_.c_str());
    return server.error();
  }
  m->server_ = std::move(*server);
  m->serve_ = base::Task("fuse-serve", [s = m->server_.get()] { s->Serve(); });
  if (base::Error err = m->server_->WaitMount()) return err;
  struct stat st;
  if (::stat(m->dir_.c_str(), &st) != 0) return base::PathErrno("stat", m->dir_, errno);
  m->connection_ = minor(st.st_dev);
  m->watchdog_ = base::Task("fuse-watchdog", [mp = m.get()] {
    std::unique_lock lock(mp->mu_);
    if (!mp->cv_.wait_for(lock, kWatchdog, [mp] { return mp->closing_; })) {
      lock.unlock();
      mp->Abort();
    }
  });
  return m;
}

void TestMount::Abort() {
  // The control file system is mounted for the moment it takes, in a folder of our own.
  char tmpl[] = "/tmp/norvak-fusectl-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return;
  if (::mount("fusectl", tmpl, "fusectl", 0, nullptr) == 0) {
    std::string path = fmt::format("{}/{}/abort", tmpl, connection_);
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      (void)!::write(fd, "1", 1);
      ::close(fd);
    }
    ::umount2(tmpl, MNT_DETACH);
  }
  ::rmdir(tmpl);
}

base::Error TestMount::Unmount() { return server_->Unmount(); }

TestMount::~TestMount() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  cv_.notify_all();
  watchdog_.Join();
  if (abortAtClose_) Abort();
  if (server_ && !server_->MountPoint().empty()) ::umount2(dir_.c_str(), MNT_DETACH);
  // A detached mount that something still holds keeps its readers waiting; abort it then.
  if (!testmain::WaitUntil([&] { return serve_.Finished(); }, std::chrono::seconds(10))) Abort();
  serve_.Join();
  server_.reset();
  ::rmdir(dir_.c_str());
}

}  // namespace norvak::fuse::fusetest
