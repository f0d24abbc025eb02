// The compute-system documents of the Host Compute Service: the VM's configuration, the
// property query and its answer. Every field is optional and left out of the JSON when it holds
// its zero value; keys are the field names unless a tag says otherwise.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/describe.h"
#include "base/json_types.h"
#include "base/json_any.h"
#include "base/timefield.h"

namespace norvak::win::backend::hcsschema {

// A two-part schema number. It appears both in documents sent out, as the system's SchemaVersion,
// and in answers, as the list of versions a guest supports.
struct Version {
  // NewDefaultConfig fills this by position: Version{2, 5} becomes {"Major":2,"Minor":5}. Swapping
  // the two members would still compile and turn 2.5 into 5.2.
  int32_t Major = 0;
  // A zero is left out like other zero values, so Version{2, 0} is written as {"Major":2}.
  int32_t Minor = 0;
};
// Lists the members for reflection, since C++ cannot enumerate them by itself; the empty
// parentheses mean no base classes. A new field has to be added here and in the tags below, as a
// member missing from this list stays invisible to code that walks the description. The same
// pairing follows each struct in this header.
BOOST_DESCRIBE_STRUCT(Version, (), (Major, Minor))
NORVAK_TAGS(Version, {"Major", R"(json:"Major,omitempty")"}, {"Minor", R"(json:"Minor,omitempty")"})

struct UefiBootEntry {
  // The default document uses "ScsiDrive", which makes DevicePath the name of a SCSI controller.
  std::string DeviceType;
  // Must equal a key of Devices.Scsi when the device is a SCSI drive; the default document uses
  // "boot" in both places.
  std::string DevicePath;
  // Number 0 cannot be told from an unset field, because zero produces no key.
  int32_t DiskNumber = 0;
  std::string OptionalData;
  std::string VmbFsRootPath;
};
BOOST_DESCRIBE_STRUCT(UefiBootEntry, (), (DeviceType, DevicePath, DiskNumber, OptionalData, VmbFsRootPath))
NORVAK_TAGS(UefiBootEntry, {"DeviceType", R"(json:"DeviceType,omitempty")"}, {"DevicePath", R"(json:"DevicePath,omitempty")"}, {"DiskNumber", R"(json:"DiskNumber,omitempty")"}, {"OptionalData", R"(json:"OptionalData,omitempty")"}, {"VmbFsRootPath", R"(json:"VmbFsRootPath,omitempty")"})

struct Uefi {
  bool EnableDebugger = false;
  std::string ApplySecureBootTemplate;
  std::string SecureBootTemplateId;
  // Empty means that no boot entry is written at all, unlike an entry whose fields are blank.
  std::optional<UefiBootEntry> BootThis;
  // Names the port the firmware's console uses. The default document sets "ComPort1" whether or
  // not a serial pipe is configured under Devices.ComPorts.
  std::string Console;
};
BOOST_DESCRIBE_STRUCT(Uefi, (), (EnableDebugger, ApplySecureBootTemplate, SecureBootTemplateId, BootThis, Console))
NORVAK_TAGS(Uefi, {"EnableDebugger", R"(json:"EnableDebugger,omitempty")"}, {"ApplySecureBootTemplate", R"(json:"ApplySecureBootTemplate,omitempty")"}, {"SecureBootTemplateId", R"(json:"SecureBootTemplateId,omitempty")"}, {"BootThis", R"(json:"BootThis,omitempty")"}, {"Console", R"(json:"Console,omitempty")"})

struct LinuxKernelDirect {
  std::string KernelFilePath;
  // The JSON key is spelled InitRdPath, with a capital R, so the tag cannot be derived from the
  // member name.
  std::string InitrdPath;
  // One string with the parameters separated by spaces, passed on as it stands.
  std::string KernelCmdLine;
};
BOOST_DESCRIBE_STRUCT(LinuxKernelDirect, (), (KernelFilePath, InitrdPath, KernelCmdLine))
NORVAK_TAGS(LinuxKernelDirect, {"KernelFilePath", R"(json:"KernelFilePath,omitempty")"}, {"InitrdPath", R"(json:"InitRdPath,omitempty")"}, {"KernelCmdLine", R"(json:"KernelCmdLine,omitempty")"})

struct Chipset {
  // The type is qualified because the member has the same name; inside the struct a plain Uefi
  // would come to mean the member. The same pattern recurs wherever a field is named after its
  // type.
  std::optional<hcsschema::Uefi> Uefi;
  // An alternative to Uefi: NewDefaultConfig fills one or the other, though the type itself would
  // let both be set.
  std::optional<hcsschema::LinuxKernelDirect> LinuxKernelDirect;
  bool UseUtc = false;
};
BOOST_DESCRIBE_STRUCT(Chipset, (), (Uefi, LinuxKernelDirect, UseUtc))
NORVAK_TAGS(Chipset, {"Uefi", R"(json:"Uefi,omitempty")"}, {"LinuxKernelDirect", R"(json:"LinuxKernelDirect,omitempty")"}, {"UseUtc", R"(json:"UseUtc,omitempty")"})

struct VirtualMachineMemory {
  // Counted in units of 1048576 bytes, unlike the byte counts in MemoryStats: 2048 here
  // corresponds to 2147483648 there.
  uint64_t SizeInMB = 0;
  // False is left out of the JSON, so an explicit "no" cannot be sent; the service then applies
  // its own default. This holds for the other bool fields too.
  bool AllowOvercommit = false;
  bool EnableHotHint = false;
  bool EnableColdHint = false;
  bool EnableColdDiscardHint = false;
  bool EnableDeferredCommit = false;
  // The member spells MMIO in capitals while the key is LowMmioGapInMB; the two HighMMIO fields
  // below differ in the same way.
  uint64_t LowMMIOGapInMB = 0;
  uint64_t HighMMIOBaseInMB = 0;
  uint64_t HighMMIOGapInMB = 0;
};
BOOST_DESCRIBE_STRUCT(VirtualMachineMemory, (), (SizeInMB, AllowOvercommit, EnableHotHint, EnableColdHint, EnableColdDiscardHint, EnableDeferredCommit, LowMMIOGapInMB, HighMMIOBaseInMB, HighMMIOGapInMB))
NORVAK_TAGS(VirtualMachineMemory, {"SizeInMB", R"(json:"SizeInMB,omitempty")"}, {"AllowOvercommit", R"(json:"AllowOvercommit,omitempty")"}, {"EnableHotHint", R"(json:"EnableHotHint,omitempty")"}, {"EnableColdHint", R"(json:"EnableColdHint,omitempty")"}, {"EnableColdDiscardHint", R"(json:"EnableColdDiscardHint,omitempty")"}, {"EnableDeferredCommit", R"(json:"EnableDeferredCommit,omitempty")"}, {"LowMMIOGapInMB", R"(json:"LowMmioGapInMB,omitempty")"}, {"HighMMIOBaseInMB", R"(json:"HighMmioBaseInMB,omitempty")"}, {"HighMMIOGapInMB", R"(json:"HighMmioGapInMB,omitempty")"})

struct VirtualMachineProcessor {
  // Unsigned, while NewDefaultConfig takes a signed count and converts it. The value 4 is written
  // as "Count":4.
  uint32_t Count = 0;
  // Limit, Weight and Reservation stay 0 in the default document, so none of the three keys is
  // sent and the service decides.
  uint64_t Limit = 0;
  uint64_t Weight = 0;
  uint64_t Reservation = 0;
  bool ExposeVirtualizationExtensions = false;
};
BOOST_DESCRIBE_STRUCT(VirtualMachineProcessor, (), (Count, Limit, Weight, Reservation, ExposeVirtualizationExtensions))
NORVAK_TAGS(VirtualMachineProcessor, {"Count", R"(json:"Count,omitempty")"}, {"Limit", R"(json:"Limit,omitempty")"}, {"Weight", R"(json:"Weight,omitempty")"}, {"Reservation", R"(json:"Reservation,omitempty")"}, {"ExposeVirtualizationExtensions", R"(json:"ExposeVirtualizationExtensions,omitempty")"})

struct Topology {
  // Memory and Processor are filled by position in NewDefaultConfig. Because std::optional needs a
  // complete type, both structs have to be defined above this one.
  std::optional<VirtualMachineMemory> Memory;
  std::optional<VirtualMachineProcessor> Processor;
};
BOOST_DESCRIBE_STRUCT(Topology, (), (Memory, Processor))
NORVAK_TAGS(Topology, {"Memory", R"(json:"Memory,omitempty")"}, {"Processor", R"(json:"Processor,omitempty")"})

struct ComPort {
  std::string NamedPipe;
  bool OptimizeForDebugger = false;
};
BOOST_DESCRIBE_STRUCT(ComPort, (), (NamedPipe, OptimizeForDebugger))
NORVAK_TAGS(ComPort, {"NamedPipe", R"(json:"NamedPipe,omitempty")"}, {"OptimizeForDebugger", R"(json:"OptimizeForDebugger,omitempty")"})

struct Attachment {
  // The trailing underscore exists only in C++; the key is Type. The default document uses "Iso"
  // and "VirtualDisk".
  std::string Type_;
  // Where the medium lies on the host. For slot "1" of the boot controller, Create takes this path
  // as the data disk to make and to grant access to.
  std::string Path;
  bool IgnoreFlushes = false;
  // Left empty for the ISO and the boot disk, so no key appears there; the data disk uses
  // "Cached".
  std::string CachingMode;
  bool NoWriteHardening = false;
  bool DisableExpansionOptimization = false;
  bool IgnoreRelativeLocator = false;
  bool CaptureIoAttributionContext = false;
  // Set for the boot disk in direct kernel boot. A writable attachment shows no ReadOnly key
  // instead of a false one.
  bool ReadOnly = false;
  bool SupportCompressedVolumes = false;
  bool AlwaysAllowSparseFiles = false;
  std::string ExtensibleVirtualDiskType;
};
BOOST_DESCRIBE_STRUCT(Attachment, (), (Type_, Path, IgnoreFlushes, CachingMode, NoWriteHardening, DisableExpansionOptimization, IgnoreRelativeLocator, CaptureIoAttributionContext, ReadOnly, SupportCompressedVolumes, AlwaysAllowSparseFiles, ExtensibleVirtualDiskType))
NORVAK_TAGS(Attachment, {"Type_", R"(json:"Type,omitempty")"}, {"Path", R"(json:"Path,omitempty")"}, {"IgnoreFlushes", R"(json:"IgnoreFlushes,omitempty")"}, {"CachingMode", R"(json:"CachingMode,omitempty")"}, {"NoWriteHardening", R"(json:"NoWriteHardening,omitempty")"}, {"DisableExpansionOptimization", R"(json:"DisableExpansionOptimization,omitempty")"}, {"IgnoreRelativeLocator", R"(json:"IgnoreRelativeLocator,omitempty")"}, {"CaptureIoAttributionContext", R"(json:"CaptureIoAttributionContext,omitempty")"}, {"ReadOnly", R"(json:"ReadOnly,omitempty")"}, {"SupportCompressedVolumes", R"(json:"SupportCompressedVolumes,omitempty")"}, {"AlwaysAllowSparseFiles", R"(json:"AlwaysAllowSparseFiles,omitempty")"}, {"ExtensibleVirtualDiskType", R"(json:"ExtensibleVirtualDiskType,omitempty")"})

struct Scsi {
  // Keyed by slot number as text, since JSON object keys are strings. The map sorts them as text,
  // so "10" would come before "2". Assigning to a used slot replaces the attachment, which is how
  // direct kernel boot swaps the ISO for a disk.
  std::map<std::string, Attachment> Attachments;
};
BOOST_DESCRIBE_STRUCT(Scsi, (), (Attachments))
NORVAK_TAGS(Scsi, {"Attachments", R"(json:"Attachments,omitempty")"})

struct HvSocketServiceConfig {
  // A security descriptor in SDDL text form. It governs who may listen on this service; the next
  // field governs who may connect to it.
  std::string BindSecurityDescriptor;
  std::string ConnectSecurityDescriptor;
  bool AllowWildcardBinds = false;
  // Written only when true, so an entry in the table counts as enabled unless it says otherwise.
  bool Disabled = false;
};
BOOST_DESCRIBE_STRUCT(HvSocketServiceConfig, (), (BindSecurityDescriptor, ConnectSecurityDescriptor, AllowWildcardBinds, Disabled))
NORVAK_TAGS(HvSocketServiceConfig, {"BindSecurityDescriptor", R"(json:"BindSecurityDescriptor,omitempty")"}, {"ConnectSecurityDescriptor", R"(json:"ConnectSecurityDescriptor,omitempty")"}, {"AllowWildcardBinds", R"(json:"AllowWildcardBinds,omitempty")"}, {"Disabled", R"(json:"Disabled,omitempty")"})

struct HvSocketSystemConfig {
  // The default document sets this one and leaves DefaultConnectSecurityDescriptor empty, so only
  // the bind default is sent.
  std::string DefaultBindSecurityDescriptor;
  std::string DefaultConnectSecurityDescriptor;
  // Keyed by service GUID in text form. For ports the key comes from hvsock::PortGUID: port 1999
  // is 7cf in hex and gives 000007cf-facb-11e6-bd58-64006a7986d3.
  std::map<std::string, HvSocketServiceConfig> ServiceTable;
};
BOOST_DESCRIBE_STRUCT(HvSocketSystemConfig, (), (DefaultBindSecurityDescriptor, DefaultConnectSecurityDescriptor, ServiceTable))
NORVAK_TAGS(HvSocketSystemConfig, {"DefaultBindSecurityDescriptor", R"(json:"DefaultBindSecurityDescriptor,omitempty")"}, {"DefaultConnectSecurityDescriptor", R"(json:"DefaultConnectSecurityDescriptor,omitempty")"}, {"ServiceTable", R"(json:"ServiceTable,omitempty")"})

struct HvSocket {
  // This wrapper level exists in the JSON too: the settings sit at HvSocket.HvSocketConfig, not
  // directly under HvSocket.
  std::optional<HvSocketSystemConfig> HvSocketConfig;
};
BOOST_DESCRIBE_STRUCT(HvSocket, (), (HvSocketConfig))
NORVAK_TAGS(HvSocket, {"HvSocketConfig", R"(json:"HvSocketConfig,omitempty")"})

struct Plan9Share {
  std::string Name;
  std::string AccessName;
  std::string Path;
  // Zero means no Port key, so a share with port 0 looks the same as one without a port.
  int32_t Port = 0;
  int32_t Flags = 0;
  bool ReadOnly = false;
  bool UseShareRootIdentity = false;
  // An empty list is left out, so it cannot be used to say that no files are allowed.
  std::vector<std::string> AllowedFiles;
};
BOOST_DESCRIBE_STRUCT(Plan9Share, (), (Name, AccessName, Path, Port, Flags, ReadOnly, UseShareRootIdentity, AllowedFiles))
NORVAK_TAGS(Plan9Share, {"Name", R"(json:"Name,omitempty")"}, {"AccessName", R"(json:"AccessName,omitempty")"}, {"Path", R"(json:"Path,omitempty")"}, {"Port", R"(json:"Port,omitempty")"}, {"Flags", R"(json:"Flags,omitempty")"}, {"ReadOnly", R"(json:"ReadOnly,omitempty")"}, {"UseShareRootIdentity", R"(json:"UseShareRootIdentity,omitempty")"}, {"AllowedFiles", R"(json:"AllowedFiles,omitempty")"})

struct Plan9 {
  // A list, not a map like the SCSI and COM port tables: order is kept and nothing here stops two
  // shares from having the same name.
  std::vector<Plan9Share> Shares;
};
BOOST_DESCRIBE_STRUCT(Plan9, (), (Shares))
NORVAK_TAGS(Plan9, {"Shares", R"(json:"Shares,omitempty")"})

struct Devices {
  // Keyed by port number as text. With no entries the key disappears, which is how the default
  // document looks without a serial console.
  std::map<std::string, ComPort> ComPorts;
  // Controllers by name, each with its own slots, so a disk is found in two steps, for example
  // Scsi["boot"] and then Attachments["1"].
  std::map<std::string, hcsschema::Scsi> Scsi;
  std::optional<hcsschema::HvSocket> HvSocket;
  // NewDefaultConfig leaves this empty, so its documents carry no Plan9 key.
  std::optional<hcsschema::Plan9> Plan9;
};
BOOST_DESCRIBE_STRUCT(Devices, (), (ComPorts, Scsi, HvSocket, Plan9))
NORVAK_TAGS(Devices, {"ComPorts", R"(json:"ComPorts,omitempty")"}, {"Scsi", R"(json:"Scsi,omitempty")"}, {"HvSocket", R"(json:"HvSocket,omitempty")"}, {"Plan9", R"(json:"Plan9,omitempty")"})

struct VirtualMachine {
  // Separate from ComputeSystem.SchemaVersion, which is the one the default document fills.
  std::optional<hcsschema::Version> Version;
  bool StopOnReset = false;
  std::optional<hcsschema::Chipset> Chipset;
  // The type needs no qualification here because the member's name differs from it.
  std::optional<Topology> ComputeTopology;
  // Create checks that both this and the enclosing VirtualMachine are present before it looks for
  // the data disk; other readers need the same two checks.
  std::optional<hcsschema::Devices> Devices;
};
BOOST_DESCRIBE_STRUCT(VirtualMachine, (), (Version, StopOnReset, Chipset, ComputeTopology, Devices))
NORVAK_TAGS(VirtualMachine, {"Version", R"(json:"Version,omitempty")"}, {"StopOnReset", R"(json:"StopOnReset,omitempty")"}, {"Chipset", R"(json:"Chipset,omitempty")"}, {"ComputeTopology", R"(json:"ComputeTopology,omitempty")"}, {"Devices", R"(json:"Devices,omitempty")"})

struct ComputeSystem {
  // Free text naming the creator, such as "NorvakDesktop"; the same key comes back in Properties.
  std::string Owner;
  std::optional<Version> SchemaVersion;
  std::optional<hcsschema::VirtualMachine> VirtualMachine;
  // Ties the system's life to its handles: when the last one is closed the service ends the
  // system. VM relies on this, since destroying the object is enough to end and forget the system.
  bool ShouldTerminateOnLastHandleClosed = false;
};
BOOST_DESCRIBE_STRUCT(ComputeSystem, (), (Owner, SchemaVersion, VirtualMachine, ShouldTerminateOnLastHandleClosed))
NORVAK_TAGS(ComputeSystem, {"Owner", R"(json:"Owner,omitempty")"}, {"SchemaVersion", R"(json:"SchemaVersion,omitempty")"}, {"VirtualMachine", R"(json:"VirtualMachine,omitempty")"}, {"ShouldTerminateOnLastHandleClosed", R"(json:"ShouldTerminateOnLastHandleClosed,omitempty")"})

struct PropertyQuery {
  // The names of the sections wanted. {"Memory"} is written as {"PropertyTypes":["Memory"]}, while
  // an empty list leaves the key out and gives a query that names nothing.
  std::vector<std::string> PropertyTypes;
};
BOOST_DESCRIBE_STRUCT(PropertyQuery, (), (PropertyTypes))
NORVAK_TAGS(PropertyQuery, {"PropertyTypes", R"(json:"PropertyTypes,omitempty")"})

struct VmMemory {
  // The two available amounts are signed 32-bit numbers, unlike the unsigned 64-bit ones below, so
  // mixing them in arithmetic needs an explicit conversion.
  int32_t AvailableMemory = 0;
  int32_t AvailableMemoryBuffer = 0;
  uint64_t ReservedMemory = 0;
  uint64_t AssignedMemory = 0;
  bool SlpActive = false;
  bool BalancingEnabled = false;
  bool DmOperationInProgress = false;
};
BOOST_DESCRIBE_STRUCT(VmMemory, (), (AvailableMemory, AvailableMemoryBuffer, ReservedMemory, AssignedMemory, SlpActive, BalancingEnabled, DmOperationInProgress))
NORVAK_TAGS(VmMemory, {"AvailableMemory", R"(json:"AvailableMemory,omitempty")"}, {"AvailableMemoryBuffer", R"(json:"AvailableMemoryBuffer,omitempty")"}, {"ReservedMemory", R"(json:"ReservedMemory,omitempty")"}, {"AssignedMemory", R"(json:"AssignedMemory,omitempty")"}, {"SlpActive", R"(json:"SlpActive,omitempty")"}, {"BalancingEnabled", R"(json:"BalancingEnabled,omitempty")"}, {"DmOperationInProgress", R"(json:"DmOperationInProgress,omitempty")"})

struct VirtualNodeInfo {
  int32_t VirtualNodeIndex = 0;
  int32_t PhysicalNodeNumber = 0;
  int32_t VirtualProcessorCount = 0;
  // Counts pages, not bytes or MiB, so it cannot be compared with the other memory figures without
  // the page size.
  int32_t MemoryUsageInPages = 0;
};
BOOST_DESCRIBE_STRUCT(VirtualNodeInfo, (), (VirtualNodeIndex, PhysicalNodeNumber, VirtualProcessorCount, MemoryUsageInPages))
NORVAK_TAGS(VirtualNodeInfo, {"VirtualNodeIndex", R"(json:"VirtualNodeIndex,omitempty")"}, {"PhysicalNodeNumber", R"(json:"PhysicalNodeNumber,omitempty")"}, {"VirtualProcessorCount", R"(json:"VirtualProcessorCount,omitempty")"}, {"MemoryUsageInPages", R"(json:"MemoryUsageInPages,omitempty")"})

struct MemoryInformationForVm {
  uint32_t VirtualNodeCount = 0;
  // Has the type VmMemory, a runtime report, although its name equals that of the configuration
  // struct VirtualMachineMemory. Inside this struct the name means the member.
  std::optional<VmMemory> VirtualMachineMemory;
  // Its length comes from the answer and nothing here ties it to VirtualNodeCount, so loops should
  // go by the vector's own size.
  std::vector<VirtualNodeInfo> VirtualNodes;
};
BOOST_DESCRIBE_STRUCT(MemoryInformationForVm, (), (VirtualNodeCount, VirtualMachineMemory, VirtualNodes))
NORVAK_TAGS(MemoryInformationForVm, {"VirtualNodeCount", R"(json:"VirtualNodeCount,omitempty")"}, {"VirtualMachineMemory", R"(json:"VirtualMachineMemory,omitempty")"}, {"VirtualNodes", R"(json:"VirtualNodes,omitempty")"})

struct ProcessorStats {
  // Times in units of 100 ns: 10000000 of them make one second, so a value of 25000000 is 2.5 s.
  uint64_t TotalRuntime100ns = 0;
  uint64_t RuntimeUser100ns = 0;
  uint64_t RuntimeKernel100ns = 0;
};
BOOST_DESCRIBE_STRUCT(ProcessorStats, (), (TotalRuntime100ns, RuntimeUser100ns, RuntimeKernel100ns))
NORVAK_TAGS(ProcessorStats, {"TotalRuntime100ns", R"(json:"TotalRuntime100ns,omitempty")"}, {"RuntimeUser100ns", R"(json:"RuntimeUser100ns,omitempty")"}, {"RuntimeKernel100ns", R"(json:"RuntimeKernel100ns,omitempty")"})

struct MemoryStats {
  // Bytes, whereas the configured size is in MiB: 1073741824 here equals a SizeInMB of 1024.
  uint64_t MemoryUsageCommitBytes = 0;
  uint64_t MemoryUsageCommitPeakBytes = 0;
  uint64_t MemoryUsagePrivateWorkingSetBytes = 0;
};
BOOST_DESCRIBE_STRUCT(MemoryStats, (), (MemoryUsageCommitBytes, MemoryUsageCommitPeakBytes, MemoryUsagePrivateWorkingSetBytes))
NORVAK_TAGS(MemoryStats, {"MemoryUsageCommitBytes", R"(json:"MemoryUsageCommitBytes,omitempty")"}, {"MemoryUsageCommitPeakBytes", R"(json:"MemoryUsageCommitPeakBytes,omitempty")"}, {"MemoryUsagePrivateWorkingSetBytes", R"(json:"MemoryUsagePrivateWorkingSetBytes,omitempty")"})

struct StorageStats {
  // The fields alternate between counts and byte totals, so dividing ReadSizeBytes by
  // ReadCountNormalized needs a check for zero first.
  uint64_t ReadCountNormalized = 0;
  uint64_t ReadSizeBytes = 0;
  uint64_t WriteCountNormalized = 0;
  uint64_t WriteSizeBytes = 0;
};
BOOST_DESCRIBE_STRUCT(StorageStats, (), (ReadCountNormalized, ReadSizeBytes, WriteCountNormalized, WriteSizeBytes))
NORVAK_TAGS(StorageStats, {"ReadCountNormalized", R"(json:"ReadCountNormalized,omitempty")"}, {"ReadSizeBytes", R"(json:"ReadSizeBytes,omitempty")"}, {"WriteCountNormalized", R"(json:"WriteCountNormalized,omitempty")"}, {"WriteSizeBytes", R"(json:"WriteSizeBytes,omitempty")"})

struct Statistics {
  // A plain value, not an optional: if the answer has no timestamp, the Time's default stays.
  base::timefield::Time Timestamp;
  // Same 100 ns unit as the processor times, which allows a direct ratio of the two.
  uint64_t Uptime100ns = 0;
  // The three groups are optional, so test each before reading it; an absent group differs from
  // one whose counters are zero.
  std::optional<ProcessorStats> Processor;
  std::optional<MemoryStats> Memory;
  std::optional<StorageStats> Storage;
};
BOOST_DESCRIBE_STRUCT(Statistics, (), (Timestamp, Uptime100ns, Processor, Memory, Storage))
NORVAK_TAGS(Statistics, {"Timestamp", R"(json:"Timestamp,omitempty")"}, {"Uptime100ns", R"(json:"Uptime100ns,omitempty")"}, {"Processor", R"(json:"Processor,omitempty")"}, {"Memory", R"(json:"Memory,omitempty")"}, {"Storage", R"(json:"Storage,omitempty")"})

struct GuestConnectionInfo {
  std::vector<Version> SupportedSchemaVersions;
  int32_t ProtocolVersion = 0;
  // Holds whatever JSON the guest supplies, with no fixed shape, so its kind must be checked
  // before use.
  base::json::Any GuestDefinedCapabilities;
};
BOOST_DESCRIBE_STRUCT(GuestConnectionInfo, (), (SupportedSchemaVersions, ProtocolVersion, GuestDefinedCapabilities))
NORVAK_TAGS(GuestConnectionInfo, {"SupportedSchemaVersions", R"(json:"SupportedSchemaVersions,omitempty")"}, {"ProtocolVersion", R"(json:"ProtocolVersion,omitempty")"}, {"GuestDefinedCapabilities", R"(json:"GuestDefinedCapabilities,omitempty")"})

struct Properties {
  std::string Id;
  std::string SystemType;
  // Differs from RuntimeOSType below only in the case of one letter. The two are separate fields
  // with separate keys, and filling one does not fill the other.
  std::string RuntimeOsType;
  std::string Name;
  std::string Owner;
  std::string RuntimeId;
  std::string RuntimeTemplateId;
  std::string RuntimeOSType;
  // Plain text such as "running"; an answer without it leaves the string empty, which readers
  // should treat as unknown.
  std::string State;
  // False also results when the key is absent, so it does not prove that the system is still
  // running.
  bool Stopped = false;
  std::string ExitType;
  // May be empty even in a successful answer, so check it before use, as with the other optional
  // sections here.
  std::optional<MemoryInformationForVm> Memory;
  std::optional<hcsschema::Statistics> Statistics;
  // The key lacks the "Should" of the configuration's ShouldTerminateOnLastHandleClosed, so the
  // two documents are not interchangeable at this point.
  bool TerminateOnLastHandleClosed = false;
  std::string HostingSystemId;
  std::optional<hcsschema::GuestConnectionInfo> GuestConnectionInfo;
};
// This is the outermost type decoded from the service's answers, and the fuzz target feeds it
// arbitrary bytes. Types nested in it therefore have to tolerate missing and odd values, not just
// well-formed replies.
BOOST_DESCRIBE_STRUCT(Properties, (), (Id, SystemType, RuntimeOsType, Name, Owner, RuntimeId, RuntimeTemplateId, RuntimeOSType, State, Stopped, ExitType, Memory, Statistics, TerminateOnLastHandleClosed, HostingSystemId, GuestConnectionInfo))
NORVAK_TAGS(Properties, {"Id", R"(json:"Id,omitempty")"}, {"SystemType", R"(json:"SystemType,omitempty")"}, {"RuntimeOsType", R"(json:"RuntimeOsType,omitempty")"}, {"Name", R"(json:"Name,omitempty")"}, {"Owner", R"(json:"Owner,omitempty")"}, {"RuntimeId", R"(json:"RuntimeId,omitempty")"}, {"RuntimeTemplateId", R"(json:"RuntimeTemplateId,omitempty")"}, {"RuntimeOSType", R"(json:"RuntimeOSType,omitempty")"}, {"State", R"(json:"State,omitempty")"}, {"Stopped", R"(json:"Stopped,omitempty")"}, {"ExitType", R"(json:"ExitType,omitempty")"}, {"Memory", R"(json:"Memory,omitempty")"}, {"Statistics", R"(json:"Statistics,omitempty")"}, {"TerminateOnLastHandleClosed", R"(json:"TerminateOnLastHandleClosed,omitempty")"}, {"HostingSystemId", R"(json:"HostingSystemId,omitempty")"}, {"GuestConnectionInfo", R"(json:"GuestConnectionInfo,omitempty")"})

}  // namespace norvak::win::backend::hcsschema
