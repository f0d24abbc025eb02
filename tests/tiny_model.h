// A tiny model in a registry stand-in for the tests that pull one through corehost: no weights
// can be fetched here, so the model is a GGUF file of a few KiB, packed and pushed by our own
// artefact code.
#pragma once

#include <string>

#include "base/context.h"
#include "lodestow/distribution/distribution.h"
#include "lodestow/gguf/gguf_testing.h"
#include "platform/env_testing.h"

namespace norvak::e2e {

// Pushes a tiny model to `reference`, working in `dir`.
inline base::Error PushTinyModel(const std::string& dir, const std::string& reference) {
  lodestow::gguf::testing::Write(dir + "/tiny.gguf");
  // The pusher's own command-line configuration: no credentials of the user's.
  platform::testing::ScopedEnv env;
  env.Set("NORVAK_CONFIG", dir + "/pusher");
  auto pusher = lodestow::distribution::Client::NewClient({lodestow::distribution::WithStoreRootPath(dir + "/pusher-store")});
  if (!pusher.ok()) return pusher.error();
  return (*pusher)->PushModel(base::Context::Background(), dir + "/tiny.gguf", reference);
}

}  // namespace norvak::e2e
