// Container calls that read a container's or the engine's view of containers.
#include "base/strings.h"
#include "engineclient/client/answers.h"
#include "engineclient/client/container_request.h"

namespace norvak::engineclient::client {

namespace container = api::types::container;

base::Result<container::InspectResponse> Client::ContainerInspect(const base::Context& ctx,
                                                                           std::string_view container) {
  auto id = inspectID("container", container);
  if (!id.ok()) return id.error();
  return decodeResult<container::InspectResponse>(get(ctx, containerPath(*id, "/json"), {}, {}));
}

base::Partial<RecordWithRaw<container::InspectResponse>> Client::ContainerInspectWithRaw(
    const base::Context& ctx, std::string_view container, bool getSize) {
  auto id = inspectID("container", container);
  if (!id.ok()) return {{}, id.error()};
  Query query;
  if (getSize) query["size"] = {"1"};
  return decodeWithRaw<container::InspectResponse>(get(ctx, containerPath(*id, "/json"), query, {}));
}

base::Result<std::vector<container::Summary>> Client::ContainerList(const base::Context& ctx,
                                                                             const container::ListOptions& options) {
  // The filters' encoding follows the version at the start of the call, before any negotiation.
  const std::string version = ClientVersion();
  Query query;
  if (options.All) query["all"] = {"1"};
  if (options.Limit > 0) query["limit"] = {std::to_string(options.Limit)};
  if (!options.Since.empty()) query["since"] = {options.Since};
  if (!options.Before.empty()) query["before"] = {options.Before};
  if (options.Size) query["size"] = {"1"};
  auto filter_query = api::types::filters::getFiltersQuery(options.Filters, version);
  if (!filter_query.ok()) return filter_query.error();
  query.merge(*filter_query);
  return decodeResult<std::vector<container::Summary>>(get(ctx, "/containers/json", query, {}));
}

base::Result<std::vector<container::FilesystemChange>> Client::ContainerDiff(const base::Context& ctx,
                                                                                      std::string_view container) {
  auto id = trimID("container", container);
  if (!id.ok()) return id.error();
  return decodeResult<std::vector<container::FilesystemChange>>(get(ctx, containerPath(*id, "/changes"), {}, {}));
}

base::Result<container::TopResponse> Client::ContainerTop(const base::Context& ctx,
                                                                   std::string_view container,
                                                                   const std::vector<std::string>& arguments) {
  auto id = trimID("container", container);
  if (!id.ok()) return id.error();
  Query query;
  if (!arguments.empty()) query["ps_args"] = {base::Join(arguments, " ")};
  return decodeResult<container::TopResponse>(get(ctx, containerPath(*id, "/top"), query, {}));
}

}  // namespace norvak::engineclient::client
