// gRPC's timers and callbacks on the process's event loop and its bounded pool, instead of the
// thread pool gRPC's own engine starts with a thread per processor (and its timer threads).
#pragma once

namespace norvak::grpcengine {

// Makes the process's engine the one gRPC uses. It takes effect for what gRPC starts after it:
// a program calls it first thing in main, before its first channel or server. Calls after the
// first do nothing.
void Install();

}  // namespace norvak::grpcengine
