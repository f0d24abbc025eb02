#include "osmason/pkg/storewell/storewell.h"

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "base/format.h"
#include "common/pkg/logger/logger.h"
#include "platform/env.h"

namespace norvak::osmason::storewell {
namespace {

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l(logger::ProcessLogger());
  return l;
}

constexpr const char* kFolders[] = {"/isocache", "/data"};

base::Error mkdirAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return base::PathErrno("mkdir", path, ec.value());
  ::chmod(path.c_str(), 0755);
  return {};
}

base::Error detach(const std::string& target) {
  if (::umount2(target.c_str(), MNT_FORCE | MNT_DETACH) != 0) return base::PathErrno("unmount", target, errno);
  return {};
}

base::Result<mountinfo::Table> readTable() {
  log().Info("reading mountinfo");
  auto table = mountinfo::Read();
  if (!table.ok()) return base::Wrap(table.error(), "reading mountinfo");
  return table;
}

// Go's names of the two signals storewell waits for.
const char* signalName(int sig) { return sig == SIGINT ? "interrupt" : "terminated"; }

int keepAlive() {
  // Blocked before the logger starts any thread, so that every thread leaves them to the wait.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto distro = platform::LookupEnv("WSL_DISTRO_NAME");
  if (!distro) log().Fatal("missing WSL_DISTRO_NAME");
  const std::string shared = kSharedDir + *distro;
  log().Infof("setting up %s", shared);
  if (auto err = setupSharedMounts(shared)) log().Fatal(err.Message());
  log().Info("waiting for signal");
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  log().Infof("received %s", signalName(sig));
  return 0;
}

int unmount() {
  log().Info("unmounting old bind mounts");
  if (auto err = removeSharedMounts(std::string(kSharedDir) + kDataDistro)) log().Fatal(err.Message());
  log().Info("unmounted old bind mounts");
  return 0;
}

}  // namespace

base::Error makeBindMount(const mountinfo::Table& table, const std::string& shared, const std::string& folder,
                          const std::string& root) {
  const std::string target = shared + folder;
  const std::string source = root + folder;
  if (table.count(target) != 0) {
    if (auto err = detach(target)) return err;
  }
  if (auto err = mkdirAll(target)) return err;
  if (auto err = mkdirAll(source)) return err;
  if (::mount(source.c_str(), target.c_str(), "", MS_BIND, nullptr) != 0) {
    return base::Wrap(base::PathErrno("mount", target, errno), "mounting " + folder);
  }
  return {};
}

base::Error setupSharedMounts(const std::string& shared, const std::string& root) {
  auto table = readTable();
  if (!table.ok()) return table.error();
  for (const char* folder : kFolders) {
    log().Infof("creating bind mount %s", folder);
    if (auto err = makeBindMount(*table, shared, folder, root)) return err;
  }
  return {};
}

base::Error removeSharedMounts(const std::string& shared) {
  auto table = readTable();
  if (!table.ok()) return table.error();
  for (const char* folder : kFolders) {
    const std::string target = shared + folder;
    if (table->count(target) == 0) continue;
    if (auto err = detach(target)) return err;
  }
  return {};
}

int Main(const std::vector<std::string>& args) {
  if (args.size() == 1 && args[0] == "unmount") return unmount();
  return keepAlive();
}

}  // namespace norvak::osmason::storewell
