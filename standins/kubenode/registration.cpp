/*
 * Reads a posted Node object into a name and a role, or into a refusal code with its message.
 * ParseRegistration checks the object's shape, then the name, then the role, and the first failure
 * decides the answer.
 */
#include "standins/kubenode/registration.h"

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "base/json_any.h"

namespace norvak::standins::kubenode {
namespace {

// A DNS subdomain, as the API server's validation has it for node names.
bool subdomain(const std::string& name) {
  // The empty test comes first because front and back are undefined on an empty string.
  if (name.empty() || name.size() > 253 || name.front() == '.' || name.front() == '-' || name.back() == '.' || name.back() == '-') {
    return false;
  }
  return std::all_of(name.begin(), name.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-'; });
}

// A role is the name part of a label key: what the node table can hold as one word.
bool roleName(const std::string& role) {
  // An empty role passes, since it stands for a node without a role label.
  if (role.size() > 63) return false;
  return std::all_of(role.begin(), role.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
  });
}

}  // namespace

Registration ParseRegistration(std::string_view body) {
  Registration r;
  // With exceptions off, malformed JSON yields a discarded value, which is no object and so ends
  // in the 400 below.
  auto n = base::json::Any::parse(body, nullptr, false);
  if (!n.is_object() || !n.contains("kind") || !n["kind"].is_string() || n["kind"].get<std::string>() != "Node" ||
      !n.contains("metadata") || !n["metadata"].is_object()) {
    r.refusal = 400;
    r.why = "the body is not a Node";
    return r;
  }
  const auto& meta = n["metadata"];
  // A missing or non-text name becomes empty and is refused with 422.
  r.name = meta.contains("name") && meta["name"].is_string() ? meta["name"].get<std::string>() : "";
  if (!subdomain(r.name)) {
    r.refusal = 422;
    r.why = base::Sprintf("Node %q is invalid: metadata.name: Invalid value: %q: a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, '-' or '.'", r.name, r.name);
    return r;
  }
  if (meta.contains("labels") && meta["labels"].is_object()) {
    for (const auto& [key, value] : meta["labels"].items()) {
      // A key of node-role.kubernetes.io/worker gives the role worker; if several keys match, the
      // last one visited wins.
      if (key.starts_with("node-role.kubernetes.io/")) r.role = key.substr(std::strlen("node-role.kubernetes.io/"));
    }
  }
  if (!roleName(r.role)) {
    r.refusal = 422;
    r.why = base::Sprintf("Node %q is invalid: metadata.labels: Invalid value: %q", r.name, r.role);
  }
  return r;
}

}  // namespace norvak::standins::kubenode
