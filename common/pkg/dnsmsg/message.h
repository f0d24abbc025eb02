// DNS messages in their wire form: the VM's DNS server reads queries from any process in
// the VM and replies from the host, so both directions are parsed with bounds on every
// length and pointer, and written with name compression when asked.
//
// Names are kept in their uncompressed wire form (length-prefixed labels ending in the
// empty label), so that no escaping is lost between parsing and writing. Names inside the
// data of the record types that carry them are decompressed on reading.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace norvak::dnsmsg {

inline constexpr uint16_t TypeA = 1;
inline constexpr uint16_t TypeNS = 2;
inline constexpr uint16_t TypeCNAME = 5;
inline constexpr uint16_t TypeSOA = 6;
inline constexpr uint16_t TypePTR = 12;
inline constexpr uint16_t TypeMX = 15;
inline constexpr uint16_t TypeTXT = 16;
inline constexpr uint16_t TypeAAAA = 28;
inline constexpr uint16_t TypeSRV = 33;
inline constexpr uint16_t TypeOPT = 41;
inline constexpr uint16_t TypeDS = 43;
inline constexpr uint16_t ClassINET = 1;

inline constexpr uint8_t OpcodeQuery = 0;

inline constexpr uint16_t RcodeSuccess = 0;
inline constexpr uint16_t RcodeServerFailure = 2;
inline constexpr uint16_t RcodeNameError = 3;  // NXDOMAIN
inline constexpr uint16_t RcodeRefused = 5;

// The size every UDP client accepts.
inline constexpr size_t MinMsgSize = 512;
inline constexpr size_t MaxMsgSize = 65535;

struct Question {
  std::string name;  // wire form
  uint16_t type = 0;
  uint16_t cls = ClassINET;
  bool operator==(const Question&) const = default;
};

// One resource record. For OPT, `cls` is the sender's UDP payload size and `ttl` holds the
// extended rcode, version and flags.
struct RR {
  std::string name;  // wire form
  uint16_t type = 0;
  uint16_t cls = ClassINET;
  uint32_t ttl = 0;
  std::string rdata;  // names inside it are uncompressed
  bool operator==(const RR&) const = default;
};

struct Msg {
  uint16_t id = 0;
  bool response = false;
  uint8_t opcode = OpcodeQuery;
  bool authoritative = false;
  bool truncated = false;
  bool recursion_desired = false;
  bool recursion_available = false;
  bool zero = false;
  bool authenticated_data = false;
  bool checking_disabled = false;
  uint8_t rcode = 0;  // the header's four bits; the OPT record carries the rest
  std::vector<Question> question;
  std::vector<RR> answer;
  std::vector<RR> ns;
  std::vector<RR> extra;
  // Pack compresses names (where the record type allows it).
  bool compress = false;
  bool operator==(const Msg&) const = default;
};

// "example.com." or "example.com" (a lone "." is the root) to the wire form. Accepts "\."
// and "\DDD" escapes. Fails on empty labels, labels over 63 bytes or names over 255.
base::Result<std::string> NameFromText(std::string_view text);
// The wire form as text, fully qualified, with dots and unprintable bytes escaped.
std::string NameToText(std::string_view wire);
// ASCII lower case of a wire name (label lengths are below 'A', so they stay).
std::string LowerName(std::string_view wire);
// The wire name without its first label ("" for the root).
std::string_view ParentName(std::string_view wire);

base::Result<Msg> Unpack(std::span<const uint8_t> data);
base::Result<std::string> Pack(const Msg& m);
// Bytes that Pack would write (0 when it would fail).
size_t Len(const Msg& m);

// The OPT record of the additional section, or null.
const RR* IsEdns0(const Msg& m);

// Makes `m` fit in `size` bytes (at least 512): a message that fits is left as it is;
// otherwise it is compressed and records that still do not fit are dropped from the
// answer, authority and additional sections in that order, the OPT record kept, and the
// truncated flag set when any record was dropped.
void Truncate(Msg& m, size_t size);

// The reply saying that the request's name does not exist: the request's id and opcode,
// its recursion-desired and checking-disabled flags for a standard query, its first
// question only, no records.
Msg NameErrorReply(const Msg& req);
// A bare reply with `rcode`, echoing the request's id, opcode and questions.
Msg ErrorReply(const Msg& req, uint8_t rcode);

// One line for logs: the header and the questions.
std::string String(const Msg& m);

}  // namespace norvak::dnsmsg
