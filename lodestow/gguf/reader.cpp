/*
 * Reads the header of a GGUF file into a File: version, metadata, tensor records and the place
 * where tensor data begins. ReadFile maps the file and passes the bytes to Parse, which moves a
 * bounds-checked cursor from front to back, so fields must be read in file order. Metadata values
 * are decoded by two mutually recursive functions, one for values and one that steps over array
 * contents. The File owns copies of its strings, so the bytes may go away after parsing. The
 * tensor data itself is not read.
 */
#include "lodestow/gguf/reader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "base/format.h"

namespace norvak::lodestow::gguf {

// Gives nullptr both for an absent key and for a value of another type. The pointer refers into
// Metadata, so it is valid only while that entry lives unchanged.
const std::string* File::String(const std::string& key) const {
  auto it = Metadata.find(key);
  if (it == Metadata.end()) return nullptr;
  return std::get_if<std::string>(&it->second);
}

// Accepts signed values too, provided they are not negative, since a writer may pick either kind
// of integer. Bools, floats and strings give no value.
std::optional<uint64_t> File::Unsigned(const std::string& key) const {
  auto it = Metadata.find(key);
  if (it == Metadata.end()) return std::nullopt;
  if (const auto* u = std::get_if<uint64_t>(&it->second)) return *u;
  if (const auto* i = std::get_if<int64_t>(&it->second); i && *i >= 0) return static_cast<uint64_t>(*i);
  return std::nullopt;
}

namespace {

// A read position over borrowed bytes. pos_ never exceeds the size of the view, because each
// advance is checked first; left() depends on that, as its unsigned subtraction would wrap
// otherwise.
class cursor {
 public:
  explicit cursor(std::string_view b) : b_(b) {}
  size_t pos() const { return pos_; }
  size_t left() const { return b_.size() - pos_; }

  template <typename T>
  base::Result<T> num(const char* what) {
    if (left() < sizeof(T)) return truncated(what);
    T v;
    // Values in the file need not be aligned for their type, so they are copied out rather than
    // read through a cast pointer.
    std::memcpy(&v, b_.data() + pos_, sizeof(T));  // GGUF is little-endian, as this machine
    pos_ += sizeof(T);
    return v;
  }

  base::Result<std::string> str(const char* what) {
    auto n = num<uint64_t>(what);
    if (!n.ok()) return n.error();
    // The length is compared with what remains before any allocation, so a length of 2^40 in a
    // tiny file costs nothing. The reported offset is just after the length field.
    if (*n > left()) return truncated(what);
    std::string s(b_.substr(pos_, *n));
    pos_ += *n;
    return s;
  }

  base::Error skip(uint64_t n, const char* what) {
    // Compares n with the rest instead of adding it to pos_, as that sum could wrap for a huge n.
    if (n > left()) return truncated(what);
    pos_ += n;
    return {};
  }

 private:
  base::Error truncated(const char* what) const {
    return base::Errorf("gguf: %s at offset %d runs past the end of the file", what, pos_);
  }
  std::string_view b_;
  size_t pos_ = 0;
};

// The encoded size of a fixed-size value type, 0 for strings and arrays.
uint64_t fixedSize(ValueType t) {
  switch (t) {
    case ValueType::Uint8: case ValueType::Int8: case ValueType::Bool: return 1;
    case ValueType::Uint16: case ValueType::Int16: return 2;
    case ValueType::Uint32: case ValueType::Int32: case ValueType::Float32: return 4;
    case ValueType::Uint64: case ValueType::Int64: case ValueType::Float64: return 8;
    // Numbers outside the enumeration end here too, so a caller must tell them apart from strings
    // and arrays.
    default: return 0;
  }
}

// Declared ahead because value() and skipArray() call each other for nested arrays.
base::Error skipArray(cursor& c, ValueType elem, uint64_t count, uint32_t depth);

// Widens integers to 64 bits and floats to double, so lookups such as File::Unsigned have few
// types to handle. On success the cursor stands right after the value.
base::Result<Value> value(cursor& c, ValueType t, uint32_t depth) {
  switch (t) {
    case ValueType::Uint8: { auto v = c.num<uint8_t>("value"); if (!v.ok()) return v.error(); return Value(uint64_t{*v}); }
    case ValueType::Int8: { auto v = c.num<int8_t>("value"); if (!v.ok()) return v.error(); return Value(int64_t{*v}); }
    case ValueType::Uint16: { auto v = c.num<uint16_t>("value"); if (!v.ok()) return v.error(); return Value(uint64_t{*v}); }
    case ValueType::Int16: { auto v = c.num<int16_t>("value"); if (!v.ok()) return v.error(); return Value(int64_t{*v}); }
    case ValueType::Uint32: { auto v = c.num<uint32_t>("value"); if (!v.ok()) return v.error(); return Value(uint64_t{*v}); }
    case ValueType::Int32: { auto v = c.num<int32_t>("value"); if (!v.ok()) return v.error(); return Value(int64_t{*v}); }
    case ValueType::Uint64: { auto v = c.num<uint64_t>("value"); if (!v.ok()) return v.error(); return Value(*v); }
    case ValueType::Int64: { auto v = c.num<int64_t>("value"); if (!v.ok()) return v.error(); return Value(*v); }
    case ValueType::Float32: { auto v = c.num<float>("value"); if (!v.ok()) return v.error(); return Value(double{*v}); }
    case ValueType::Float64: { auto v = c.num<double>("value"); if (!v.ok()) return v.error(); return Value(*v); }
    case ValueType::Bool: {
      auto v = c.num<uint8_t>("value");
      if (!v.ok()) return v.error();
      if (*v > 1) return base::Errorf("gguf: bool value %d", *v);
      return Value(*v == 1);
    }
    case ValueType::String: {
      auto s = c.str("string value");
      if (!s.ok()) return s.error();
      return Value(std::move(*s));
    }
    case ValueType::Array: {
      // The depth limit bounds the recursion; without it a small file of nested arrays could
      // exhaust the stack.
      if (depth >= kMaxArrayDepth) return base::Error::New("gguf: arrays nested too deep");
      auto et = c.num<uint32_t>("array type");
      if (!et.ok()) return et.error();
      auto n = c.num<uint64_t>("array length");
      if (!n.ok()) return n.error();
      // Elements are checked for bounds and stepped over, and just the element type and count are
      // kept. Long arrays such as token lists therefore take no memory.
      if (auto err = skipArray(c, static_cast<ValueType>(*et), *n, depth + 1)) return err;
      return Value(ArrayValue{static_cast<ValueType>(*et), *n});
    }
  }
  // Reached for a type number read from the file that matches no enumerator.
  return base::Errorf("gguf: unknown value type %d", static_cast<uint32_t>(t));
}

base::Error skipArray(cursor& c, ValueType elem, uint64_t count, uint32_t depth) {
  if (const uint64_t size = fixedSize(elem)) {
    // Dividing avoids an overflow: 2^62 elements of 4 bytes multiply to 2^64, which wraps to 0 and
    // would pass a check on the product.
    if (count > c.left() / size) return base::Errorf("gguf: array of %d elements runs past the end", count);
    return c.skip(count * size, "array");
  }
  if (elem != ValueType::String && elem != ValueType::Array) {
    return base::Errorf("gguf: unknown value type %d", static_cast<uint32_t>(elem));
  }
  // Each string or array element takes at least 8 bytes, which bounds the loop.
  if (count > c.left() / 8) return base::Errorf("gguf: array of %d elements runs past the end", count);
  for (uint64_t i = 0; i < count; ++i) {
    if (elem == ValueType::String) {
      auto n = c.num<uint64_t>("string length");
      if (!n.ok()) return n.error();
      // String elements are skipped by their length without being copied.
      if (auto err = c.skip(*n, "string")) return err;
    } else if (auto v = value(c, elem, depth); !v.ok()) {
      return v.error();
    }
  }
  return {};
}

}  // namespace

base::Result<File> Parse(std::string_view bytes) {
  cursor c(bytes);
  if (bytes.size() < 4 || bytes.substr(0, 4) != "GGUF") return base::Error::New("gguf: not a GGUF file");
  if (auto err = c.skip(4, "magic")) return err;
  File f;
  f.FileSize = bytes.size();
  auto version = c.num<uint32_t>("version");
  if (!version.ok()) return version.error();
  // Both accepted versions store counts and lengths as 64-bit numbers, which the reads below
  // assume.
  if (*version != 2 && *version != 3) return base::Errorf("gguf: unsupported version %d", *version);
  f.Version = *version;
  auto tensors = c.num<uint64_t>("tensor count");
  if (!tensors.ok()) return tensors.error();
  auto kvs = c.num<uint64_t>("metadata count");
  if (!kvs.ok()) return kvs.error();
  // A key-value takes at least 12 bytes and a tensor record 24: larger counts cannot fit.
  if (*kvs > c.left() / 12) return base::Errorf("gguf: %d metadata entries cannot fit the file", *kvs);
  for (uint64_t i = 0; i < *kvs; ++i) {
    auto key = c.str("metadata key");
    if (!key.ok()) return key.error();
    auto t = c.num<uint32_t>("value type");
    if (!t.ok()) return t.error();
    auto v = value(c, static_cast<ValueType>(*t), 0);
    if (!v.ok()) return base::Errorf("gguf: key %q: %w", *key, v.error());
    // A key that occurs twice keeps its last value.
    f.Metadata.insert_or_assign(std::move(*key), std::move(*v));
  }
  // Checked after the metadata, when the remaining length is known, and before reserve, so the
  // count from the file cannot force a huge allocation. The 24 bytes are name length 8, dimension
  // count 4, type 4 and offset 8.
  if (*tensors > c.left() / 24) return base::Errorf("gguf: %d tensors cannot fit the file", *tensors);
  f.Tensors.reserve(*tensors);
  for (uint64_t i = 0; i < *tensors; ++i) {
    TensorInfo ti;
    auto name = c.str("tensor name");
    if (!name.ok()) return name.error();
    ti.Name = std::move(*name);
    auto ndims = c.num<uint32_t>("tensor dimensions");
    if (!ndims.ok()) return ndims.error();
    if (*ndims > kMaxDims) return base::Errorf("gguf: tensor %q has %d dimensions", ti.Name, *ndims);
    for (uint32_t d = 0; d < *ndims; ++d) {
      auto dim = c.num<uint64_t>("tensor dimension");
      if (!dim.ok()) return dim.error();
      ti.Dims.push_back(*dim);
    }
    auto type = c.num<uint32_t>("tensor type");
    if (!type.ok()) return type.error();
    ti.Type = *type;
    auto off = c.num<uint64_t>("tensor offset");
    if (!off.ok()) return off.error();
    ti.Offset = *off;
    f.Tensors.push_back(std::move(ti));
  }
  if (auto a = f.Unsigned("general.alignment")) {
    // Zero would make the remainder below a division by zero; the upper limit is 1048576.
    if (*a == 0 || *a > (1u << 20)) return base::Errorf("gguf: alignment %d", *a);
    f.Alignment = *a;
  }
  const uint64_t pos = c.pos();
  // Rounds up to the next multiple of the alignment. With 32, position 295 has remainder 7 and
  // gains 25 to reach 320. The outer remainder keeps an aligned position where it is, instead of
  // adding a full 32.
  f.DataOffset = pos + (f.Alignment - pos % f.Alignment) % f.Alignment;
  // A file without tensors may end before the padding, so DataOffset can be larger than FileSize
  // on success.
  if (f.DataOffset > f.FileSize && !f.Tensors.empty()) return base::Error::New("gguf: tensor data starts past the end of the file");
  return f;
}

base::Result<File> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::PathErrno("open", path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // The error is built before close, which may change errno.
    base::Error err = base::PathErrno("stat", path, errno);
    ::close(fd);
    return err;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Errorf("gguf: %s is not a regular file", path);
  }
  // mmap rejects a length of zero, so an empty file is answered here with the same message that
  // Parse gives.
  if (st.st_size == 0) {
    ::close(fd);
    return base::Error::New("gguf: not a GGUF file");
  }
  // Mapping lets the parser touch just the header's pages, however large the weights are. The
  // mapping stays valid after the descriptor is closed.
  void* m = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (m == MAP_FAILED) return base::PathErrno("mmap", path, errno);
  // The mapping can be removed right after this on success and on failure alike, since the result
  // holds no views into it.
  auto f = Parse(std::string_view(static_cast<const char*>(m), static_cast<size_t>(st.st_size)));
  ::munmap(m, static_cast<size_t>(st.st_size));
  return f;
}

}  // namespace norvak::lodestow::gguf
