// Signal names as the engine knows them, and subscriptions that deliver the process's signals
// to a queue.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/channel.h"

namespace norvak::engineclient::signal {

// Names (upper case, no SIG prefix) to numbers: the 34 names every platform of ours knows.
const std::map<std::string, int>& SignalMap();
// The 65 names of the Linux build: SignalMap and the real-time range.
const std::map<std::string, int>& LinuxSignalMap();
// A name of the number in SignalMap, if it has one.
std::optional<std::string> NameOf(int number);

using Queue = std::shared_ptr<base::Channel<int>>;
// Delivers the interrupt, termination, hang-up and quit signals to the queue (dropped when it is
// full) until StopCatch.
void CatchAll(const Queue& queue);
// Stops delivering to the queue, then closes it.
void StopCatch(const Queue& queue);

}  // namespace norvak::engineclient::signal
