// Image inspect and history.
#include "base/format.h"
#include "engineclient/client/client.h"
#include "engineclient/client/container_request.h"

namespace norvak::engineclient::client {

// The option keeps only the pointer, so the string must outlive the ImageInspect call that
// receives the option.
Client::ImageInspectOption Client::ImageInspectWithRawResponse(std::string* raw) {
  return [raw](ImageInspectOpts& opts) -> base::Error {
    opts.raw = raw;
    return {};
  };
}

base::Result<types::image::InspectResponse> Client::ImageInspect(
    const base::Context& ctx, std::string_view image, const std::vector<ImageInspectOption>& options) {
  // An empty name would give the path "/images//json", so it is answered as not found without a
  // request.
  if (image.empty()) return objectNotFoundError("image", std::string(image));
  ImageInspectOpts opts;
  for (const auto& opt : options) {
    // The first failing option ends the call before the request. Wrapping with %w keeps the cause,
    // so its error category can still be tested.
    if (auto err = opt(opts)) return base::Errorf("error applying image inspect option: %w", err);
  }
  std::string path = "/images/";
  path.append(image).append("/json");
  auto r = get(ctx, path, {}, {});
  if (r.err) {
    ensureReaderClosed(r.resp);
    return r.err;
  }
  auto body = httpclient::ReadAll(*r.resp->Body);
  ensureReaderClosed(r.resp);
  if (!body.ok()) return body.error();
  std::string fresh;
  std::string& buffer = opts.raw ? *opts.raw : fresh;
  // The body is appended and the decode below reads the whole buffer, so a caller's string is
  // expected to start empty.
  buffer.append(*body);
  types::image::InspectResponse out;
  if (auto err = base::json::Unmarshal(buffer, out)) return err;
  return out;
}

base::Partial<RecordWithRaw<types::image::InspectResponse>> Client::ImageInspectWithRaw(
    const base::Context& ctx, std::string_view image) {
  std::string raw;
  auto out = ImageInspect(ctx, image, {ImageInspectWithRawResponse(&raw)});
  // On an error the raw text is dropped as well, even when a body was read but did not decode.
  if (!out.ok()) return {{}, out.error()};
  return {{std::move(*out), std::move(raw)}, {}};
}

base::Result<std::vector<types::image::HistoryResponseItem>> Client::ImageHistory(
    const base::Context& ctx, std::string_view image) {
  std::string path = "/images/";
  path.append(image).append("/history");
  return decodeResult<std::vector<types::image::HistoryResponseItem>>(get(ctx, path, {}, {}));
}

}  // namespace norvak::engineclient::client
