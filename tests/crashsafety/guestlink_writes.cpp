// guestlink's file in a user's distribution: the mount manager's list of published paths.

#include <fstream>
#include <sstream>

#include "common/pkg/mountinfo/mountinfo.h"
#include "common/pkg/paths/paths.h"
#include "osmason/pkg/guestlink/mounts.h"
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
              (void)(*manager)->Sync((*manager)->Mark(), {c}, {});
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

}  // namespace

std::vector<StateWrite> GuestlinkWrites() { return {MountsData()}; }

}  // namespace norvak::crashsafety
