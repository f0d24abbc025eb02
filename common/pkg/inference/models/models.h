// The model manager: the HTTP face of the local model store. It pulls models into the store
// with a streamed progress text, lists, shows and deletes them in its own JSON form and in the
// OpenAI-compatible forms, and gives the scheduler and the back-ends the model lookup and the
// weights path they need.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/describe.h"
#include "common/pkg/inference/inference.h"
#include "common/pkg/logger/logger.h"
#include "lodestow/distribution/distribution.h"
#include "lodestow/types/types.h"

namespace norvak::inference::models {

struct ModelCreateRequest {
  std::string From;
};
BOOST_DESCRIBE_STRUCT(ModelCreateRequest, (), (From))
NORVAK_TAGS(ModelCreateRequest, {"From", R"(json:"from")"})

struct Model {
  std::string ID;
  std::vector<std::string> Tags;
  int64_t Created = 0;
  lodestow::types::Config Config;
};
BOOST_DESCRIBE_STRUCT(Model, (), (ID, Tags, Created, Config))
NORVAK_TAGS(Model, {"ID", R"(json:"id")"}, {"Tags", R"(json:"tags")"}, {"Created", R"(json:"created")"},
            {"Config", R"(json:"config")"})

struct OpenAIModel {
  std::string ID;
  std::string Object = "model";
  int64_t Created = 0;
  std::string OwnedBy = "norvak";
};
BOOST_DESCRIBE_STRUCT(OpenAIModel, (), (ID, Object, Created, OwnedBy))
NORVAK_TAGS(OpenAIModel, {"ID", R"(json:"id")"}, {"Object", R"(json:"object")"}, {"Created", R"(json:"created")"},
            {"OwnedBy", R"(json:"owned_by")"})

struct OpenAIModelList {
  std::string Object = "list";
  std::vector<OpenAIModel> Data;
};
BOOST_DESCRIBE_STRUCT(OpenAIModelList, (), (Object, Data))
NORVAK_TAGS(OpenAIModelList, {"Object", R"(json:"object")"}, {"Data", R"(json:"data")"})

base::Result<Model> ToModel(const lodestow::types::Model& m);
base::Result<OpenAIModel> ToOpenAI(const lodestow::types::Model& m);
base::Result<OpenAIModelList> ToOpenAIList(const std::vector<std::shared_ptr<lodestow::types::Model>>& ms);

// HTML-escapes a progress text ("&", "'", "<", ">" and the double quote).
std::string EscapeProgress(std::string_view text);

class Manager {
 public:
  // `storeRoot` empty: the folder "models" under ".norvak" in the user's home.
  Manager(logger::ComponentLogger log, std::shared_ptr<httpclient::RoundTripper> transport, std::string userAgent,
          std::string storeRoot = "");

  std::vector<Route> Routes();
  base::Result<std::shared_ptr<lodestow::types::Model>> GetModel(const std::string& reference);
  base::Result<std::string> GetModelPath(const std::string& reference);
  // Streams the pull's progress into the answer; an error before the answer has started is
  // the caller's to answer.
  base::Error PullModel(const base::Context& ctx, const std::string& reference, ipc::HTTPContext& c);
  // Called once per finished pull (counted into the service's metrics).
  void OnPull(std::function<void(const std::string& reference)> fn) { onPull_ = std::move(fn); }

 private:
  base::Error handleCreateModel(ipc::HTTPContext& c);
  base::Error handleGetModels(ipc::HTTPContext& c);
  base::Error handleGetModel(ipc::HTTPContext& c);
  base::Error handleDeleteModel(ipc::HTTPContext& c);
  base::Error handleOpenAIGetModels(ipc::HTTPContext& c);
  base::Error handleOpenAIGetModel(ipc::HTTPContext& c);
  ipc::FrameworkHandler withClient(base::Error (Manager::*h)(ipc::HTTPContext&));

  logger::ComponentLogger log_;
  base::Channel<int> pullTokens_{2};
  std::shared_ptr<lodestow::distribution::Client> distributionClient_;
  std::function<void(const std::string&)> onPull_;
};

}  // namespace norvak::inference::models
