// The settings views the assembly makes, compiled once in settings_views.cpp: each record's view,
// updater, field table and diff are large templates that would otherwise be compiled again in
// every file of the assembly that makes a view.
#pragma once

#include "common/cmd/corehost/internal/apiproxy/apiproxy_settings.h"
#include "common/cmd/corehost/internal/component/settings.h"
#include "common/cmd/corehost/internal/config/config.h"
#include "common/cmd/corehost/internal/electron/electron_settings.h"
#include "common/cmd/corehost/internal/idle/idle_settings.h"
#include "common/cmd/corehost/internal/socketforward/socketforward_settings.h"
#include "common/pkg/pathcontroller/pathcontroller.h"
#include "common/pkg/proxy/proxy_settings.h"

NORVAK_COMPONENT_SETTINGS_EXTERN(norvak::corehost::config::startupSettings);
NORVAK_COMPONENT_SETTINGS_EXTERN(norvak::corehost::config::featureSettings);
NORVAK_COMPONENT_SETTINGS_EXTERN(norvak::corehost::electron::settings);
NORVAK_COMPONENT_SETTINGS_EXTERN(norvak::corehost::socketforward::settings);
NORVAK_COMPONENT_SETTINGS_EXTERN(norvak::corehost::apiproxy::apiProxySettings);
NORVAK_COMPONENT_SETTINGS_EXTERN(norvak::proxy::Settings);
NORVAK_COMPONENT_SETTINGS_EXTERN(norvak::pathcontroller::Settings);
NORVAK_COMPONENT_SETTINGS_EXTERN(norvak::corehost::idle::idleSettings);
