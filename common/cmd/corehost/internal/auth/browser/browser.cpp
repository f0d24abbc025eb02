#include "common/cmd/corehost/internal/auth/browser/browser.h"

#include "base/process.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/obfuscate/obfuscate.h"
#include "platform/env.h"

namespace norvak::corehost::auth::browser {

base::Error Open(const std::string& url) {
  static const logger::ComponentLogger log = logger::Component("browser");
  log.Infof("opening url in browser: %s", obfuscate::URLFromString(url));
  // Without the Windows folder the program would be looked up relative to the working folder,
  // where anyone who can write there could put their own.
  const std::string windir = platform::LookupEnv("WINDIR").value_or("");
  if (windir.empty()) return base::Error::New("opening url in browser: the environment variable windir is not set");
  base::Command c(windir + "/System32/rundll32", {"url.dll,FileProtocolHandler", url});
  return c.Run();
}

}  // namespace norvak::corehost::auth::browser
