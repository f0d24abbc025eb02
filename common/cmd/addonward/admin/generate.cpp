/*
 * Builds the marketplace folder from an administrator's input list. runGenerate writes the list
 * with its tags, because Run reads that file to learn which versions are pinned, and after the
 * fetch writes it again without them. In between it makes sure the desktop proxy answers, unless
 * told to bypass it, and gives Run a client that goes through the proxy's pipe. Repositories that
 * fail come back as a count, a fetch that could not start as ErrFetchAborted.
 */
#include "common/cmd/addonward/admin/generate.h"

#include "base/format.h"
#include "base/strings.h"
#include "common/cmd/addonward/admin/fetcher.h"
#include "common/cmd/addonward/admin/folder.h"
#include "common/pkg/extensions/downloader/downloader.h"
#include "platform/pipe.h"

namespace norvak::addonward::admin {

const base::Error ErrFetchAborted = base::Errorf("the fetch could not start");

base::Result<std::string> generateMarketplaceJsonFile(const std::string& folder, const std::string& input,
                                                      bool keepTags, const Printer& print) {
  auto text = ReadFile(input);
  if (!text) return text.error();
  // Stays unset until the first real entry, so an input of comments only is written as null, not
  // as an empty array.
  std::optional<std::vector<std::string>> entries;
  for (const auto& line : base::Split(base::TrimSpace(*text), "\n")) {
    // Without a '#' find gives npos and the whole line is taken. Trimming also removes the '\r' of
    // a Windows line end.
    std::string entry(base::TrimSpace(std::string_view(line).substr(0, line.find('#'))));
    if (entry.empty()) continue;
    if (!keepTags) entry = RepoWithoutTag(entry);
    if (!entries) entries.emplace();
    entries->push_back(std::move(entry));
  }
  const std::string path = folder + "/marketplace.json";
  if (auto err = WriteExtensionsList(path, entries)) return err;
  print(base::Sprintf("Generated %s with %d extensions", path, entries ? entries->size() : 0));
  return path;
}

base::Error runGenerate(const generateOptions& o) {
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel = [] {};
  if (o.Timeout != base::Duration{}) std::tie(ctx, cancel) = base::WithTimeout(ctx, o.Timeout);
  // Releases the context on every return path below.
  struct Cancel {
    base::CancelFunc& f;
    ~Cancel() { f(); }
  } cancelAtEnd{cancel};

  const std::string out = o.OutputDir + "/extension-marketplace";
  if (auto err = MakeFolders(out)) return err;
  auto listFile = generateMarketplaceJsonFile(out, o.ExtensionsFile, true, o.print);
  if (!listFile) return listFile.error();

  std::shared_ptr<httpclient::Client> client;
  if (!o.NoDesktopProxy) {
    auto [dialCtx, dialCancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
    // Only a probe: the connection is closed at once. Its ten seconds do not depend on o.Timeout.
    auto conn = platform::DialPipe(dialCtx, extensions::downloader::ProxyPipePath());
    dialCancel();
    if (!conn) {
      return base::Errorf(
          "cannot connect to Norvak Desktop proxy (use '--no-desktop-proxy' if you want to bypass Norvak Desktop "
          "proxy): %s",
          conn.error().Message());
    }
    (*conn)->Close().IgnoreError();
    auto transport = extensions::downloader::NewProxyPipeTransport();
    if (!transport) return transport.error();
    client = std::make_shared<httpclient::Client>();
    client->Transport = *transport;
  }

  RunOptions r;
  r.ExtensionsFile = *listFile;
  r.OutputDir = out;
  r.AssetsBaseURL = "file://" + getDefaultPaths().second;
  r.Force = true;
  r.Repos = o.ExtensionRepos;
  r.MaxTagsPerRepo = 1;
  r.BatchSize = 5;
  r.Retries = 0;
  r.HTTPClient = client;
  r.registry = o.registry;
  r.print = o.print;
  r.printOut = o.printOut;
  auto failed = Run(ctx, r);
  if (!failed) return base::WrapErrors(failed.error().Message(), {ErrFetchAborted});

  // Runs even when some repositories failed, so the final list still names them.
  if (auto again = generateMarketplaceJsonFile(out, o.ExtensionsFile, false, o.print); !again) return again.error();
  if (*failed > 0) return base::Errorf("failed to fetch %d extensions", *failed);
  return {};
}

}  // namespace norvak::addonward::admin
