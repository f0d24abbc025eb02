// The program Windows starts with a link of the product's URL scheme as its argument: the link
// becomes one call of corehost's backend API. It shows nothing; every outcome is in its log.
#include "common/pkg/backend/client.h"
#include "common/pkg/customurl/customurl.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/paths/paths.h"

int main(int argc, char** argv) {
  norvak::paths::Init(norvak::paths::ModeHost);
  if (argc < 2) norvak::logger::Component("url-handler").Fatal("no argument received");
  norvak::customurl::Handler handler(norvak::backend::NewClient("url-handler"));
  handler.Handle(argv[1]);
  return 0;
}
