// A marketplace refresh of 500 extensions (the two lists and 500 metadata files) from the
// marketplace stand-in over HTTPS through the HTTP proxy pipe (socat on the pipe, tinyproxy
// behind it), beside curl fetching the same 502 files through the same proxy with the refresh's
// parallelism of 16. Both open a tunnel per connection and keep connections alive.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/context.h"
#include "base/format.h"
#include "base/process.h"
#include "bench/bench_stats.h"
#include "common/pkg/extensions/downloader/downloader.h"
#include "common/pkg/extensions/marketplace/marketplace.h"
#include "common/pkg/httpclient/tls.h"
#include "common/pkg/paths/paths.h"
#include "platform/conn.h"
#include "platform/pipe.h"
#include "standins/marketplace/marketplace.h"

namespace {

namespace fs = std::filesystem;
namespace mp = norvak::extensions::marketplace;
namespace em = norvak::extensions::extensionmanager;
namespace base = norvak::base;
constexpr int kExtensions = 500;

// Fills the marketplace's need for a manager with one that has an empty list and succeeds at
// everything without acting, so no extension work is mixed into the refresh figure.
class nothingInstalled final : public em::ExtensionManager {
 public:
  base::Error Install(const base::Context&, const std::string&, em::Logger&, const std::string&,
                      const std::string&) override {
    return {};
  }
  base::Result<em::LocalExtensions> List(const base::Context&, bool) override { return em::LocalExtensions{}; }
  base::Error Remove(const base::Context&, const std::string&, em::Logger&) override { return {}; }
  base::Error Start(const base::Context&, const std::string&, em::Logger&) override { return {}; }
  base::Error Update(const base::Context&, const std::string&, em::Logger&) override { return {}; }
};

// The index makes each document distinct: for 42 the tag is 1.2.0, the vendor "Org 42" and the
// title "Ext 42". The digest is the index padded with zeros to 64 digits, the length of a SHA-256
// in hexadecimal.
std::string metadata(int i) {
  return base::Sprintf(
      R"({"CreatedTime":"2024-01-01T00:00:00Z","LatestVersion":{"Tag":"1.%d.0","ManifestListDigest":"sha256:%064d",)"
      R"("Platforms":[{"OS":"linux","Arch":"amd64","Size":4242,"Created":"2024-05-01T10:00:00Z"}],)"
      R"("Labels":{"com.norvak.desktop.extension.api.version":">= 0.3.0","org.opencontainers.image.vendor":"Org %d",)"
      R"("org.opencontainers.image.description":"An extension that does a thing","org.opencontainers.image.title":"Ext %d"}}})",
      i % 10, i, i, i);
}

std::string freePort() {
  auto probe = norvak::platform::ListenTCP("127.0.0.1:0");
  if (!probe.ok()) return "0";
  std::string addr = (*probe)->Address();
  (*probe)->Close().IgnoreError();  // only its number was wanted
  return addr.substr(addr.rfind(':') + 1);
}

struct Setup {
  std::string dir, pipe, caFile, urlList, proxyPort, bridgePort;
  std::unique_ptr<norvak::standins::marketplace::Marketplace> store;
  // All three child processes are started under this context, so the single stopPeers call ends
  // them together.
  base::Context peers;
  base::CancelFunc stopPeers;
  std::unique_ptr<base::Command> proxy, socat, bridge;
  std::shared_ptr<mp::Marketplace> market;

  Setup() {
    char tmpl[] = "/tmp/norvak-refresh-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    ::setenv("NORVAK_PIPE_DIR", (dir + "/pipes").c_str(), 1);
    norvak::paths::Init(norvak::paths::ModeHost);
    std::string list = R"({"extensions":[)";
    for (int i = 0; i < kExtensions; ++i) {
      const std::string repo = base::Sprintf("org%d/ext%d", i % 37, i);
      // The comma goes before every entry but the first, which keeps the array valid JSON. The
      // list uses a slash and the folder an underscore: entry 37 is org0/ext37, stored in
      // org0_ext37.
      list += (i ? "," : "") + std::string("\"") + repo + "\"";
      fs::create_directories(dir + "/root/extensions/" + base::Sprintf("org%d_ext%d", i % 37, i));
      std::ofstream(dir + "/root/extensions/" + base::Sprintf("org%d_ext%d", i % 37, i) + "/metadata.json") << metadata(i);
    }
    std::ofstream(dir + "/root/extensions/marketplace.json") << list << "]}";
    // An empty list is still a file to fetch, so it counts among the 502 without adding
    // extensions.
    std::ofstream(dir + "/root/extensions/selfpublished_marketplace.json") << R"({"extensions":[]})";
    auto started = norvak::standins::marketplace::Marketplace::Start(dir + "/root");
    if (!started.ok()) std::abort();
    store = std::move(*started);
    caFile = dir + "/ca.pem";
    // Curl needs the certificate as a file; the downloader gets the same PEM from memory further
    // down.
    std::ofstream(caFile) << store->CAPEM();

    const std::string port = freePort();
    proxyPort = port;
    std::ofstream(dir + "/tinyproxy.conf") << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nMaxClients 200\n";
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    peers = ctx;
    stopPeers = cancel;
    // With -d tinyproxy stays in the foreground, so the process started here is the one that is
    // later stopped and waited for. A daemon would detach from it.
    proxy = std::make_unique<base::Command>(peers, "tinyproxy", std::vector<std::string>{"-d", "-c", dir + "/tinyproxy.conf"});
    proxy->Stdout = base::Stdio::Null();
    proxy->Stderr = base::Stdio::Null();
    if (proxy->Start()) std::abort();
    auto p = norvak::platform::PipeSocketPath(R"(\\.\pipe\norvakHTTPProxy)");
    if (!p.ok()) std::abort();
    pipe = *p;
    // fork gives each connection its own child. Without it socat would serve one connection and
    // exit, and the parallel downloads could not get through.
    socat = std::make_unique<base::Command>(peers, "socat",
                                            std::vector<std::string>{"UNIX-LISTEN:" + pipe + ",fork", "TCP:127.0.0.1:" + port});
    if (socat->Start()) std::abort();
    // curl cannot reach an HTTP proxy over a Unix socket: a TCP port bridged to the pipe.
    bridgePort = freePort();
    bridge = std::make_unique<base::Command>(
        peers, "socat", std::vector<std::string>{"TCP-LISTEN:" + bridgePort + ",bind=127.0.0.1,reuseaddr,fork", "UNIX-CONNECT:" + pipe});
    if (bridge->Start()) std::abort();

    auto tls = std::make_shared<norvak::httpclient::TLSConfig>();
    tls->RootCAs = std::make_shared<norvak::httpclient::CertPool>();
    if (!tls->RootCAs->AppendCertsFromPEM(store->CAPEM())) std::abort();
    auto d = norvak::extensions::downloader::NewHttpDownloader({norvak::extensions::downloader::WithTLSConfig(tls)});
    if (!d.ok()) std::abort();
    // The loop below polls the first list until one download succeeds, up to 200 times with 50 ms
    // between tries, so it allows at least ten seconds. This keeps the start-up of the processes
    // out of the timed refresh.
    const std::string baseURL = store->Origin() + "/extensions";
    // socat and tinyproxy come up on their own time.
    for (int i = 0; i < 200 && !(*d)->DownloadFile(base::Context::Background(), baseURL + "/marketplace.json").ok(); ++i) {
      ::usleep(50 * 1000);
    }
    mp::Options o;
    auto downloader = *d;
    // The callback outlives this constructor, so it holds the URL and the downloader by value. The
    // same downloader serves the lists, categories, metrics and deny list, and so all of them use
    // the same trust settings.
    o.load = [baseURL, downloader](const base::Context&) -> base::Result<mp::Sources> {
      mp::Sources s;
      s.baseURL = baseURL;
      s.downloader = downloader;
      s.categories = mp::categories::NewS3Store(baseURL, downloader);
      s.metrics = mp::metrics::NewS3Store(baseURL, downloader);
      s.filter = norvak::extensions::disallow::NewDisallowFilter(baseURL, downloader);
      return s;
    };
    o.manager = std::make_shared<nothingInstalled>();
    o.extensionsRoot = dir + "/installed";
    auto m = mp::New(std::move(o));
    if (!m.ok()) std::abort();
    market = *m;

    // This is a curl config file in which each url is paired with its own output, so every body is
    // discarded. Two lists and 500 metadata files make the 502 transfers. The stream closes when
    // the constructor ends, before curl reads the file.
    std::ofstream urls(dir + "/urls.txt");
    urls << "url = \"" << baseURL << "/marketplace.json\"\noutput = \"/dev/null\"\n";
    urls << "url = \"" << baseURL << "/selfpublished_marketplace.json\"\noutput = \"/dev/null\"\n";
    for (int i = 0; i < kExtensions; ++i) {
      urls << "url = \"" << baseURL << "/" << base::Sprintf("org%d_ext%d", i % 37, i) << "/metadata.json\"\noutput = \"/dev/null\"\n";
    }
    urlList = dir + "/urls.txt";
  }
  // The order matters: the market goes first as the user of the proxy, then the processes are
  // stopped and reaped, then the store ends, and the folder they all used is deleted last. Waiting
  // before stopPeers would block, since the proxies do not exit by themselves.
  ~Setup() {
    market.reset();
    stopPeers();
    proxy->Wait().IgnoreError();  // killed with the context
    socat->Wait().IgnoreError();
    bridge->Wait().IgnoreError();
    store.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

// The same market object is refreshed in each iteration. The count is checked once after the loop,
// outside the timing, so a refresh that lost entries is reported as an error and not as a good
// figure.
void RefreshOf500ThroughTheProxyPipe(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) s.market->Update(base::Context::Background());
  auto list = s.market->List(base::Context::Background());
  if (!list.ok() || list->size() != kExtensions) state.SkipWithError("the refresh did not list every extension");
}

// Arg 0: curl reaches the proxy through the pipe, by a TCP bridge to it (one hop more than the
// refresh); arg 1: straight at tinyproxy's port (one hop fewer).
void CurlOf502ThroughTheProxy(benchmark::State& state) {
  Setup& s = setup();
  // -f makes an HTTP error status count as a failed transfer, where curl would otherwise accept
  // the error page. -sS hides the progress meter but keeps error messages.
  std::vector<std::string> args = {"-sSf", "--max-time", "60", "--parallel", "--parallel-max", "16", "--cacert", s.caFile};
  if (state.range(0) == 0) {
    args.insert(args.end(), {"-x", "http://127.0.0.1:" + s.bridgePort});
  } else {
    args.insert(args.end(), {"-x", "http://127.0.0.1:" + s.proxyPort});
  }
  args.insert(args.end(), {"-K", s.urlList});
  for (auto _ : state) {
    // A new process each time, so the figure includes curl's start and its first connections;
    // nothing is kept open from one iteration to the next.
    base::Command curl("curl", args);
    if (curl.Run()) return state.SkipWithError("curl failed");
  }
}

}  // namespace

// Real time is the measure because much of the work is waiting on the network and on other
// processes, which this process's CPU time would miss.
BENCHMARK(RefreshOf500ThroughTheProxyPipe)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Apply(norvak::bench::MinMedianMax<5>);
BENCHMARK(CurlOf502ThroughTheProxy)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Apply(norvak::bench::MinMedianMax<5>);
BENCHMARK_MAIN();
