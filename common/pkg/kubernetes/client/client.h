// A small Kubernetes API client: the REST configuration a kubeconfig context gives, JSON calls
// on namespaced resources with the API's error classes, the pods, Deployments and ConfigMaps of
// a namespace, label selectors and resource quantities. Objects travel as the API's JSON; the
// fields a caller reads are taken out into plain records.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_types.h"
#include "base/result.h"

namespace norvak::httpclient {
class Transport;
}
namespace norvak::netconn {
class Conn;
}

namespace norvak::kubernetes::client {

// How the API server is reached and who the client is.
struct RESTConfig {
  std::string Host;  // "https://host:port"
  // PEM texts; empty when absent.
  std::string CAData, CertData, KeyData;
  bool Insecure = false;
  std::string BearerToken;
  std::string Username, Password;
  std::string ProxyURL;
};

// What the API answered when it did not succeed: its Status object.
struct StatusError {
  int Code = 0;
  std::string Reason;   // "NotFound", "AlreadyExists", ...
  std::string Message;  // the Status's message, or the body when it has none
};
// The error a failed call returns; its text is the Status's message.
base::Error NewStatusError(int code, const std::string& body);
std::optional<StatusError> AsStatusError(const base::Error& err);
bool IsNotFound(const base::Error& err);
bool IsAlreadyExists(const base::Error& err);

// The label selector text of match labels ("a=b,c=d", keys sorted); an invalid key or value
// fails as the API would refuse it.
base::Result<std::string> SelectorFromLabels(const std::map<std::string, std::string>& labels);
// Checks a resource quantity ("500m", "2", "4Gi", "1e3"); the error is the API's text.
base::Error ParseQuantity(const std::string& text);

struct Pod {
  std::string Name, Namespace, Phase;
  std::vector<std::string> Containers;  // container names, in order
  std::map<std::string, std::string> Labels, Annotations;
};
Pod PodFromJSON(const base::json::Any& object);

class Client {
 public:
  static base::Result<std::shared_ptr<Client>> New(const RESTConfig& config);
  ~Client();

  const RESTConfig& Config() const { return config_; }
  // A call with an optional JSON body; a non-2xx answer fails with its StatusError.
  base::Result<base::json::Any> Do(const base::Context& ctx, const std::string& method, const std::string& path,
                                   const base::json::Any* body = nullptr);
  // A fresh connection to the API server, with TLS as the configuration asks.
  base::Result<std::unique_ptr<netconn::Conn>> DialServer(const base::Context& ctx);
  // The credential headers of every request.
  std::vector<std::pair<std::string, std::string>> AuthHeaders() const;
  // "host:port" of the API server.
  const std::string& HostPort() const { return hostPort_; }

  // The typed resources of a namespace.
  base::Result<base::json::Any> GetDeployment(const base::Context& ctx, const std::string& ns, const std::string& name);
  base::Result<base::json::Any> CreateDeployment(const base::Context& ctx, const std::string& ns, const base::json::Any& d);
  base::Error DeleteDeployment(const base::Context& ctx, const std::string& ns, const std::string& name);
  base::Result<base::json::Any> CreateConfigMap(const base::Context& ctx, const std::string& ns, const base::json::Any& cm);
  base::Result<base::json::Any> UpdateConfigMap(const base::Context& ctx, const std::string& ns, const base::json::Any& cm);
  base::Error DeleteConfigMap(const base::Context& ctx, const std::string& ns, const std::string& name);
  base::Result<std::vector<Pod>> ListPods(const base::Context& ctx, const std::string& ns, const std::string& selector);

 private:
  Client() = default;
  RESTConfig config_;
  std::string scheme_, hostPort_, serverName_;
  std::shared_ptr<httpclient::Transport> transport_;
};

}  // namespace norvak::kubernetes::client
