/*
 * Streams an image archive into an engine and turns the engine's answer into progress statuses,
 * and probes once for a feature of the engine. LoadImage joins the two ends of a pipe: the caller
 * writes into one, and a task started by the first write hands the other to ImageLoad and then
 * runs fromReader over the response. The task and the writer share err and done under mu, and
 * Close waits on doneCv_ for done. A load failure travels back by closing the pipe's reader, which
 * ends a blocked write.
 */
#include <map>

#include "base/json.h"
#include "buildplugin/util/norvakutil/norvakutil.h"
#include "cli/command/cli.h"
#include "engineclient/api/types/image/options.h"
#include "engineclient/api/types/system/info.h"
#include "engineclient/jsonmessage/jsonmessage.h"

namespace norvak::buildplugin::util::norvakutil {

namespace client = buildengine::client;

base::Result<engineclient::client::ClientPtr> Client::API(const std::string& name) {
  return NewClientAPI(cli_, name.empty() ? cli_.CurrentContext() : name);
}

std::map<Feature, bool> Client::Features(const base::Context& ctx, const std::string& name) {
  // An early return from the lambda still counts as the one run, so a failed probe is not tried
  // again. Callers that arrive during the probe wait for it, and nothing writes the cache
  // afterwards, so it is read without a lock.
  std::call_once(featuresOnce_, [&] {
    auto api = API(name);
    if (!api.ok()) return;
    auto info = (*api)->Info(ctx);
    if (!info.ok() || !info->DriverStatus) return;
    for (const auto& pair : *info->DriverStatus) {
      if (pair[0] == "driver-type" && pair[1] == "io.containerd.snapshotter.v1") featuresCache_[OCIImporter] = true;
    }
  });
  return featuresCache_;
}

base::Result<std::pair<std::shared_ptr<waitingWriter>, std::function<void()>>> Client::LoadImage(
    const base::Context& ctx, const std::string& name, progress::WriterPtr w) {
  auto api = API(name);
  if (!api.ok()) return api.error();
  auto [reader, writer] = httpclient::Pipe();
  std::shared_ptr<waitingWriter> ww(new waitingWriter());
  ww->PipeWriter = writer;
  ww->reader_ = reader;
  // The task holds the writer by address: the writer joins it before it goes.
  ww->f = [raw = ww.get(), ctx, api = *api, reader, w = std::move(w)] {
    // Reads the archive from the pipe while the caller is still writing it, hence the separate
    // thread.
    auto resp = api->ImageLoad(ctx, reader);
    if (!resp.ok()) {
      raw->fail(resp.error());
    } else {
      auto pw = progress::ResetTime(w);
      base::Error err = progress::Wrap("importing to norvak", progress::LoggerOf(*pw),
                                       [&](progress::SubLogger& l) { return fromReader(l, *resp->Body); });
      resp->Body->Close().IgnoreError();  // read to its end or abandoned; the load's outcome is err
      if (err) raw->fail(err);
    }
    // Set last, after any fail(), so that a Close woken by done also finds the error.
    std::lock_guard held(raw->mu);
    raw->done = true;
    raw->doneCv_.notify_all();
  };
  // Holds only the reader, so keeping the release function does not keep the writer alive.
  return std::pair{ww, std::function<void()>([reader] { reader->Close().IgnoreError(); })};
}

void waitingWriter::fail(base::Error e) {
  {
    std::lock_guard held(mu);
    err = e;
  }
  // Recorded first, so that a write the close ends already sees the load's error.
  reader_->Close().IgnoreError();
}

base::Result<size_t> waitingWriter::Write(std::string_view p) {
  std::call_once(once, [&] { task_ = std::thread(f); });
  auto n = PipeWriter->Write(p);
  if (n.ok()) return n;
  // The pipe only knows that it was closed; the load's error, when one is recorded, tells why.
  std::lock_guard held(mu);
  if (err) return err;
  return n;
}

base::Error waitingWriter::Close() {
  // Must come before the wait: the load reads until the archive ends, and done is not set until
  // the load returns.
  PipeWriter->Close();
  std::unique_lock held(mu);
  if (!task_.joinable()) return {};
  doneCv_.wait(held, [&] { return done; });
  return err;
}

base::Error waitingWriter::CloseWithError(base::Error e) {
  PipeWriter->CloseWithError(std::move(e));
  return {};
}

waitingWriter::~waitingWriter() {
  // Both ends are closed before the join, since a load still waiting for bytes would otherwise
  // never let the thread finish.
  PipeWriter->CloseWithError(httpclient::ErrClosedPipe);
  reader_->Close().IgnoreError();
  if (task_.joinable()) task_.join();
}

base::Error fromReader(progress::SubLogger& l, httpclient::ReadCloser& body) {
  base::json::Decoder dec([&body](char* buf, size_t cap) -> base::Result<size_t> {
    auto n = body.Read(buf, cap);
    // The decoder takes zero bytes as the end of input; inside an unfinished message that becomes
    // an unexpected EOF.
    if (!n.ok() && base::Is(n.error(), base::ErrEOF)) return size_t{0};
    return n;
  });
  std::map<std::string, client::VertexStatus> layers;
  auto report = [&](const client::VertexStatus& st) { l.SetStatus(std::make_shared<client::VertexStatus>(st)); };
  base::Error detail;
  base::Error decodeErr;
  // One record for the whole stream: a member a message leaves out keeps the last value.
  engineclient::jsonmessage::JSONMessage jm;
  for (;;) {
    if (base::Error e = dec.Decode(jm)) {
      if (!base::Is(e, base::ErrEOF)) decodeErr = e;
      break;
    }
    // Reading goes on after an error, so a later detail replaces an earlier one.
    if (jm.Error) detail = base::Error(std::make_shared<engineclient::jsonmessage::jsonError>(*jm.Error));
    if (jm.ID.empty() || !jm.Progress) continue;
    const std::string id = "loading layer " + jm.ID;
    const base::Time now = base::Now();
    auto [it, added] = layers.try_emplace(id);
    client::VertexStatus& st = it->second;
    if (added) {
      st.ID = id;
      st.Started = now;
    }
    if (jm.Status == "Loading layer") {
      st.Current = jm.Progress->Current;
      st.Total = jm.Progress->Total;
    }
    if (jm.Error) {
      st.Completed = now;
    } else if (!added && now - st.Timestamp < std::chrono::seconds(2)) {
      // The counters are already stored, only the report is dropped. After a report at 0 s, an
      // update at 1.9 s is skipped and one at 2 s goes out.
      continue;
    }
    st.Timestamp = now;
    report(st);
  }
  // Runs after a decode error too, so no layer is left open; this report also carries counters
  // that were held back above.
  for (auto& [id, st] : layers) {
    if (st.Completed) continue;
    st.Completed = base::Now();
    report(st);
  }
  if (detail) return detail;
  return decodeErr;
}

}  // namespace norvak::buildplugin::util::norvakutil
