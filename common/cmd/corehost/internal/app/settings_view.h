// The application settings' view and updater, compiled once in this package: the record is the
// largest of all, and each file that made its own view compiled its descriptor and comparison
// again.
#pragma once

#include "common/cmd/corehost/internal/app/settings.h"
#include "common/cmd/corehost/internal/component/settings.h"

NORVAK_COMPONENT_SETTINGS_EXTERN(norvak::backend::app::Settings);
