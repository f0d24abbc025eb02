// Installs, updates, removes, starts and lists the user's extensions: their files copied out
// of their images into their folders, their VM services as Compose projects, their sockets on
// host pipes, all taken down again on removal.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/describe.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "common/pkg/backend/ports/ports.h"
#include "common/pkg/extensions/extensionmanager/compose.h"
#include "common/pkg/extensions/extensionmanager/history.h"
#include "common/pkg/extensions/extensionmanager/store.h"
#include "common/pkg/extensions/shellout/shellout.h"

namespace norvak::ipc {
class Events;
}

namespace norvak::extensions::extensionmanager {

struct Event {
  std::string ExtensionID;
  std::string Type;
};
BOOST_DESCRIBE_STRUCT(Event, (), (ExtensionID, Type))
NORVAK_TAGS(Event, {"ExtensionID", R"(json:"extensionId,omitempty")"}, {"Type", R"(json:"type")"})

// The backend's socket forwarding, as the extension sockets use it.
class SocketForwarder {
 public:
  virtual ~SocketForwarder() = default;
  virtual base::Error Expose(const base::Context& ctx, const backend::ports::PortForward& f) = 0;
  virtual base::Error Unexpose(const base::Context& ctx, const backend::ports::PortForward& f) = 0;
  // Answers once the forwarding API does.
  virtual base::Error List(const base::Context& ctx) = 0;
};
// Through the backend API client of the extension code.
std::shared_ptr<SocketForwarder> NewBackendForwarder();

base::Error ExposeSocket(SocketForwarder& fwd, const extension::Extension& e, const metadata::ExtensionMetadata& md);
base::Error UnexposeSocket(SocketForwarder& fwd, const extension::Extension& e,
                           const metadata::ExtensionMetadata& md);

// The engine's inspection record of an image, as the engine API returned it.
using ImageInspector = std::function<base::Result<std::string>(const base::Context&, const std::string& image)>;

class ExtensionManager {
 public:
  virtual ~ExtensionManager() = default;
  virtual base::Error Install(const base::Context& ctx, const std::string& image, Logger& logger,
                              const std::string& digest, const std::string& installFrom) = 0;
  virtual base::Result<LocalExtensions> List(const base::Context& ctx, bool withStatus) = 0;
  virtual base::Error Remove(const base::Context& ctx, const std::string& image, Logger& logger) = 0;
  virtual base::Error Start(const base::Context& ctx, const std::string& repository, Logger& logger) = 0;
  virtual base::Error Update(const base::Context& ctx, const std::string& image, Logger& logger) = 0;
};

// What the manager is built from; the options fill it in.
struct Parts {
  std::string root;
  std::shared_ptr<shellout::Tool> tool;
  ImageInspector inspect;
  std::shared_ptr<SocketForwarder> forwarder;
  std::shared_ptr<LocalStore> localStore;
  std::function<void(const Event&)> publish;
  std::shared_ptr<UninstallHistoricizer> historicizer;
  // The UI's stored data of an extension folder.
  std::function<std::string(const std::string& directoryName)> uiData;
  base::Duration moveRetryDelay = std::chrono::seconds(1);
};
using Option = std::function<base::Error(Parts&)>;

Option WithHistoricizer(std::shared_ptr<UninstallHistoricizer> h);
Option WithLocalExtensions(const base::Context& ctx);
Option WithEventPublisher(std::shared_ptr<ipc::Events> events);
// The outside world of the manager, for the product's assembly and for tests.
Option WithRoot(std::string root);
Option WithTool(std::shared_ptr<shellout::Tool> tool);
Option WithImageInspector(ImageInspector inspect);
Option WithSocketForwarder(std::shared_ptr<SocketForwarder> fwd);
Option WithEventSink(std::function<void(const Event&)> publish);
Option WithUIData(std::function<std::string(const std::string&)> uiData);
Option WithMoveRetryDelay(base::Duration d);

base::Result<std::shared_ptr<ExtensionManager>> New(const std::vector<Option>& options);

// Copies the extension's files out of its image into its staging folder (the manager's step).
base::Result<metadata::ExtensionMetadata> Extract(const base::Context& ctx, const Parts& parts,
                                                  extension::Extension& e, const std::string& installFrom,
                                                  Logger& logger);

}  // namespace norvak::extensions::extensionmanager
