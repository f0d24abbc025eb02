// Whether the cluster the VM holds must be reset before a start: kubeadm never ran, the PKI
// differs from the one the cluster was made with, or the cluster was made for another CRI.
#pragma once

#include <functional>
#include <set>
#include <string>

#include "base/error.h"
#include "base/result.h"

namespace norvak::osmason::init::kubernetes {

// What every difference found by diff and compare wraps.
extern const base::Error errFilesDifferent;

inline constexpr const char* kExpectedCRI = "cri-norvakd";
inline constexpr const char* kStoredPKI = "/var/lib/kubeadm/pki";
inline constexpr const char* kGivenPKI = "/run/config/pki";

struct configChecker {
  std::string kubeletConfigPath = "/etc/kubernetes/kubelet.conf";
  std::string criVersionPath = "/var/lib/kubeadm/current-cri";
  std::function<base::Error()> pkiDiff;

  // True when the cluster must be reset; an error only when the question cannot be answered.
  base::Result<bool> requiresReset() const;
};

// The stored PKI against the one given now.
base::Error diffPKI();
// Compares two trees both ways; the first difference or failure.
base::Error diff(const std::string& left, const std::string& right);
// Compares one pair of paths, once per left path.
base::Error compare(const std::string& left, const std::string& right, std::set<std::string>& compared);

}  // namespace norvak::osmason::init::kubernetes
