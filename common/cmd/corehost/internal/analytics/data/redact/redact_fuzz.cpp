// The value classifier, the command filter and the label redaction over arbitrary text, as a
// container's settings may hold it: nothing fails, and no value is passed on unclassified
// unless it is a plain word, a number, a boolean or a flag.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "common/cmd/corehost/internal/analytics/data/redact/redact.h"

namespace redact = norvak::corehost::analytics::data::redact;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string value = redact::redactArbitraryValue(text);
  // A classified value never keeps a slash or a scheme.
  if (value.find("://") != std::string::npos || (value.find('/') != std::string::npos)) std::abort();
  std::vector<std::string> args = norvak::base::Split(text, "\n");
  (void)redact::filterCmd(args, {});
  (void)redact::redactEnv(args);
  std::map<std::string, std::string> labels;
  for (const auto& a : args) {
    size_t eq = a.find('=');
    labels[a.substr(0, eq)] = eq == std::string::npos ? "" : a.substr(eq + 1);
  }
  labels["devcontainer.metadata"] = text;
  labels["com.norvak.compose.depends_on"] = text;
  for (const auto& l : redact::redactLabels(labels)) {
    if (l.find('=') == std::string::npos) std::abort();
  }
  redact::parseBind(text).IgnoreError();
  (void)redact::redactPath(text, {{text, "/"}});
  return 0;
}
