// A session's state in its message form, as the synchronization service lists it.
#pragma once

#include "sync/pkg/synchronization/session.h"
#include "sync/pkg/synchronization/state.pb.h"

namespace norvak::sync::synchronization {

void ToProto(const State& s, ::synchronization::State& p);
// The message as decoded, unvalidated: callers check it with EnsureValid.
State FromProto(const ::synchronization::State& p);

}  // namespace norvak::sync::synchronization
