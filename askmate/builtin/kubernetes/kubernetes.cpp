#include "askmate/builtin/kubernetes/kubernetes.h"

#include <map>
#include <vector>

#include "base/format.h"

namespace norvak::askmate::builtin::kubernetes {

namespace {

using result::Arguments;

// A tool's words after `kubectl`: fixed words and the values of its arguments, marked by
// name ("=namespace"); every named argument is required, checked in the order listed.
struct KubeTool {
  std::vector<std::string> words;
  std::vector<std::string> required;
  std::string failure;
};

const std::map<std::string, KubeTool>& kubeTools() {
  static const std::map<std::string, KubeTool> tools = {
      {"list_namespaces", {{"get", "namespaces"}, {}, "list namespaces"}},
      {"list_pods", {{"get", "pods", "-n", "=namespace"}, {"namespace"}, "list pods"}},
      // Nodes belong to no namespace; kubectl takes the flag and ignores it.
      {"list_nodes", {{"get", "nodes", "-n", "=namespace"}, {"namespace"}, "list nodes"}},
      {"list_deployments", {{"get", "deployments", "-n", "=namespace"}, {"namespace"}, "list deployments"}},
      {"list_services", {{"get", "services", "-n", "=namespace"}, {"namespace"}, "list services"}},
      // The deployment is named after its image.
      {"create_deployment",
       {{"create", "deployment", "-n", "=namespace", "=image", "--image", "=image", "--port", "=port"},
        {"namespace", "image", "port"},
        "create deployment"}},
      {"expose_deployment",
       {{"expose", "deployment", "-n", "=namespace", "=deployment", "--type", "LoadBalancer", "--port", "=port",
         "--target-port", "=targetPort"},
        {"namespace", "deployment", "port", "targetPort"},
        "expose deployment"}},
      {"remove_deployment",
       {{"delete", "deployment", "-n", "=namespace", "=deployment"}, {"namespace", "deployment"}, "remove deployment"}},
      {"remove_service", {{"delete", "service", "-n", "=namespace", "=service"}, {"namespace", "service"}, "remove service"}},
      {"get_pod_logs", {{"logs", "-n", "=namespace", "=pod"}, {"namespace", "pod"}, "get pod logs"}},
  };
  return tools;
}

mcp::CallToolResult run(const base::Context& ctx, const KubeTool& tool, const Arguments& args) {
  std::map<std::string, std::string> values;
  for (const auto& name : tool.required) {
    auto v = result::OptionalString(args, name);
    if (!v) return result::ErrorResult("missing argument: " + name);
    values[name] = *v;
  }
  std::vector<std::string> argv;
  for (const auto& w : tool.words) argv.push_back(w.starts_with('=') ? values.at(w.substr(1)) : w);
  auto o = result::Run(ctx, "kubectl", argv, "");
  if (o.err) {
    // A call ended by its caller says so rather than how the program was stopped.
    const base::Error err = ctx.IsDone() ? ctx.Err() : o.err;
    return result::ErrorResult(
        base::Sprintf("Failed to %s with error %s and output %s", tool.failure, err.Message(), o.output));
  }
  return result::ToolResult(o.output);
}

}  // namespace

std::optional<result::RunFunc> Handler(const std::string& name) {
  auto it = kubeTools().find(name);
  if (it == kubeTools().end()) return std::nullopt;
  const KubeTool& tool = it->second;
  return result::RunFunc([&tool](const base::Context& c, const Arguments& a) { return run(c, tool, a); });
}

}  // namespace norvak::askmate::builtin::kubernetes
