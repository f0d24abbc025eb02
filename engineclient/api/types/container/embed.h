// Go's embedded record pointer: an optional record whose keys sit at the level of the record that
// holds it. The holder describes its other fields and tags the optional one json:"-".
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace norvak::engineclient::api::types::container {

// Joins the members of two JSON object texts: {"a":1} and {"b":2} give {"a":1,"b":2}.
std::string MergeObjects(std::string_view head, std::string_view tail);

template <typename Outer, typename Embedded, std::optional<Embedded> Outer::*Member>
struct EmbeddedOptionalCodec {
  static base::Error Encode(const Outer& v, base::json::Writer& w) {
    std::string tail;
    base::json::Writer tw(tail, w.escape_html());
    NORVAK_RETURN_IF_ERROR(base::json::detail::EncodeRecord(v, tw));
    if (!(v.*Member)) {
      w.Raw(tail);
      return {};
    }
    std::string head;
    base::json::Writer hw(head, w.escape_html());
    NORVAK_RETURN_IF_ERROR(base::json::detail::EncodeRecord(*(v.*Member), hw));
    w.Raw(MergeObjects(head, tail));
    return {};
  }

  static base::Error Decode(std::string_view data, Outer& v) {
    if (data == "null") return {};  // as for any record: nothing changes
    base::json::detail::ParsedInput in;
    in.ParseValid(data);
    base::json::detail::Reader r(in.doc());
    NORVAK_RETURN_IF_ERROR(base::json::detail::DecodeRecord(r, v));
    NORVAK_RETURN_IF_ERROR(r.type_error);
    // As Go does, the embedded record comes into being once a member names one of its fields
    // (the holder's own fields win a name both have).
    std::map<std::string, base::json::RawMessage> members;
    if (base::json::Unmarshal(data, members)) return {};
    const auto& outer = base::json::detail::RecordOf<Outer>();
    const auto& inner = base::json::detail::RecordOf<Embedded>();
    for (const auto& [key, value] : members) {
      if (outer.Find(key) == nullptr && inner.Find(key) != nullptr) {
        if (!(v.*Member)) (v.*Member).emplace();
        return base::json::Unmarshal(data, *(v.*Member));
      }
    }
    return {};
  }
};

}  // namespace norvak::engineclient::api::types::container
