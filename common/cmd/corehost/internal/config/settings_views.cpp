#include "common/cmd/corehost/internal/config/settings_views.h"

NORVAK_COMPONENT_SETTINGS_INSTANTIATE(norvak::corehost::config::startupSettings);
NORVAK_COMPONENT_SETTINGS_INSTANTIATE(norvak::corehost::config::featureSettings);
NORVAK_COMPONENT_SETTINGS_INSTANTIATE(norvak::corehost::electron::settings);
NORVAK_COMPONENT_SETTINGS_INSTANTIATE(norvak::corehost::socketforward::settings);
NORVAK_COMPONENT_SETTINGS_INSTANTIATE(norvak::corehost::apiproxy::apiProxySettings);
NORVAK_COMPONENT_SETTINGS_INSTANTIATE(norvak::proxy::Settings);
NORVAK_COMPONENT_SETTINGS_INSTANTIATE(norvak::pathcontroller::Settings);
NORVAK_COMPONENT_SETTINGS_INSTANTIATE(norvak::corehost::idle::idleSettings);
