// Whether the file system under a synchronisation root keeps executable bits and whether it
// stores names decomposed: from the file-system type when it is known, else by a test file.
#pragma once

#include <string>

#include "sync/pkg/filesystem/behavior/probe_mode.pb.h"
#include "sync/pkg/filesystem/filesystem.h"

namespace norvak::sync::filesystem::behavior {

using ProbeMode = ::behavior::ProbeMode;

bool IsDefault(ProbeMode m);
bool Supported(ProbeMode m);
std::string Description(ProbeMode m);
std::string MarshalText(ProbeMode m);
base::Error UnmarshalText(std::string_view text, ProbeMode& m);

enum Format { FormatUnknown = 0, FormatEXT = 1, FormatNFS = 2 };
base::Result<Format> Query(const Directory& d);
base::Result<Format> QueryByPath(const std::string& path);

struct Answer {
  bool value = false;
  bool probeFileUsed = false;
  base::Error err;
};

Answer PreservesExecutability(Directory& d, ProbeMode mode);
Answer PreservesExecutabilityByPath(const std::string& path, ProbeMode mode);
Answer DecomposesUnicode(Directory& d, ProbeMode mode);
Answer DecomposesUnicodeByPath(const std::string& path, ProbeMode mode);

}  // namespace norvak::sync::filesystem::behavior
