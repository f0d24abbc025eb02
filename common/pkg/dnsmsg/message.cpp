#include "common/pkg/dnsmsg/message.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <unordered_map>

#include "base/format.h"

namespace norvak::dnsmsg {

namespace {

constexpr size_t kHeaderLen = 12;
constexpr size_t kMaxNameLen = 255;
constexpr size_t kMaxLabelLen = 63;
// More pointers than a 255-byte name has labels can only be a loop.
constexpr int kMaxPointers = 128;
constexpr size_t kMaxPointerTarget = 0x3FFF;

base::Error Malformed(std::string_view what) { return base::Error::New(base::Sprintf("dns: %s", what)); }

// How the data of a record type holds names: fixed bytes before the first name, the
// number of names, fixed bytes after them. Types not listed are opaque.
struct RdataShape {
  size_t prefix = 0;
  int names = 0;
  size_t suffix = 0;
  bool compressible = false;  // only the original types may be compressed when written
};

bool ShapeOf(uint16_t type, RdataShape* shape) {
  switch (type) {
    case TypeNS:
    case TypeCNAME:
    case TypePTR:
      *shape = {0, 1, 0, true};
      return true;
    case TypeMX:
      *shape = {2, 1, 0, true};
      return true;
    case TypeSOA:
      *shape = {0, 2, 20, true};
      return true;
    case TypeSRV:
      *shape = {6, 1, 0, false};
      return true;
    default:
      return false;
  }
}

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> data) : d_(data) {}

  size_t off() const { return off_; }
  size_t left() const { return d_.size() - off_; }

  base::Result<uint16_t> U16() {
    if (left() < 2) return Malformed("message too short");
    uint16_t v = static_cast<uint16_t>(d_[off_] << 8 | d_[off_ + 1]);
    off_ += 2;
    return v;
  }
  base::Result<uint32_t> U32() {
    if (left() < 4) return Malformed("message too short");
    uint32_t v = uint32_t{d_[off_]} << 24 | uint32_t{d_[off_ + 1]} << 16 | uint32_t{d_[off_ + 2]} << 8 | d_[off_ + 3];
    off_ += 4;
    return v;
  }
  base::Result<std::string> Bytes(size_t n) {
    if (left() < n) return Malformed("message too short");
    std::string s(reinterpret_cast<const char*>(d_.data() + off_), n);
    off_ += n;
    return s;
  }

  // A name at the current offset, following compression pointers anywhere in the message.
  base::Result<std::string> Name() {
    std::string out;
    size_t pos = off_;
    bool jumped = false;
    int pointers = 0;
    for (;;) {
      if (pos >= d_.size()) return Malformed("name runs past the message");
      uint8_t len = d_[pos];
      switch (len & 0xC0) {
        case 0x00: {
          if (len == 0) {
            out.push_back('\0');
            if (out.size() > kMaxNameLen) return Malformed("name too long");
            if (!jumped) off_ = pos + 1;
            return out;
          }
          if (pos + 1 + len > d_.size()) return Malformed("label runs past the message");
          out.append(reinterpret_cast<const char*>(d_.data() + pos), len + 1);
          if (out.size() >= kMaxNameLen) return Malformed("name too long");
          pos += len + 1;
          break;
        }
        case 0xC0: {
          if (pos + 1 >= d_.size()) return Malformed("pointer runs past the message");
          if (++pointers > kMaxPointers) return Malformed("too many compression pointers");
          size_t target = (len & 0x3F) << 8 | d_[pos + 1];
          if (!jumped) off_ = pos + 2;
          jumped = true;
          pos = target;
          break;
        }
        default:
          return Malformed("unsupported label type");
      }
    }
  }

 private:
  std::span<const uint8_t> d_;
  size_t off_ = 0;
};

// Reads record data of `len` bytes, decompressing the names that its type carries.
base::Result<std::string> ReadRdata(Reader& r, uint16_t type, uint16_t len) {
  RdataShape shape;
  if (r.left() < len) return Malformed("record data runs past the message");
  size_t end = r.off() + len;
  if (!ShapeOf(type, &shape) || len == 0) return r.Bytes(len);
  std::string out;
  auto prefix = r.Bytes(shape.prefix);
  if (!prefix.ok()) return prefix.error();
  out += *prefix;
  for (int i = 0; i < shape.names; ++i) {
    auto name = r.Name();
    if (!name.ok()) return name.error();
    out += *name;
  }
  if (r.off() + shape.suffix != end) return Malformed("record data has the wrong length");
  auto suffix = r.Bytes(shape.suffix);
  if (!suffix.ok()) return suffix.error();
  out += *suffix;
  return out;
}

// Checks a wire name and returns its length.
base::Result<size_t> WireNameLen(std::string_view wire) {
  size_t pos = 0;
  while (pos < wire.size()) {
    uint8_t len = static_cast<uint8_t>(wire[pos]);
    if (len == 0) {
      if (pos + 1 > kMaxNameLen) return Malformed("name too long");
      return pos + 1;
    }
    if (len > kMaxLabelLen) return Malformed("label too long");
    pos += len + 1;
  }
  return Malformed("name without its root label");
}

class Packer {
 public:
  explicit Packer(bool compress) : compress_(compress) {}

  const std::string& bytes() const { return out_; }

  void U16(uint16_t v) {
    out_.push_back(static_cast<char>(v >> 8));
    out_.push_back(static_cast<char>(v));
  }
  void U32(uint32_t v) {
    U16(static_cast<uint16_t>(v >> 16));
    U16(static_cast<uint16_t>(v));
  }

  void Header(const Msg& m, size_t qd, size_t an, size_t ns, size_t ar) {
    U16(m.id);
    uint16_t flags = static_cast<uint16_t>((m.response ? 1u << 15 : 0) | (m.opcode & 0xFu) << 11 |
                                           (m.authoritative ? 1u << 10 : 0) | (m.truncated ? 1u << 9 : 0) |
                                           (m.recursion_desired ? 1u << 8 : 0) |
                                           (m.recursion_available ? 1u << 7 : 0) | (m.zero ? 1u << 6 : 0) |
                                           (m.authenticated_data ? 1u << 5 : 0) |
                                           (m.checking_disabled ? 1u << 4 : 0) | (m.rcode & 0xFu));
    U16(flags);
    U16(static_cast<uint16_t>(qd));
    U16(static_cast<uint16_t>(an));
    U16(static_cast<uint16_t>(ns));
    U16(static_cast<uint16_t>(ar));
  }

  base::Error Name(std::string_view wire, bool compress) {
    auto len = WireNameLen(wire);
    if (!len.ok()) return len.error();
    wire = wire.substr(0, *len);
    size_t pos = 0;
    while (wire[pos] != 0) {
      std::string_view suffix = wire.substr(pos);
      if (compress_) {
        // Matched with case: a pointer must not change how a name is spelt (resolvers
        // that vary the case of their questions check the echo).
        std::string key(suffix);
        if (auto it = table_.find(key); it != table_.end() && compress) {
          U16(static_cast<uint16_t>(0xC000 | it->second));
          return {};
        }
        if (out_.size() <= kMaxPointerTarget) table_.emplace(std::move(key), out_.size());
      }
      uint8_t l = static_cast<uint8_t>(wire[pos]);
      out_.append(wire.substr(pos, l + 1));
      pos += l + 1;
    }
    out_.push_back('\0');
    return {};
  }

  void Question(const dnsmsg::Question& q, base::Error* err) {
    if (auto e = Name(q.name, true)) {
      *err = e;
      return;
    }
    U16(q.type);
    U16(q.cls);
  }

  base::Error Record(const RR& rr) {
    if (auto e = Name(rr.name, true)) return e;
    U16(rr.type);
    U16(rr.cls);
    U32(rr.ttl);
    size_t len_at = out_.size();
    U16(0);
    RdataShape shape;
    if (ShapeOf(rr.type, &shape) && !rr.rdata.empty()) {
      std::string_view d = rr.rdata;
      if (d.size() < shape.prefix) return Malformed("record data too short");
      out_.append(d.substr(0, shape.prefix));
      d.remove_prefix(shape.prefix);
      for (int i = 0; i < shape.names; ++i) {
        auto len = WireNameLen(d);
        if (!len.ok()) return len.error();
        if (auto e = Name(d.substr(0, *len), shape.compressible)) return e;
        d.remove_prefix(*len);
      }
      if (d.size() != shape.suffix) return Malformed("record data has the wrong length");
      out_.append(d);
    } else {
      out_.append(rr.rdata);
    }
    size_t rdlen = out_.size() - len_at - 2;
    if (rdlen > 0xFFFF) return Malformed("record data too long");
    out_[len_at] = static_cast<char>(rdlen >> 8);
    out_[len_at + 1] = static_cast<char>(rdlen);
    return {};
  }

 private:
  bool compress_;
  std::string out_;
  std::unordered_map<std::string, size_t> table_;
};

std::string TypeString(uint16_t t) {
  switch (t) {
    case TypeA: return "A";
    case TypeNS: return "NS";
    case TypeCNAME: return "CNAME";
    case TypeSOA: return "SOA";
    case TypePTR: return "PTR";
    case TypeMX: return "MX";
    case TypeTXT: return "TXT";
    case TypeAAAA: return "AAAA";
    case TypeSRV: return "SRV";
    case TypeOPT: return "OPT";
    case TypeDS: return "DS";
    default: return base::Sprintf("TYPE%d", t);
  }
}

std::string RcodeString(unsigned rcode) {
  static const char* const names[] = {"NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP", "REFUSED"};
  if (rcode < std::size(names)) return names[rcode];
  return base::Sprintf("RCODE%d", rcode);
}

}  // namespace

base::Result<std::string> NameFromText(std::string_view text) {
  if (text == "." ) return std::string(1, '\0');
  if (text.empty()) return Malformed("empty name");
  std::string out;
  std::string label;
  auto end_label = [&]() -> base::Error {
    if (label.empty()) return Malformed(base::Sprintf("empty label in %q", text));
    if (label.size() > kMaxLabelLen) return Malformed(base::Sprintf("label too long in %q", text));
    out.push_back(static_cast<char>(label.size()));
    out += label;
    label.clear();
    return {};
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '.') {
      if (auto e = end_label()) return e;
      continue;
    }
    if (c == '\\') {
      if (i + 1 >= text.size()) return Malformed(base::Sprintf("trailing escape in %q", text));
      if (i + 3 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1])) &&
          std::isdigit(static_cast<unsigned char>(text[i + 2])) &&
          std::isdigit(static_cast<unsigned char>(text[i + 3]))) {
        int v = (text[i + 1] - '0') * 100 + (text[i + 2] - '0') * 10 + (text[i + 3] - '0');
        if (v > 255) return Malformed(base::Sprintf("bad escape in %q", text));
        label.push_back(static_cast<char>(v));
        i += 3;
        continue;
      }
      label.push_back(text[++i]);
      continue;
    }
    label.push_back(c);
  }
  if (!label.empty()) {
    if (auto e = end_label()) return e;
  }
  out.push_back('\0');
  if (out.size() > kMaxNameLen) return Malformed(base::Sprintf("name too long: %q", text));
  return out;
}

std::string NameToText(std::string_view wire) {
  std::string out;
  size_t pos = 0;
  while (pos < wire.size() && wire[pos] != 0) {
    uint8_t len = static_cast<uint8_t>(wire[pos]);
    for (size_t i = pos + 1; i <= pos + len && i < wire.size(); ++i) {
      auto c = static_cast<unsigned char>(wire[i]);
      if (c == '.' || c == '\\' || c == '"' || c == '(' || c == ')' || c == ';' || c == ' ' || c == '@' ||
          c == '$') {
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
      } else if (c < 0x21 || c > 0x7E) {
        out += base::Sprintf("\\%03d", c);
      } else {
        out.push_back(static_cast<char>(c));
      }
    }
    out.push_back('.');
    pos += len + 1;
  }
  return out.empty() ? "." : out;
}

std::string LowerName(std::string_view wire) {
  std::string out(wire);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view ParentName(std::string_view wire) {
  if (wire.empty() || wire[0] == 0) return {};
  size_t skip = static_cast<uint8_t>(wire[0]) + 1;
  if (skip >= wire.size()) return {};
  return wire.substr(skip);
}

base::Result<Msg> Unpack(std::span<const uint8_t> data) {
  Reader r(data);
  if (data.size() < kHeaderLen) return Malformed("message shorter than its header");
  Msg m;
  m.id = *r.U16();
  uint16_t flags = *r.U16();
  m.response = flags & 0x8000;
  m.opcode = static_cast<uint8_t>(flags >> 11 & 0xF);
  m.authoritative = flags & 0x0400;
  m.truncated = flags & 0x0200;
  m.recursion_desired = flags & 0x0100;
  m.recursion_available = flags & 0x0080;
  m.zero = flags & 0x0040;
  m.authenticated_data = flags & 0x0020;
  m.checking_disabled = flags & 0x0010;
  m.rcode = static_cast<uint8_t>(flags & 0xF);
  uint16_t counts[4];
  for (auto& c : counts) c = *r.U16();
  // A question takes at least 5 bytes and a record 11: counts beyond that are lies.
  m.question.reserve(std::min<size_t>(counts[0], r.left() / 5));
  for (uint16_t i = 0; i < counts[0]; ++i) {
    Question q;
    auto name = r.Name();
    if (!name.ok()) return name.error();
    q.name = std::move(*name);
    auto type = r.U16();
    if (!type.ok()) return type.error();
    auto cls = r.U16();
    if (!cls.ok()) return cls.error();
    q.type = *type;
    q.cls = *cls;
    m.question.push_back(std::move(q));
  }
  std::vector<RR>* sections[] = {&m.answer, &m.ns, &m.extra};
  for (int s = 0; s < 3; ++s) {
    sections[s]->reserve(std::min<size_t>(counts[s + 1], r.left() / 11));
    for (uint16_t i = 0; i < counts[s + 1]; ++i) {
      RR rr;
      auto name = r.Name();
      if (!name.ok()) return name.error();
      rr.name = std::move(*name);
      auto type = r.U16();
      if (!type.ok()) return type.error();
      auto cls = r.U16();
      if (!cls.ok()) return cls.error();
      auto ttl = r.U32();
      if (!ttl.ok()) return ttl.error();
      auto len = r.U16();
      if (!len.ok()) return len.error();
      rr.type = *type;
      rr.cls = *cls;
      rr.ttl = *ttl;
      auto rdata = ReadRdata(r, rr.type, *len);
      if (!rdata.ok()) return rdata.error();
      rr.rdata = std::move(*rdata);
      sections[s]->push_back(std::move(rr));
    }
  }
  return m;
}

base::Result<std::string> Pack(const Msg& m) {
  if (m.question.size() > 0xFFFF || m.answer.size() > 0xFFFF || m.ns.size() > 0xFFFF || m.extra.size() > 0xFFFF) {
    return Malformed("too many records");
  }
  Packer p(m.compress);
  p.Header(m, m.question.size(), m.answer.size(), m.ns.size(), m.extra.size());
  base::Error err;
  for (const auto& q : m.question) {
    p.Question(q, &err);
    if (err) return err;
  }
  for (const auto* section : {&m.answer, &m.ns, &m.extra}) {
    for (const auto& rr : *section) {
      if (auto e = p.Record(rr)) return e;
    }
  }
  if (p.bytes().size() > MaxMsgSize) return Malformed("message too long");
  return p.bytes();
}

size_t Len(const Msg& m) {
  auto packed = Pack(m);
  return packed.ok() ? packed->size() : 0;
}

const RR* IsEdns0(const Msg& m) {
  for (const auto& rr : m.extra) {
    if (rr.type == TypeOPT) return &rr;
  }
  return nullptr;
}

void Truncate(Msg& m, size_t size) {
  size = std::clamp(size, MinMsgSize, MaxMsgSize);
  if (size_t l = Len(m); l != 0 && l <= size) return;

  std::optional<RR> opt;
  if (auto it = std::find_if(m.extra.begin(), m.extra.end(), [](const RR& rr) { return rr.type == TypeOPT; });
      it != m.extra.end()) {
    opt = std::move(*it);
    m.extra.erase(it);
  }
  m.compress = true;

  // Records are measured as they would be written, so that compression against the
  // names before them counts.
  Packer p(true);
  p.Header(m, 0, 0, 0, 0);
  base::Error err;
  for (const auto& q : m.question) p.Question(q, &err);
  size_t l = p.bytes().size();
  if (opt) {
    Packer o(false);
    if (!o.Record(*opt)) l += o.bytes().size();
  }
  auto fit = [&](const std::vector<RR>& rrs) {
    for (size_t i = 0; i < rrs.size(); ++i) {
      size_t before = p.bytes().size();
      if (p.Record(rrs[i])) return i;  // a record that cannot be written is dropped with the rest
      l += p.bytes().size() - before;
      if (l > size) {
        l = size;  // nothing after it fits either
        return i;
      }
      if (l == size) return i + 1;
    }
    return rrs.size();
  };
  size_t n_answer = l < size ? fit(m.answer) : 0;
  size_t n_ns = l < size ? fit(m.ns) : 0;
  size_t n_extra = l < size ? fit(m.extra) : 0;
  m.truncated = m.truncated || n_answer < m.answer.size() || n_ns < m.ns.size() || n_extra < m.extra.size();
  m.answer.resize(n_answer);
  m.ns.resize(n_ns);
  m.extra.resize(n_extra);
  if (opt) m.extra.push_back(std::move(*opt));
}

Msg ErrorReply(const Msg& req, uint8_t rcode) {
  Msg r;
  r.id = req.id;
  r.response = true;
  r.opcode = req.opcode;
  if (req.opcode == OpcodeQuery) {
    r.recursion_desired = req.recursion_desired;
    r.checking_disabled = req.checking_disabled;
  }
  r.question = req.question;
  r.rcode = rcode;
  return r;
}

Msg NameErrorReply(const Msg& req) {
  Msg r = ErrorReply(req, RcodeNameError);
  if (r.question.size() > 1) r.question.resize(1);
  return r;
}

std::string String(const Msg& m) {
  std::string flags;
  auto flag = [&](bool on, const char* name) {
    if (!on) return;
    if (!flags.empty()) flags += ' ';
    flags += name;
  };
  flag(m.response, "qr");
  flag(m.authoritative, "aa");
  flag(m.truncated, "tc");
  flag(m.recursion_desired, "rd");
  flag(m.recursion_available, "ra");
  flag(m.authenticated_data, "ad");
  flag(m.checking_disabled, "cd");
  std::string out = base::Sprintf("id: %d, opcode: %d, status: %s, flags: [%s]", m.id, m.opcode,
                                  RcodeString(m.rcode), flags);
  for (const auto& q : m.question) {
    out += base::Sprintf(", question: %s %s %s", NameToText(q.name), q.cls == ClassINET ? "IN" : q.cls == 3 ? "CH" : base::Sprintf("CLASS%d", q.cls),
                         TypeString(q.type));
  }
  out += base::Sprintf(", answer: %d, authority: %d, additional: %d", m.answer.size(), m.ns.size(), m.extra.size());
  return out;
}

}  // namespace norvak::dnsmsg
