// The package's logger, error helper and JSON file writer.
#pragma once

#include <string>

#include "common/pkg/errordef/errordef.h"
#include "common/pkg/logger/logger.h"
#include "common/cmd/corehost/internal/deprecated/migrations/migrations.h"

namespace norvak::corehost::deprecated::migrations {

const logger::ComponentLogger& Log();
const errordef::Helper& Errs();
// Indented JSON (two blanks, trailing newline), written atomically with mode 0644.
base::Error writeJSON(const std::string& path, const Document& doc);

}  // namespace norvak::corehost::deprecated::migrations
