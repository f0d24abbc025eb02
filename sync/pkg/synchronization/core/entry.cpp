/*
 * Builds, checks, walks, compares, copies and filters trees of filesystem entries, and turns them
 * into bytes and back. Finished entries are passed around as shared pointers, so copying and
 * filtering reuse subtrees where they can. Null means that nothing exists at a path, which differs
 * from an empty directory, and the encoding keeps the two apart. Writing goes through a hand-made
 * protobuf encoder that first measures the whole tree and then writes it. Reading goes through the
 * generated messages and FromProto, which converts without validating; EnsureValid is the separate
 * check.
 */
#include "sync/pkg/synchronization/core/entry.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/panic.h"
#include "sync/pkg/encoding/encoding.h"
#include "sync/pkg/synchronization/core/entry.pb.h"
#include "sync/pkg/synchronization/core/fastpath/fastpath.h"

namespace norvak::sync::core {

namespace {

struct KindName {
  EntryKind kind;
  const char* text;
};
// Read in both directions, so each listed kind survives a round trip through text. A kind outside
// the table becomes "unknown", which UnmarshalText refuses.
constexpr KindName kKindNames[] = {
    {EntryKind::Directory, "directory"},     {EntryKind::File, "file"},
    {EntryKind::SymbolicLink, "symlink"},    {EntryKind::Untracked, "untracked"},
    {EntryKind::Problematic, "problematic"}, {EntryKind::PhantomDirectory, "phantom-directory"},
};

base::Error Fail(const char* message) { return base::Error::New(message); }

// Names must be single path components, because paths are built by joining them with slashes. The
// first failure ends the check, and the child's error is passed up without its path.
base::Error CheckChildren(const Entry& e, bool requireSynchronizable) {
  if (!e.contents) return {};
  for (const auto& [name, child] : *e.contents) {
    if (name.empty()) return Fail("empty content name detected");
    if (name == "." || name == "..") return Fail("dot name detected");
    if (name.find('/') != std::string::npos) return Fail("content name contains path separator");
    if (!child) return Fail("nil content detected");
    if (auto err = EnsureValid(child.get(), requireSynchronizable)) return err;
  }
  return {};
}

// The checks shared by the kinds that carry no content map, digest, executability, target
// or problem; `what` names the kind in the messages.
base::Error CheckBare(const Entry& e, const std::string& what, bool problemRequired) {
  // Presence alone is an error for the map and the digest, even when they are empty.
  if (e.contents) return base::Error::New("non-nil " + what + " content map detected");
  if (e.digest) return base::Error::New("non-nil " + what + " content" + " digest detected");
  if (e.executable) return base::Error::New("executable " + what + " content detected");
  if (!e.target.empty()) return base::Error::New("non-empty symbolic link target detected for " + what + " content");
  if (problemRequired) {
    if (e.problem.empty()) return base::Error::New("empty problem detected for " + what + " content");
  } else if (!e.problem.empty()) {
    return base::Error::New("non-empty problem detected for " + what + " content");
  }
  return {};
}

}  // namespace

std::string MarshalText(EntryKind k) {
  for (const auto& n : kKindNames)
    if (n.kind == k) return n.text;
  return "unknown";
}

base::Error UnmarshalText(std::string_view text, EntryKind& k) {
  for (const auto& n : kKindNames) {
    if (text == n.text) {
      k = n.kind;
      return {};
    }
  }
  // The output kind is left untouched on failure.
  return base::Error::New("unknown entry kind: " + std::string(text));
}

// The pointer is borrowed from this entry's map and stays valid only while that map keeps the
// child. Null covers both a missing map and a missing name.
const Entry* Entry::Child(std::string_view name) const {
  if (!contents) return nullptr;
  auto it = contents->find(name);
  return it == contents->end() ? nullptr : it->second.get();
}

EntryPtr NewDirectory(Contents children) {
  auto e = std::make_shared<Entry>();
  // A directory without children keeps its map unset; the kind needs no assignment because a new
  // Entry starts as a directory.
  if (!children.empty()) e->contents = std::move(children);
  return e;
}

EntryPtr NewFile(std::string digest, bool executable) {
  auto e = std::make_shared<Entry>();
  e->kind = EntryKind::File;
  e->digest = std::move(digest);
  e->executable = executable;
  return e;
}

EntryPtr NewSymbolicLink(std::string target) {
  auto e = std::make_shared<Entry>();
  e->kind = EntryKind::SymbolicLink;
  e->target = std::move(target);
  return e;
}

EntryPtr NewUntracked() {
  // Untracked entries carry no data of their own, so one const instance, built on first use,
  // serves every caller.
  static const EntryPtr untracked = [] {
    auto e = std::make_shared<Entry>();
    e->kind = EntryKind::Untracked;
    return e;
  }();
  return untracked;
}

EntryPtr NewProblematic(std::string problem) {
  auto e = std::make_shared<Entry>();
  e->kind = EntryKind::Problematic;
  e->problem = std::move(problem);
  return e;
}

base::Error EnsureValid(const Entry* e, bool requireSynchronizable) {
  // Null stands for absent content, which is valid at the root of a tree; CheckChildren refuses it
  // below a directory.
  if (!e) return {};
  switch (e->kind) {
    case EntryKind::Directory:
      if (e->digest) return Fail("non-nil directory digest detected");
      if (e->executable) return Fail("executable directory detected");
      if (!e->target.empty()) return Fail("non-empty symbolic link target detected for directory");
      if (!e->problem.empty()) return Fail("non-empty problem detected for directory");
      return CheckChildren(*e, requireSynchronizable);
    case EntryKind::File:
      if (e->contents) return Fail("non-nil file content map detected");
      if (!e->target.empty()) return Fail("non-empty symbolic link target detected for file");
      if (!e->problem.empty()) return Fail("non-empty problem detected for file");
      // An absent digest and a present but empty one fail alike. Executability isn't checked, as a
      // file may have either value.
      if (!e->digest || e->digest->empty()) return Fail("file with empty digest detected");
      return {};
    case EntryKind::SymbolicLink:
      if (e->contents) return Fail("non-nil symbolic link content map detected");
      if (e->digest) return Fail("non-nil symbolic link digest detected");
      if (e->executable) return Fail("executable symbolic link detected");
      if (!e->problem.empty()) return Fail("non-empty problem detected for symbolic link");
      if (e->target.empty()) return Fail("symbolic link with empty target detected");
      return {};
    case EntryKind::Untracked:
      // Refused before its fields are looked at, so this message wins over one about a malformed
      // entry.
      if (requireSynchronizable) return Fail("untracked content is not synchronizable");
      return CheckBare(*e, "untracked", false);
    case EntryKind::Problematic:
      if (requireSynchronizable) return Fail("problematic content is not synchronizable");
      return CheckBare(*e, "problematic", true);
    case EntryKind::PhantomDirectory:
      if (requireSynchronizable) return Fail("phantom directory is not fully synchronizable");
      if (e->digest) return Fail("non-nil phantom directory digest detected");
      if (e->executable) return Fail("executable phantom directory detected");
      if (!e->target.empty()) return Fail("non-empty symbolic link target detected for phantom directory");
      if (!e->problem.empty()) return Fail("non-empty problem detected for phantom directory");
      // Passing false loses nothing, since a caller that requires synchronizable content has
      // already returned above.
      return CheckChildren(*e, false);
  }
  // Reached for numbers outside the enum, which FromProto can produce because it casts the kind
  // without a check.
  return Fail("unknown entry kind detected");
}

// Visits the entry and its whole subtree, a parent before its children or, with postOrder, after
// them. Siblings come in map order, and a null root is still visited once.
void Walk(const EntryPtr& e, const std::string& path, const Visitor& visit, bool postOrder) {
  if (!postOrder) visit(path, e);
  if (e && e->HasChildren()) {
    std::string prefix = fastpath::Joinable(path);
    for (const auto& [name, child] : *e->contents) Walk(child, prefix + name, visit, postOrder);
  }
  if (postOrder) visit(path, e);
}

uint64_t Count(const Entry* e) {
  if (!e) return 0;
  // Other kinds count as zero together with everything below them, so a phantom directory hides
  // its children from the total. A directory holding one file and one untracked entry counts as 2.
  if (e->kind != EntryKind::Directory && e->kind != EntryKind::File && e->kind != EntryKind::SymbolicLink) return 0;
  uint64_t n = 1;
  if (e->contents)
    for (const auto& [name, child] : *e->contents) n += Count(child.get());
  return n;
}

bool Equal(const Entry* a, const Entry* b, bool deep) {
  // Trees that share subtrees by pointer, as copies and applied changes do, skip the whole
  // comparison of those parts.
  if (a == b) return true;
  if (!a || !b) return false;
  if (a->kind != b->kind || a->executable != b->executable || a->target != b->target || a->problem != b->problem)
    return false;
  // An absent digest equals an empty one, because FromProto can't tell them apart after a round
  // trip.
  std::string_view da = a->digest ? std::string_view(*a->digest) : std::string_view();
  std::string_view db = b->digest ? std::string_view(*b->digest) : std::string_view();
  if (da != db) return false;
  if (!deep) return true;
  // A missing map and an empty one both count as zero children. With equal sizes, finding each
  // name of a in b is enough to prove that the sets of names match.
  size_t na = a->contents ? a->contents->size() : 0, nb = b->contents ? b->contents->size() : 0;
  if (na != nb) return false;
  if (na == 0) return true;
  for (const auto& [name, child] : *a->contents) {
    auto it = b->contents->find(name);
    if (it == b->contents->end() || !Equal(child.get(), it->second.get(), true)) return false;
  }
  return true;
}

std::shared_ptr<Entry> Copy(const Entry* e, EntryCopyBehavior behavior) {
  if (!e) return nullptr;
  auto c = std::make_shared<Entry>();
  c->kind = e->kind;
  c->executable = e->executable;
  c->digest = e->digest;
  c->target = e->target;
  c->problem = e->problem;
  // The map is left unset, so a directory trimmed this way looks like one without children.
  if (behavior == EntryCopyBehavior::WithoutContents) return c;
  // Without this check a value outside 0 to 3 would fall into the default case below and pass as a
  // shallow copy.
  if (static_cast<int>(behavior) < 0 || static_cast<int>(behavior) > 3) base::ThrowPanic("unhandled entry copy behavior");
  if (!e->HasChildren()) return c;
  c->contents.emplace();
  for (const auto& [name, child] : *e->contents) {
    EntryPtr copied;
    switch (behavior) {
      case EntryCopyBehavior::Full:
        copied = Copy(child.get(), behavior);
        break;
      // Directories get copies that the caller may modify, while files, links and other leaves
      // stay shared with the source tree.
      case EntryCopyBehavior::DirectoryStructure:
        if (child && (child->kind == EntryKind::Directory || child->kind == EntryKind::PhantomDirectory))
          copied = Copy(child.get(), behavior);
        else
          copied = child;
        break;
      // The new top entry has its own map, but the children in it are the source's own.
      default:
        copied = child;
        break;
    }
    // Names arrive in sorted order, so the end is the right hint and each insertion takes constant
    // time on average.
    c->contents->emplace_hint(c->contents->end(), name, std::move(copied));
  }
  return c;
}

// Keeps only directories, files and symbolic links. An untracked, problematic or phantom entry
// becomes null and is dropped by its parent along with its subtree. Files, links and childless
// directories are shared with the input; directories with children are rebuilt.
EntryPtr Synchronizable(const EntryPtr& e) {
  if (!e) return nullptr;
  switch (e->kind) {
    case EntryKind::Directory: {
      if (!e->HasChildren()) return e;
      auto r = std::make_shared<Entry>();
      r->kind = e->kind;
      r->executable = e->executable;
      r->digest = e->digest;
      r->target = e->target;
      r->contents.emplace();
      for (const auto& [name, child] : *e->contents) {
        if (auto s = Synchronizable(child)) r->contents->emplace_hint(r->contents->end(), name, std::move(s));
      }
      return r;
    }
    case EntryKind::File:
    case EntryKind::SymbolicLink:
      return e;
    default:
      return nullptr;
  }
}

base::Error EnsureValid(const Problem* p) {
  if (!p) return Fail("nil problem");
  if (p->error.empty()) return Fail("empty or missing error message");
  return {};
}

std::vector<Problem> Problems(const EntryPtr& e) {
  std::vector<Problem> out;
  Walk(
      e, "",
      [&](const std::string& path, const EntryPtr& entry) {
        // Paths are relative to the root, so a problematic root is reported with an empty path.
        if (entry && entry->kind == EntryKind::Problematic) out.push_back({path, entry->problem});
      },
      false);
  return out;
}

void SortProblems(std::vector<Problem>& problems) {
  // Stable, so problems with the same path keep their order.
  std::stable_sort(problems.begin(), problems.end(),
                   [](const Problem& a, const Problem& b) { return fastpath::Less(a.path, b.path); });
}

base::Error EnsureValid(const Archive* a, bool requireSynchronizable) {
  if (!a) return Fail("nil archive");
  if (auto err = EnsureValid(a->content.get(), requireSynchronizable)) return base::Wrap(err, "invalid archive content");
  return {};
}

base::Error EnsureValid(const Snapshot* s) {
  if (!s) return Fail("nil snapshot");
  if (auto err = EnsureValid(s->content.get(), false)) return base::Wrap(err, "invalid snapshot content");
  return {};
}

bool Equal(const Snapshot& a, const Snapshot& b) {
  // The directory, file, link and size totals take no part in the comparison.
  return Equal(a.content.get(), b.content.get(), true) && a.preservesExecutability == b.preservesExecutability &&
         a.decomposesUnicode == b.decomposesUnicode;
}

void ToProto(const Entry& e, ::core::Entry& p) {
  // The cast relies on both enums using the same numbers; FromProto makes the same assumption in
  // reverse.
  p.set_kind(static_cast<::core::EntryKind>(e.kind));
  if (e.digest) p.set_digest(*e.digest);
  p.set_executable(e.executable);
  p.set_target(e.target);
  p.set_problem(e.problem);
  if (e.contents) {
    auto& m = *p.mutable_contents();
    for (const auto& [name, child] : *e.contents)
      if (child) ToProto(*child, m[name]);
  }
}

EntryPtr FromProto(const ::core::Entry& p) {
  auto e = std::make_shared<Entry>();
  e->kind = static_cast<EntryKind>(p.kind());
  // An empty digest and an empty map both come back as unset, since the wire form has no separate
  // mark for them.
  if (!p.digest().empty()) e->digest = p.digest();
  e->executable = p.executable();
  e->target = p.target();
  e->problem = p.problem();
  if (!p.contents().empty()) {
    e->contents.emplace();
    for (const auto& [name, child] : p.contents()) e->contents->emplace(name, FromProto(child));
  }
  return e;
}

namespace {

bool Parse(std::string_view data, google::protobuf::MessageLite& m) {
  return encoding::ParseMessage(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()), m);
}


}  // namespace

namespace {

// The wire form of a tree written straight from it, without a message built for every entry
// first (which took longer than the scan that made the tree): byte for byte what the
// generated code's deterministic serialization gives, fields in number order and map entries
// in key order, each with its key and value.
class treeWriter {
 public:
  // The encoded size of e, after which the sizes of its subtree are known to Write.
  size_t Measure(const Entry& e) {
    // The slot is taken before the children are measured, so sizes_ lists entries parent first. A
    // root with a, a/x and b gives root, a, a/x, b. An index is kept instead of a reference
    // because the recursive calls grow the vector.
    const size_t at = sizes_.size();
    sizes_.push_back(0);
    size_t n = 0;
    // The directory kind is the zero default, which protobuf leaves off the wire; empty strings
    // and false are skipped below for the same reason.
    if (e.kind != EntryKind::Directory) n += 1 + VarintSize(KindValue(e.kind));
    if (e.contents) {
      for (const auto& [name, child] : *e.contents) {
        if (!child) continue;
        // A map entry is a nested message with the key and the value as its two fields. For the
        // name "a" and an empty directory that is 3 + 2 = 5 bytes, and 7 with the entry's own tag
        // and length: 2a 05 0a 01 61 12 00.
        const size_t entry = Field(name.size()) + Field(Measure(*child));
        n += Field(entry);
      }
    }
    if (e.digest && !e.digest->empty()) n += Field(e.digest->size());
    if (e.executable) n += 2;
    if (!e.target.empty()) n += Field(e.target.size());
    if (!e.problem.empty()) n += Field(e.problem.size());
    sizes_[at] = n;
    return n;
  }

  // Writes e, measured last, in the order Measure went.
  void Write(const Entry& e, std::string& out) {
    // Steps past this entry's own slot, so next_ then points at the first child's size. Each
    // child's Write moves it past that child's whole subtree, on to the next sibling.
    ++next_;
    if (e.kind != EntryKind::Directory) {
      out += '\x08';
      Varint(KindValue(e.kind), out);
    }
    if (e.contents) {
      for (const auto& [name, child] : *e.contents) {
        // Must skip the same children as Measure, or every later size would belong to the wrong
        // entry.
        if (!child) continue;
        // Read before the recursive Write, which advances next_.
        const size_t size = sizes_[next_];
        // A protobuf tag is the field number shifted left by three plus the wire type, so 0x2a is
        // field 5 with a length. All field numbers here are at most 15, which keeps each tag to
        // one byte.
        out += '\x2a';
        Varint(Field(name.size()) + Field(size), out);
        Bytes('\x0a', name, out);
        out += '\x12';
        Varint(size, out);
        Write(*child, out);
      }
    }
    if (e.digest && !e.digest->empty()) Bytes('\x42', *e.digest, out);
    // Tag and value in one literal, the two bytes Measure counted.
    if (e.executable) out += "\x48\x01";
    if (!e.target.empty()) Bytes('\x62', e.target, out);
    if (!e.problem.empty()) Bytes('\x7a', e.problem, out);
  }

  // Seven bits fit in each byte: 127 takes one byte, 128 takes two, and zero still takes one.
  static size_t VarintSize(uint64_t v) {
    size_t n = 1;
    while (v >= 0x80) {
      v >>= 7;
      ++n;
    }
    return n;
  }
  static void Varint(uint64_t v, std::string& out) {
    while (v >= 0x80) {
      // The low seven bits go first, with the high bit set to say that more follow. 300 is written
      // as ac 02.
      out += static_cast<char>(v | 0x80);
      v >>= 7;
    }
    out += static_cast<char>(v);
  }
  // A length-delimited field of n bytes with a one-byte tag.
  static size_t Field(size_t n) { return 1 + VarintSize(n) + n; }

 private:
  // An enum goes as its int32 value, sign-extended.
  static uint64_t KindValue(EntryKind k) {
    // A negative value would become a large unsigned number and take ten bytes, as protobuf
    // encodes negative enums.
    return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(k)));
  }
  static void Bytes(char tag, std::string_view b, std::string& out) {
    out += tag;
    Varint(b.size(), out);
    out += b;
  }

  // Sizes in the order of the walk, consumed by Write through next_. Neither is reset, so a Write
  // has to follow the Measure of the same, unchanged tree.
  std::vector<size_t> sizes_;
  size_t next_ = 0;
};

// A message whose field 1 is the tree, then the rest.
void WriteContent(const EntryPtr& content, std::string& out, size_t rest) {
  // Field 1 is left out for null content, whereas an empty directory is written as 0a 00. That
  // difference lets has_content restore null on reading.
  if (!content) {
    out.reserve(rest);
    return;
  }
  treeWriter w;
  const size_t size = w.Measure(*content);
  // The sizes are known by now, so one allocation holds the tree and the rest that the caller
  // announced.
  out.reserve(treeWriter::Field(size) + rest);
  out += '\x0a';
  treeWriter::Varint(size, out);
  w.Write(*content, out);
}

void WriteUint(char tag, uint64_t v, std::string& out) {
  if (v == 0) return;
  out += tag;
  treeWriter::Varint(v, out);
}

}  // namespace

std::string MarshalArchive(const Archive& a) {
  std::string out;
  WriteContent(a.content, out, 0);
  return out;
}

base::Result<Archive> UnmarshalArchive(std::string_view data) {
  // Protobuf messages are limited to 2 GiB and their sizes are held as int, so larger input is
  // refused before parsing.
  if (data.size() > static_cast<size_t>(INT32_MAX)) return base::Error::New("archive too large");
  ::core::Archive p;
  if (!Parse(data, p)) return base::Error::New("unable to unmarshal archive");
  Archive a;
  if (p.has_content()) a.content = FromProto(p.content());
  return a;
}

std::string MarshalSnapshot(const Snapshot& s) {
  std::string out;
  // Room for the fields after the tree: two booleans of 2 bytes each, and four counters of a tag
  // plus a varint of at most 10 bytes, 48 in all.
  WriteContent(s.content, out, 4 + 4 * 11);
  // Written in field number order, after the tree in field 1, to match what deterministic
  // serialization gives.
  WriteUint('\x10', s.preservesExecutability, out);
  WriteUint('\x18', s.decomposesUnicode, out);
  WriteUint('\x20', s.directories, out);
  WriteUint('\x28', s.files, out);
  WriteUint('\x30', s.symbolicLinks, out);
  WriteUint('\x38', s.totalFileSize, out);
  return out;
}

base::Result<Snapshot> UnmarshalSnapshot(std::string_view data) {
  if (data.size() > static_cast<size_t>(INT32_MAX)) return base::Error::New("snapshot too large");
  ::core::Snapshot p;
  if (!Parse(data, p)) return base::Error::New("unable to unmarshal snapshot");
  Snapshot s;
  // Content stays null when the field was absent, so a snapshot of nothing doesn't turn into an
  // empty directory.
  if (p.has_content()) s.content = FromProto(p.content());
  s.preservesExecutability = p.preservesexecutability();
  s.decomposesUnicode = p.decomposesunicode();
  s.directories = p.directories();
  s.files = p.files();
  s.symbolicLinks = p.symboliclinks();
  s.totalFileSize = p.totalfilesize();
  return s;
}

base::Error SaveArchive(const std::string& path, const Archive& a) {
  // The callback does the encoding and hands its bytes to MarshalAndSave, which takes a byte
  // vector and not a string.
  return encoding::MarshalAndSave(path, [&]() -> base::Result<std::vector<uint8_t>> {
    std::string data = MarshalArchive(a);
    return std::vector<uint8_t>(data.begin(), data.end());
  });
}

base::Result<Archive> LoadArchive(const std::string& path) {
  // A Result needs a value or an error from the start; this one is replaced once the callback has
  // parsed the data.
  base::Result<Archive> out = base::Error::New("unable to unmarshal archive");
  auto err = encoding::LoadAndUnmarshal(path, [&](std::span<const uint8_t> data) -> base::Error {
    // The archive leaves the callback through the captured out, as the callback itself can only
    // return an error.
    out = UnmarshalArchive(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    return out.ok() ? base::Error() : out.error();
  });
  if (err) return err;
  return out;
}

}  // namespace norvak::sync::core
