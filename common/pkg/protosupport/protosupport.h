// One codec for every generated message, driven by its descriptor, for what the generated C++
// code does not do the way our peers expect: decoding with exact error texts and a depth limit,
// encoding with the oneof member after the other fields, the deterministic form that operation
// digests are taken over, copy and equality that tell an absent sub-record from an empty one,
// and the plain JSON form with the few records that nest their oneof under a key of their own.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "common/pkg/protosupport/wire.h"

namespace google::protobuf {
class Message;
class EnumDescriptor;
}  // namespace google::protobuf

namespace norvak::protosupport {

using google::protobuf::Message;

// Decodes data into msg without clearing it first: lists and maps grow, present sub-records are
// merged into, a later scalar replaces an earlier one, fields msg does not define are kept as
// unknown fields. On an error msg keeps what was decoded before it. Text is not checked for
// valid UTF-8.
base::Error Unmarshal(std::string_view data, Message& msg);

// The number of bytes of msg's encoding.
size_t Size(const Message& msg);
// Writes the encoding so that it ends at the end of buf (at least Size bytes long); returns the
// count written. Fields come in ascending number, then the oneof member, then unknown fields;
// map entries in the map's own order.
size_t MarshalToSizedBuffer(const Message& msg, std::span<char> buf);
// Writes the encoding into the first Size bytes of buf; returns that size.
size_t MarshalTo(const Message& msg, std::span<char> buf);
std::string Marshal(const Message& msg);

// The deterministic form: the same field order, map entries by ascending key, and an error for
// text that is not valid UTF-8. Equal records give equal bytes.
base::Result<std::string> MarshalDeterministic(const Message& msg);
// "sha256:" and the lowercase hex SHA-256 of the deterministic form.
base::Result<std::string> Digest(const Message& msg);
// The same digest over bytes already in deterministic form.
std::string DigestOf(std::string_view bytes);

// A deep copy of msg (nullptr for nullptr).
std::unique_ptr<Message> Clone(const Message* msg);
template <typename T>
std::unique_ptr<T> Clone(const T* msg) {
  return std::unique_ptr<T>(static_cast<T*>(Clone(static_cast<const Message*>(msg)).release()));
}
// Field-by-field equality: lists in order, maps by key in any order, a present sub-record never
// equal to an absent one, unknown fields byte for byte. Both null: equal; one null: unequal;
// records of different types: unequal.
bool Equal(const Message* a, const Message* b);

// The plain JSON form: fields under their descriptor names, zero values left out, a present
// sub-record always written, 64-bit integers and enums as numbers, bytes as standard Base64,
// maps with sorted keys. The oneof of a record is an object under the oneof's Go name holding
// its one member ("Op", "Action", "User").
base::Result<std::string> MarshalJSON(const Message& msg);
// The same form appended to out, for a text that holds many records; on an error out is left as
// it was.
base::Error AppendJSON(const Message& msg, std::string& out);
// Reads the plain JSON form into msg: keys matched exactly, then without regard to case; unknown
// keys ignored; null stands for absent. On an error msg is left as it was.
base::Error UnmarshalJSON(std::string_view json, Message& msg);

// The one-line text form; "<nil>" for a null record.
std::string String(const Message* msg);
// The enumerator's name, or the number in decimal when no enumerator has it.
std::string EnumString(const google::protobuf::EnumDescriptor* descriptor, int number);

}  // namespace norvak::protosupport
