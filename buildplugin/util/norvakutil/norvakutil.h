// Engine API clients chosen by command-line context name, and the endpoint the store keys the
// current builder by.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "buildplugin/util/progress/progress.h"
#include "common/pkg/httpclient/pipe.h"
#include "cli/context/norvak/endpoint.h"
#include "cli/context/store/store.h"
#include "engineclient/client/client.h"

namespace norvak::cli::command {
class Cli;
}

namespace norvak::buildplugin::util::norvakutil {

// The engine of the context of that name, or, when no context has it, of the engine address the
// name is. It offers the engine API client's operations unchanged, so the client itself serves.
base::Result<engineclient::client::ClientPtr> NewClientAPI(cli::command::Cli& cli, const std::string& name);
// NewClientAPI with the command line's contexts as listed already: a caller that makes many
// clients lists them once.
base::Result<engineclient::client::ClientPtr> NewClientAPIIn(cli::command::Cli& cli, const std::string& name,
                                                             const std::vector<cli::context::store::Metadata>& contexts);

// The engine endpoint of the context of that name; none when there is no such context.
base::Result<std::optional<cli::context::norvak::EndpointMeta>> GetNorvakEndpoint(cli::command::Cli& cli,
                                                                                 const std::string& name);

// The current context's name, or for the default context its engine host.
base::Result<std::string> GetCurrentEndpoint(cli::command::Cli& cli);

// An engine capability that matters to builds.
using Feature = std::string;
// The engine keeps images in the containerd image store and can import OCI archives.
inline const Feature OCIImporter = "OCI importer";

// The writer of an image archive that LoadImage hands out: the first write starts the engine's
// load, every write waits until the engine has taken its bytes, and once the load has failed
// writes fail with its error.
class waitingWriter {
 public:
  ~waitingWriter();
  base::Result<size_t> Write(std::string_view p);
  // Ends the archive and waits for the load; its error. A writer never written returns at once.
  base::Error Close();
  // The engine's read of the archive fails with err; does not wait.
  base::Error CloseWithError(base::Error err);

 private:
  friend class Client;
  waitingWriter() = default;
  void fail(base::Error err);

  std::shared_ptr<httpclient::PipeWriter> PipeWriter;
  httpclient::Body reader_;
  std::function<void()> f;
  std::once_flag once;
  std::mutex mu;
  base::Error err;
  bool done = false;
  std::condition_variable doneCv_;
  std::thread task_;
};

// The command line's engines as the builders use them.
class Client {
 public:
  explicit Client(cli::command::Cli& cli) : cli_(cli) {}
  // The engine of the context name (empty: the current context).
  base::Result<engineclient::client::ClientPtr> API(const std::string& name);
  // Probed once, with the first caller's context and name; a failure leaves the map empty for good.
  std::map<Feature, bool> Features(const base::Context& ctx, const std::string& name);
  // A writer of an image archive that the engine of name loads into its image store, reporting
  // the load as the step "importing to norvak" on w; and the release function, after which
  // writes fail.
  base::Result<std::pair<std::shared_ptr<waitingWriter>, std::function<void()>>> LoadImage(
      const base::Context& ctx, const std::string& name, progress::WriterPtr w);

 private:
  cli::command::Cli& cli_;
  std::once_flag featuresOnce_;
  std::map<Feature, bool> featuresCache_;
};

// Reports the engine's load progress on l, one status per layer at most every 2 seconds; the
// stream's last error detail, else its decode error, else none.
base::Error fromReader(progress::SubLogger& l, httpclient::ReadCloser& body);

}  // namespace norvak::buildplugin::util::norvakutil
