// Virtual disks: the WSL data disk created, compacted and re-identified in place, and the VM's data disk.

#include <filesystem>

#include "base/context.h"
#include "base/process.h"
#include "common/pkg/paths/paths.h"
#include "common/pkg/windows/vhdx/vhdx.h"
#include "tests/crashsafety/crashsafety.h"

namespace norvak::crashsafety {
namespace {

namespace fs = std::filesystem;

std::string DataDisk() { return paths::Home("wsl", "disk", "norvak_data.vhdx"); }

// A peer's answer about the disk: qemu-img's check, or qemu-io's reads of the data.
std::string QemuSays(const std::string& tool, std::vector<std::string> args) {
  base::Command cmd(tool, std::move(args));
  auto [out, err] = cmd.CombinedOutput();
  return err ? tool + " failed: " + out.substr(0, 200) : tool + " ok";
}

// The disk as readers see it: what our reader finds, what qemu finds, and the folder's names
// (a cut-short write leaves nothing beside the disk).
State DiskState(bool withData) {
  State out;
  std::string names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fs::path(DataDisk()).parent_path(), ec)) names += e.path().filename().string() + " ";
  out.push_back("folder: " + names);
  auto meta = windows::vhdx::Metadata(DataDisk());
  if (!meta.ok()) {
    out.push_back(base::Is(meta.error(), base::ErrNotExist) ? "<absent>" : "unreadable: " + meta.error().Message());
    return out;
  }
  out.push_back("size " + std::to_string(meta->VirtualSize) + " id " + windows::vhdx::IdentifierText(meta->ID));
  out.push_back(QemuSays("qemu-img", {"check", DataDisk()}));
  if (withData) {
    out.push_back("file " + std::to_string(fs::file_size(DataDisk())));
    out.push_back(QemuSays("qemu-io", {"-r", "-c", "read -P 0xab 0 2M", "-c", "read -P 0 2M 3M", "-c",
                                       "read -P 0xcd 5M 1M", "-c", "read -P 0 6M 58M", DataDisk()}));
  }
  return out;
}

base::Result<std::string> ReadDisk() {
  auto meta = windows::vhdx::Metadata(DataDisk());
  if (!meta.ok()) {
    if (base::Is(meta.error(), base::ErrNotExist)) return std::string("<absent>");
    return meta.error();
  }
  return std::to_string(meta->VirtualSize) + "\n" + windows::vhdx::IdentifierText(meta->ID);
}

StateWrite DataDiskCreation() {
  return {
      .name = "WSL data disk creation",
      .prepare = [] { fs::create_directories(fs::path(DataDisk()).parent_path()); },
      .begin = [] { return [] { windows::vhdx::Create(DataDisk(), 64 << 20).IgnoreError(); }; },
      .read = ReadDisk,
      .state = [] { return DiskState(false); },
      // A new disk has a new identifier each time: old means absent, new any whole disk.
      .acceptable =
          [](const State& before, const State& seen, const State&) {
            return seen == before || (seen.size() == 3 && seen[0] == "folder: norvak_data.vhdx " &&
                                      seen[1].rfind("size 67108864 id ", 0) == 0 && seen[2] == "qemu-img ok");
          },
  };
}

void DiskWithData() {
  fs::create_directories(fs::path(DataDisk()).parent_path());
  windows::vhdx::Create(DataDisk(), 64 << 20).IgnoreError();
  (void)QemuSays("qemu-io", {"-c", "write -P 0xab 0 2M", "-c", "write -P 0 2M 3M", "-c", "write -P 0xcd 5M 1M",
                             DataDisk()});
}

StateWrite DataDiskCompaction() {
  return {
      .name = "WSL data disk compaction",
      .prepare = DiskWithData,
      .begin = [] { return [] { windows::vhdx::Compact(base::Context::Background(), DataDisk()).IgnoreError(); }; },
      .read = ReadDisk,
      .state = [] { return DiskState(true); },
  };
}

StateWrite DataDiskIdentifier() {
  return {
      .name = "WSL data disk identifier",
      .prepare = DiskWithData,
      .begin =
          [] {
            return [] {
              windows::vhdx::Identifier id{1, 2, 3, 4, 5, 6, 0x47, 8, 0x89, 10, 11, 12, 13, 14, 15, 16};
              windows::vhdx::SetIdentifier(base::Context::Background(), DataDisk(), id).IgnoreError();
            };
          },
      .read = ReadDisk,
      .state = [] { return DiskState(true); },
  };
}

// The direct VM runner's data disk, made when missing and used as it is afterwards: a disk
// half-written by a killed runner must never be taken for a whole one.
StateWrite VMDataDisk() {
  auto file = [] { return paths::Home("vm", "NorvakDesktop.vhdx"); };
  auto describe = [file]() -> std::string {
    if (!fs::exists(file())) return "absent";
    auto info = windows::vhdx::Metadata(file());
    if (!info.ok()) return "unreadable: " + info.error().Message();
    return "disk of " + std::to_string(info->VirtualSize) + " bytes";
  };
  return {
      .name = "VM data disk",
      .prepare = [file] { fs::create_directories(fs::path(file()).parent_path()); },
      .begin = [file] { return [file] { windows::vhdx::Create(file(), windows::vhdx::kMinimumDiskSize).IgnoreError(); }; },
      .read = [describe]() -> base::Result<std::string> { return describe(); },
      .files = [file] { return std::vector<std::string>{file()}; },
      // The disk's identifiers are new on every write: it is judged by what it declares.
      .state = [describe] { return State{describe()}; },
  };
}

}  // namespace

std::vector<StateWrite> DiskWrites() {
  return {DataDiskCreation(), DataDiskCompaction(), DataDiskIdentifier(), VMDataDisk()};
}

}  // namespace norvak::crashsafety
