// A session's settings: validity, the merge of session-wide and endpoint-specific
// settings, and what an unset setting stands for under each session version.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "sync/pkg/filesystem/behavior/behavior.h"
#include "sync/pkg/synchronization/compression/compression.h"
#include "sync/pkg/synchronization/configuration/configuration.pb.h"
#include "sync/pkg/synchronization/core/ignore/ignore.h"
#include "sync/pkg/synchronization/core/mode.h"
#include "sync/pkg/synchronization/core/permissions.h"
#include "sync/pkg/synchronization/core/scan.h"
#include "sync/pkg/synchronization/hashing/hashing.h"

namespace norvak::sync::synchronization {

using Configuration = ::synchronization::Configuration;

enum class ScanMode : int32_t { Default = 0, Full = 1, Accelerated = 2 };
enum class StageMode : int32_t { Default = 0, Syncwright = 1, Neighboring = 2, Internal = 3 };
enum class WatchMode : int32_t { Default = 0, Portable = 1, ForcePoll = 2, NoWatch = 3 };
enum class Version : int32_t { Invalid = 0, Version1 = 1 };

#define NORVAK_SYNC_ENUM_TEXT(Enum)                     \
  bool IsDefault(Enum v);                               \
  bool Supported(Enum v);                               \
  std::string Description(Enum v);                      \
  std::string MarshalText(Enum v);                      \
  base::Error UnmarshalText(std::string_view text, Enum& v);
NORVAK_SYNC_ENUM_TEXT(ScanMode)
NORVAK_SYNC_ENUM_TEXT(StageMode)
NORVAK_SYNC_ENUM_TEXT(WatchMode)
#undef NORVAK_SYNC_ENUM_TEXT

bool Supported(Version v);

// endpointSpecific: the per-endpoint overrides, which may not set session-wide settings.
base::Error EnsureValid(const Configuration* c, bool endpointSpecific);
bool Equal(const Configuration* a, const Configuration* b);
// Non-zero settings of higher win; pattern lists are concatenated, lower first.
Configuration MergeConfigurations(const Configuration& lower, const Configuration& higher);

// The defaults stop the process for any version but Version1 (validated sessions hold no other).
core::SynchronizationMode DefaultSynchronizationMode(Version v);
hashing::Algorithm DefaultHashingAlgorithm(Version v);
uint64_t DefaultMaximumEntryCount(Version v);
uint64_t DefaultMaximumStagingFileSize(Version v);
filesystem::behavior::ProbeMode DefaultProbeMode(Version v);
ScanMode DefaultScanMode(Version v);
StageMode DefaultStageMode(Version v);
core::SymbolicLinkMode DefaultSymbolicLinkMode(Version v);
WatchMode DefaultWatchMode(Version v);
uint32_t DefaultWatchPollingInterval(Version v);
core::ignore::Syntax DefaultIgnoreSyntax(Version v);
core::ignore::IgnoreVCSMode DefaultIgnoreVCSMode(Version v);
core::PermissionsMode DefaultPermissionsMode(Version v);
uint32_t DefaultFileMode(Version v);
uint32_t DefaultDirectoryMode(Version v);
std::string DefaultOwnerSpecification(Version v);
std::string DefaultGroupSpecification(Version v);
compression::Algorithm DefaultCompressionAlgorithm(Version v);

}  // namespace norvak::sync::synchronization
