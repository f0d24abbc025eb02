// Emulator registration: binfmt_misc entries that let the VM run programs built for other
// processors through QEMU's user-mode emulators (and, where the host offers it, Rosetta).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "platform/kernel/kernel.h"

namespace norvak::osmason::init::binfmt {

struct Entry {
  std::string logName, name;
  std::vector<uint8_t> magic, mask;  // 20 bytes each: the start of an ELF header
  std::string interpreter, flags;
};

// The seven foreign architectures, in registration order; interpreters under binDir.
std::vector<Entry> QEMUEntries(const std::string& binDir = "/usr/bin");
// The x86-64 entries: Rosetta (flags by the host's major version) and emushim.
std::vector<Entry> RosettaEntries(int hostMajorVersion);

// Mounts the host's Rosetta share (through the fast mount program when its greeting check
// passes, else directly), then registers Rosetta, with flags by the host's major version
// (decimal text), and emushim.
base::Error InstallRosetta(const base::Context& ctx, platform::kernel::Kernel& k, const std::string& hostMajorVersion,
                           const std::function<base::Error(const Entry&)>& reg);

// ":name:M::magic:mask:interpreter:flags" with the magic and mask escaped as the kernel reads
// them ("\x7fELF" then "\xNN" per byte).
std::string RegisterLine(const Entry& e);

struct Installer {
  platform::kernel::Kernel* kernel = nullptr;
  std::string mountPoint = "/proc/sys/fs/binfmt_misc";
  std::string binDir = "/usr/bin";
  // The flat settings the task reads once the metadata is ready.
  struct Settings {
    bool UseVirtualizationFrameworkRosetta = false;
    bool UseLibkrun = false;
  };
  std::function<base::Result<Settings>(const base::Context&)> settings;
  // Waits for the metadata; false when ctx ended first.
  std::function<bool(const base::Context&)> metadataReady;
  // The Rosetta step (its mounts and checks need the host's share).
  std::function<base::Error(const base::Context&)> installRosetta;

  // One entry; a name already there is no error.
  base::Error Register(const Entry& e);
  base::Error InstallQEMU();
  // The task: mount, QEMU, then Rosetta when the settings ask for it. Where the kernel
  // interface refuses registration (the local VM outside a user namespace of its own), the
  // task ends there without error.
  base::Error InstallInterpreters(const base::Context& ctx);
};

}  // namespace norvak::osmason::init::binfmt
