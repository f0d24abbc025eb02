// Compose files and env files are the user's (or a project they cloned).
#include <cstdint>
#include <string>

#include "common/pkg/composeloader/loader.h"

// Feeds each input to the loader as a compose document, then to the env file parser and to
// Interpolate; malformed input is normal here, so the errors are dropped.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::composeloader;
  const std::string text(reinterpret_cast<const char*>(data), size);
  ProjectOptions o;
  o.WorkingDir = "/nonexistent/fuzz";
  o.Environment = {{"IMG", "busybox"}, {"COMPOSE_PROFILES", "web"}};
  o.Profiles = {"web"};
  o.ResolvePaths = true;
  o.ConvertWindowsPaths = true;
  o.Warn = [](const std::string&) {};
  auto p = LoadText(text, "/nonexistent/fuzz/compose.yaml", o);
  // Only an input that loads has a model to write out.
  if (p.ok()) p->MarshalYAML().IgnoreError();
  ParseEnvFile(text, o.Environment).IgnoreError();
  Interpolate(text, o.Environment).IgnoreError();
  return 0;
}
