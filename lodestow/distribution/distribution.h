// The model distribution client: pulls models from registries into the local store with a
// running progress text, reads, lists, tags and deletes stored models, and pushes a GGUF file
// packed as a model artefact.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "common/pkg/httpclient/httpclient.h"
#include "common/pkg/logger/logger.h"
#include "lodestow/store/store.h"
#include "lodestow/types/types.h"

namespace norvak::lodestow::distribution {

extern const base::Error ErrInvalidModelReference;
extern const base::Error ErrModelNotFound;
extern const base::Error ErrUnauthorizedAccess;
extern const base::Error ErrUnsupportedModelType;

class ReferenceError : public base::ErrorImpl {
 public:
  ReferenceError(std::string reference, base::Error err) : Reference(std::move(reference)), Err(std::move(err)) {}
  std::string Message() const override;
  base::Error Unwrap() const override { return Err; }
  bool Is(const base::Error& target) const override;
  std::string Reference;
  base::Error Err;
};

class PullError : public base::ErrorImpl {
 public:
  PullError(std::string reference, std::string code, std::string message, base::Error err)
      : Reference(std::move(reference)), Code(std::move(code)), Msg(std::move(message)), Err(std::move(err)) {}
  std::string Message() const override;
  base::Error Unwrap() const override { return Err; }
  bool Is(const base::Error& target) const override;
  std::string Reference, Code, Msg;
  base::Error Err;
};

struct Options {
  std::string storeRootPath;
  logger::ComponentLogger log = logger::Component("lodestow");
  std::shared_ptr<httpclient::RoundTripper> transport;  // null: the default transport
  std::string userAgent = "lodestow";
};
using Option = std::function<void(Options&)>;
Option WithStoreRootPath(std::string path);
Option WithLogger(logger::ComponentLogger log);
Option WithTransport(std::shared_ptr<httpclient::RoundTripper> transport);
Option WithUserAgent(std::string ua);

// Where progress lines go; an error ends nothing (the download goes on).
using ProgressWriter = std::function<void(std::string_view line)>;

class Client {
 public:
  static base::Result<std::shared_ptr<Client>> NewClient(const std::vector<Option>& options);

  std::string GetStorePath() const { return store_->RootPath(); }
  base::Error PullModel(const base::Context& ctx, const std::string& reference, const ProgressWriter& progress);
  base::Result<std::vector<std::shared_ptr<types::Model>>> ListModels();
  base::Result<std::shared_ptr<types::Model>> GetModel(const std::string& reference);
  base::Error DeleteModel(const std::string& reference);
  base::Error Tag(const std::string& source, const std::string& target);
  base::Error PushModel(const base::Context& ctx, const std::string& source, const std::string& reference);

 private:
  Client(Options o, std::shared_ptr<store::LocalStore> s) : opts_(std::move(o)), store_(std::move(s)) {}
  Options opts_;
  std::shared_ptr<store::LocalStore> store_;
};

// The registry base URL of a reference's domain: the default registry's endpoint, plain HTTP
// for loopback hosts, HTTPS for every other.
std::string RegistryURL(const std::string& domain);

}  // namespace norvak::lodestow::distribution
