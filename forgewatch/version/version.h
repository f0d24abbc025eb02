// forgewatch's build-time identity, read-only at run time.
#pragma once

#include <string_view>

namespace norvak::forgewatch::version {

inline constexpr std::string_view Package = "github.com/norvak/desktop/forgewatch";
inline constexpr std::string_view Version = "v0.1.0";
#ifdef NORVAK_SOURCE_REVISION
inline constexpr std::string_view Revision = NORVAK_SOURCE_REVISION;
#else
inline constexpr std::string_view Revision = "0000000000000000000000000000000000000000";
#endif
inline constexpr std::string_view ReleaseStage = "prod";
// No built-in crash-report key: reports need BUGSNAG_API_KEY.
inline constexpr std::string_view BugsnagAPIKey = "";
// The runtime token of identification texts: the compiler the program is built with.
inline constexpr std::string_view Runtime = "gcc/" __VERSION__;

}  // namespace norvak::forgewatch::version
