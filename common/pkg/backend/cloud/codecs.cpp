// The records' JSON codecs, compiled here once for every file that reads or writes them.
#include "common/pkg/backend/cloud/cloud.h"

NORVAK_JSON_INSTANTIATE(norvak::backend::cloud::CloudConnectRequest);
NORVAK_JSON_INSTANTIATE(norvak::backend::cloud::CloudOrg);
NORVAK_JSON_INSTANTIATE(norvak::backend::cloud::CloudUser);
NORVAK_JSON_INSTANTIATE(norvak::backend::cloud::CloudAccounts);
NORVAK_JSON_INSTANTIATE(norvak::backend::cloud::CloudDaemonInfo);
NORVAK_JSON_INSTANTIATE(norvak::backend::cloud::CloudStatusResponse);
