/*
 * Pins the behaviour of the protobuf support code on the build-graph messages: wire bytes, decode
 * errors, equality, copying, digests and JSON. Most tests are tables whose rows name a message
 * type, so that New or FromText can build the record at run time; the result is then compared as
 * bytes, as text or with Equal. Unmarshal adds to the record it is given, and some tests depend on
 * that by decoding twice into one record. Small tests of the helpers in ops.h stand between the
 * tables, and a round trip over all message types closes the file.
 */
#include "buildengine/solver/pb/ops.h"

#include <gtest/gtest.h>

#include "common/pkg/protosupport/protosupport.h"
#include "common/pkg/protosupport/testing.h"

namespace norvak::buildengine::solver::pb {
namespace {

namespace ps = protosupport;
using ps::testing::FromText;
using ps::testing::Hex;
using ps::testing::New;
using ps::testing::Unhex;

struct Golden {
  const char* type;
  const char* text;  // the record in the text format
  const char* hex;   // its encoding
};

// The worked byte examples: our encoder writes them, and our decoder and the generated one read
// them back to the same record.
TEST(OpsWire, GoldenEncodings) {
  // A tag byte is the field number times 8 plus the wire type. "0A 03 0A 01 64 12 00" is field 1
  // with 3 bytes, which hold field 1 with the one byte 'd', then field 2 with none. The member of
  // a oneof comes after the ordinary fields whatever its number: platform (52, field 10) stands
  // before exec (12, field 2). A value of -1 is sign-extended to 64 bits and takes ten bytes. A
  // oneof member set to zero is still written, as in byID: 0, and a map entry writes both key and
  // value even when they are empty.
  const Golden cases[] = {
      {"pb.Op", "", ""},
      {"pb.Op", "inputs { digest: 'd' } exec {}", "0A 03 0A 01 64 12 00"},
      {"pb.Op", "inputs { digest: 'd' } platform { OS: 'linux' } exec {}",
       "0A 03 0A 01 64 52 07 12 05 6C 69 6E 75 78 12 00"},
      {"pb.Op", "constraints { filter: '' } source {}", "5A 02 0A 00 1A 00"},
      {"pb.Input", "index: -1", "10 FF FF FF FF FF FF FF FF FF 01"},
      {"pb.Platform", "OS: 'l' OSFeatures: '' OSFeatures: 'a'", "12 01 6C 2A 00 2A 01 61"},
      {"pb.UserOpt", "byID: 0", "10 00"},
      {"pb.UserOpt", "byName {}", "0A 00"},
      {"pb.ChownOpt", "user {}", "0A 00"},
      {"pb.SourceOp", "attrs { key: '' value: '' }", "12 04 0A 00 12 00"},
      {"pb.SourceOp", "identifier: 'x' attrs { key: 'k' value: 'v' }", "0A 01 78 12 06 0A 01 6B 12 01 76"},
      {"pb.BuildOp", "attrs { key: 'k' value: 'v' }", "22 06 0A 01 6B 12 01 76"},
      {"pb.BuildOp", "inputs { key: 'a' value {} }", "12 05 0A 01 61 12 00"},
      {"pb.BuildOp", "builder: -1 def {}", "08 FF FF FF FF FF FF FF FF FF 01 1A 00"},
      {"pb.OpMetadata", "caps { key: 'a' value: false }", "2A 05 0A 01 61 10 00"},
      {"pb.OpMetadata", "ignore_cache: true", "08 01"},
      {"pb.OpMetadata", "export_cache {} progress_group {}", "22 00 32 00"},
      {"pb.ProgressGroup", "weak: true", "18 01"},
      {"pb.Definition", "def: '' metadata { key: '' value {} }", "0A 00 12 04 0A 00 12 00"},
      {"pb.Source", "locations { key: '' value {} }", "0A 04 0A 00 12 00"},
      {"pb.Location", "sourceIndex: 1 ranges { start { line: 2 character: 3 } }",
       "08 01 12 06 0A 04 08 02 10 03"},
      {"pb.Location", "sourceIndex: -1", "08 FF FF FF FF FF FF FF FF FF 01"},
      {"pb.Range", "start {}", "0A 00"},
      {"pb.Meta", "validExitCodes: [0, 1, -1]", "62 0C 00 01 FF FF FF FF FF FF FF FF FF 01"},
      {"pb.Meta", "args: '' proxy_env {}", "0A 00 2A 00"},
      {"pb.ExecOp",
       "meta { args: 'sh' args: '-c' cwd: '/' removeMountStubsRecursive: true validExitCodes: [0, -1] } network: HOST",
       "0A 1A 0A 02 73 68 0A 02 2D 63 1A 01 2F 58 01 62 0B 00 FF FF FF FF FF FF FF FF FF 01 18 01"},
      {"pb.ExecOp", "network: 7", "18 07"},
      {"pb.Ulimit", "Soft: -1", "10 FF FF FF FF FF FF FF FF FF 01"},
      {"pb.Mount", "input: -1 dest: '/' output: -1",
       "08 FF FF FF FF FF FF FF FF FF 01 1A 01 2F 20 FF FF FF FF FF FF FF FF FF 01"},
      {"pb.Mount", "mountType: CACHE cacheOpt { ID: 'x' sharing: LOCKED }", "30 03 A2 01 05 0A 01 78 10 02"},
      {"pb.Mount", "contentCache: ON cacheOpt {}", "A2 01 00 C0 01 01"},
      {"pb.Mount", "mountType: -1", "30 FF FF FF FF FF FF FF FF FF 01"},
      {"pb.SecretOpt", "mode: 256", "20 80 02"},
      {"pb.FileOp", "actions {}", "12 00"},
      {"pb.FileAction", "input: -1 copy {}", "08 FF FF FF FF FF FF FF FF FF 01 22 00"},
      {"pb.FileActionCopy", "mode: -1", "20 FF FF FF FF FF FF FF FF FF 01"},
      {"pb.FileActionCopy", "include_patterns: '' include_patterns: 'a'", "62 00 62 01 61"},
      {"pb.FileActionCopy", "modeStr: 'u+x'", "7A 03 75 2B 78"},
      {"pb.FileActionCopy", "owner {}", "1A 00"},
      {"pb.FileActionRm", "allowNotFound: true", "10 01"},
      {"pb.MergeOp", "inputs {} inputs { input: 2 }", "0A 00 0A 02 08 02"},
      {"pb.DiffOp", "lower {}", "0A 00"},
  };
  // GoldenFault answers with an empty string when nothing is wrong, so comparing with "" puts its
  // description into the failure message.
  for (const Golden& c : cases) {
    EXPECT_EQ(ps::testing::GoldenFault(c.type, c.text, c.hex), "") << c.type << " {" << c.text << "}";
  }
}

TEST(OpsWire, MarshalToSizedBufferEndsAtTheEndAndLeavesTheFrontAlone) {
  auto m = FromText("pb.Op", "inputs { digest: 'd' } exec {}");
  // The message needs 7 of the 10 bytes and is placed against the end, so the first three stay 'x'
  // (78). The returned count tells the caller where it begins: 10 - 7 = 3.
  std::string buf(10, 'x');
  EXPECT_EQ(ps::MarshalToSizedBuffer(*m, buf), 7u);
  EXPECT_EQ(Hex(buf), "78 78 78 0A 03 0A 01 64 12 00");
  // MarshalTo fills from the front instead: with 9 bytes of room, the last two stay 'y' (79).
  std::string front(9, 'y');
  EXPECT_EQ(ps::MarshalTo(*m, front), 7u);
  EXPECT_EQ(Hex(front), "0A 03 0A 01 64 12 00 79 79");
}

struct Malformed {
  const char* type;
  const char* hex;
  const char* error;
};

TEST(OpsWire, DecodeErrors) {
  // The texts are compared exactly, down to the field names, which are written like IgnoreCache
  // and not ignore_cache. In "08 00" the tag means field 1 with wire type 0, but Inputs needs type
  // 2. "12 01" promises one byte that is not there. A length of nine FF and 01 is 2^64 - 1, which
  // read as signed is -1, hence the negative length. A varint may have ten bytes; if the tenth
  // still asks for another, the error is an overflow, even when the input ends there.
  const Malformed cases[] = {
      {"pb.Op", "00", "proto: Op: illegal tag 0 (wire type 0)"},
      {"pb.Op", "04", "proto: Op: wiretype end group for non-group"},
      {"pb.Op", "FF FF FF FF FF FF FF FF FF FF 01", "proto: integer overflow"},
      {"pb.Op", "80", "unexpected EOF"},
      {"pb.Op", "08 00", "proto: wrong wireType = 0 for field Inputs"},
      {"pb.Op", "12 01", "unexpected EOF"},
      {"pb.Op", "7E", "proto: illegal wireType 6"},
      {"pb.Op", "0A 05 0A 03 64", "unexpected EOF"},
      {"pb.Input", "0A 02 61", "unexpected EOF"},
      {"pb.Input", "0A FF FF FF FF FF FF FF FF FF 01", "proto: negative length found during unmarshaling"},
      {"pb.Input", "12 00", "proto: wrong wireType = 2 for field Index"},
      {"pb.Platform", "2D", "proto: wrong wireType = 5 for field OSFeatures"},
      {"pb.Meta", "18 00", "proto: wrong wireType = 0 for field Cwd"},
      {"pb.Meta", "62 01 80", "unexpected EOF"},
      {"pb.ExecOp", "28 00", "proto: wrong wireType = 0 for field Secretenv"},
      {"pb.ExecOp", "30 00", "proto: wrong wireType = 0 for field CdiDevices"},
      {"pb.Mount", "0A 00", "proto: wrong wireType = 2 for field Input"},
      {"pb.Mount", "08 FF FF FF FF FF FF FF FF FF FF 01", "proto: integer overflow"},
      {"pb.OpMetadata", "0A 00", "proto: wrong wireType = 2 for field IgnoreCache"},
      {"pb.ProgressGroup", "0B", "proto: wrong wireType = 3 for field Id"},
      {"pb.BuildOp", "12 02 0A 05 41 41 41 41 41", "unexpected EOF"},
      {"pb.BuildOp", "12 02 1C 00", "proto: unexpected end of group"},
      {"pb.FileAction", "20 00", "proto: wrong wireType = 0 for field Copy"},
      {"pb.FileAction", "00", "proto: FileAction: illegal tag 0 (wire type 0)"},
      {"pb.FileAction", "0C", "proto: FileAction: wiretype end group for non-group"},
      {"pb.UserOpt", "08 00", "proto: wrong wireType = 0 for field ByName"},
      {"pb.UserOpt", "12 00", "proto: wrong wireType = 2 for field ByID"},
      {"pb.UserOpt", "10 FF FF FF FF FF FF FF FF FF FF", "proto: integer overflow"},
      {"pb.Definition", "08 00", "proto: wrong wireType = 0 for field Def"},
      {"pb.Location", "12 00 12 03 0A 01", "unexpected EOF"},
  };
  for (const Malformed& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.hex);
    auto m = New(c.type);
    // A new record for each row, since a failed decode may leave fields behind that the next row
    // would inherit.
    base::Error err = ps::Unmarshal(Unhex(c.hex), *m);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.error);
  }
}

// A shared error value, so that callers can test for it.
TEST(OpsWire, SharedErrorsAreTheSameValues) {
  auto m = New("pb.Input");
  EXPECT_TRUE(base::Is(ps::Unmarshal(Unhex("0A 02 61"), *m), base::ErrUnexpectedEOF));
  EXPECT_TRUE(base::Is(ps::Unmarshal(Unhex("10 FF FF FF FF FF FF FF FF FF FF 01"), *m), ps::ErrIntOverflow));
}

// Definition nests through SourceInfo without bound, so a hostile peer can nest as deep as its
// input is long.
std::string NestedDefinition(int levels) {
  // Puts a tag and a varint length before the inner bytes. The length goes out seven bits at a
  // time, lowest first, with the high bit set on all but the last byte: 300 becomes AC 02. The
  // loop tests its end after writing, so an empty inner still gets its length byte 00.
  auto wrap = [](char tag, const std::string& inner) {
    std::string out(1, tag);
    for (uint64_t n = inner.size(); ; n >>= 7) {
      out.push_back(static_cast<char>(n < 0x80 ? n : (n & 0x7F) | 0x80));
      if (n < 0x80) break;
    }
    return out + inner;
  };
  std::string def;
  // Built from the inside out, three nested messages per level. The first pass turns the empty
  // string into 1A 00, then 12 02 1A 00, then 1A 04 12 02 1A 00, and each later pass wraps what
  // the one before has made.
  for (int k = 0; k < levels; ++k) def = wrap(0x1A, wrap(0x12, wrap(0x1A, def)));
  return def;
}

TEST(OpsWire, NestingIsBounded) {
  auto shallow = New("pb.Definition");
  // 33 levels are 99 messages below the outermost and must still decode; 2000 levels are 6000 and
  // must be refused with the depth error, not run on until the stack is used up.
  EXPECT_FALSE(ps::Unmarshal(NestedDefinition(33), *shallow));
  auto deep = New("pb.Definition");
  base::Error err = ps::Unmarshal(NestedDefinition(2000), *deep);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, ps::ErrMaxDepth));
  auto groups = New("pb.Op");
  // 7B opens a group in field 15 (15 * 8 + 3), and none of the 50000 groups is closed. The depth
  // limit therefore has to hold while an unknown field is skipped too, and has to strike before
  // the missing end is noticed.
  EXPECT_TRUE(base::Is(ps::Unmarshal(std::string(50000, '\x7B'), *groups), ps::ErrMaxDepth));
}

TEST(OpsWire, Decoding) {
  struct Case {
    const char* name;
    const char* type;
    const char* hex;
    const char* want;  // text format of the result
  };
  // Integers are cut to size, not refused. 80 80 80 80 10 is 2^32, whose low 32 bits are 0, so the
  // position comes out empty, and FF FF FF FF 0F is 2^32 - 1, which as an int32 is -1. In a
  // ten-byte varint the last byte can add just bit 63, so 7F there counts like 01. For a oneof, a
  // second occurrence of the same member merges into the first, while a different member replaces
  // it. Exit codes are accepted singly (60) and packed (62), and an empty pack adds nothing.
  const Case cases[] = {
      {"int64 from ten bytes keeps the low bit of the last", "pb.Input", "10 FF FF FF FF FF FF FF FF FF 7F", "index: -1"},
      {"int32 keeps the low 32 bits", "pb.Position", "08 80 80 80 80 10", ""},
      {"int32 -1 from ten bytes", "pb.Position", "08 FF FF FF FF FF FF FF FF FF 01", "line: -1"},
      {"int32 -1 from five bytes", "pb.Position", "08 FF FF FF FF 0F", "line: -1"},
      {"bool from 2", "pb.ProgressGroup", "18 02", "weak: true"},
      {"exit codes single and packed", "pb.Meta", "60 05 62 01 05 62 00", "validExitCodes: [5, 5]"},
      {"exec then source keeps source", "pb.Op", "12 00 1A 00", "source {}"},
      {"two exec merge", "pb.Op", "12 04 0A 02 0A 00 12 04 0A 02 12 00", "exec { meta { args: '' env: '' } }"},
      {"two progress groups merge", "pb.OpMetadata", "32 06 0A 01 67 12 01 6E 32 03 12 01 6D",
       "progress_group { id: 'g' name: 'm' }"},
      {"map entry without key or value", "pb.SourceOp", "12 00", "attrs { key: '' value: '' }"},
      {"later map entry wins", "pb.SourceOp", "12 06 0A 01 6B 12 01 31 12 06 0A 01 6B 12 01 32",
       "attrs { key: 'k' value: '2' }"},
      {"map entry drops other fields", "pb.SourceOp", "12 05 0A 01 6B 18 01", "attrs { key: 'k' value: '' }"},
      {"map key read whatever its wire type", "pb.SourceOp", "12 03 08 01 61", "attrs { key: 'a' value: '' }"},
      {"caps value 2 is true", "pb.OpMetadata", "2A 05 0A 01 61 10 02", "caps { key: 'a' value: true }"},
      {"by ID then by name", "pb.UserOpt", "10 05 0A 02 0A 00", "byName { name: '' }"},
      {"by name then by ID", "pb.UserOpt", "0A 00 10 05", "byID: 5"},
      {"by ID of 2^32 is 0", "pb.UserOpt", "10 80 80 80 80 10", "byID: 0"},
      {"two lower fields merge", "pb.DiffOp", "0A 02 08 03 0A 02 08 04", "lower { input: 4 }"},
      {"mkdir then rm keeps rm", "pb.FileAction", "32 00 3A 00", "rm {}"},
      {"text is not checked for UTF-8", "pb.Meta", "0A 01 FF", "args: '\\377'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = New(c.type);
    ASSERT_FALSE(ps::Unmarshal(Unhex(c.hex), *got));
    auto want = FromText(c.type, c.want);
    ASSERT_NE(want, nullptr);
    EXPECT_TRUE(ps::Equal(got.get(), want.get())) << ps::String(got.get());
  }
}

TEST(OpsWire, AFailedOneofMemberLeavesTheHeldOne) {
  auto op = New("pb.Op");
  // 22 00 sets the file member. The second input starts a source member whose text promises five
  // bytes and has none, so it fails. The held member may thus be given up only once the new one
  // has been decoded whole.
  ASSERT_FALSE(ps::Unmarshal(Unhex("22 00"), *op));
  EXPECT_TRUE(ps::Unmarshal(Unhex("1A 02 0A 05"), *op));
  EXPECT_EQ(ps::String(op.get()), "file { }");
}

TEST(OpsWire, AFailureKeepsWhatCameBefore) {
  auto loc = New("pb.Location");
  // The first range is whole; the second announces a start of three bytes and has one left. Both
  // are counted, so a range joins the list before its content has been read. After an error a
  // caller must expect a partly filled record.
  ASSERT_TRUE(ps::Unmarshal(Unhex("12 02 0A 00 12 03 0A 03 08"), *loc));
  EXPECT_EQ(static_cast<const ::pb::Location&>(*loc).ranges_size(), 2);
}

TEST(OpsWire, UnknownFieldsAreKeptAndWrittenLast) {
  // Unknown fields move behind the known ones but keep their bytes. In the pb.Op row, 41 is field
  // 8 with eight bytes of payload; it comes in before exec (12 00) and goes out after it. The last
  // row shows that a whole group, from 1B to 1C, is kept in the same way.
  const struct {
    const char* type;
    const char* in;
    const char* out;
  } cases[] = {
      {"pb.FileOp", "0A 01 41", "0A 01 41"},
      {"pb.Op", "41 01 02 03 04 05 06 07 08 12 00", "12 00 41 01 02 03 04 05 06 07 08"},
      {"pb.Meta", "40 07 0A 00", "0A 00 40 07"},
      {"pb.Mount", "38 01 C0 01 01", "C0 01 01 38 01"},
      {"pb.OpMetadata", "1B 08 01 1C 32 00", "32 00 1B 08 01 1C"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto m = New(c.type);
    ASSERT_FALSE(ps::Unmarshal(Unhex(c.in), *m));
    // The expected text is decoded and printed again, so both sides have the same spacing and
    // letter case.
    EXPECT_EQ(Hex(ps::Marshal(*m)), Hex(Unhex(c.out)));
    auto plain = New(c.type);
    ASSERT_FALSE(ps::Unmarshal(ps::Marshal(*m), *plain));
    EXPECT_TRUE(ps::Equal(m.get(), plain.get()));
    // Dropping the unknown fields from one of two equal records must make them differ, which shows
    // that Equal takes unknown fields into account and does not compare the known ones alone.
    plain->GetReflection()->MutableUnknownFields(plain.get())->Clear();
    EXPECT_FALSE(ps::Equal(m.get(), plain.get()));
  }
}

TEST(OpsEquality, AbsentAndEmptyAreToldApartWhereItMatters) {
  // A message field that is present but empty differs from an absent one, and so does a oneof
  // member set to zero. Empty bytes in an ordinary field, as in data: '', equal an absent field.
  // The order of map entries does not matter, that of repeated values does, and a map entry
  // without a value equals one with an empty message.
  const struct {
    const char* type;
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"pb.Op", "platform {}", "", false},
      {"pb.Op", "exec {}", "", false},
      {"pb.Op", "exec {}", "source {}", false},
      {"pb.Meta", "proxy_env {}", "", false},
      {"pb.Mount", "cacheOpt {}", "", false},
      {"pb.ChownOpt", "user {}", "", false},
      {"pb.DiffOp", "lower {}", "", false},
      {"pb.Range", "start {}", "", false},
      {"pb.UserOpt", "byID: 0", "", false},
      {"pb.FileActionMkFile", "data: ''", "", true},
      {"pb.SourceOp", "attrs { key: 'a' value: '1' } attrs { key: 'b' value: '2' }",
       "attrs { key: 'b' value: '2' } attrs { key: 'a' value: '1' }", true},
      {"pb.SourceOp", "attrs { key: 'a' value: '1' }", "attrs { key: 'a' value: '2' }", false},
      {"pb.BuildOp", "inputs { key: 'a' }", "inputs { key: 'a' value {} }", true},
      {"pb.Platform", "OSFeatures: 'a' OSFeatures: 'b'", "OSFeatures: 'b' OSFeatures: 'a'", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    auto a = FromText(c.type, c.a);
    auto b = FromText(c.type, c.b);
    EXPECT_EQ(ps::Equal(a.get(), b.get()), c.equal);
    // Asked in both directions, since a comparison that walks the fields of its first argument
    // alone could miss what just the second one has.
    EXPECT_EQ(ps::Equal(b.get(), a.get()), c.equal);
  }
  auto op = New("pb.Op");
  EXPECT_TRUE(ps::Equal(nullptr, nullptr));
  EXPECT_FALSE(ps::Equal(op.get(), nullptr));
  // Both records are empty, so it is the message type alone that tells them apart.
  EXPECT_FALSE(ps::Equal(op.get(), New("pb.Input").get()));
}

TEST(OpsCopy, IsDeep) {
  auto src = FromText("pb.UserOpt", "byName { name: 'app' }");
  auto copy = ps::Clone(src.get());
  EXPECT_TRUE(ps::Equal(src.get(), copy.get()));
  // Changes a nested message, not a top-level field, because a copy that shared its submessages
  // would show up right here.
  static_cast<::pb::UserOpt&>(*copy).mutable_byname()->set_name("root");
  EXPECT_EQ(static_cast<::pb::UserOpt&>(*src).byname().name(), "app");
  // The type is spelled out because a bare nullptr gives the template nothing to deduce it from.
  EXPECT_EQ(ps::Clone<google::protobuf::Message>(nullptr), nullptr);
}

TEST(OpsDeterministic, SortsMapsRefusesBadTextAndDigests) {
  auto op = FromText("pb.Op", "inputs { digest: 'd' } exec {}");
  EXPECT_EQ(*Digest(static_cast<const Op&>(*op)),
            "sha256:9ae8bd5afec755f64af164675f9739b40982164b64990fb50790022d72a9a4dc");
  // The text lists key b before key a, but the bytes have 61 (a) before 62 (b). The digest is
  // taken over these sorted bytes, so it does not depend on the order of insertion. The length 13
  // is 19 in decimal: 3 bytes for the identifier and 8 for each entry.
  auto attrs = FromText("pb.Op", "source { identifier: 'x' attrs { key: 'b' value: '1' } attrs { key: 'a' value: '2' } }");
  EXPECT_EQ(Hex(*Marshal(static_cast<const Op&>(*attrs))),
            "1A 13 0A 01 78 12 06 0A 01 61 12 01 32 12 06 0A 01 62 12 01 31");
  EXPECT_EQ(*Digest(static_cast<const Op&>(*attrs)),
            "sha256:801294436fc64ec753b48fccf853b07d722935b750876288aaed83085816de50");
  // An Op with nothing set encodes to no bytes at all, so this is the SHA-256 of empty input.
  EXPECT_EQ(*Digest(Op()), "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  Op bad;
  // FF cannot occur in UTF-8. Marshal from ops.h refuses it, even two messages down, while the
  // plain ps::Marshal writes the byte as it is, so the two are not interchangeable.
  bad.mutable_exec()->mutable_meta()->add_args("\xFF");
  EXPECT_FALSE(Marshal(bad).ok());
  EXPECT_EQ(Hex(ps::Marshal(bad)), "12 05 0A 03 0A 01 FF");
  Op surrogate;
  // ED A0 80 would be U+D800, a surrogate, which UTF-8 does not allow. It sits in a map value, so
  // the check has to reach into maps as well.
  surrogate.mutable_source()->mutable_attrs()->insert({"k", "\xED\xA0\x80"});
  EXPECT_FALSE(Marshal(surrogate).ok());
  Op bytes;
  // data is a bytes field and not text, so the same FF is accepted here.
  bytes.mutable_file()->add_actions()->mutable_mkfile()->set_data("\xFF");
  EXPECT_TRUE(Marshal(bytes).ok());
}

TEST(OpsDefinition, IsNil) {
  EXPECT_TRUE(IsNil(nullptr));
  Definition def;
  // One def entry and no metadata: still nil.
  ASSERT_FALSE(ps::Unmarshal(Unhex("0A 01 41"), def));
  EXPECT_TRUE(IsNil(&def));
  // Decoded into the same record, this adds one metadata entry with an empty key and an empty
  // value. It is the number of entries that counts, not what they hold.
  ASSERT_FALSE(ps::Unmarshal(Unhex("12 04 0A 00 12 00"), def));
  EXPECT_FALSE(IsNil(&def));
  EXPECT_FALSE(IsNil(ps::Clone(&def).get()));
}

TEST(OpsPlatform, Spec) {
  Platform p;
  // The values all differ from one another, so two fields swapped in Spec would be noticed.
  p.set_architecture("arm64");
  p.set_os("linux");
  p.set_variant("v8");
  p.set_osversion("10");
  p.add_osfeatures("win32k");
  auto spec = Spec(p);
  EXPECT_EQ(spec.Architecture, "arm64");
  EXPECT_EQ(spec.OS, "linux");
  EXPECT_EQ(spec.Variant, "v8");
  EXPECT_EQ(spec.OSVersion, "10");
  EXPECT_EQ(spec.OSFeatures, std::vector<std::string>{"win32k"});
  EXPECT_TRUE(Spec(Platform()).OSFeatures.empty());
}

TEST(OpsJSON, Writing) {
  // A oneof is written under a key of its own, such as Op, Action or User, and that key stays when
  // no member is set. Zero values are left out, except for the three indices of pb.FileAction.
  // Enums are numbers (CACHE is 3), bytes are Base64 ('ab' is YWI=), map keys are sorted and < and
  // > are escaped. A user with ID 0 and one with nothing set give the same JSON, so this form
  // cannot tell them apart.
  const struct {
    const char* type;
    const char* text;
    const char* json;
  } cases[] = {
      {"pb.Op", "", R"({"Op":{}})"},
      {"pb.Op", "inputs { digest: 'd' index: -1 } inputs {} exec {} platform { Architecture: 'amd64' }",
       R"({"inputs":[{"digest":"d","index":-1},{}],"Op":{"exec":{}},"platform":{"Architecture":"amd64"}})"},
      {"pb.OpMetadata", "", "{}"},
      {"pb.OpMetadata", "export_cache {} caps { key: 'b' value: true } caps { key: 'a' value: false }",
       R"({"export_cache":{},"caps":{"a":false,"b":true}})"},
      {"pb.ProgressGroup", "id: 'g' name: 'n' weak: true", R"({"id":"g","name":"n","weak":true})"},
      {"pb.SourceInfo", "filename: 'f' data: 'ab'", R"({"filename":"f","data":"YWI="})"},
      {"pb.Location", "ranges { start { line: 0 character: 4 } }", R"({"ranges":[{"start":{"character":4}}]})"},
      {"pb.Meta", "proxy_env { http_proxy: 'p<>' }", R"({"proxy_env":{"http_proxy":"p\u003c\u003e"}})"},
      {"pb.Mount", "input: -1 mountType: CACHE cacheOpt {}", R"({"input":-1,"mountType":3,"cacheOpt":{}})"},
      {"pb.FileAction", "input: -1 copy {}", R"({"input":-1,"secondaryInput":0,"output":0,"Action":{"copy":{}}})"},
      {"pb.FileAction", "", R"({"input":0,"secondaryInput":0,"output":0,"Action":{}})"},
      {"pb.FileActionRm", "allowNotFound: true", R"({"allowNotFound":true})"},
      {"pb.FileActionCopy", "include_patterns: '*.txt'", R"({"include_patterns":["*.txt"]})"},
      {"pb.FileOp", "", "{}"},
      {"pb.UserOpt", "byName { name: 'app' }", R"({"User":{"byName":{"name":"app"}}})"},
      {"pb.UserOpt", "byID: 1000", R"({"User":{"byId":1000}})"},
      {"pb.UserOpt", "byID: 0", R"({"User":{}})"},
      {"pb.UserOpt", "", R"({"User":{}})"},
      {"pb.MergeOp", "inputs {} inputs { input: 1 }", R"({"inputs":[{},{"input":1}]})"},
      {"pb.DiffOp", "lower {} upper { input: 1 }", R"({"lower":{},"upper":{"input":1}})"},
      {"pb.Definition", "def: 'x' metadata { key: 'sha256:b' value {} } metadata { key: 'sha256:a' value { ignore_cache: true } }",
       R"({"def":["eA=="],"metadata":{"sha256:a":{"ignore_cache":true},"sha256:b":{}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = FromText(c.type, c.text);
    ASSERT_NE(m, nullptr);
    auto json = ps::MarshalJSON(*m);
    ASSERT_TRUE(json.ok());
    EXPECT_EQ(*json, c.json);
  }
}

TEST(OpsJSON, Reading) {
  // Reading replaces ordinary fields but treats oneofs apart: {} empties inputs, platform and
  // constraints of a pb.Op and leaves its file member. If the JSON has several members, the
  // declaration order decides and not the order in the text, so exec wins over the source written
  // before it. pb.UserOpt differs: with no User, or a null one, it becomes ID 0 even if a name was
  // held. Keys match without regard to case, yet includePatterns is not taken for
  // include_patterns.
  const struct {
    const char* name;
    const char* type;
    const char* before;  // text format
    const char* json;
    const char* after;  // text format
  } cases[] = {
      {"first member by declaration order", "pb.Op", "", R"({"Op":{"source":{},"exec":{}}})", "exec {}"},
      {"no member keeps the held one and replaces the rest", "pb.Op",
       "inputs {} file {} platform {} constraints {}", "{}", "file {}"},
      {"null input is an empty input", "pb.Op", "", R"({"inputs":[null]})", "inputs {}"},
      {"keys without regard to case", "pb.FileAction", "", R"({"action":{"mkdir":{}}})", "mkdir {}"},
      {"copy before rm", "pb.FileAction", "", R"({"Action":{"rm":{},"copy":{}}})", "copy {}"},
      {"indices are replaced, member kept", "pb.FileAction", "output: 5 rm {}", R"({"input":3})", "input: 3 rm {}"},
      {"empty user is by ID 0", "pb.UserOpt", "byName { name: 'x' }", "{}", "byID: 0"},
      {"null user is by ID 0", "pb.UserOpt", "", R"({"User":null})", "byID: 0"},
      {"by name wins over by ID", "pb.UserOpt", "", R"({"User":{"byName":{"name":"root"},"byId":5}})",
       "byName { name: 'root' }"},
      {"byID read as byId", "pb.UserOpt", "", R"({"user":{"byID":7}})", "byID: 7"},
      {"descriptor JSON names are not keys", "pb.FileActionCopy", "", R"({"includePatterns":["a"]})", ""},
      {"include patterns", "pb.FileActionCopy", "", R"({"include_patterns":["a"]})", "include_patterns: 'a'"},
      {"empty metadata map", "pb.Definition", "", R"({"metadata":{}})", ""},
      {"bytes from Base64", "pb.SourceInfo", "", R"({"data":"YWI="})", "data: 'ab'"},
      {"unknown keys ignored", "pb.Position", "", R"({"line":2,"column":3})", "line: 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from the row's earlier state and not from an empty record, because several rows are
    // about what reading keeps and what it clears.
    auto m = FromText(c.type, c.before);
    ASSERT_NE(m, nullptr);
    ASSERT_FALSE(ps::UnmarshalJSON(c.json, *m));
    auto want = FromText(c.type, c.after);
    ASSERT_NE(want, nullptr);
    EXPECT_TRUE(ps::Equal(m.get(), want.get())) << ps::String(m.get());
  }
}

TEST(OpsJSON, ReadingErrorsLeaveTheRecord) {
  // Each row fails at another point: JSON cut off, a string or a fraction where an integer
  // belongs, an ID below 0 or at 2^32, one past the largest 32-bit value, text that is not Base64,
  // and a number among strings three objects down.
  const struct {
    const char* type;
    const char* json;
  } cases[] = {
      {"pb.Op", R"({"inputs":[)"},
      {"pb.FileAction", R"({"input":"3"})"},
      {"pb.FileAction", R"({"input":1.5})"},
      {"pb.UserOpt", R"({"User":{"byId":-1}})"},
      {"pb.UserOpt", R"({"User":{"byId":4294967296}})"},
      {"pb.SourceInfo", R"({"data":"%%"})"},
      {"pb.Op", R"({"Op":{"exec":{"meta":{"args":[1]}}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto m = FromText(c.type, "");
    // The record is filled first, so that a field overwritten or cleared before the error was
    // found would show against the clone.
    ps::testing::Fill(*m, 0, 2);
    auto before = ps::Clone(m.get());
    EXPECT_TRUE(ps::UnmarshalJSON(c.json, *m));
    EXPECT_TRUE(ps::Equal(m.get(), before.get()));
  }
}

TEST(OpsReflection, TextAndEnums) {
  EXPECT_EQ(ps::EnumString(::pb::NetMode_descriptor(), 2), "NONE");
  // A number without a name in the enum is printed as the number itself, and this holds for
  // negative ones too.
  EXPECT_EQ(ps::EnumString(::pb::NetMode_descriptor(), 3), "3");
  EXPECT_EQ(ps::EnumString(::pb::MountType_descriptor(), -1), "-1");
  EXPECT_EQ(ps::String(nullptr), "<nil>");
  EXPECT_EQ(ps::String(New("pb.Op").get()), "");
  auto op = New("pb.Op");
  // The tag B8 01 is 184, that is field 23 with wire type 0. pb.Op does not know it, so the text
  // form has to show it by its number.
  ASSERT_FALSE(ps::Unmarshal(Unhex("B8 01 01"), *op));
  EXPECT_NE(ps::String(op.get()).find("23"), std::string::npos);
  EXPECT_EQ(google::protobuf::DescriptorPool::generated_pool()->FindFileByName("buildengine/solver/pb/ops.proto"),
            ::pb::Op::descriptor()->file());
}

// Every message, filled in every field and with each member of its oneof, survives the generated
// codec, ours, copying and the JSON form in every combination.
TEST(OpsRoundTrip, EveryMessage) {
  const auto messages = ps::testing::MessagesOf("buildengine/solver/pb/ops.proto");
  // The exact count makes a message added to or removed from the schema fail here until the number
  // is brought up to date.
  ASSERT_EQ(messages.size(), 44u);
  for (const auto* d : messages) {
    // Member numbers 0 to 5 are tried for every message. A oneof that grew past six members would
    // need a higher bound, or its last members would go untested.
    for (int member = 0; member < 6; ++member) {
      auto m = New(d->full_name());
      ps::testing::Fill(*m, member, 3);
      EXPECT_EQ(ps::testing::RoundTripFault(*m), "");
    }
  }
}

}  // namespace
}  // namespace norvak::buildengine::solver::pb
