// How a session opens its endpoints: a connect handler turns an endpoint URL into an open
// endpoint; the default one dispatches on the URL's protocol to the handler entered for it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "sync/pkg/logging/logger.h"
#include "sync/pkg/synchronization/configuration/configuration.h"
#include "sync/pkg/synchronization/endpoint/endpoint.h"
#include "sync/pkg/url/url.h"

namespace norvak::sync::synchronization {

using connectHandler = std::function<base::Result<std::unique_ptr<endpoint::Endpoint>>(
    const base::Context& ctx, logging::Logger logger, const url::URL& url, const std::string& prompter,
    const std::string& session, Version version, const Configuration& configuration, bool alpha)>;

class ProtocolHandler {
 public:
  virtual ~ProtocolHandler() = default;
  virtual base::Result<std::unique_ptr<endpoint::Endpoint>> Connect(const base::Context& ctx, logging::Logger logger,
                                                                    const url::URL& url, const std::string& prompter,
                                                                    const std::string& session, Version version,
                                                                    const Configuration& configuration,
                                                                    bool alpha) = 0;
};

// Replaces any earlier entry. Called only while no session of the process can be connecting
// (at start, or by a daemon run before it creates its session manager); the table is read
// without a lock afterwards.
void RegisterProtocolHandler(url::Protocol protocol, std::shared_ptr<ProtocolHandler> handler);

// The default handler of every session.
base::Result<std::unique_ptr<endpoint::Endpoint>> connect(const base::Context& ctx, logging::Logger logger,
                                                          const url::URL& url, const std::string& prompter,
                                                          const std::string& session, Version version,
                                                          const Configuration& configuration, bool alpha);

// The ".syncignore" support: the file at the alpha root, its digest (empty when absent or
// not a regular file) and a handler that appends its patterns to every configuration.
struct SyncignoreFile {
  std::string contents;
  std::string digest;
};
base::Result<SyncignoreFile> readAndDigestSyncignoreIfFile(const std::string& path);
struct SyncignoreAwareHandler {
  connectHandler handler;
  std::string digest;
};
base::Result<SyncignoreAwareHandler> newSyncignoreAwareConnectHandler(const std::string& alphaRoot);
base::Result<bool> syncignoreChanged(const std::string& alphaRoot, const std::string& previousDigest);

}  // namespace norvak::sync::synchronization
