// Test builds only: lets a fetcher read the manifest from the home folder when STAGE_NAME
// is "test". Product code cannot include this header.
#pragma once

#ifndef NORVAK_TEST_BUILD
#error "manifest_testing.h is for test binaries only"
#endif

#include "common/pkg/backend/modules/modules.h"

namespace norvak::backend::modules {

inline void EnableTestStage(ManifestFetcher& fetcher) { fetcher.testStageAllowed_ = true; }

}  // namespace norvak::backend::modules
