// JSON from peers and files: the generic decoder, the record decoder (nested, optional,
// recursive, string-tagged, byte, time and raw members) by both parses, the stream decoder,
// Compact and Indent.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_any.h"

namespace {

using namespace norvak::base;
using namespace norvak::base::json;

struct Leaf {
  int X = 0;
  std::string Name;
  std::vector<Leaf> Children;
  std::shared_ptr<Leaf> Next;
};
BOOST_DESCRIBE_STRUCT(Leaf, (), (X, Name, Children, Next))
NORVAK_TAGS(Leaf, {"X", R"(json:"x")"}, {"Children", R"(json:"children,omitempty")"},
            {"Next", R"(json:"next,omitempty")"})

struct Shared {
  int Shared = 0;
  int Own = 0;
};
BOOST_DESCRIBE_STRUCT(Shared, (), (Shared, Own))

struct Doc : Shared {
  Leaf In;
  std::optional<Leaf> Opt;
  std::optional<std::vector<Leaf>> List;
  std::map<std::string, int> Counts;
  std::map<int, std::string> ByNum;
  int64_t Big = 0;
  uint8_t Small = 0;
  int64_t Quoted = 0;
  bool Flag = false;
  std::optional<double> Ratio;
  float F32 = 0;
  double F64 = 0;
  uint64_t U64 = 0;
  std::vector<uint8_t> Data;
  Any Extra;
  RawMessage Raw;
  Duration Wait{0};
  Time When{};
};
BOOST_DESCRIBE_STRUCT(Doc, (Shared), (In, Opt, List, Counts, ByNum, Big, Small, Quoted, Flag, Ratio, F32, F64, U64,
                                      Data, Extra, Raw, Wait, When))
NORVAK_TAGS(Doc, {"In", R"(json:"in")"}, {"Quoted", R"(json:",string")"}, {"Flag", R"(json:",string")"},
            {"Ratio", R"(json:"ratio,omitempty,string")"})

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  // What Valid refuses never decodes (Valid checks syntax only: a valid number may still be out
  // of range); what decodes must write back and read again.
  Any any;
  const bool valid = Valid(in);
  const Error err = Unmarshal(in, any);
  if (!valid && !err) std::abort();
  if (!err) {
    auto text = Marshal(any);
    if (!text.ok()) std::abort();
    Any again;
    if (Unmarshal(*text, again)) std::abort();
  }

  Doc doc;
  const Error doc_err = Unmarshal(in, doc);
  if (!doc_err) {
    if (!Marshal(doc).ok()) std::abort();
  }

  // simdjson's parse and our own (which serves what simdjson refuses) decode alike: same error,
  // same values.
  Any any_own;
  Doc doc_own;
  if (json::detail::UnmarshalWith(in, any_own, false).Message() != err.Message()) std::abort();
  if (json::detail::UnmarshalWith(in, doc_own, false).Message() != doc_err.Message()) std::abort();
  auto same = [](const auto& a, const auto& b) {
    auto ta = Marshal(a), tb = Marshal(b);
    return ta.ok() == tb.ok() && (!ta.ok() || *ta == *tb);
  };
  if (!same(any, any_own) || !same(doc, doc_own)) std::abort();

  std::string out;
  Compact(out, in).IgnoreError();
  out.clear();
  Indent(out, in, ">", "\t").IgnoreError();

  // A stream of values, read in small pieces as a socket delivers them.
  size_t pos = 0;
  Decoder dec([&](char* buf, size_t cap) -> Result<size_t> {
    const size_t n = std::min({cap, size - pos, size_t{7}});
    std::copy_n(in.data() + pos, n, buf);
    pos += n;
    return n;
  });
  for (int i = 0; i < 64; ++i) {
    Any v;
    if (dec.Decode(v)) break;
  }
  return 0;
}
