// The protocol-buffer binary form of plain records, driven by the message descriptors that protoc
// generates from our .proto files: each described member is matched to the descriptor field of
// the same name in Go style ("name" -> Name), so one codec serves every record and no message has
// marshalling of its own. Encoding writes back to front so that a nested message's length is
// known when its key is written; decoding keeps what the record held and appends to its lists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/describe.hpp>
#include <boost/mp11.hpp>

#include "base/error.h"
#include "common/pkg/protosupport/wire.h"

namespace google::protobuf {
class Descriptor;
}

namespace norvak::engineclient::protowire {

// The wire-level helpers and shared error values are those of every other decoder.
using protosupport::ErrIntOverflow;
using protosupport::ErrInvalidLength;
using protosupport::ErrUnexpectedEndOfGroup;
using protosupport::ReadLength;
using protosupport::ReadVarint;
using protosupport::SizeVarint;
using protosupport::Skip;

enum class Kind { String, Bool, StringList, MessageList };

struct Table;

// One record member, reached through type-erased accessors.
struct Member {
  std::string_view name;
  Kind kind;
  void* (*ptr)(void* record);
  // MessageList only.
  const Table& (*elem_table)() = nullptr;
  size_t (*count)(const void* list) = nullptr;
  const void* (*at)(const void* list, size_t i) = nullptr;
  void* (*append)(void* list) = nullptr;
};

// A record's members joined with its descriptor's fields, in field-number order.
struct Field {
  Member member;
  int number = 0;
  int wire_type = 0;
};
struct Table {
  std::string message_name;
  std::vector<Field> fields;
};

// Matches members to the descriptor's fields; a member without a field of a matching type is a
// programming error (base::Panic).
Table BuildTable(const google::protobuf::Descriptor* descriptor, std::vector<Member> members);

size_t Size(const Table& table, const void* record);
// Encodes so that the message ends at the end of buf; returns the bytes written. buf holds at
// least Size bytes.
size_t MarshalToSizedBuffer(const Table& table, const void* record, std::span<char> buf);
base::Error Unmarshal(const Table& table, void* record, std::string_view data);
// The record in the runtime's compact text format.
std::string ShortText(const google::protobuf::Descriptor* descriptor, std::string_view encoded);

// A record type T with `static const google::protobuf::Descriptor* Descriptor()` and
// BOOST_DESCRIBE_STRUCT members of the supported kinds.
template <typename T>
const Table& TableOf();

namespace detail {

template <typename T>
struct IsVector : std::false_type {};
template <typename E>
struct IsVector<std::vector<E>> : std::true_type {
  using Elem = E;
};

template <typename T, typename D>
Member MemberOf() {
  using M = std::remove_cvref_t<decltype(std::declval<T&>().*D::pointer)>;
  Member m{D::name, Kind::String, [](void* r) -> void* { return &(static_cast<T*>(r)->*D::pointer); }};
  if constexpr (std::is_same_v<M, std::string>) {
    m.kind = Kind::String;
  } else if constexpr (std::is_same_v<M, bool>) {
    m.kind = Kind::Bool;
  } else if constexpr (std::is_same_v<M, std::vector<std::string>>) {
    m.kind = Kind::StringList;
  } else if constexpr (IsVector<M>::value) {
    using E = typename IsVector<M>::Elem;
    m.kind = Kind::MessageList;
    m.elem_table = &TableOf<E>;
    m.count = [](const void* l) { return static_cast<const M*>(l)->size(); };
    m.at = [](const void* l, size_t i) -> const void* { return &(*static_cast<const M*>(l))[i]; };
    m.append = [](void* l) -> void* { return &static_cast<M*>(l)->emplace_back(); };
  } else {
    static_assert(sizeof(M) == 0, "member type without a wire form");
  }
  return m;
}

}  // namespace detail

template <typename T>
const Table& TableOf() {
  static const Table table = [] {
    std::vector<Member> members;
    boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>(
        [&](auto d) { members.push_back(detail::MemberOf<T, decltype(d)>()); });
    return BuildTable(T::Descriptor(), std::move(members));
  }();
  return table;
}

// The operations every wire record offers, over its table.
template <typename T>
size_t SizeOf(const T& record) {
  return Size(TableOf<T>(), &record);
}
template <typename T>
std::string Marshal(const T& record) {
  std::string out(SizeOf(record), '\0');
  MarshalToSizedBuffer(TableOf<T>(), &record, out);
  return out;
}
// Encodes into the first Size bytes of buf; returns that size.
template <typename T>
size_t MarshalTo(const T& record, std::span<char> buf) {
  const size_t n = SizeOf(record);
  return MarshalToSizedBuffer(TableOf<T>(), &record, buf.first(n));
}

}  // namespace norvak::engineclient::protowire
