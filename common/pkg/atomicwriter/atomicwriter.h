// Whole-file replacement that readers never see half done.
#pragma once

#include <sys/types.h>

#include <string_view>

#include "base/error.h"

namespace norvak::atomicwriter {

// Writes data to a temporary file ".tmp-<base name><random>" in the target's folder,
// flushes it to disk, closes it, gives it the permission and renames it over the target,
// then flushes the folder so that the rename survives a crash. On any failure the
// temporary file is removed and the target keeps its previous content; the write's
// failure is returned when there was one, else the first failing closing step's.
base::Error WriteFile(std::string_view path, std::string_view data, mode_t perm);

}  // namespace norvak::atomicwriter
