// guestlink's files in a user's distribution: the mount manager's list of published paths, and
// the context store merged into the Windows user's store.

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "cli/context/store/store.h"

#include "common/pkg/mountinfo/mountinfo.h"
#include "common/pkg/paths/paths.h"
#include "osmason/pkg/guestlink/contextsync.h"
#include "osmason/pkg/guestlink/contextsync_testing.h"
#include "osmason/pkg/guestlink/mounts.h"
#include "platform/filepath.h"
#include "tests/crashsafety/crashsafety.h"

namespace norvak::crashsafety {
namespace {

namespace gl = osmason::guestlink;

// Entries whose binds stand already: mount points of this machine with their current lines,
// so that the manager restores them without mounting anything. Empty when a line is missing:
// the manager must then not run, or it would make its own binds on those mount points.
std::vector<gl::mountEntry> Standing() {
  std::vector<gl::mountEntry> out;
  auto table = mountinfo::Read();
  for (std::string point : {"proc", "sys"}) {
    if (!table.ok() || !table->count("/" + point)) return {};
    out.push_back({"/home/u/" + point, point, gl::hashString(table->at("/" + point).Raw)});
  }
  return out;
}

StateWrite MountsData() {
  auto file = [] { return paths::Home("mounts.data"); };
  return {
      .name = "guestlink mounts",
      .prepare = [file] { WriteBytes(file(), gl::formatMountsFile(Standing())); },
      .begin =
          [file]() -> std::function<void()> {
            auto text = ReadBytes(file());
            if (Standing().empty() || !text || *text != gl::formatMountsFile(Standing())) return [] {};
            auto manager = gl::NewWslMountManager(file(), "/", "/run/desktop/mnt/host/wsl/norvak-desktop-bind-mounts/D", "/mnt");
            return [manager] {
              if (!manager.ok()) return;
              // One published path is still bound by a container; the other goes.
              engineclient::api::types::container::Summary c;
              c.Mounts.emplace();
              c.Mounts->push_back({.Type = "bind", .Source = "/run/desktop/mnt/host/wsl/norvak-desktop-bind-mounts/D/proc"});
              (*manager)->Sync((*manager)->Mark(), {c}, {}).IgnoreError();
            };
          },
      .read =
          [file]() -> base::Result<std::string> {
            auto text = ReadBytes(file());
            if (!text) return std::string("<absent>");
            auto entries = gl::parseMountsFile(*text);
            if (!entries.ok()) return entries.error();
            std::string out;
            for (const auto& e : *entries) out += e.source + " " + e.name + "\n";
            return out;
          },
      .files = [file] { return std::vector<std::string>{file()}; },
  };
}

namespace store = cli::context::store;

// The distribution's context merges into the Windows store (one, without TLS files, keeps the
// write's system calls few: each is a kill, and each kill replays the write up to it).
// Wherever a kill leaves them, every context is in one of the folders (the distribution's, the
// Windows store, or the one a merge put aside), and the next sync files each in the Windows
// store exactly once.
StateWrite ContextMerge() {
  auto home = [] { return paths::Home("contextsync/home"); };
  auto local = [home] { return home() + "/contexts"; };
  auto windows = [] { return paths::Home("contextsync/win/contexts"); };
  auto add = [](const std::string& folder, const std::string& name, const std::string& description) {
    auto s = store::New(folder, store::NewConfig(nullptr, {}));
    auto meta = store::ParseMetadata(R"({"Metadata":{"Description":")" + description + R"("}})", "meta.json",
                                     store::NewConfig(nullptr, {}));
    if (!meta.ok()) return;
    meta->Name = name;
    s->CreateOrUpdate(*meta).IgnoreError();
  };
  return {
      .name = "guestlink context merge",
      .prepare =
          [=] {
            platform::MkdirAll(windows(), 0755).IgnoreError();
            add(local(), "alpha", "distro alpha");
          },
      // As on a file system that cannot exchange a folder for a link: the folder is renamed aside,
      // then linked. From there both forms run the same copy and removal, so these replays stand
      // for the exchange's too, whose one system call leaves the state before it or after it.
      .begin =
          [=]() -> std::function<void()> {
            if (!osmason::guestlink::testing::RefuseRenameExchange()) return [] {};
            return [=] { osmason::guestlink::syncContextStores(local(), windows()).IgnoreError(); };
          },
      .read =
          [=]() -> base::Result<std::string> {
            if (auto err = osmason::guestlink::syncContextStores(local(), windows())) return err;
            auto s = store::New(windows(), store::NewConfig(nullptr, {}));
            auto list = s->List();
            if (!list.ok()) return list.error();
            std::string out;
            for (const auto& m : *list) {
              auto json = m.Metadata ? m.Metadata->MarshalJSON() : base::Result<std::string>(std::string("null"));
              out += m.Name + " " + (json.ok() ? *json : json.error().Message()) + "\n";
            }
            return out;
          },
      .state =
          [=]() -> State {
            // Read as bytes, outside the product: each context's description in every real folder
            // (the link is not followed), then whether the distribution's store is the link yet.
            namespace fs = std::filesystem;
            std::set<std::string> descriptions;
            std::error_code ec;
            const std::regex description(R"re("Description":"([^"]*)")re");
            auto collect = [&](const fs::path& folder) {
              for (const auto& meta : fs::recursive_directory_iterator(folder, ec)) {
                if (meta.path().filename() != "meta.json") continue;
                std::smatch m;
                auto text = ReadBytes(meta.path().string());
                if (text && std::regex_search(*text, m, description)) descriptions.insert(m[1]);
              }
            };
            for (const auto& folder : fs::directory_iterator(home(), ec))
              if (!folder.is_symlink()) collect(folder.path());
            collect(windows());
            std::string all;
            for (const auto& d : descriptions) all += d + ";";
            return {all, fs::is_symlink(local(), ec) ? "link" : "folder"};
          },
  };
}

}  // namespace

std::vector<StateWrite> GuestlinkWrites() { return {MountsData(), ContextMerge()}; }

}  // namespace norvak::crashsafety
