#include "medicor/bundle.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/format.h"
#include "common/pkg/diagkit/gather/backend.h"
#include "common/pkg/diagkit/gather/desktop.h"
#include "common/pkg/diagkit/gather/system.h"
#include "common/pkg/diagkit/gather/wsl.h"
#include "common/pkg/diagkit/store/store.h"
#include "common/pkg/zipstream/writer.h"

namespace norvak::medicor {
namespace gather = diagkit::gather;
namespace {

std::mutex g_partial_m;
std::string g_partial;
// The name a gather reserved and has not filled yet.
std::string g_reserved;

void setPartial(std::string path) {
  std::lock_guard lock(g_partial_m);
  g_partial = std::move(path);
}

// An empty file under the bundle's name would pass for a bundle: a run that fails takes back
// the name it reserved.
void dropReservation(const std::string& path) {
  std::lock_guard lock(g_partial_m);
  if (g_reserved != path) return;
  ::unlink(path.c_str());
  g_reserved.clear();
}

}  // namespace

void RemovePartialBundleForExit() {
  // Left locked on purpose: the program ends next, and no bundle may be started in between.
  g_partial_m.lock();
  if (!g_partial.empty()) ::unlink(g_partial.c_str());
  if (!g_reserved.empty()) ::unlink(g_reserved.c_str());
}

base::Result<bool> ReserveBundle(const std::string& path) {
  std::lock_guard lock(g_partial_m);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    return base::PathErrno("open", path, errno);
  }
  ::close(fd);
  g_reserved = path;
  return true;
}

gather::Gatherers BundleGatherers(const std::string& uuid) {
  gather::Gatherers list{std::make_shared<gather::BackendGatherer>(), std::make_shared<gather::LifecycleServerGatherer>(),
                         std::make_shared<gather::ProxyAPIGatherer>(),
                         std::make_shared<gather::VirtualizationAPIGatherer>(), std::make_shared<gather::system>(),
                         std::make_shared<gather::ProcessGatherer>()};
  gather::Append(list, gather::SystemItems());
  gather::Append(list, gather::NetworkItems());
  gather::Append(list, gather::NorvakItems());
  gather::Append(list, gather::NorvakCLIItems());
  gather::Append(list, gather::DesktopDiagItems(uuid));
  gather::Append(list, gather::DesktopItems());
  gather::Append(list, gather::FuseGatherers());
  list.push_back(std::make_shared<gather::syncwrightGatherer>());
  gather::Append(list, gather::WSLItems());
  list.push_back(gather::cadenzaDoctorGatherer());
  list.push_back(std::make_shared<gather::ExternalGatherer>("cadenza", "norvak",
                                                            std::vector<std::string>{"cadenza", "desktop-gather"}));
  gather::Append(list, gather::VMGatherers());
  return list;
}

base::Error GatherAll(const base::Context& ctx, const std::string& path, const std::string& uuid) {
  return WriteBundle(ctx, path, BundleGatherers(uuid));
}

base::Error WriteBundle(const base::Context& ctx, const std::string& path, const gather::Gatherers& list) {
  std::string temp = path + ".partial-XXXXXX";
  int fd = -1, open_errno = 0;
  {
    // Made and recorded in one step: an interrupt that finds the file also finds its name.
    std::lock_guard lock(g_partial_m);
    fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd >= 0) g_partial = temp;
    open_errno = errno;
  }
  if (fd < 0) {
    dropReservation(path);
    return base::PathErrno("open", path, open_errno);
  }
  auto discard = [&] {
    ::unlink(temp.c_str());
    setPartial("");
    dropReservation(path);
  };
  // Gatherers still running when ctx ends keep the writer (and so the sink) alive; the file
  // stays open with them and closes with the last.
  struct File {
    explicit File(int fd) : fd(fd), sink(fd) {}
    ~File() { ::close(fd); }
    int fd;
    zipstream::FdSink sink;
  };
  auto file = std::make_shared<File>(fd);
  auto zip = std::shared_ptr<diagkit::store::ZipWriter>(diagkit::store::NewZipWriter(file->sink, ""));
  auto holder = std::make_shared<std::pair<std::shared_ptr<File>, std::shared_ptr<diagkit::store::ZipWriter>>>(file, zip);
  auto writer = std::make_shared<diagkit::store::ObfuscatedWriter>(
      std::shared_ptr<diagkit::store::ArchiveWriter>(holder, zip.get()));
  list.Gather(ctx, writer);
  gather::LogWrite(*writer, "diagnostics.log");
  if (base::Error err = writer->Close()) {
    std::printf("Closing ZipWriter: %s\n", err.Message().c_str());
    discard();
    return err;
  }
  if (::fsync(fd) != 0) {
    const int e = errno;
    discard();
    return base::PathErrno("sync", temp, e);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    discard();
    return base::PathErrno("rename", temp, e);
  }
  {
    std::lock_guard lock(g_partial_m);
    g_partial.clear();
    if (g_reserved == path) g_reserved.clear();
  }
  return {};
}

}  // namespace norvak::medicor
