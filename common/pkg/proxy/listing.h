// Listings and events without the product's own containers (Kubernetes system containers,
// extensions, service and debug-tools containers) unless the settings or the request's filters
// ask for them, and container lists with the host side of published ports.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/pkg/proxy/answers.h"
#include "common/pkg/proxy/jsonedit.h"
#include "common/pkg/proxy/passthrough.h"
#include "common/pkg/proxy/proxy_settings.h"

namespace norvak::proxy {

// Whether to keep one summary of a list, given the list request's filters text.
using ContainerFilter = std::function<bool(const jsonedit::Value& summary, const std::string& filters)>;

// Whether the filters text asks for a label whose key begins with prefix.
bool IncludesQueryFor(const std::string& filters, std::string_view prefix);

// The router's filters.
ContainerFilter NewContainerFilter(std::function<Settings()> get_settings);
ContainerFilter NewImageFilter();

// "/containers/json"; filter and lister may be null.
std::shared_ptr<ResponseRewriter> NewContainerPsRewriter(ContainerFilter filter,
                                                         std::shared_ptr<ExposedPortLister> lister);
// "/images/json".
std::shared_ptr<ResponseRewriter> NewImageLsRewriter(ContainerFilter filter);
// "/events", line by line.
std::shared_ptr<StreamResponseRewriter> NewEventsRewriter(std::function<Settings()> get_settings);

}  // namespace norvak::proxy
