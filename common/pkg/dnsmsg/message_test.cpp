/*
 * Exercises the DNS message code entirely in memory: small helpers build wire bytes or Msg values,
 * which the tests parse, pack, truncate or answer and then compare field by field. CompressedReply
 * supplies both the parsing test and two of the malformed inputs, while BigReply supplies the
 * truncation table, so changing the size of either alters what its callers prove. No state passes
 * from one test to another.
 */
#include "common/pkg/dnsmsg/message.h"

#include <gtest/gtest.h>

namespace norvak::dnsmsg {
namespace {

// The result is dereferenced unchecked, so pass only text that NameFromText accepts.
std::string W(std::string_view text) { return *NameFromText(text); }

// The span borrows the string's storage. A temporary argument therefore works only when the span
// is consumed within the same full expression, as in the Unpack calls below.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The braces build the data from four separate bytes, zeros included, giving 10.0.0.last.
RR A(std::string_view name, uint8_t last) {
  return RR{W(name), TypeA, ClassINET, 60, std::string{10, 0, 0, static_cast<char>(last)}};
}

// The owner is the root name, a single zero byte. Parentheses matter here: braces would make a
// two-byte string out of 1 and 0.
RR Opt(uint16_t bufsize) { return RR{std::string(1, '\0'), TypeOPT, bufsize, 0, ""}; }

TEST(Names, TextAndWireForms) {
  struct Case {
    std::string text;
    std::string wire;
    std::string back;
  } cases[] = {
      {".", std::string(1, '\0'), "."},
      {"example.com", std::string("\7example\3com\0", 13), "example.com."},
      {"Example.COM.", std::string("\7Example\3COM\0", 13), "Example.COM."},
      {"a\\.b.c.", std::string("\3a.b\1c\0", 7), "a\\.b.c."},
      {"\\065\\000.", std::string("\2A\0\0", 4), "A\\000."},
  };
  for (const auto& c : cases) {
    auto wire = NameFromText(c.text);
    ASSERT_TRUE(wire.ok()) << c.text << ": " << wire.error().Message();
    EXPECT_EQ(*wire, c.wire) << c.text;
    EXPECT_EQ(NameToText(*wire), c.back) << c.text;
  }
  // Refused in turn: no text, an empty label in the middle, one at the start, a 64-byte label
  // where 63 is the limit, and a backslash with nothing after it.
  for (const std::string& bad : std::vector<std::string>{"", "a..b", ".a", std::string(64, 'x') + ".com", "a\\"}) {
    EXPECT_FALSE(NameFromText(bad).ok()) << bad;
  }
  std::string long_name;
  // Each label is legal alone, but takes 64 bytes with its length byte, so the whole name needs 4
  // * 64 + 1 = 257.
  for (int i = 0; i < 4; ++i) long_name += std::string(63, 'x') + ".";
  EXPECT_FALSE(NameFromText(long_name).ok()) << "a name over 255 bytes";
}

// A reply as a server writes it: the CNAME target and the second owner name point back
// into the question.
std::string CompressedReply() {
  // Explicit lengths are needed throughout because the literals contain zero bytes, where a plain
  // conversion would stop. Flags 0x8180 set response, recursion desired and recursion available;
  // the counts are one question and two answers.
  std::string m("\x12\x34\x81\x80\0\1\0\2\0\0\0\0", 12);
  m += std::string("\3www\7example\3com\0\0\1\0\1", 21);  // question at 12
  // www.example.com CNAME web.<example.com at 16>
  m += std::string("\xC0\x0C\0\5\0\1\0\0\0\x3C\0\6\3web\xC0\x10", 18);
  // web.example.com (pointer to the CNAME's data at 45) A 10.0.0.1
  m += std::string("\xC0\x2D\0\1\0\1\0\0\0\x3C\0\4\x0A\0\0\1", 16);
  return m;
}

TEST(Messages, UnpackFollowsPointersAndDecompressesRecordData) {
  auto m = Unpack(Bytes(CompressedReply()));
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->id, 0x1234);
  EXPECT_TRUE(m->response);
  EXPECT_TRUE(m->recursion_desired);
  EXPECT_TRUE(m->recursion_available);
  ASSERT_EQ(m->question.size(), 1u);
  EXPECT_EQ(m->question[0], (Question{W("www.example.com"), TypeA, ClassINET}));
  ASSERT_EQ(m->answer.size(), 2u);
  EXPECT_EQ(m->answer[0].rdata, W("web.example.com"));
  EXPECT_EQ(m->answer[1].name, W("web.example.com"));
  EXPECT_EQ(m->answer[1].rdata, std::string("\x0A\0\0\1", 4));

  // Written again with compression it keeps its meaning and its size.
  m->compress = true;
  auto packed = Pack(*m);
  ASSERT_TRUE(packed.ok());
  // Both are 12 + 21 + 18 + 16 = 67 bytes, so Pack has to find every pointer used in the handmade
  // reply, including the one inside the CNAME data. Without compression the message takes 108.
  EXPECT_EQ(packed->size(), CompressedReply().size());
  auto again = Unpack(Bytes(*packed));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->answer, m->answer);
  m->compress = false;
  EXPECT_GT(Len(*m), packed->size());
}

TEST(Messages, MalformedInputIsRefused) {
  std::string reply = CompressedReply();
  // Each input breaks one rule. The looping pointer sits at offset 12 and points to 12; the next
  // one points to 255 in an 18-byte message; 0x41 has the top bits 01, neither a plain label nor a
  // pointer. The last two declare 64 data bytes where 4 remain, and 3 where the root name uses
  // only 1.
  struct Case {
    std::string name;
    std::string data;
  } cases[] = {
      {"short header", reply.substr(0, 11)},
      {"cut in the answer", reply.substr(0, reply.size() - 3)},
      {"counts that lie", std::string("\0\1\1\0\xFF\xFF\0\0\0\0\0\0", 12)},
      {"pointer loop", std::string("\0\1\1\0\0\1\0\0\0\0\0\0\xC0\x0C\0\1\0\1", 18)},
      {"pointer past the end", std::string("\0\1\1\0\0\1\0\0\0\0\0\0\xC0\xFF\0\1\0\1", 18)},
      {"extended label type", std::string("\0\1\1\0\0\1\0\0\0\0\0\0\x41\0\0\1\0\1", 18)},
      {"record data length past the end",
       std::string("\0\1\1\0\0\0\0\1\0\0\0\0\0\0\1\0\1\0\0\0\0\0\x40\1\2\3\4", 27)},
      {"CNAME data longer than its name",
       std::string("\0\1\1\0\0\0\0\1\0\0\0\0\0\0\5\0\1\0\0\0\0\0\3\0\1\2", 26)},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(Unpack(Bytes(c.data)).ok()) << c.name;
  }
}

TEST(Messages, ServiceTargetsAreNeverCompressed) {
  Msg m;
  m.compress = true;
  m.question.push_back({W("_x._tcp.example.com"), TypeSRV, ClassINET});
  m.answer.push_back({W("_x._tcp.example.com"), TypeSRV, ClassINET, 60,
                      std::string("\0\1\0\2\0\x50", 6) + W("host.example.com")});
  m.answer.push_back({W("example.com"), TypeMX, ClassINET, 60, std::string("\0\5", 2) + W("host.example.com")});
  auto packed = Pack(m);
  ASSERT_TRUE(packed.ok());
  // This check must come first: if the name were absent, find and rfind below would both return
  // npos and compare equal.
  EXPECT_NE(packed->find(std::string("\4host\7example\3com\0", 18)), std::string::npos)
      << "the SRV target is written whole";
  // The MX exchange, which follows, points back at it.
  EXPECT_EQ(packed->find(std::string("\4host\7example\3com\0", 18)),
            packed->rfind(std::string("\4host\7example\3com\0", 18)));
  auto back = Unpack(Bytes(*packed));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->answer, m.answer);
}

// The first answer differs from the question only in the case of one letter, so pointing at the
// question's "eXample" would change its spelling on reading. The second matches that spelling
// exactly and may share it.
TEST(Messages, CompressionKeepsTheSpellingOfNames) {
  Msg m;
  m.compress = true;
  m.question.push_back({W("www.eXample.com"), TypeA, ClassINET});
  m.answer.push_back(A("www.example.com", 1));
  m.answer.push_back(A("mail.eXample.com", 2));
  auto packed = Pack(m);
  ASSERT_TRUE(packed.ok());
  auto back = Unpack(Bytes(*packed));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->answer, m.answer);
  // The uncompressed copy is initialised by position, so the values must follow the field order of
  // Msg.
  EXPECT_LT(packed->size(), Len(Msg{m.id, false, 0, false, false, false, false, false, false, false, 0, m.question,
                                     m.answer, {}, {}, false}));
}

// Header and question take 26 bytes. An answer takes 24 bytes plain or 16 compressed, the NS
// record 25 or 17, and the OPT record 11.
Msg BigReply(size_t answers, bool with_opt) {
  Msg m;
  m.id = 7;
  m.response = true;
  m.question.push_back({W("big.test"), TypeA, ClassINET});
  for (size_t i = 0; i < answers; ++i) m.answer.push_back(A("big.test", static_cast<uint8_t>(i)));
  m.ns.push_back({W("test"), TypeNS, ClassINET, 60, W("ns.test")});
  if (with_opt) m.extra.push_back(Opt(4096));
  return m;
}

TEST(Truncation, FitsWithinTheSizeAndKeepsEdns) {
  struct Case {
    std::string name;
    size_t answers;
    bool opt;
    size_t size;
    bool truncated;
  } cases[] = {
      {"small reply left whole", 3, true, 512, false},
      {"fits only compressed", 25, false, 512, false},
      {"too many answers", 60, false, 512, true},
      {"too many answers, edns kept", 60, true, 512, true},
      {"a size below 512 counts as 512", 25, false, 100, false},
      {"a larger buffer takes all", 60, true, 4096, false},
  };
  for (const auto& c : cases) {
    Msg m = BigReply(c.answers, c.opt);
    Truncate(m, c.size);
    EXPECT_EQ(m.truncated, c.truncated) << c.name;
    EXPECT_LE(Len(m), std::max<size_t>(c.size, MinMsgSize)) << c.name;
    EXPECT_EQ(IsEdns0(m) != nullptr, c.opt) << c.name;
    if (c.opt) {
      EXPECT_EQ(m.extra.back().type, TypeOPT) << c.name << ": the OPT record comes last";
    }
    if (!c.truncated) {
      EXPECT_EQ(m.answer.size(), c.answers) << c.name;
      EXPECT_EQ(m.ns.size(), 1u) << c.name;
    } else {
      EXPECT_LT(m.answer.size(), c.answers) << c.name;
      EXPECT_GT(m.answer.size(), 0u) << c.name;
      EXPECT_TRUE(m.ns.empty()) << c.name << ": nothing after the first record that did not fit";
      // Filled as far as it goes: one more answer would not fit.
      Msg more = m;
      // The copy keeps the compress setting, so Len measures both alike. Without OPT, 30 answers
      // make 506 bytes and a 31st 522; with OPT, 29 make 501 and a 30th 517.
      more.answer.push_back(A("big.test", 200));
      EXPECT_GT(Len(more), 512u) << c.name;
    }
  }
}

TEST(Replies, NameErrorEchoesTheRequest) {
  Msg req;
  req.id = 0xBEEF;
  req.recursion_desired = true;
  req.checking_disabled = true;
  req.authenticated_data = true;
  req.question = {{W("nope.test"), TypeA, ClassINET}, {W("other.test"), TypeAAAA, ClassINET}};
  req.extra.push_back(Opt(1232));
  Msg r = NameErrorReply(req);
  EXPECT_EQ(r.id, 0xBEEF);
  EXPECT_TRUE(r.response);
  EXPECT_EQ(r.rcode, RcodeNameError);
  EXPECT_TRUE(r.recursion_desired);
  EXPECT_TRUE(r.checking_disabled);
  // Set in the request, yet not echoed, unlike the two flags above.
  EXPECT_FALSE(r.authenticated_data);
  EXPECT_FALSE(r.recursion_available);
  ASSERT_EQ(r.question.size(), 1u);
  EXPECT_EQ(r.question[0], req.question[0]);
  EXPECT_TRUE(r.answer.empty() && r.ns.empty() && r.extra.empty());

  req.opcode = 2;  // a status request keeps no query flags
  Msg s = NameErrorReply(req);
  EXPECT_EQ(s.opcode, 2);
  EXPECT_FALSE(s.recursion_desired);
  EXPECT_FALSE(s.checking_disabled);
}

TEST(Replies, TextFormForLogs) {
  Msg req;
  req.id = 42;
  req.recursion_desired = true;
  req.question.push_back({W("Example.com"), TypeAAAA, ClassINET});
  // The name keeps its capital letter, and only flags that are set are listed.
  EXPECT_EQ(String(req),
            "id: 42, opcode: 0, status: NOERROR, flags: [rd], question: Example.com. IN AAAA, answer: 0, "
            "authority: 0, additional: 0");
}

}  // namespace
}  // namespace norvak::dnsmsg
