/*
 * Builds the configuration document of the Linux VM and turns such a document into a compute
 * system. NewDefaultConfig fills the document without touching disk or service; Create later reads
 * the data disk's path back out of it, so both must agree on the controller key and on slot "1".
 * Create makes the disk if needed, grants access to it and then creates the system, in that order.
 * The returned VM object holds the system and forwards start and wait, with each error prefixed by
 * the step that failed.
 */
#include "win/backend/hcslib/hcslib.h"

#include <sys/stat.h>

#include "common/pkg/hvsock/hvsock.h"
#include "common/pkg/errordef/errordef.h"
#include "common/pkg/paths/filepath.h"
#include "common/pkg/windows/vhdx/vhdx.h"

namespace norvak::win::backend::hcslib {
namespace {

// Built on first use, so it does not depend on the initialisation order of other source files.
const errordef::Helper& errs() {
  static const errordef::Helper h = errordef::NewHelper("hcslib", {});
  return h;
}

// Used in three places that must match: the UEFI boot entry's device path, the key of the SCSI
// controller, and the lookup in Create.
constexpr const char* kBootController = "boot";
constexpr const char* kSecurityAdmins = "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;BU)";
// Applies to direct kernel boot only. The "ro" root goes with the boot disk being attached
// read-only.
constexpr const char* kKernelCmdLine =
    "init=/init root=/dev/sda rootfstype=erofs ro loglevel=1 console=ttyS0,115200 osmason.unified_cgroup_hierarchy=1 "
    "vsyscall=emulate panic=0 ibt=off eth0.dhcp eth1.dhcp tunnelry.connect=connect://2/1999";

}  // namespace

hcsschema::ComputeSystem NewDefaultConfig(const std::string& root, uint64_t memoryMiB, int32_t processors,
                                          bool serialConsole, bool directKernelBoot) {
  using namespace hcsschema;
  VirtualMachine vm;
  vm.StopOnReset = true;
  vm.Chipset = Chipset{};
  vm.Chipset->Uefi = Uefi{.BootThis = UefiBootEntry{.DeviceType = "ScsiDrive", .DevicePath = kBootController},
                          .Console = "ComPort1"};
  vm.ComputeTopology = Topology{VirtualMachineMemory{.SizeInMB = memoryMiB, .AllowOvercommit = true},
                                VirtualMachineProcessor{.Count = static_cast<uint32_t>(processors),
                                                        .ExposeVirtualizationExtensions = true}};
  Devices devices;
  Scsi boot;
  // Slot "0" holds the boot medium and slot "1" the data disk. Create searches slot "1", so moving
  // the data disk means changing both functions.
  boot.Attachments["0"] = Attachment{.Type_ = "Iso", .Path = paths::Join(root, kBootISO)};
  boot.Attachments["1"] = Attachment{.Type_ = "VirtualDisk", .Path = paths::Join(root, kDataDisk), .CachingMode = "Cached"};
  if (serialConsole) devices.ComPorts["0"] = ComPort{.NamedPipe = R"(\\.\pipe\norvakDesktopVM)"};
  HvSocketSystemConfig sockets{.DefaultBindSecurityDescriptor = kSecurityAdmins};
  // The socket-forwarding stream and the host file-sharing protocol.
  for (uint32_t port : {1999u, 4099u}) {
    // The table is keyed by the port written as a GUID whose first group is the port in hex: 1999
    // gives 000007cf and 4099 gives 00001003.
    sockets.ServiceTable[hvsock::PortGUID(port).String()] = HvSocketServiceConfig{
        .BindSecurityDescriptor = "D:P(A;;FA;;;WD)", .ConnectSecurityDescriptor = kSecurityAdmins, .AllowWildcardBinds = true};
  }
  devices.HvSocket = HvSocket{sockets};
  if (directKernelBoot) {
    // Assigns a whole new Chipset, which also drops the UEFI settings made above, so the document
    // names one boot method.
    vm.Chipset = Chipset{.LinuxKernelDirect = LinuxKernelDirect{.KernelFilePath = paths::Join(root, kKernel),
                                                                 .KernelCmdLine = kKernelCmdLine}};
    boot.Attachments["0"] = Attachment{.Type_ = "VirtualDisk", .Path = paths::Join(root, kBootDisk), .ReadOnly = true};
  }
  // Copies the controller, so the replacement of slot "0" has to happen before this line; the same
  // holds for devices one line down.
  devices.Scsi[kBootController] = boot;
  vm.Devices = devices;
  return ComputeSystem{.Owner = "NorvakDesktop",
                       .SchemaVersion = Version{2, 5},
                       .VirtualMachine = vm,
                       .ShouldTerminateOnLastHandleClosed = true};
}

base::Result<std::unique_ptr<VM>> Create(const base::Context& ctx, uint64_t diskSizeMiB,
                                         const hcsschema::ComputeSystem& document) {
  std::string disk;
  if (document.VirtualMachine && document.VirtualMachine->Devices) {
    auto& scsi = document.VirtualMachine->Devices->Scsi;
    if (auto c = scsi.find(kBootController); c != scsi.end()) {
      if (auto a = c->second.Attachments.find("1"); a != c->second.Attachments.end()) disk = a->second.Path;
    }
  }
  struct stat st;
  // An existing file is kept whatever its size, so diskSizeMiB counts only on the first creation.
  // For 64 MiB the disk gets 64 * 1024 * 1024 = 67108864 bytes.
  if (::stat(disk.c_str(), &st) != 0) {
    if (auto err = windows::vhdx::Create(disk, diskSizeMiB * 1024 * 1024)) return errs().Wrap(err, "creating vhdx");
  }
  // Needs the file to exist, hence after its creation, and comes before the system that will open
  // it. A failure from here on leaves a newly made disk in place.
  if (auto err = computesystem::hcsGrantVmAccess(kVMID, disk)) return errs().Wrap(err, "configuring vhdx permissions");
  auto cs = computesystem::CreateComputeSystem(ctx, kVMID, document);
  if (!cs.ok()) return errs().Wrap(cs.error(), "creating vm");
  return std::make_unique<VM>(kVMID, *cs);
}

base::Error VM::Start(const base::Context& ctx) { return errs().Wrap(cs_->Start(ctx), "starting vm"); }

base::Error VM::Wait(const base::Context& ctx) { return errs().Wrap(cs_->WaitCtx(ctx), "waiting for vm"); }

}  // namespace norvak::win::backend::hcslib
