/*
 * Turns protobuf messages into length-prefixed frames and back, and loads or saves them as whole
 * files. The encoder builds prefix and body in one buffer; the decoder reads the prefix byte by
 * byte, then the body in bounded steps. Both keep their buffer between calls, so one object must
 * not run two calls at once. Stream and file input both end in ParseMessage and so share its
 * nesting limit. EncodeBase62 stands apart from the rest.
 */
#include "sync/pkg/encoding/encoding.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include <google/protobuf/io/coded_stream.h>

#include "base/panic.h"
#include "sync/pkg/filesystem/filesystem.h"

namespace norvak::sync::encoding {

namespace {

const base::Error kVarintOverflow = base::Error::New("varint overflows a 64-bit integer");
const base::Error kInvalidWireData = base::Error::New("proto: cannot parse invalid wire-format data");
const base::Error kMarshalFailed = base::Error::New("proto: message cannot be marshalled");

// Each byte gives seven bits, lowest group first: 0xAC 0x02 is 44 + (2 << 7) = 300. An end before
// the first byte stays a plain EOF, so a caller can tell a stream that ended between messages from
// one cut inside a length.
base::Result<uint64_t> ReadUvarint(stream::ByteReader& r) {
  uint64_t x = 0;
  for (unsigned shift = 0, i = 0; i < 10; i++, shift += 7) {
    auto b = r.ReadByte();
    if (!b.ok()) {
      if (i > 0 && base::Is(b.error(), base::ErrEOF)) return base::ErrUnexpectedEOF;
      return b.error();
    }
    if (*b < 0x80) {
      // The tenth byte is shifted by 63, where a 64-bit value has room for one more bit.
      if (i == 9 && *b > 1) return kVarintOverflow;
      return x | static_cast<uint64_t>(*b) << shift;
    }
    x |= static_cast<uint64_t>(*b & 0x7f) << shift;
  }
  return kVarintOverflow;
}

constexpr std::string_view kBase62Alphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Runs at static initialization: a repeated character would give two digit values the same text.
const bool base62AlphabetValid = [] {
  std::array<bool, 256> seen{};
  for (char c : kBase62Alphabet) {
    if (seen[static_cast<uint8_t>(c)]) base::ThrowPanic("unable to initialize Base62 encoder");
    seen[static_cast<uint8_t>(c)] = true;
  }
  return true;
}();

}  // namespace

ProtobufEncoder::ProtobufEncoder(stream::Writer* writer) : writer_(writer) { buffer_.reserve(kInitialBufferCapacity); }

base::Error ProtobufEncoder::Encode(const google::protobuf::MessageLite& message) {
  // Its destructor runs on every return, errors included. Clearing keeps the capacity for the next
  // message, while a buffer grown past 1 MiB is exchanged for one of that size.
  struct Reset {
    std::vector<uint8_t>& b;
    ~Reset() {
      if (b.capacity() > kMaximumRetainedBufferCapacity) {
        std::vector<uint8_t> fresh;
        fresh.reserve(kMaximumRetainedBufferCapacity);
        b.swap(fresh);
      } else {
        b.clear();
      }
    }
  } reset{buffer_};
  // Also stores the nested sizes that SerializeWithCachedSizesToArray relies on, so the message
  // must not change between the two calls.
  const size_t size = message.ByteSizeLong();
  uint8_t prefix[10];
  size_t prefixLen = 0;
  for (uint64_t v = size; ; v >>= 7) {
    prefix[prefixLen++] = static_cast<uint8_t>(v < 0x80 ? v : (v & 0x7f) | 0x80);
    if (v < 0x80) break;
  }
  buffer_.resize(prefixLen + size);
  std::copy(prefix, prefix + prefixLen, buffer_.begin());
  if (size > 0 && message.SerializeWithCachedSizesToArray(buffer_.data() + prefixLen) != buffer_.data() + buffer_.size())
    return base::Wrap(kMarshalFailed, "unable to marshal message");
  if (auto res = stream::WriteAll(*writer_, buffer_.data(), buffer_.size()); res.err)
    return base::Wrap(res.err, "unable to write message");
  return {};
}

// The buffer is sized, not just reserved, because Decode writes straight into it and compares
// against its size.
ProtobufDecoder::ProtobufDecoder(stream::DualModeReader* reader) : reader_(reader), buffer_(kInitialBufferCapacity) {}

base::Error ProtobufDecoder::Decode(google::protobuf::MessageLite& message) {
  auto length = ReadUvarint(*reader_);
  if (!length.ok()) return base::Wrap(length.error(), "unable to read message length");
  // Compared as 64 bits, before the cast to size_t and before memory is taken for the body.
  if (*length > kMaximumAllowedMessageSize) return base::Error::New("message size too large");
  const size_t size = static_cast<size_t>(*length);
  // The declared length is only a claim: memory grows with the bytes that really arrive,
  // so a peer announcing a large message and sending little costs little.
  std::vector<uint8_t> large;
  std::vector<uint8_t>& buf = size <= buffer_.size() ? buffer_ : large;
  size_t got = 0;
  while (got < size) {
    // Grows only once the bytes so far have filled it: a 5 MiB message goes through 1, 2, 4 and 5
    // MiB.
    if (buf.size() < size && got == buf.size())
      buf.resize(std::min(size, std::max<size_t>(got * 2, kMaximumRetainedBufferCapacity)));
    // Capped by the message size, since a retained buffer may be longer and a larger read would
    // take bytes of the next message.
    size_t want = std::min(size, buf.size()) - got;
    auto res = stream::ReadFull(*reader_, buf.data() + got, want);
    got += res.n;
    if (res.err) {
      base::Error err = base::Is(res.err, base::ErrEOF) ? base::ErrUnexpectedEOF : res.err;
      return base::Wrap(err, "unable to read message");
    }
  }
  // A message of up to 1 MiB leaves its buffer behind for later ones; a larger buffer is freed on
  // return. After the swap buf names the old, smaller buffer, so the body has to be chosen anew
  // below.
  if (&buf == &large && size <= kMaximumRetainedBufferCapacity) buffer_.swap(large);
  const std::vector<uint8_t>& body = size <= buffer_.size() ? buffer_ : large;
  if (!ParseMessage(std::span<const uint8_t>(body.data(), size), message))
    return base::Wrap(kInvalidWireData, "unable to unmarshal message");
  return {};
}

bool ParseMessage(std::span<const uint8_t> data, google::protobuf::MessageLite& message) {
  if (data.size() > static_cast<size_t>(INT32_MAX)) return false;
  google::protobuf::io::CodedInputStream in(data.data(), static_cast<int>(data.size()));
  in.SetRecursionLimit(kMaximumMessageNesting);
  // A successful parse can still stop early at an end-group tag, hence the second check.
  return message.ParseFromCodedStream(&in) && in.ConsumedEntireMessage();
}

base::Error LoadAndUnmarshal(const std::string& path,
                             const std::function<base::Error(std::span<const uint8_t>)>& unmarshal) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved first, as building the error may overwrite errno.
    int code = errno;
    base::Error err = base::NewPathError("open", path, base::Errno(code));
    if (code == ENOENT) return err;
    return base::Wrap(err, "unable to load file");
  }
  filesystem::File file(fd);
  std::vector<uint8_t> data;
  uint8_t chunk[65536];
  while (true) {
    auto res = file.Read(chunk, sizeof(chunk));
    // Appended before the error is looked at, so bytes that arrive together with EOF are kept.
    data.insert(data.end(), chunk, chunk + res.n);
    if (res.err) {
      if (base::Is(res.err, base::ErrEOF)) break;
      return base::Wrap(base::NewPathError("read", path, res.err), "unable to load file");
    }
  }
  if (auto err = unmarshal(data)) return base::Wrap(err, "unable to unmarshal data");
  return {};
}

base::Error LoadAndUnmarshalProtobuf(const std::string& path, google::protobuf::MessageLite& message) {
  return LoadAndUnmarshal(path, [&](std::span<const uint8_t> data) -> base::Error {
    if (!ParseMessage(data, message)) return kInvalidWireData;
    return {};
  });
}

base::Error MarshalAndSave(const std::string& path, const std::function<base::Result<std::vector<uint8_t>>()>& marshal) {
  // Marshalling comes before any write, so its failure leaves an existing file as it was.
  auto data = marshal();
  if (!data.ok()) return base::Wrap(data.error(), "unable to marshal message");
  if (auto err = filesystem::WriteFileAtomic(path, *data, 0600)) return base::Wrap(err, "unable to write message data");
  return {};
}

base::Error MarshalAndSaveProtobuf(const std::string& path, const google::protobuf::MessageLite& message) {
  return MarshalAndSave(path, [&]() -> base::Result<std::vector<uint8_t>> {
    std::vector<uint8_t> out(message.ByteSizeLong());
    if (!out.empty() && !message.SerializeToArray(out.data(), static_cast<int>(out.size()))) return kMarshalFailed;
    return out;
  });
}

std::string EncodeBase62(std::span<const uint8_t> data) {
  (void)base62AlphabetValid;
  if (data.empty()) return "";
  // Leading zero bytes vanish in a number, so each is written as its own '0'. The last byte is
  // never counted here, which makes two zero bytes "00" and not "000".
  size_t zeros = 0;
  while (zeros + 1 < data.size() && data[zeros] == 0) zeros++;
  // Repeated division of the big-endian number by 62.
  std::vector<uint8_t> number(data.begin() + zeros, data.end());
  std::string digits;
  while (!number.empty() && !(number.size() == 1 && number[0] == 0)) {
    std::vector<uint8_t> quotient;
    quotient.reserve(number.size());
    unsigned remainder = 0;
    for (uint8_t b : number) {
      // The remainder is at most 61, so acc is at most 61 * 256 + 255 = 15871 and the quotient
      // digit at most 255, which fits a byte.
      unsigned acc = remainder * 256 + b;
      uint8_t q = static_cast<uint8_t>(acc / 62);
      remainder = acc % 62;
      // Dropping leading zeros shortens the number until nothing is left, which ends the outer
      // loop.
      if (!quotient.empty() || q != 0) quotient.push_back(q);
    }
    digits.push_back(kBase62Alphabet[remainder]);
    number.swap(quotient);
  }
  if (digits.empty()) digits = "0";
  // Division yields the lowest digit first: 65535 gives 1, 3, h and becomes "h31".
  std::reverse(digits.begin(), digits.end());
  return std::string(zeros, '0') + digits;
}

}  // namespace norvak::sync::encoding
