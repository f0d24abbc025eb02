// The bundle: every gatherer of the whole system run into one redacted zip file named by
// the diagnostics identifier.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "common/pkg/diagkit/gather/gather.h"

namespace norvak::medicor {

// The gatherers of a whole bundle, in the order they are taken.
diagkit::gather::Gatherers BundleGatherers(const std::string& uuid);

// Builds the bundle at path from every gatherer of the system; ctx bounds the run.
base::Error GatherAll(const base::Context& ctx, const std::string& path, const std::string& uuid);

// Runs list into a bundle at path. The bundle is written 0600 under a temporary name beside
// path and takes path's name only once complete, so an interrupted run never leaves a
// partial bundle under the name the user (or corehost) was given.
base::Error WriteBundle(const base::Context& ctx, const std::string& path, const diagkit::gather::Gatherers& list);

// Takes path for a bundle yet to be written: an empty, private file made only where none is,
// so that another gather of the same moment names its bundle otherwise. False when path is
// taken. Until WriteBundle fills it, a failed run or an interrupt removes it again.
base::Result<bool> ReserveBundle(const std::string& path);

// Removes the temporary file a bundle is being written to, if any, and keeps another from being
// made: the interrupt handler calls it just before the program ends.
void RemovePartialBundleForExit();

}  // namespace norvak::medicor
