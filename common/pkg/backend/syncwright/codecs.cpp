// The records' JSON codecs, compiled here once for every file that reads or writes them.
#include "common/pkg/backend/syncwright/syncwright.h"

// The lines follow the order of the NORVAK_JSON_EXTERN lines in syncwright.h, which makes the two
// lists easy to compare. A record added there needs its line here.
NORVAK_JSON_INSTANTIATE(norvak::backend::syncwright::FileShareCreateRequest);
NORVAK_JSON_INSTANTIATE(norvak::backend::syncwright::FileShareCreateResponse);
NORVAK_JSON_INSTANTIATE(norvak::backend::syncwright::ComposeConfig);
NORVAK_JSON_INSTANTIATE(norvak::backend::syncwright::FileSharesConfig);
NORVAK_JSON_INSTANTIATE(norvak::backend::syncwright::Compression);
NORVAK_JSON_INSTANTIATE(norvak::backend::syncwright::Ignore);
NORVAK_JSON_INSTANTIATE(norvak::backend::syncwright::Permissions);
NORVAK_JSON_INSTANTIATE(norvak::backend::syncwright::Symlink);
NORVAK_JSON_INSTANTIATE(norvak::backend::syncwright::Watch);
NORVAK_JSON_INSTANTIATE(norvak::backend::syncwright::Configuration);
NORVAK_JSON_INSTANTIATE(norvak::backend::syncwright::Problem);
NORVAK_JSON_INSTANTIATE(norvak::backend::syncwright::StagingProgress);
// Endpoint inherits Configuration, so a change to the settings also affects the codecs of Endpoint
// and FileShare.
NORVAK_JSON_INSTANTIATE(norvak::backend::syncwright::Endpoint);
// An Entry holds further entries in its contents, so its codec has to call itself for each level
// of the tree.
NORVAK_JSON_INSTANTIATE(norvak::backend::syncwright::Entry);
NORVAK_JSON_INSTANTIATE(norvak::backend::syncwright::Change);
NORVAK_JSON_INSTANTIATE(norvak::backend::syncwright::Conflict);
NORVAK_JSON_INSTANTIATE(norvak::backend::syncwright::ContainerUtilizer);
NORVAK_JSON_INSTANTIATE(norvak::backend::syncwright::FileShare);
