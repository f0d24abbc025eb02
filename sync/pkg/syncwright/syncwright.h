// Facts about the running engine that every package of it may ask: its version, which side
// of a session this process plays, and how the environment says it runs.
#pragma once

#include <string>

namespace norvak::sync::syncwright {

// The engine's version text, shared by the host and the agent so that they agree on the
// protocol they speak.
inline constexpr int kVersionMajor = 0;
inline constexpr int kVersionMinor = 18;
inline constexpr int kVersionPatch = 0;
const std::string& Version();

// The host (corehost) and the agent in the VM (init) link the same engine; what each
// supports differs (the agent adds XXH128 digests and Zstandard streams).
enum class Side { Host, Agent };
// Set once at process start, before any other task runs; the agent's side is the default.
void SetSide(Side side);
Side CurrentSide();

// SYNCWRIGHT_EXTENSION is "1"; read on the first call and kept.
bool EnvironmentIsExtension();
// SYNCWRIGHT_SIDECAR is "1"; read on the first call and kept.
bool EnvironmentIsSidecar();
// SYNCWRIGHT_NORVAK_DESKTOP_VM is exactly "1"; read on the first call and kept.
bool EnvironmentIsVM();

}  // namespace norvak::sync::syncwright
