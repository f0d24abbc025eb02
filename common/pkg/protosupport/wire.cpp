#include "common/pkg/protosupport/wire.h"

#include "base/format.h"

namespace norvak::protosupport {

const base::Error ErrIntOverflow = base::Error::New("proto: integer overflow");
const base::Error ErrInvalidLength = base::Error::New("proto: negative length found during unmarshaling");
const base::Error ErrUnexpectedEndOfGroup = base::Error::New("proto: unexpected end of group");
const base::Error ErrMaxDepth = base::Error::New("proto: exceeded maximum recursion depth");

base::Error ReadVarint(std::string_view data, size_t& pos, uint64_t& v) {
  v = 0;
  for (unsigned shift = 0;; shift += 7) {
    if (shift >= 64) return ErrIntOverflow;
    if (pos >= data.size()) return base::ErrUnexpectedEOF;
    const auto b = static_cast<uint8_t>(data[pos++]);
    v |= static_cast<uint64_t>(b & 0x7F) << shift;
    if (b < 0x80) return {};
  }
}

base::Error ReadLength(std::string_view data, size_t& pos, size_t& end) {
  uint64_t n = 0;
  if (base::Error err = ReadVarint(data, pos, n)) return err;
  const auto len = static_cast<int64_t>(n);
  if (len < 0) return ErrInvalidLength;
  int64_t e = 0;
  if (__builtin_add_overflow(static_cast<int64_t>(pos), len, &e) || e < 0) return ErrInvalidLength;
  if (static_cast<uint64_t>(e) > data.size()) return base::ErrUnexpectedEOF;
  end = static_cast<size_t>(e);
  return {};
}

base::Error Skip(std::string_view data, size_t& length) {
  // Positions are signed so that a huge length shows up as the negative-length error.
  int64_t i = 0;
  int depth = 0;
  const auto l = static_cast<int64_t>(data.size());
  while (i < l) {
    size_t pos = static_cast<size_t>(i);
    uint64_t key = 0;
    if (base::Error err = ReadVarint(data, pos, key)) return err;
    i = static_cast<int64_t>(pos);
    const int wire_type = static_cast<int>(key & 7);
    switch (wire_type) {
      case kVarint: {
        uint64_t ignored = 0;
        if (base::Error err = ReadVarint(data, pos, ignored)) return err;
        i = static_cast<int64_t>(pos);
        break;
      }
      case kFixed64:
        i += 8;
        break;
      case kBytes: {
        uint64_t n = 0;
        if (base::Error err = ReadVarint(data, pos, n)) return err;
        const auto len = static_cast<int64_t>(n);
        if (len < 0) return ErrInvalidLength;
        if (__builtin_add_overflow(static_cast<int64_t>(pos), len, &i)) return ErrInvalidLength;
        break;
      }
      case kStartGroup:
        if (++depth > kMaxDepth) return ErrMaxDepth;
        break;
      case kEndGroup:
        if (depth == 0) return ErrUnexpectedEndOfGroup;
        --depth;
        break;
      case kFixed32:
        i += 4;
        break;
      default:
        return base::Errorf("proto: illegal wireType %d", wire_type);
    }
    if (i < 0) return ErrInvalidLength;
    if (depth == 0) {
      length = static_cast<size_t>(i);
      return {};
    }
  }
  return base::ErrUnexpectedEOF;
}

}  // namespace norvak::protosupport
