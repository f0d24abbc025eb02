// Go's `any` as encoding/json decodes it, complete: for code that builds, reads or holds one.
// base/json.h only declares it, so that the JSON library's header stays out of every file that
// merely encodes or decodes records.
#pragma once

#include <nlohmann/json.hpp>

#include "base/json.h"
