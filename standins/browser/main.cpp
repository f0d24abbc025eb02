// The system's URL protocol handler and browser for tests, run as
// "rundll32 url.dll,FileProtocolHandler <url>". Like the real handler it returns at once and
// the browser goes on by itself: for a login or sign-up page it signs in there, following the
// identity provider's and the hub's redirects until one leads to the product's URL scheme, and
// then posts that callback link to the backend's "/registry/complete-login" as the
// URL-scheme handler does. Every launch is recorded ("rundll32"); a finished sign-in is
// recorded as "browser-signin", a failed one as "browser-failed" with the reason.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/url.h"
#include "common/pkg/backend/client.h"
#include "common/pkg/httpclient/httpclient.h"
#include "common/pkg/paths/paths.h"
#include "standins/launchrecord/launchrecord.h"

namespace {

using norvak::base::Error;

norvak::base::Result<std::string> nextLocation(const std::string& url) {
  auto req = norvak::httpclient::NewRequestWithContext(norvak::base::Context::Background(), "GET", url);
  if (!req.ok()) return req.error();
  norvak::httpclient::Client c;
  c.Timeout = std::chrono::seconds(30);
  c.CheckRedirect = [](norvak::httpclient::Request&, const std::vector<norvak::httpclient::RequestPtr>&) {
    return norvak::httpclient::ErrUseLastResponse;
  };
  auto resp = c.Do(*req);
  if (!resp.ok()) return resp.error();
  (*resp)->Body->Close().IgnoreError();
  if ((*resp)->StatusCode / 100 != 3) return norvak::base::Error::New("page answered " + (*resp)->Status);
  return (*resp)->Header.Get("Location");
}

Error signIn(std::string url) {
  auto u = norvak::base::ParseURL(url);
  if (!u.ok()) return u.error();
  if (u->Path == "/signup") {
    auto q = u->Query();
    if (!q.count("auth_parameters")) return Error::New("sign-up page without auth_parameters");
    url = "https://" + u->Host + "/authorize?" + q["auth_parameters"][0];
  }
  for (int hop = 0; hop < 5; ++hop) {
    auto next = nextLocation(url);
    if (!next.ok()) return next.error();
    url = *next;
    if (!url.starts_with("https://")) {
      auto backend = norvak::backend::NewClientForPath("url-scheme-handler", norvak::paths::HostServiceSockets().Backend());
      return backend->CompleteLogin(norvak::base::Context::Background(), {url});
    }
  }
  return Error::New("too many redirects");
}

}  // namespace

int main(int argc, char** argv) {
  norvak::standins::launchrecord::Record("rundll32", argc, argv).IgnoreError();
  if (argc != 3 || std::string(argv[1]) != "url.dll,FileProtocolHandler") {
    std::fprintf(stderr, "usage: rundll32 url.dll,FileProtocolHandler <url>\n");
    return 1;
  }
  const std::string url = argv[2];
  auto u = norvak::base::ParseURL(url);
  if (!u.ok() || (u->Path != "/authorize" && u->Path != "/signup")) return 0;  // another page: only shown
  norvak::paths::Init(norvak::paths::ModeHost);
  pid_t pid = ::fork();
  // The handler returns at once, as the system's does: the program that opened the page waits
  // for it. Without exit handlers, so that a sanitizer's check at exit cannot hold that program
  // up on a loaded machine.
  if (pid != 0) ::_exit(pid < 0 ? 1 : 0);
  ::setsid();
  Error err = signIn(url);
  std::string reason = err ? err.Message() : "";
  char* args[] = {argv[0], reason.data(), nullptr};
  norvak::standins::launchrecord::Record(err ? "browser-failed" : "browser-signin", err ? 2 : 1, args).IgnoreError();
  return err ? 1 : 0;
}
