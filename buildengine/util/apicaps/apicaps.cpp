/*
 * Keeps the known API capabilities in an ordered map and checks an engine's report against them.
 * CapList::CapSet joins the two: the result owns a copy of the report but only points to the list,
 * so the list must outlive it and must not move. Supports fills a CapError as far as its lookups
 * get, and CapError::Message picks its wording from which parts were filled.
 */
#include "buildengine/util/apicaps/apicaps.h"

#include "base/error_stack.h"
#include "base/format.h"

namespace norvak::buildengine::util::apicaps {

std::string ExportedProduct;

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
  // A shared empty map lets a reference be returned even before Init has run.
  static const std::map<CapID, Cap> none;
  return m_ ? *m_ : none;
}

apicaps::CapSet CapList::CapSet(const std::vector<APICap>& caps) const {
  std::map<std::string, APICap> set;
  for (const auto& c : caps) {
    if (!c.id().empty()) set[c.id()] = c;
  }
  return apicaps::CapSet(this, std::move(set));
}

// Kept out of line so that it has a stack frame of its own when WithStack records the stack.
__attribute__((noinline)) base::Error CapSet::Supports(const CapID& id) const {
  auto err = std::make_shared<CapError>();
  err->ID = id;
  // The lambda shares err, so each failure carries the fields set up to that point.
  auto fail = [&] { return base::WithStack(base::Error(err), 1); };
  const Cap* def = list_->Get(id);
  if (!def) return fail();
  err->Definition = *def;
  auto it = set_.find(id);
  if (it == set_.end()) return fail();
  // Set before the enabled check, so that a disabled capability is reported as disabled and not as
  // unsupported.
  err->State = it->second;
  if (!it->second.enabled()) return fail();
  return {};
}

std::string CapError::Message() const {
  if (!Definition) return base::Sprintf("unknown API capability %s", ID);
  std::string prefix;
  if (Definition->Status == CapStatus::Experimental) prefix = "experimental ";
  if (Definition->Status == CapStatus::Prerelease) prefix = "prerelease ";
  const std::string name = Definition->Name.empty() ? "" : "(" + Definition->Name + ")";
  std::string out = base::Sprintf("requested %sfeature %s %s", prefix, ID, name);
  // State is present only if the engine reported the capability; without it the advice is to
  // update.
  if (State) {
    out += " has been disabled on the build server";
    if (!State->disabledreasonmsg().empty()) out += ": " + State->disabledreasonmsg();
    return out;
  }
  out += " is not supported by build server";
  if (Definition->SupportedHint) {
    // ExportedProduct is read when the message is built, not when the error is made.
    if (auto h = Definition->SupportedHint->find(ExportedProduct); h != Definition->SupportedHint->end()) {
      out += base::Sprintf(" (added in %s)", h->second);
    }
  }
  out += base::Sprintf(", please update %s", ExportedProduct);
  return out;
}

}  // namespace norvak::buildengine::util::apicaps
