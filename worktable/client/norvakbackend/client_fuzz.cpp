// The backend's answers as the client decodes them: its state (as JSON and as XML) and its
// settings.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/json.h"

#include "worktable/client/norvakbackend/client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::worktable::client::norvakbackend;
  static APIClient client(NewConfiguration());
  const std::string in(reinterpret_cast<const char*>(data), size);
  BackendStateResponse state;
  // A state that decodes writes itself back in a form that decodes to the same state (the
  // statuses it holds were allowed, or absent).
  if (!client.decode(state, in, "application/json") && !in.empty()) {
    auto again = norvak::base::json::Marshal(state);
    if (!again) std::abort();
    BackendStateResponse back;
    norvak::base::Error err = client.decode(back, *again, "application/json");
    bool emptyStatus = state.Norvak.value.empty() || state.State.value.empty();
    if (!emptyStatus && (err || back.Norvak != state.Norvak || back.State != state.State || back.Mode != state.Mode)) {
      std::abort();
    }
  }
  // An XML state that decodes holds only allowed statuses, or none.
  BackendStateResponse xml;
  if (!client.decode(xml, in, "application/xml")) {
    if ((!xml.Norvak.value.empty() && !xml.Norvak.IsValid()) || (!xml.State.value.empty() && !xml.State.IsValid())) {
      std::abort();
    }
  }
  std::map<std::string, norvak::base::json::Any> settings;
  client.decode(settings, in, "application/json").IgnoreError();  // only a crash would matter
  return 0;
}
