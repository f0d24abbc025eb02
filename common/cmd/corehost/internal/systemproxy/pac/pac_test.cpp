#include "common/cmd/corehost/internal/systemproxy/pac/pac.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "base/time.h"
#include "common/pkg/httpclient/httptest/server.h"

namespace norvak::corehost::systemproxy::pac {
namespace {

using httpclient::httptest::RecordedRequest;
using httpclient::httptest::Reply;
using httpclient::httptest::Server;

using Files = std::map<std::string, std::string>;

// A loopback web server with one PAC file per path.
struct ScriptServer {
  explicit ScriptServer(Files files) : files(std::move(files)) {
    // The handler keeps `this`, so a ScriptServer must stay where it was built and not be moved.
    auto s = Server::Start([this](const RecordedRequest& req) {
      // Written with this-> because the constructor's parameter has the same name and has already
      // been moved from.
      auto it = this->files.find(req.Target);
      if (it == this->files.end()) return Reply{404, {}, "no such script"};
      return Reply{200, {{"Content-Type", "application/x-ns-proxy-autoconfig"}}, it->second};
    });
    EXPECT_TRUE(s.ok()) << s.error().Message();
    server = std::move(*s);
  }
  std::string url(const std::string& path) const { return server->URL() + path; }
  int fetches(const std::string& path) const {
    int n = 0;
    for (const auto& r : server->Requests()) n += r.Target == path;
    return n;
  }
  // Declared before the server so that it is destroyed after it, since the handler reads this map.
  std::map<std::string, std::string> files;
  std::unique_ptr<Server> server;
};

Options evaluatorOptions() {
  Options o;
  // NORVAK_PAC_EVALUATOR has to be defined by the build as the evaluator program's path.
  o.evaluator = {NORVAK_PAC_EVALUATOR};
  return o;
}

const char* kCorp = R"(
function FindProxyForURL(url, host) {
  if (isPlainHostName(host) || dnsDomainIs(host, ".local")) return "DIRECT";
  if (shExpMatch(host, "*.corp.example")) return "PROXY corp-proxy:8080; DIRECT";
  if (host == "direct-first.example") return "DIRECT; PROXY second:3128";
  if (host == "secure.example") return "HTTPS tls-proxy:443";
  if (host == "socks.example") return "SOCKS5 socks-gw:1080; SOCKS old-gw:1081";
  if (url.substring(0, 6) == "https:") return "PROXY tls-only:3128";
  return "DIRECT";
}
)";

TEST(PACResolver, RealScriptsAnswerPerURL) {
  ScriptServer web(Files{{"/corp.pac", kCorp}});
  Resolver r(evaluatorOptions());
  struct Case {
    std::string target, want;
  } cases[] = {
      {"http://intranet/", ""},
      {"http://printer.local/", ""},
      {"http://wiki.corp.example/page", "http://corp-proxy:8080"},
      {"http://direct-first.example/", "http://second:3128"},
      {"http://secure.example/", "https://tls-proxy:443"},
      {"http://socks.example/", "socks5://socks-gw:1080;socks5://old-gw:1081"},
      {"https://www.example.org/", "http://tls-only:3128"},
      {"http://www.example.org/", ""},
  };
  for (const auto& c : cases) {
    auto got = r.Resolve(web.url("/corp.pac"), c.target);
    ASSERT_TRUE(got.ok()) << c.target << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.target;
  }
  // The script was fetched once and kept for every later lookup.
  EXPECT_EQ(web.fetches("/corp.pac"), 1);
}

// The missing script fails at the fetch with status 404, before any child starts. The others are
// fetched and fail in the evaluator, whose nonzero exit becomes the lookup's error.
TEST(PACResolver, BrokenScriptsAndServersFailTheLookupOnly) {
  ScriptServer web(Files{{"/syntax.pac", "function FindProxyForURL(url, host) { return \"DIRECT\" "},
                    {"/throws.pac", "function FindProxyForURL(url, host) { throw new Error('boom'); }"},
                    {"/recurses.pac", "function FindProxyForURL(u, h) { function f(n) { return f(n + 1); } return f(0); }"},
                    {"/nofunction.pac", "var x = 1;"},
                  {"/good.pac", "function FindProxyForURL(u, h) { return 'PROXY good:1'; }"}});
  Resolver r(evaluatorOptions());
  for (const char* path : {"/syntax.pac", "/throws.pac", "/recurses.pac", "/nofunction.pac", "/missing.pac"}) {
    auto got = r.Resolve(web.url(path), "http://www.example.org/");
    EXPECT_FALSE(got.ok()) << path << " answered " << (got.ok() ? *got : "");
  }
  // A script that is not there is asked for again next time: failures are not kept.
  r.Resolve(web.url("/missing.pac"), "http://www.example.org/").IgnoreError();
  // One request comes from the loop and one from the repeated lookup.
  EXPECT_EQ(web.fetches("/missing.pac"), 2);
  // The same resolver still answers for a good script.
  auto good = r.Resolve(web.url("/good.pac"), "http://a/");
  ASSERT_TRUE(good.ok()) << good.error().Message();
  EXPECT_EQ(*good, "http://good:1");
}

// Lookups that come together (as at a start, from several tasks) share one fetch of the
// script; after a failed fetch the next lookup asks again.
TEST(PACResolver, LookupsThatComeTogetherShareOneFetch) {
  std::atomic<int> fetches{0}, failures{0};
  Options o = evaluatorOptions();
  o.fetch = [&](const base::Context&, const std::string& url) -> base::Result<std::string> {
    ++fetches;
    // Keeps the fetch open long enough for the other threads to join it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The counter moves only for fails.pac, since && stops earlier for the other address; thus
    // exactly the first fetch of that script fails.
    if (url.ends_with("/fails.pac") && failures++ == 0) return base::Error::New("connection reset");
    return std::string("function FindProxyForURL(u, h) { return 'PROXY shared:1'; }");
  };
  Resolver r(o);
  for (const char* url : {"http://pac.example/one.pac", "http://pac.example/fails.pac"}) {
    fetches = 0;
    std::vector<std::thread> lookups;
    std::atomic<int> answered{0};
    for (int i = 0; i < 6; ++i) {
      lookups.emplace_back([&] {
        auto got = r.Resolve(url, "http://www.example.org/");
        answered += got.ok() && *got == "http://shared:1";
      });
    }
    for (auto& t : lookups) t.join();
    const bool fails = std::string_view(url).ends_with("/fails.pac");
    // For fails.pac the lookup that ran the first fetch returns its error. The five that shared it
    // ask again and share a second fetch, which makes two fetches and five answers.
    EXPECT_EQ(fetches, fails ? 2 : 1) << url;
    EXPECT_EQ(answered, fails ? 5 : 6) << url;
  }
}

// Each lookup's evaluator is a process of its own: a burst of lookups runs a few at a time,
// and the rest wait for their turn within their time limit.
TEST(PACResolver, AFewEvaluatorsRunAtOnce) {
  char tmpl[] = "/tmp/norvak-pac-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // Cleans up on an early return from a failed assertion too. It is declared before the resolver
  // and the threads, so the folder goes last.
  struct Remove {
    std::string dir;
    ~Remove() { std::filesystem::remove_all(dir); }
  } remove{dir};
  std::filesystem::create_directories(dir + "/running");
  Options o;
  // Each evaluator notes how many run beside it, itself included.
  o.evaluator = {"/bin/sh", "-c",
                 "cat >/dev/null; f=$(mktemp -p " + dir + "/running); ls " + dir + "/running | wc -l >> " + dir +
                     "/counts; sleep 0.3; rm -f $f; echo 'PROXY a:1'"};
  // The shell command throws its input away, so any text will do as the script.
  o.fetch = [](const base::Context&, const std::string&) -> base::Result<std::string> { return std::string("x"); };
  Resolver r(o);
  std::atomic<int> answered{0};
  std::vector<std::thread> lookups;
  // Twelve lookups through four slots, each held for at least 0.3 seconds, need about three
  // rounds, well inside the default limit of ten seconds.
  for (int i = 0; i < 12; ++i) {
    lookups.emplace_back([&] {
      auto got = r.Resolve("http://pac.example/p.pac", "http://www.example.org/");
      answered += got.ok() && *got == "http://a:1";
    });
  }
  for (auto& t : lookups) t.join();
  EXPECT_EQ(answered, 12);
  std::ifstream counts(dir + "/counts");
  int most = 0, seen = 0;
  // Each evaluator appends one line, so `seen` shows that all of them ran and `most` is the
  // highest number seen side by side. A shell removes its marker before it exits, and its slot is
  // freed only after that, so finished ones do not inflate the count.
  for (int n; counts >> n; ++seen) most = std::max(most, n);
  EXPECT_EQ(seen, 12);
  EXPECT_LE(most, o.maxEvaluators);
}

TEST(PACResolver, AHangingScriptIsKilledAtTheTimeLimit) {
  ScriptServer web(Files{{"/hang.pac", "function FindProxyForURL(url, host) { for (;;) {} }"}});
  Options o = evaluatorOptions();
  // Covers the fetch as well, which is quick on loopback, so nearly all of it is left for the
  // endless loop.
  o.timeout = std::chrono::milliseconds(700);
  Resolver r(o);
  auto started = std::chrono::steady_clock::now();
  auto got = r.Resolve(web.url("/hang.pac"), "http://www.example.org/");
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(got.ok());
  // A fetch that ran out of time would carry a different text, so this match shows that the script
  // had been fetched when the limit struck.
  EXPECT_EQ(got.error().Message(), "timeout waiting to get proxy status for http://www.example.org/");
  // Bounded by the limit, not by the script: a generous margin for a loaded machine.
  EXPECT_LT(took, std::chrono::seconds(30));
}

TEST(PACResolver, AnEvaluatorThatCrashesFailsTheLookupAndTheNextOneWorks) {
  ScriptServer web(Files{{"/any.pac", "function FindProxyForURL(u, h) { return 'PROXY p:1'; }"}});
  Options crashing;
  // The input is drained first, so the whole request is delivered before the shell sends the
  // signal to itself through $$.
  crashing.evaluator = {"/bin/sh", "-c", "cat >/dev/null; kill -SEGV $$"};
  Resolver bad(crashing);
  auto got = bad.Resolve(web.url("/any.pac"), "http://a/");
  ASSERT_FALSE(got.ok());
  // The signal's name comes from the error of Wait, which Resolve wraps in its own message.
  EXPECT_NE(got.error().Message().find("signal: segmentation fault"), std::string::npos) << got.error().Message();
  // The evaluator command is fixed when a resolver is built, so a working one needs a new
  // resolver, which fetches the script afresh.
  Resolver good(evaluatorOptions());
  auto ok = good.Resolve(web.url("/any.pac"), "http://a/");
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(*ok, "http://p:1");
}

// Kinds match in any letter case and blanks around entries do not count. An entry is skipped if
// its address is missing or holds a blank, "@" or "/", while the brackets and colons of an IPv6
// address pass.
TEST(PACAnswer, EntriesBecomeProxyURLs) {
  struct Case {
    std::string answer;
    std::vector<std::string> want;
  } cases[] = {
      {"DIRECT", {}},
      {"", {}},
      {"PROXY a:1", {"http://a:1"}},
      {"  proxy a:1 ;DIRECT;  HTTPS b:2", {"http://a:1", "https://b:2"}},
      {"SOCKS s:1; SOCKS5 t:2; SOCKS4 u:3", {"socks5://s:1", "socks5://t:2"}},
      {"PROXY", {}},
      {"PROXY a b:1", {}},
      {"PROXY user@a:1", {}},
      {"PROXY a:1/x", {}},
      {"QUIC q:1; PROXY [::1]:8080", {"http://[::1]:8080"}},
  };
  for (const auto& c : cases) EXPECT_EQ(proxiesFromAnswer(c.answer), c.want) << c.answer;
}

TEST(PACAnswer, EvaluatorInputRoundTrips) {
  // The newline in the target and the script's closing "12:", which looks like another length,
  // must both survive, because only the counted lengths decide where a field ends.
  auto in = evaluatorInput("http://a:1/x\ny", "a", "function FindProxyForURL(){}\n12:");
  auto got = parseEvaluatorInput(in);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->target, "http://a:1/x\ny");
  EXPECT_EQ(got->host, "a");
  EXPECT_EQ(got->script, "function FindProxyForURL(){}\n12:");
  // In turn: no colon, a length that is not a number, a length beyond the three bytes present, a
  // target with no host after it, and an eleven-digit length.
  for (std::string_view bad : {"", "x:", "5:abc", "3:abc", "99999999999:a"}) {
    EXPECT_FALSE(parseEvaluatorInput(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace norvak::corehost::systemproxy::pac
