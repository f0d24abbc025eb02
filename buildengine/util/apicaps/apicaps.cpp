#include "buildengine/util/apicaps/apicaps.h"

namespace norvak::buildengine::util::apicaps {

void CapList::Init(const std::vector<Cap>& caps) {
  if (!m_) m_.emplace();
  for (const Cap& c : caps) (*m_)[c.ID] = c;
}

std::vector<tavro::craftmill::v1::apicaps::APICap> CapList::All() const {
  std::vector<tavro::craftmill::v1::apicaps::APICap> out;
  for (const auto& [id, c] : Records()) {
    auto& cap = out.emplace_back();
    cap.set_id(id);
    cap.set_enabled(c.Enabled);
    cap.set_deprecated(c.Deprecated);
    cap.set_disabledreason(c.DisabledReason);
    cap.set_disabledreasonmsg(c.DisabledReasonMsg);
    cap.set_disabledalternative(c.DisabledAlternative);
  }
  return out;
}

const Cap* CapList::Get(const CapID& id) const {
  if (!m_) return nullptr;
  auto it = m_->find(id);
  return it == m_->end() ? nullptr : &it->second;
}

const std::map<CapID, Cap>& CapList::Records() const {
  static const std::map<CapID, Cap> none;
  return m_ ? *m_ : none;
}

}  // namespace norvak::buildengine::util::apicaps
