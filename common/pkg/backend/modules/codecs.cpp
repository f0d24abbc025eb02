// The records' JSON codecs, compiled here once for every file that reads or writes them.
#include "common/pkg/backend/modules/modules.h"

NORVAK_JSON_INSTANTIATE(norvak::backend::modules::Source);
NORVAK_JSON_INSTANTIATE(norvak::backend::modules::Module);
NORVAK_JSON_INSTANTIATE(norvak::backend::modules::Manifest);
NORVAK_JSON_INSTANTIATE(norvak::backend::modules::ModuleList);
NORVAK_JSON_INSTANTIATE(norvak::backend::modules::UpdateEvent);
NORVAK_JSON_INSTANTIATE(norvak::backend::modules::Binary);
NORVAK_JSON_INSTANTIATE(norvak::backend::modules::Info);
NORVAK_JSON_INSTANTIATE(norvak::backend::modules::Content);
NORVAK_JSON_INSTANTIATE(norvak::backend::modules::Metadata);
