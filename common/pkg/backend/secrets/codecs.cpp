// The records' JSON codecs, compiled here once for every file that reads or writes them.
#include "common/pkg/backend/secrets/secrets.h"

NORVAK_JSON_INSTANTIATE(norvak::backend::secrets::Policy);
NORVAK_JSON_INSTANTIATE(norvak::backend::secrets::Secret);
NORVAK_JSON_INSTANTIATE(norvak::backend::secrets::StoredSecret);
