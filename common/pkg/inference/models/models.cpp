/*
 * Serves the local model store over HTTP: it lists, shows, deletes and pulls models and answers in
 * its own JSON form or in OpenAI's. Routes wraps each handler in withClient, so a handler runs
 * only if the constructor could create the distribution client. The reading handlers fetch from
 * that client, convert with ToModel or ToOpenAI and answer through answerJSON. Pulls share a small
 * pool of tokens and stream their progress while they run.
 */
#include "common/pkg/inference/models/models.h"

#include <chrono>

#include "base/json.h"
#include "base/loop.h"
#include "common/pkg/paths/paths.h"

namespace norvak::inference::models {

namespace dist = lodestow::distribution;

namespace {

// A descriptor without a creation time gives 0, and fractions of a second are cut off: 1.9 s
// becomes 1.
int64_t unixSeconds(const lodestow::types::Descriptor& d) {
  if (!d.Created) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(d.Created->time_since_epoch()).count();
}

template <typename T>
base::Error answerJSON(ipc::HTTPContext& c, const T& v, const logger::ComponentLogger& log, const char* what) {
  auto raw = base::json::Marshal(v);
  if (!raw.ok()) {
    log.Warn(what, raw.error());
    return {};
  }
  return c.JSON(200, *raw);
}

// Joins the two route parameters into the store's form: a path ending in /ns/m gives "ns/m".
std::string reference(ipc::HTTPContext& c) { return c.Param("namespace") + "/" + c.Param("name"); }

}  // namespace

// Escapes the characters special to HTML in a single pass, so the ampersand of an inserted escape
// is not escaped again: "a<b" becomes "a&lt;b". Bytes of multi-byte UTF-8 characters match no case
// and pass unchanged.
std::string EscapeProgress(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += ch;
    }
  }
  return out;
}

// The first part that cannot be read ends the conversion, and the prefix of the error tells which
// one it was.
base::Result<Model> ToModel(const lodestow::types::Model& m) {
  auto d = m.Descriptor();
  if (!d.ok()) return base::Errorf("get descriptor: %w", d.error());
  auto id = m.ID();
  if (!id.ok()) return base::Errorf("get id: %w", id.error());
  auto cfg = m.Config();
  if (!cfg.ok()) return base::Errorf("get config: %w", cfg.error());
  return Model{*id, m.Tags(), unixSeconds(*d), *cfg};
}

base::Result<OpenAIModel> ToOpenAI(const lodestow::types::Model& m) {
  auto d = m.Descriptor();
  if (!d.ok()) return base::Errorf("get descriptor: %w", d.error());
  auto tags = m.Tags();
  OpenAIModel out;
  // The first tag serves as the ID; a model without tags is still converted, with an empty ID.
  out.ID = tags.empty() ? "" : tags[0];
  out.Created = unixSeconds(*d);
  return out;
}

// One model that cannot be converted fails the whole list, so a caller gets all of them or an
// error.
base::Result<OpenAIModelList> ToOpenAIList(const std::vector<std::shared_ptr<lodestow::types::Model>>& ms) {
  OpenAIModelList out;
  for (const auto& m : ms) {
    auto o = ToOpenAI(*m);
    if (!o.ok()) return base::Errorf("convert model: %w", o.error());
    out.Data.push_back(*o);
  }
  return out;
}

Manager::Manager(logger::ComponentLogger log, std::shared_ptr<httpclient::RoundTripper> transport,
                 std::string userAgent, std::string storeRoot)
    : log_(std::move(log)) {
  if (storeRoot.empty()) storeRoot = paths::Home(".norvak", "models");
  auto client = dist::Client::NewClient({dist::WithStoreRootPath(storeRoot),
                                         dist::WithLogger(log_.WithField("component", "lodestow")),
                                         dist::WithTransport(std::move(transport)), dist::WithUserAgent(userAgent)});
  if (!client.ok()) {
    // Construction still succeeds: distributionClient_ stays empty, which withClient and GetModel
    // test for.
    log_.Errorf("Failed to create distribution client: %v", client.error());
  } else {
    distributionClient_ = *client;
  }
  // Two tokens allow two pulls at once; a third waits in PullModel until one comes back. The
  // channel needs room for both, as the result of TrySend is ignored.
  for (int i = 0; i < 2; ++i) (void)pullTokens_.TrySend(1);
}

// The client is tested on each request. The returned handler captures this, so the manager must
// outlive the routes made from it.
ipc::FrameworkHandler Manager::withClient(base::Error (Manager::*h)(ipc::HTTPContext&)) {
  return [this, h](ipc::HTTPContext& c) -> base::Error {
    if (!distributionClient_) return TextError(c, 503, "model distribution service unavailable");
    return (this->*h)(c);
  };
}

// The engine routes come with and without a back-end name; their handlers do not read that
// parameter, so both forms answer alike.
std::vector<Route> Manager::Routes() {
  return {
      {"POST", "/models/create", withClient(&Manager::handleCreateModel)},
      {"GET", "/models", withClient(&Manager::handleGetModels)},
      {"GET", "/models/:namespace/:name", withClient(&Manager::handleGetModel)},
      {"DELETE", "/models/:namespace/:name", withClient(&Manager::handleDeleteModel)},
      {"GET", "/engines/:backend/v1/models", withClient(&Manager::handleOpenAIGetModels)},
      {"GET", "/engines/:backend/v1/models/:namespace/:name", withClient(&Manager::handleOpenAIGetModel)},
      {"GET", "/engines/v1/models", withClient(&Manager::handleOpenAIGetModels)},
      {"GET", "/engines/v1/models/:namespace/:name", withClient(&Manager::handleOpenAIGetModel)},
  };
}

// Tests the client itself because GetModelPath reaches it without passing through withClient.
// Wrapping with %w keeps the cause, by which the handlers recognise a missing model.
base::Result<std::shared_ptr<lodestow::types::Model>> Manager::GetModel(const std::string& reference) {
  if (!distributionClient_) return base::Error::New("model distribution service unavailable");
  auto m = distributionClient_->GetModel(reference);
  if (!m.ok()) return base::Errorf("error while getting model: %w", m.error());
  return m;
}

base::Result<std::string> Manager::GetModelPath(const std::string& reference) {
  auto m = GetModel(reference);
  if (!m.ok()) return m.error();
  auto p = (*m)->GGUFPath();
  if (!p.ok()) return base::Errorf("error while getting model path: %w", p.error());
  return p;
}

// Pulls a model while writing progress to the answer. An error may come back after the answer has
// begun, so the caller must look at Committed before choosing a status.
base::Error Manager::PullModel(const base::Context& ctx, const std::string& reference, ipc::HTTPContext& c) {
  base::LongWork waiting;  // a pull holds its worker for the whole download
  // The wait for a token ends with the context. Returning here, before the guard below exists,
  // means that no token is given back that was never taken.
  if (!pullTokens_.Recv(ctx)) return base::ErrCanceled;
  // Returns the token on every way out of the function; a lost one would lower the number of
  // parallel pulls for good.
  struct giveBack {
    base::Channel<int>& ch;
    ~giveBack() { (void)ch.TrySend(1); }
  } token{pullTokens_};
  c.ResponseHeader().Set("Cache-Control", "no-cache");
  c.ResponseHeader().Set("Connection", "keep-alive");
  log_.Info("Pulling model: ", reference);
  bool started = false;
  base::Error writeErr;
  // The first line opens the stream, not the start of the pull, so an early failure can still be
  // answered with its own status. After a failed write further lines are dropped, but the callback
  // does not stop the pull.
  auto progress = [&](std::string_view line) {
    if (writeErr) return;
    if (!started) {
      writeErr = c.StartStream(200, "text/event-stream");
      started = true;
    }
    if (!writeErr) writeErr = c.WriteChunk(EscapeProgress(line));
  };
  base::Error err = distributionClient_->PullModel(ctx, reference, progress);
  if (onPull_ && !err) onPull_(reference);
  if (err) return base::Errorf("error while pulling model: %w", err);
  // A pull that succeeded without reporting progress still has to send its 200.
  if (!started) return c.StartStream(200, "text/event-stream");
  return {};
}

base::Error Manager::handleCreateModel(ipc::HTTPContext& c) {
  ModelCreateRequest req;
  if (base::json::Unmarshal(c.Body(), req)) return TextError(c, 400, "invalid request body");
  base::Error err = PullModel(c.Context(), req.From, c);
  if (!err) return {};
  // PullModel wraps its errors, so they are matched with base::Is and not compared directly.
  if (base::Is(err, dist::ErrInvalidModelReference)) {
    log_.Warnf("Invalid model reference %q: %v", req.From, err);
    return c.Committed() ? c.WriteChunk("Invalid model reference\n") : TextError(c, 400, "Invalid model reference");
  }
  // Denied access is answered just like a missing model; only the log tells the two apart.
  if (base::Is(err, dist::ErrUnauthorizedAccess) || base::Is(err, dist::ErrModelNotFound)) {
    log_.Warnf("Failed to pull model %q: %v", req.From, err);
    return c.Committed() ? c.WriteChunk("Model not found\n") : TextError(c, 404, "Model not found");
  }
  // Swaps the wrapped error for the bare one, so the message loses its "error while pulling model:
  // " prefix.
  if (base::Is(err, base::ErrCanceled)) err = base::ErrCanceled;
  // Once progress lines have gone out the status cannot change: the error is the last line.
  return c.Committed() ? c.WriteChunk(err.Message() + "\n") : TextError(c, 500, err.Message());
}

base::Error Manager::handleGetModels(ipc::HTTPContext& c) {
  auto list = distributionClient_->ListModels();
  if (!list.ok()) return TextError(c, 500, list.error().Message());
  std::vector<Model> out;
  for (const auto& m : *list) {
    auto converted = ToModel(*m);
    // Nothing has been sent yet, since the list is built in full first, so a failure can still
    // become a 500.
    if (!converted.ok()) return TextError(c, 500, converted.error().Message());
    out.push_back(*converted);
  }
  return answerJSON(c, out, log_, "Error while encoding model listing response:");
}

base::Error Manager::handleGetModel(ipc::HTTPContext& c) {
  auto m = GetModel(reference(c));
  // Only a missing model gives 404; other failures, such as an unreadable store, give 500.
  if (!m.ok()) return TextError(c, base::Is(m.error(), dist::ErrModelNotFound) ? 404 : 500, m.error().Message());
  auto converted = ToModel(**m);
  if (!converted.ok()) return TextError(c, 500, converted.error().Message());
  return answerJSON(c, *converted, log_, "Error while encoding model response:");
}

base::Error Manager::handleDeleteModel(ipc::HTTPContext& c) {
  if (auto err = distributionClient_->DeleteModel(reference(c))) {
    log_.Warn("Error while deleting model:", err);
    return TextError(c, 500, err.Message());
  }
  // Success is a 200 with an empty body.
  return c.NoContent(200);
}

base::Error Manager::handleOpenAIGetModels(ipc::HTTPContext& c) {
  auto list = distributionClient_->ListModels();
  if (!list.ok()) return TextError(c, 500, list.error().Message());
  auto out = ToOpenAIList(*list);
  if (!out.ok()) return TextError(c, 500, out.error().Message());
  return answerJSON(c, *out, log_, "Error while encoding OpenAI model listing response:");
}

base::Error Manager::handleOpenAIGetModel(ipc::HTTPContext& c) {
  auto m = GetModel(reference(c));
  if (!m.ok()) return TextError(c, base::Is(m.error(), dist::ErrModelNotFound) ? 404 : 500, m.error().Message());
  // The answer's ID is the model's first tag, which may differ from the reference asked for when
  // the model has several tags.
  auto out = ToOpenAI(**m);
  if (!out.ok()) return TextError(c, 500, out.error().Message());
  return answerJSON(c, *out, log_, "Error while encoding OpenAI model response:");
}

}  // namespace norvak::inference::models
