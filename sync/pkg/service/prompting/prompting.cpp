#include "sync/pkg/service/prompting/prompting.h"

#include <memory>
#include <mutex>

#include "base/channel.h"
#include "base/task.h"
#include "sync/pkg/identifier/identifier.h"
#include "sync/pkg/prompting/prompting.h"

namespace norvak::sync::service::prompting {
namespace {

namespace registry = sync::prompting;

base::Error unimplemented(const char* method) {
  return rpc::StatusError(rpc::Code::Unimplemented, std::string("method ") + method + " not implemented");
}

// The prompter behind a Host stream. The registry hands it to one caller at a time, so its
// exchanges never overlap on the stream.
class streamPrompter final : public registry::Prompter {
 public:
  streamPrompter(bool allowPrompts, rpc::Stream& stream) : allowPrompts_(allowPrompts), stream_(stream) {}

  base::Error Message(const std::string& text) override {
    if (errored_) return base::Error::New("prompter encountered previous error");
    HostResponse r;
    r.set_message(text);
    auto answer = sendReceive(r, false);
    if (!answer.ok()) {
      errored_ = true;
      return answer.error();
    }
    return {};
  }

  base::Result<std::string> Prompt(const std::string& text) override {
    if (errored_) return base::Error::New("prompter encountered previous error");
    if (!allowPrompts_) return base::Error::New("prompter only supports messaging");
    HostResponse r;
    r.set_isprompt(true);
    r.set_message(text);
    auto answer = sendReceive(r, true);
    if (!answer.ok()) errored_ = true;
    return answer;
  }

 private:
  base::Result<std::string> sendReceive(const HostResponse& r, bool prompt) {
    if (auto err = rpc::Send(stream_, r)) return base::Wrap(err, "unable to send response");
    HostRequest request;
    if (auto err = rpc::Receive(stream_, request)) return base::Wrap(err, "unable to receive request");
    base::Error invalid;
    if (request.allowprompts())
      invalid = base::Error::New("unexpected prompt allowance specification");
    else if (!prompt && !request.response().empty())
      invalid = base::Error::New("unexpected response value when performing messaging");
    if (invalid) return base::Wrap(invalid, "invalid request received");
    return request.response();
  }

  bool allowPrompts_;
  rpc::Stream& stream_;
  bool errored_ = false;
};

struct asyncPromptResponse {
  std::string response;
  base::Error error;
};

}  // namespace

base::Error UnimplementedPromptingServer::Host(rpc::Stream&) { return unimplemented("Host"); }

base::Result<PromptResponse> UnimplementedPromptingServer::Prompt(const base::Context&, const PromptRequest&) {
  return unimplemented("Prompt");
}

base::Error Server::Host(rpc::Stream& stream) {
  HostRequest initial;
  if (auto err = rpc::Receive(stream, initial)) return base::Wrap(err, "unable to receive initial request");
  if (!initial.response().empty())
    return base::Wrap(base::Error::New("unexpected response value on initial request"),
                      "received invalid initial request");
  auto id = identifier::New("pmtr");
  if (!id.ok()) return base::Wrap(id.error(), "unable to generate prompter identifier");
  HostResponse first;
  first.set_identifier(*id);
  if (auto err = rpc::Send(stream, first)) return base::Wrap(err, "unable to send initial response");
  if (auto err = registry::RegisterPrompterWithIdentifier(
          *id, std::make_shared<streamPrompter>(initial.allowprompts(), stream)))
    return base::Wrap(err, "unable to register prompter");
  stream.Context().Wait();
  registry::UnregisterPrompter(*id);
  return {};
}

base::Result<PromptResponse> Server::Prompt(const base::Context& ctx, const PromptRequest& r) {
  if (r.prompter().empty())
    return base::Wrap(base::Error::New("empty prompter identifier"), "invalid prompt request");
  // The question still reaches the prompter after the caller gives up; its answer is then
  // left in the queue, which has room for it.
  auto results = std::make_shared<base::Channel<asyncPromptResponse>>(1);
  base::ProcessTasks().Go("syncwright prompt", [results, prompter = r.prompter(), prompt = r.prompt()](
                                                    const base::Context&) {
    auto answer = registry::Prompt(prompter, prompt);
    (void)results->TrySend(answer.ok() ? asyncPromptResponse{*answer, {}} : asyncPromptResponse{{}, answer.error()});
  });
  auto result = results->Recv(ctx);
  if (!result) return base::Error::New("prompting cancelled while waiting for response");
  if (result->error) return base::Wrap(result->error, "unable to prompt");
  PromptResponse response;
  response.set_response(result->response);
  return response;
}

void RegisterPromptingServer(rpc::Server& s, PromptingServer& server) {
  s.Register("/prompting.Prompting/Host", [&server](rpc::Stream& stream) { return server.Host(stream); });
  s.Register("/prompting.Prompting/Prompt", rpc::Unary<PromptRequest, PromptResponse>(
                                                [&server](const base::Context& ctx, const PromptRequest& r) {
                                                  return server.Prompt(ctx, r);
                                                }));
}

base::Error EnsureValid(const HostResponse* r, bool initial, bool allowPrompts) {
  if (!r) return base::Error::New("nil hosting response");
  if (initial) {
    if (r->identifier().empty()) return base::Error::New("empty prompter identifier");
    if (r->isprompt()) return base::Error::New("unexpected message type specification");
    if (!r->message().empty()) return base::Error::New("unexpected message");
    return {};
  }
  if (!r->identifier().empty()) return base::Error::New("unexpected prompter identifier");
  if (r->isprompt() && !allowPrompts) return base::Error::New("disallowed prompt message type");
  return {};
}

base::Error EnsureValid(const PromptResponse* r) { return r ? base::Error() : base::Error::New("nil prompt response"); }

}  // namespace norvak::sync::service::prompting
