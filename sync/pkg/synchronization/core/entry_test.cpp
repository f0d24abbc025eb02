/*
 * Pins down the entry model by building small trees by hand and checking how they are validated,
 * counted, compared, copied and filtered. Error messages are compared word for word, so a reworded
 * one fails here. Several checks compare node addresses, because which nodes a copy shares matters
 * as much as what it holds. The last two tests compare encoded bytes with those of the generated
 * protobuf code and send trees through encoding and back.
 */
#include "sync/pkg/synchronization/core/entry.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <gtest/gtest.h>

#include "sync/pkg/encoding/encoding.h"
#include "sync/pkg/stream/io.h"
#include "sync/pkg/synchronization/core/change.h"
#include "sync/pkg/synchronization/core/entry.pb.h"

namespace norvak::sync::core {
namespace {

// Published entries may be shared by several trees, so a change made through this cast shows up in
// each of them. The tests use it only on nodes they have just made.
std::shared_ptr<Entry> Mutable(EntryPtr e) { return std::const_pointer_cast<Entry>(std::move(e)); }

TEST(Entries, Validity) {
  auto withChild = [](EntryKind kind, std::string name, EntryPtr child) {
    auto e = std::make_shared<Entry>();
    e->kind = kind;
    e->contents.emplace();
    e->contents->emplace(std::move(name), std::move(child));
    return EntryPtr(e);
  };
  // The same entry serves two cases below: when synchronizable content is required, the untracked
  // kind is what gets reported; otherwise the stray problem is.
  auto untrackedWithProblem = Mutable(Copy(NewUntracked().get(), EntryCopyBehavior::Full));
  untrackedWithProblem->problem = "x";
  // A digest that is present but empty still counts as present, which is enough for a link to be
  // refused.
  auto linkWithDigest = Mutable(NewSymbolicLink("t"));
  linkWithDigest->digest = "";
  auto execDir = Mutable(NewDirectory());
  execDir->executable = true;
  struct Case {
    const char* name;
    EntryPtr entry;
    bool requireSynchronizable;
    std::string want;
  } cases[] = {
      {"null", nullptr, true, ""},
      {"executable file", NewFile("d", true), true, ""},
      {"file without digest", NewFile(""), false, "file with empty digest detected"},
      {"executable directory", execDir, false, "executable directory detected"},
      {"dot child", withChild(EntryKind::Directory, ".", NewFile("d")), false, "dot name detected"},
      {"dotdot child", withChild(EntryKind::Directory, "..", NewFile("d")), false, "dot name detected"},
      {"slash child", withChild(EntryKind::Directory, "a/b", NewFile("d")), false, "content name contains path separator"},
      {"empty child name", withChild(EntryKind::Directory, "", NewFile("d")), false, "empty content name detected"},
      {"null child", withChild(EntryKind::Directory, "a", nullptr), false, "nil content detected"},
      {"untracked required", untrackedWithProblem, true, "untracked content is not synchronizable"},
      {"untracked with problem", untrackedWithProblem, false, "non-empty problem detected for untracked content"},
      {"dir with untracked", withChild(EntryKind::Directory, "u", NewUntracked()), false, ""},
      {"dir with untracked required", withChild(EntryKind::Directory, "u", NewUntracked()), true,
       "untracked content is not synchronizable"},
      {"phantom with problematic", withChild(EntryKind::PhantomDirectory, "p", NewProblematic("e")), false, ""},
      {"phantom required", withChild(EntryKind::PhantomDirectory, "p", NewProblematic("e")), true,
       "phantom directory is not fully synchronizable"},
      {"problematic without problem", NewProblematic(""), false, "empty problem detected for problematic content"},
      {"link with present digest", linkWithDigest, false, "non-nil symbolic link digest detected"},
      {"link without target", NewSymbolicLink(""), false, "symbolic link with empty target detected"},
  };
  for (const auto& c : cases) {
    auto err = EnsureValid(c.entry.get(), c.requireSynchronizable);
    EXPECT_EQ(err ? err.Message() : "", c.want) << c.name;
  }
  // An archive without content is valid even when synchronizable content is required, but a null
  // archive pointer is not. An error from the content gets a prefix naming the archive.
  Archive nullContent;
  EXPECT_FALSE(EnsureValid(&nullContent, true));
  EXPECT_EQ(EnsureValid(static_cast<const Archive*>(nullptr), true).Message(), "nil archive");
  Archive bad{NewFile("")};
  EXPECT_EQ(EnsureValid(&bad, true).Message(), "invalid archive content: file with empty digest detected");
}

TEST(Entries, CountEqualCopy) {
  Contents ten;
  for (int i = 0; i < 10; i++) ten["f" + std::to_string(i)] = NewFile("d");
  // A phantom directory counts as nothing and hides its children too: ten files below it still
  // give 0. In the next tree the root, "a" and "b" make 3, and the untracked "u" adds nothing.
  auto phantom = Mutable(NewDirectory(ten));
  phantom->kind = EntryKind::PhantomDirectory;
  EXPECT_EQ(Count(phantom.get()), 0u);
  EXPECT_EQ(Count(NewDirectory({{"a", NewFile("d")}, {"b", NewFile("e")}, {"u", NewUntracked()}}).get()), 3u);

  auto d1 = NewDirectory({{"a", NewFile("d")}});
  auto d2 = NewDirectory({{"b", NewFile("d")}});
  EXPECT_TRUE(Equal(d1.get(), d2.get(), false));
  EXPECT_FALSE(Equal(d1.get(), d2.get(), true));
  // Comparison treats an absent digest and an empty one as the same, although validation can tell
  // them apart.
  auto absent = Mutable(NewFile("x"));
  absent->digest.reset();
  EXPECT_TRUE(Equal(absent.get(), NewFile("").get(), false));

  auto file = NewFile("d");
  auto sub = NewDirectory({{"x", NewFile("e")}});
  auto dir = NewDirectory({{"f", file}, {"s", sub}});
  // DirectoryStructure makes new nodes for the root and for "s" but keeps sharing the file node.
  // TopLevel renews just the root, so "s" stays the same node.
  auto copy = Copy(dir.get(), EntryCopyBehavior::DirectoryStructure);
  EXPECT_NE(copy.get(), dir.get());
  EXPECT_EQ(copy->contents->at("f").get(), file.get());
  EXPECT_NE(copy->contents->at("s").get(), sub.get());
  EXPECT_TRUE(Equal(copy.get(), dir.get(), true));
  auto top = Copy(dir.get(), EntryCopyBehavior::TopLevel);
  EXPECT_EQ(top->contents->at("s").get(), sub.get());
  EXPECT_FALSE(Copy(dir.get(), EntryCopyBehavior::WithoutContents)->contents.has_value());

  // A full copy turns a present but empty map into an absent one, so it need not match its source
  // in that respect.
  auto emptyMap = std::make_shared<Entry>();
  emptyMap->contents.emplace();
  EXPECT_FALSE(Copy(emptyMap.get(), EntryCopyBehavior::Full)->contents.has_value());
}

TEST(Entries, SynchronizableAndProblems) {
  auto onlyUntracked = NewDirectory({{"u", NewUntracked()}});
  auto s = Synchronizable(onlyUntracked);
  ASSERT_TRUE(s);
  EXPECT_NE(s.get(), onlyUntracked.get());
  EXPECT_TRUE(s->contents.has_value() && s->contents->empty());
  auto empty = NewDirectory();
  // Nothing had to be removed, so the same node comes back without a copy.
  EXPECT_EQ(Synchronizable(empty).get(), empty.get());
  auto file = NewFile("d");
  // "p" is dropped and "d" stays as an emptied directory, which leaves two children. Count gives 3
  // for the unfiltered tree: the root, "f" and "d", since problematic and untracked entries add
  // nothing.
  auto mixed = NewDirectory({{"f", file}, {"p", NewProblematic("bad")}, {"d", NewDirectory({{"u", NewUntracked()}})}});
  auto sm = Synchronizable(mixed);
  EXPECT_EQ(sm->contents->size(), 2u);
  EXPECT_EQ(sm->contents->at("f").get(), file.get());
  EXPECT_EQ(Count(mixed.get()), 3u);

  EXPECT_EQ(Problems(NewProblematic("root")), (std::vector<Problem>{{"", "root"}}));
  // Byte order would put "a.b" before "a/x", because '.' sorts below '/'. The expected order goes
  // by path components, where "a" comes before "a.b".
  auto tree = NewDirectory({{"b", NewProblematic("two")},
                            {"a", NewDirectory({{"x", NewProblematic("one")}})},
                            {"a.b", NewProblematic("three")}});
  auto problems = Problems(tree);
  SortProblems(problems);
  EXPECT_EQ(problems, (std::vector<Problem>{{"a/x", "one"}, {"a.b", "three"}, {"b", "two"}}));
}

TEST(Entries, KindText) {
  EntryKind k = EntryKind::File;
  // Kind names are matched with their case, and a failed parse leaves the output variable alone.
  EXPECT_EQ(UnmarshalText("Directory", k).Message(), "unknown entry kind: Directory");
  EXPECT_EQ(k, EntryKind::File);
  EXPECT_FALSE(UnmarshalText("phantom-directory", k));
  EXPECT_EQ(k, EntryKind::PhantomDirectory);
  EXPECT_EQ(MarshalText(static_cast<EntryKind>(3)), "unknown");
  EXPECT_EQ(MarshalText(EntryKind::SymbolicLink), "symlink");
}

// What the generated code writes for the same tree, deterministically.
std::string GeneratedEncoding(const google::protobuf::Message& m) {
  std::string out;
  {
    // The streams must be destroyed before out is read: the coded stream gives back its unused
    // buffer space only then, and until that point the string may be longer than the message.
    google::protobuf::io::StringOutputStream raw(&out);
    google::protobuf::io::CodedOutputStream coded(&raw);
    // Map fields otherwise have no fixed order, which would make a byte comparison meaningless.
    coded.SetSerializationDeterministic(true);
    m.SerializeToCodedStream(&coded);
  }
  return out;
}

TEST(Entries, MarshalledTreesAreTheGeneratedEncoding) {
  // Every field, names past one byte of length, a subtree past one byte of size, absent and
  // empty contents, a gap left by a missing child, and kinds of every size.
  std::string longName(300, 'n');
  Contents big;
  for (int i = 0; i < 40; i++) big.emplace("f" + std::to_string(i), NewFile(std::string(20, static_cast<char>(i))));
  auto untracked = std::make_shared<Entry>();
  untracked->kind = EntryKind::Untracked;
  auto phantom = std::make_shared<Entry>();
  phantom->kind = EntryKind::PhantomDirectory;
  phantom->contents.emplace();
  auto strange = std::make_shared<Entry>();
  // A negative enum value is sign-extended to 64 bits on the wire and takes ten bytes.
  strange->kind = static_cast<EntryKind>(-3);  // as a peer may send it
  auto tree = NewDirectory({{"x", NewFile(std::string(20, '\x01'), true)},
                            {"l", NewSymbolicLink("x")},
                            {"empty", NewDirectory()},
                            {"p", NewProblematic("bad")},
                            {longName, NewDirectory(std::move(big))},
                            {"\xc3\xa9t\xc3\xa9", untracked},
                            {"phantom", phantom},
                            {"strange", strange},
                            {"gone", nullptr}});
  ::core::Archive archive;
  ToProto(*tree, *archive.mutable_content());
  EXPECT_EQ(MarshalArchive(Archive{tree}), GeneratedEncoding(archive));
  EXPECT_EQ(MarshalArchive(Archive{}), GeneratedEncoding(::core::Archive()));

  for (const Snapshot& snap : {Snapshot{tree, true, true, 3, 41, 1, uint64_t{1} << 40}, Snapshot{}}) {
    ::core::Snapshot p;
    // Calling mutable_content would by itself mark the content as present, so a null tree must
    // skip it.
    if (snap.content) ToProto(*snap.content, *p.mutable_content());
    p.set_preservesexecutability(snap.preservesExecutability), p.set_decomposesunicode(snap.decomposesUnicode);
    p.set_directories(snap.directories), p.set_files(snap.files);
    p.set_symboliclinks(snap.symbolicLinks), p.set_totalfilesize(snap.totalFileSize);
    EXPECT_EQ(MarshalSnapshot(snap), GeneratedEncoding(p));
  }
}

TEST(Entries, ArchiveAndSnapshotRoundTrip) {
  auto tree = NewDirectory({{"f", NewFile(std::string(20, '\x01'), true)},
                            {"l", NewSymbolicLink("f")},
                            {"e", NewDirectory()},
                            {"p", NewProblematic("bad")}});
  auto back = UnmarshalArchive(MarshalArchive(Archive{tree}));
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_TRUE(Equal(back->content.get(), tree.get(), true));
  EXPECT_EQ(MarshalArchive(Archive{tree}), MarshalArchive(*back));  // deterministic

  auto none = UnmarshalArchive(MarshalArchive(Archive{}));
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->content, nullptr);

  // A deep tree must survive the trip: real trees exceed the decoder's default nesting.
  EntryPtr deep = NewFile("d");
  // Each pass wraps the tree in one more directory, so the file ends up 300 levels down, against
  // protobuf's usual limit of 100 nested messages.
  for (int i = 0; i < 300; i++) deep = NewDirectory({{"d", deep}});
  auto deepBack = UnmarshalArchive(MarshalArchive(Archive{deep}));
  ASSERT_TRUE(deepBack.ok()) << deepBack.error().Message();
  EXPECT_TRUE(Equal(deepBack->content.get(), deep.get(), true));
  // And so must it between the endpoints, framed as the protocol frames its messages.
  stream::BytesWriter wire;
  ::core::Archive sent;
  ToProto(*deep, *sent.mutable_content());
  ASSERT_FALSE(encoding::ProtobufEncoder(&wire).Encode(sent));
  stream::BytesReader in(wire.bytes);
  ::core::Archive received;
  ASSERT_FALSE(encoding::ProtobufDecoder(&in).Decode(received));
  EXPECT_TRUE(Equal(FromProto(received.content()).get(), deep.get(), true));

  Snapshot snap{tree, true, false, 2, 1, 1, 5};
  auto snapBack = UnmarshalSnapshot(MarshalSnapshot(snap));
  ASSERT_TRUE(snapBack.ok());
  EXPECT_TRUE(Equal(snap, *snapBack));
  EXPECT_EQ(snapBack->totalFileSize, 5u);

  // Bytes that do not parse must give an error result rather than a partly filled archive.
  EXPECT_FALSE(UnmarshalArchive(std::string("\x0a\x05\x08", 3)).ok());
}

}  // namespace
}  // namespace norvak::sync::core
