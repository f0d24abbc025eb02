// The privileged service's signing routes: it signs and checks bytes with a per-installation
// Ed25519 key that only the service can read, so that a user's process can have its caches
// signed but can neither read the key nor forge a signature.
//
//   POST /signing/sign    {"data": <base64>}                                -> {"signature": <base64>, "key": <base64>}
//   POST /signing/verify  {"data": <base64>, "signature": <base64>, "key": <base64>} -> 200 {} or 400
//
// "key" is "v1" followed by the 32-byte public key.
#pragma once

#include <string>

#include "common/pkg/ipc/server.h"

namespace norvak::wardhold {

// Serves the two routes; the key lives in key_dir (made 0700) as "cloud-signing.key" (0600),
// created on first use.
void RegisterSigningRoutes(ipc::Server& server, std::string key_dir);

}  // namespace norvak::wardhold
