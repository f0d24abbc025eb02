/*
 * Keeps secrets and policies in the store and decides whether a list of image names may read a
 * secret. Each Manager operation holds the one mutex from start to end, so a check made over
 * several store calls still holds when the write that relies on it happens. The mutex is not
 * recursive: the methods must call the store and not one another. An empty list is stored as
 * absent and read back as an empty list.
 */
#include "osmason/pkg/common/jfs/manager/manager.h"

#include <algorithm>

#include "base/format.h"
#include "base/strings.h"
#include "common/pkg/logger/logger.h"

namespace norvak::osmason::common::jfs::manager {
namespace {

const logger::ComponentLogger& Log() {
  // Never freed, so logging still works while other static objects are being destroyed.
  static const auto* log = new logger::ComponentLogger(logger::Component("jfs"));
  return *log;
}

bool contains(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

}  // namespace

std::string ErrImgAccessDenied::Message() const {
  if (images.empty()) return "access denied (no image name found)";
  return base::Sprintf("access denied (%s)", base::Join(images, ", "));
}

base::Error Manager::SetPolicy(const Policy& p) {
  std::lock_guard l(m_);
  db::StoredPolicy sp;
  if (!p.Images.empty()) sp.Images = p.Images;
  return store_->SetPolicy(p.Name, sp);
}

base::Result<Policy> Manager::GetPolicy(const std::string& name) {
  std::lock_guard l(m_);
  auto p = store_->GetPolicy(name);
  if (!p.ok()) return p.error();
  return Policy{p->Images.value_or(std::vector<std::string>{}), name};
}

base::Result<std::vector<Policy>> Manager::ListPolicies() {
  std::lock_guard l(m_);
  auto all = store_->ListPolicies();
  if (!all.ok()) return all.error();
  std::vector<Policy> out;
  for (const auto& [name, p] : *all) out.push_back({p.Images.value_or(std::vector<std::string>{}), name});
  return out;
}

base::Error Manager::DeletePolicy(const std::string& name) {
  std::lock_guard l(m_);
  // Deleting an unknown policy is an error, and it is reported before the secrets are searched.
  if (auto p = store_->GetPolicy(name); !p.ok()) return p.error();
  auto secrets = store_->ListSecrets();
  if (!secrets.ok()) return secrets.error();
  std::vector<std::string> users;
  for (const auto& [s, rec] : *secrets) {
    if (rec.Policies && contains(*rec.Policies, name)) users.push_back(s);
  }
  if (!users.empty()) return base::Errorf("policy %s is used by secrets: [%s]", name, base::Join(users, " "));
  return store_->DeletePolicy(name);
}

base::Error Manager::SetSecret(const Secret& s) {
  std::lock_guard l(m_);
  // Every policy is looked up before anything is written: with "p" known and "ghost" not, the old
  // record stays and the error names "ghost".
  for (const auto& p : s.Policies) {
    if (auto got = store_->GetPolicy(p); !got.ok()) return got.error();
  }
  db::StoredSecret rec;
  rec.Value = s.Value;
  if (!s.Policies.empty()) rec.Policies = s.Policies;
  return store_->SetSecret(s.Name, rec);
}

base::Error Manager::DeleteSecret(const std::string& name) {
  std::lock_guard l(m_);
  return store_->DeleteSecret(name);
}

base::Result<StoredSecret> Manager::GetSecret(const std::string& name) {
  std::lock_guard l(m_);
  auto s = store_->GetSecret(name);
  if (!s.ok()) return s.error();
  return StoredSecret{name, s->Policies.value_or(std::vector<std::string>{})};
}

base::Result<std::vector<StoredSecret>> Manager::ListSecrets() {
  std::lock_guard l(m_);
  auto all = store_->ListSecrets();
  if (!all.ok()) return all.error();
  std::vector<StoredSecret> out;
  for (const auto& [name, s] : *all) out.push_back({name, s.Policies.value_or(std::vector<std::string>{})});
  return out;
}

// One matching policy is enough. Names are compared exactly, so "Busybox" is not admitted by
// "busybox".
base::Error Manager::HasAccess(const std::string& secretName, const std::vector<std::string>& imageNames) {
  std::lock_guard l(m_);
  auto s = store_->GetSecret(secretName);
  if (!s.ok()) return s.error();
  for (const auto& name : s->Policies.value_or(std::vector<std::string>{})) {
    auto p = store_->GetPolicy(name);
    if (!p.ok()) {
      // A missing policy grants nothing, but a later one in the list may still admit the image.
      Log().Warnf("policy %s not found", name);
      continue;
    }
    const auto images = p->Images.value_or(std::vector<std::string>{});
    // Tested before the image names, so "*" admits even a caller for whom no image name was found.
    if (contains(images, "*")) return {};
    for (const auto& i : imageNames) {
      if (contains(images, i)) return {};
    }
  }
  // Also reached when the secret has no policies at all: access is denied unless a policy grants
  // it.
  return base::Error(std::make_shared<ErrImgAccessDenied>(imageNames));
}

}  // namespace norvak::osmason::common::jfs::manager
