// The metadata record's JSON codec, compiled here once for every file that reads or writes it.
#include "common/pkg/extensions/metadata/metadata.h"

NORVAK_JSON_INSTANTIATE(norvak::extensions::metadata::ExtensionMetadata);
