// Waiting for a container: the answer arrives when the container reaches the condition, so a task
// of its own reads it and hands over exactly one value.
#include "base/error.h"
#include "base/json.h"
#include "base/task.h"
#include "engineclient/api/types/versions/versions.h"
#include "engineclient/client/container_request.h"

namespace norvak::engineclient::client {

namespace container = api::types::container;

namespace {

constexpr size_t kWaitErrorExtra = 2048;

// Reads the answer of a wait, keeping every byte read so that an answer that is not JSON (an
// engine or proxy speaking plain text) can be shown as the error it is.
void deliverWaitResult(const httpclient::ResponsePtr& resp, const Client::WaitQueues& queues,
                       const base::Context& group) {
  std::string seen;
  base::json::Decoder::Source source = [src = bodySource(resp->Body), &seen](char* buf,
                                                                              size_t cap) -> base::Result<size_t> {
    base::Result<size_t> n = src(buf, cap);
    if (n.ok()) seen.append(buf, *n);
    return n;
  };
  base::json::Decoder decoder(source);
  container::WaitResponse response;
  if (base::Error err = decoder.Decode(response)) {
    // Only an answer that is not JSON is shown as text; other failures (a body cut short, a
    // read error) reach the caller unchanged.
    if (base::As<base::json::SyntaxError>(err) != nullptr) {
      std::string extra(kWaitErrorExtra, '\0');
      size_t got = 0;
      while (got < extra.size()) {
        base::Result<size_t> n = source(extra.data() + got, extra.size() - got);
        if (!n.ok() || *n == 0) break;
        got += *n;
      }
      err = base::Error::New(seen);
    }
    queues.errors->Send(err, group).IgnoreError();
  } else {
    queues.results->Send(response, group).IgnoreError();
  }
  ensureReaderClosed(resp);
}

}  // namespace

Client::WaitQueues Client::ContainerWait(const base::Context& ctx, std::string_view container,
                                         const container::WaitCondition& condition) {
  WaitQueues queues{std::make_shared<base::Channel<container::WaitResponse>>(0),
                    std::make_shared<base::Channel<base::Error>>(1)};
  auto id = trimID("container", container);
  if (!id.ok()) {
    queues.errors->TrySend(id.error());
    return queues;
  }
  if (base::Error err = checkVersion(ctx)) {
    queues.errors->TrySend(err);
    return queues;
  }
  const std::string path = containerPath(*id, "/wait");
  if (api::types::versions::LessThan(ClientVersion(), "1.30")) {
    // Older engines know no condition; their error queue has no slot either.
    WaitQueues legacy{queues.results, std::make_shared<base::Channel<base::Error>>(0)};
    // The task uses the client until its request is answered; the caller keeps the client
    // while it waits for the value.
    base::ProcessTasks().Go("container wait", [this, ctx, path, legacy](const base::Context& group) {
      RequestResult r = post(ctx, path, {}, nullptr, {});
      if (r.err) {
        ensureReaderClosed(r.resp);
        legacy.errors->Send(r.err, group).IgnoreError();
        return;
      }
      deliverWaitResult(r.resp, legacy, group);
    });
    return legacy;
  }

  Query query;
  if (!condition.empty()) query["condition"] = {condition};
  RequestResult r = post(ctx, path, query, nullptr, {});
  if (r.err) {
    ensureReaderClosed(r.resp);
    queues.errors->TrySend(r.err);
    return queues;
  }
  // The sends wait for the caller to receive, and give up only when the process ends.
  base::ProcessTasks().Go("container wait", [resp = r.resp, queues](const base::Context& group) {
    deliverWaitResult(resp, queues, group);
  });
  return queues;
}

}  // namespace norvak::engineclient::client
