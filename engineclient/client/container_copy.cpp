// Copying into and out of a container, and the statistics of a path in it.
#include <algorithm>
#include <sstream>

#include "base/format.h"
#include "base/strings.h"
#include "engineclient/client/container_request.h"

namespace norvak::engineclient::client {

namespace container = api::types::container;

namespace {

// The engine wants "/" between path elements whatever the host uses.
std::string toSlash(std::string_view path) {
  std::string out(path);
#ifdef _WIN32
  std::ranges::replace(out, '\\', '/');
#endif
  return out;
}

Query pathQuery(std::string_view path) { return {{"path", {toSlash(path)}}}; }

constexpr std::string_view kPathStatHeader = "X-Norvak-Container-Path-Stat";

// Engines of this API's family each send the statistics under a header named after themselves
// ("X-<Name>-Container-Path-Stat"); the VM's engine is not ours, so whichever one came is read.
std::string pathStatHeader(const httpclient::Header& header) {
  if (header.Has(kPathStatHeader)) return header.Get(kPathStatHeader);
  constexpr std::string_view suffix = "-Container-Path-Stat";
  for (const auto& [key, values] : header.entries()) {
    if (values.empty() || key.size() <= suffix.size() + 2 || !base::EqualFold(std::string_view(key).substr(0, 2), "X-")) continue;
    if (base::EqualFold(std::string_view(key).substr(key.size() - suffix.size()), suffix)) return values.front();
  }
  return "";
}

}  // namespace

base::Partial<container::PathStat> getContainerPathStatFromHeader(const httpclient::Header& header) {
  container::PathStat stat;
  std::string encoded = pathStatHeader(header);
  std::erase_if(encoded, [](char c) { return c == '\r' || c == '\n'; });
  base::Error err;
  if (auto json = base::Base64Decode(encoded); !json.ok()) {
    err = json.error();
  } else {
    std::istringstream in(*json);
    base::json::Decoder decoder(in);
    err = decoder.Decode(stat);
  }
  if (err) return {std::move(stat), base::Errorf("unable to decode container path stat header: %s", err.Message())};
  return {std::move(stat), {}};
}

base::Result<container::PathStat> Client::ContainerStatPath(const base::Context& ctx,
                                                                     std::string_view container,
                                                                     std::string_view path) {
  auto id = trimID("container", container);
  if (!id.ok()) return id.error();
  RequestResult r = head(ctx, containerPath(*id, "/archive"), pathQuery(path), {});
  ensureReaderClosed(r.resp);
  if (r.err) return r.err;
  auto [stat, err] = getContainerPathStatFromHeader(r.resp->Header);
  if (err) return err;
  return std::move(stat);
}

base::Error Client::CopyToContainer(const base::Context& ctx, std::string_view container, std::string_view dstPath,
                                    httpclient::Body content, const container::CopyToContainerOptions& options) {
  auto id = trimID("container", container);
  if (!id.ok()) return id.error();
  Query query = pathQuery(dstPath);
  if (!options.AllowOverwriteDirWithFile) query["noOverwriteDirNonDir"] = {"true"};
  if (options.CopyUIDGID) query["copyUIDGID"] = {"true"};
  return sendAndRelease(putRaw(ctx, containerPath(*id, "/archive"), query, std::move(content), {}));
}

base::Result<ContainerArchive> Client::CopyFromContainer(const base::Context& ctx, std::string_view container,
                                                        std::string_view srcPath) {
  auto id = trimID("container", container);
  if (!id.ok()) return id.error();
  RequestResult r = get(ctx, containerPath(*id, "/archive"), pathQuery(srcPath), {});
  if (r.err) return sendAndRelease(r);
  auto [stat, err] = getContainerPathStatFromHeader(r.resp->Header);
  if (err) {
    ensureReaderClosed(r.resp);
    return base::Errorf("unable to get resource stat from response: %s", err.Message());
  }
  return ContainerArchive{r.resp->Body, std::move(stat)};
}

}  // namespace norvak::engineclient::client
