// Proxy auto-configuration: a PAC script fetched from its address (kept for a while, as
// Windows keeps it) and run for one target URL. The script engine runs in a child process of
// our own, killed when it takes too long: a script that loops, or an engine that crashes or
// leaks, costs that one lookup and never the process that asked.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/time.h"

namespace norvak::corehost::systemproxy::pac {

// The proxies of a FindProxyForURL answer ("PROXY a:1; DIRECT; SOCKS5 b:2"), as URLs in the
// answer's order: PROXY gives http://, HTTPS gives https://, SOCKS and SOCKS5 give socks5://.
// Direct entries and entries of any other kind are skipped.
std::vector<std::string> proxiesFromAnswer(std::string_view answer);

// What the evaluator child reads on its standard input: the target URL, its host, the script.
std::string evaluatorInput(std::string_view target, std::string_view host, std::string_view script);
struct evaluatorRequest {
  std::string target;
  std::string host;
  std::string script;
};
base::Result<evaluatorRequest> parseEvaluatorInput(std::string_view in);

// The child's side: reads its request from standard input, runs the script and writes the
// answer to standard output. Returns the exit status.
int RunEvaluator();

// Fetches a PAC script: its address in, the script text out.
using FetchFunc = std::function<base::Result<std::string>(const base::Context& ctx, const std::string& url)>;
// A direct HTTP fetch (never through a proxy: the script decides the proxies), bounded in
// time and size; anything but 200 fails.
base::Result<std::string> fetchScript(const base::Context& ctx, const std::string& url);

struct Options {
  // The evaluator's program and first arguments; the child gets no more than these.
  std::vector<std::string> evaluator;
  // A lookup, fetch and evaluation together, ends after this.
  base::Duration timeout = std::chrono::seconds(10);
  // A fetched script serves later lookups for this long.
  base::Duration keepScript = std::chrono::minutes(5);
  // Evaluators running at once. Each is a process with a script engine of its own, and the
  // connections of a start or of a busy container come together: more lookups wait their
  // turn, within their own time limit.
  int maxEvaluators = 4;
  FetchFunc fetch = fetchScript;
};

class Resolver {
 public:
  explicit Resolver(Options options);
  // The proxies the script at `pacURL` names for `target`, joined with ";" (empty: direct).
  base::Result<std::string> Resolve(std::string_view pacURL, std::string_view target);

 private:
  base::Result<std::string> script(const base::Context& ctx, const std::string& url);
  // The script fetched from url, while it is kept.
  std::optional<std::string> kept(const std::string& url);

  Options options_;
  struct cached {
    std::string text;
    base::Time fetched;
  };
  std::mutex m_;
  std::map<std::string, cached> scripts_;
  std::condition_variable evaluatorDone_;  // under m_
  int evaluators_ = 0;                     // running, under m_
  base::SingleFlight<std::string> flights_;  // by address
};

}  // namespace norvak::corehost::systemproxy::pac
