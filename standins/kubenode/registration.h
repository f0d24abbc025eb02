// A kubelet's registration as the API server reads it: the Node object it posts, whose name
// must be a node's and whose node-role label, if any, names its role.
#pragma once

#include <string>
#include <string_view>

namespace norvak::standins::kubenode {

struct Registration {
  std::string name;
  std::string role;  // "" for none
  // 0 when accepted; else the answer's code (400: not a Node, 422: an invalid name or role)
  // and the Status message that says why.
  int refusal = 0;
  std::string why;
};

Registration ParseRegistration(std::string_view body);

}  // namespace norvak::standins::kubenode
