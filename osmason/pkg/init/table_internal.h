// What the task table's files share (not for users of the package).
#pragma once

#include "common/pkg/logger/logger.h"
#include "osmason/pkg/init/metadata/metadata.h"

namespace norvak::osmason::init::table_internal {

const logger::ComponentLogger& Log();

inline constexpr const char* kGuestServices = "/run/guest-services";
inline constexpr const char* kHostServices = "/run/host-services";

// The process's settings, fetched from the host's backend once it answers.
metadata::Metadata* ProcessMetadata();

}  // namespace norvak::osmason::init::table_internal
