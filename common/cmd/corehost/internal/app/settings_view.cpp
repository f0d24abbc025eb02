#include "common/cmd/corehost/internal/app/settings_view.h"

NORVAK_COMPONENT_SETTINGS_INSTANTIATE(norvak::backend::app::Settings);
