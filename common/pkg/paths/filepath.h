// The path text helpers live in platform, below every package; paths keeps their names so
// that its users read them as before.
#pragma once

#include "platform/filepath.h"

namespace norvak::paths {

using platform::Base;
using platform::Clean;
using platform::Dir;
using platform::IsBelow;
using platform::Join;
using platform::JoinParts;
using platform::MkdirAll;
using platform::WindowsClean;
using platform::WindowsIsAbs;
using platform::WindowsJoin;
using platform::WindowsVolumeName;

}  // namespace norvak::paths
