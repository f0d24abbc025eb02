#include "engineclient/client/events.h"

#include "base/json.h"
#include "base/task.h"
#include "base/time.h"
#include "engineclient/api/types/time/timestamp.h"

namespace norvak::engineclient::client {

namespace events = api::types::events;

namespace {

// The body of the events answer as a decoder source (which wants 0 at the end).
base::json::Decoder::Source BodySource(const httpclient::Body& body) {
  return [body](char* buf, size_t cap) -> base::Result<size_t> {
    base::Result<size_t> n = body->Read(buf, cap);
    if (!n.ok() && base::Is(n.error(), base::ErrEOF)) return size_t{0};
    return n;
  };
}

}  // namespace

base::Result<base::Values> buildEventsQueryParams(std::string_view cli_version, const events::ListOptions& options) {
  base::Values query;
  const base::Time now = base::Now();
  const std::pair<const std::string*, const char*> bounds[] = {{&options.Since, "since"}, {&options.Until, "until"}};
  for (const auto& [value, key] : bounds) {
    if (value->empty()) continue;
    base::Result<std::string> ts = api::types::time::GetTimestamp(*value, now);
    if (!ts.ok()) return ts.error();
    query[key] = {*ts};
  }
  if (options.Filters.Len() > 0) {
    base::Result<std::string> json = api::types::filters::ToParamWithVersion(cli_version, options.Filters);
    if (!json.ok()) return json.error();
    query["filters"] = {*json};
  }
  return query;
}

EventQueues Events(Client& cli, const base::Context& ctx, const events::ListOptions& options) {
  EventQueues queues{std::make_shared<base::Channel<events::Message>>(0),
                     std::make_shared<base::Channel<base::Error>>(1)};
  auto started = std::make_shared<base::Channel<bool>>(0);
  // The task runs in the process's group, so that it ends at exit even when the caller's
  // context never does; the caller's context ends it as well. It uses cli only until the
  // start signal, while this call still waits.
  base::ProcessTasks().Go("engine events", [&cli, ctx, options, queues, started](const base::Context& group) {
    auto [task_ctx, cancel] = base::WithCancel(ctx);
    auto stop_with_group = base::AfterFunc(group, cancel);
    httpclient::ResponsePtr resp;
    auto finish = [&](base::Error err) {
      started->Close();
      (void)queues.errors->TrySend(std::move(err));
      queues.errors->Close();
      if (resp) resp->Body->Close().IgnoreError();
      stop_with_group();
      cancel();
    };

    base::Result<base::Values> query = buildEventsQueryParams(cli.ClientVersion(), options);
    if (!query.ok()) return finish(query.error());
    RequestResult answer = cli.get(task_ctx, "/events", *query, Headers{});
    resp = answer.resp;
    if (answer.err) return finish(answer.err);

    base::json::Decoder decoder(BodySource(resp->Body));
    started->Close();
    while (true) {
      if (task_ctx.IsDone()) return finish(task_ctx.Err());
      events::Message msg;
      if (base::Error err = decoder.Decode(msg)) {
        // A read cut by the context reports the cancellation itself, not the broken read.
        return finish(task_ctx.IsDone() ? task_ctx.Err() : err);
      }
      if (base::Error err = queues.messages->Send(std::move(msg), task_ctx)) return finish(err);
    }
  });
  (void)started->Recv();
  return queues;
}

}  // namespace norvak::engineclient::client
