// The process environment as programs written for a Windows host see it.
//
// The Windows known-folder variables (APPDATA, LOCALAPPDATA, ProgramData, ProgramFiles,
// WINDIR, USERPROFILE) are served by the known-folders stand-in when the process
// environment lacks them: folders under one root that tests can move with
// NORVAK_FOLDERS_ROOT (else XDG_CONFIG_HOME / XDG_DATA_HOME where they apply, else $HOME).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace norvak::platform {

// The variable's value, or nullopt when it is not set (an empty value counts as set).
std::optional<std::string> LookupEnv(std::string_view name);

// The variable's value, or "" when it is not set.
std::string Getenv(std::string_view name);

// Sets the variable for this process and the children it starts. The C library's own setenv
// may move the whole environment while another thread reads it (a crash in that reader): set
// variables here, where reads made through this file wait for the change.
base::Error Setenv(const std::string& name, const std::string& value);

// The root of the known-folders stand-in: NORVAK_FOLDERS_ROOT when set and not empty,
// else $HOME; "" when neither is set.
std::string KnownFoldersRoot();

// The home folder in the operating system's record of the current user.
base::Result<std::string> CurrentUserHome();

}  // namespace norvak::platform
