// The application settings record; its wire form belongs to the backend API's records.
#pragma once

#include "common/pkg/backend/app/settings.h"

namespace norvak::corehost::app {

using backend::app::Settings;
using backend::app::settingsFields1;
using backend::app::settingsFields2;
using backend::app::settingsFields3;

}  // namespace norvak::corehost::app
