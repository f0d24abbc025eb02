// The records' JSON codecs, compiled here once for every file that reads or writes them.
#include "common/pkg/backend/notify/notify.h"

NORVAK_JSON_INSTANTIATE(norvak::backend::notify::MessageBoxButton);
NORVAK_JSON_INSTANTIATE(norvak::backend::notify::MessageBox);
NORVAK_JSON_INSTANTIATE(norvak::backend::notify::MessageBoxRequest);
NORVAK_JSON_INSTANTIATE(norvak::backend::notify::MessageBoxResponse);
NORVAK_JSON_INSTANTIATE(norvak::backend::notify::PasswordPrompt);
NORVAK_JSON_INSTANTIATE(norvak::backend::notify::Credentials);
