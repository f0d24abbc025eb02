// The system's Linux VM as a compute system: its configuration document, its creation (data
// disk, access to it, the compute system) and its start and end.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "win/backend/computesystem/computesystem.h"
#include "win/backend/hcsschema/hcsschema.h"

namespace norvak::win::backend::hcslib {

// Every VM this runner makes has this identifier, which is also the identity the data disk
// grants access to.
inline constexpr const char* kVMID = "D9198208-830A-4F50-BD95-A94E9A0DE171";
inline constexpr const char* kBootISO = "norvak-desktop.iso";
inline constexpr const char* kDataDisk = "NorvakDesktop.vhdx";
inline constexpr const char* kKernel = "kernel";
inline constexpr const char* kBootDisk = "boot.vhdx";

// The VM's document: files in root, memory in MiB, processors; a serial console on the VM's
// pipe; direct kernel boot instead of UEFI from the ISO.
hcsschema::ComputeSystem NewDefaultConfig(const std::string& root, uint64_t memoryMiB, int32_t processors,
                                          bool serialConsole, bool directKernelBoot);

class VM {
 public:
  VM(std::string id, std::shared_ptr<computesystem::System> cs) : id_(std::move(id)), cs_(std::move(cs)) {}
  base::Error Start(const base::Context& ctx);
  // Returns when the system has exited (the wait's error) or ctx has ended (its error).
  base::Error Wait(const base::Context& ctx);

 private:
  std::string id_;
  std::shared_ptr<computesystem::System> cs_;
};

// Creates the data disk when it is missing (an existing file is used as it is), grants the VM
// access to it and creates the compute system.
base::Result<std::unique_ptr<VM>> Create(const base::Context& ctx, uint64_t diskSizeMiB,
                                         const hcsschema::ComputeSystem& document);

}  // namespace norvak::win::backend::hcslib
