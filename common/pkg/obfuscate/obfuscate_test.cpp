#include "common/pkg/obfuscate/obfuscate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <thread>

#include "base/describe.h"
#include "base/json_any.h"

namespace norvak::obfuscate {
namespace {

using base::json::Any;

// A Windows account with a qualified name and a home folder named after it.
const Identity kAlice = {"CORP\\alice", "Alice Smith", "C:\\Users\\alice", "wrk-alice7", "WRK-ALICE7"};

class ObfuscateTest : public ::testing::Test {
 protected:
  void SetUp() override { SetIdentityForTesting(kAlice); }
};

struct Case {
  std::string name;
  std::string in;
  std::string want;
};

TEST_F(ObfuscateTest, ObfuscateString) {
  const Case cases[] = {
      {"plain text", "nothing to see here", "nothing to see here"},
      {"addresses without secrets stay",
       "dialing unix:///var/run/x.sock, npipe:////./pipe/norvak_engine, tcp://127.0.0.1:2375.",
       "dialing unix:///var/run/x.sock, npipe:////./pipe/norvak_engine, tcp://127.0.0.1:2375."},
      {"secret parameter, parameters sorted", "https://example.com/cb?state=xyz&b=1",
       "https://example.com/cb?b=1&state=REDACTED"},
      {"user and password", "https://bob:pw@example.com/x", "https://USERINFO@example.com/x"},
      {"password only", "http://:pw@example.com/x", "http://USERINFO@example.com/x"},
      {"code is secret, user is not", "https://e.com/?code=abc&user=joe", "https://e.com/?code=REDACTED&user=joe"},
      {"empty parameter name", "https://e.com/?=v&b=1", "https://e.com/?=REDACTED&b=1"},
      {"nested redirect target", "https://e.com/login?redirect=https%3A%2F%2Fu%3Ap%40inner.com%2Fp",
       "https://e.com/login?redirect=https%3A%2F%2FUSERINFO%40inner.com%2Fp"},
      {"product scheme", "norvak-desktop://login?token=abc", "norvak-desktop://login?token=REDACTED"},
      // A URL anywhere in the text is redacted, not only at its start.
      {"url inside a message", "GET failed for https://bob:pw@e.com/x?token=t1: timeout",
       "GET failed for https://USERINFO@e.com/x?token=REDACTED: timeout"},
      {"product scheme inside a message", "opening norvak-desktop://login?access_token=abc now",
       "opening norvak-desktop://login?access_token=REDACTED now"},
      {"two urls", "from http://a.com/?token=1 to http://u:p@b.com/",
       "from http://a.com/?token=REDACTED to http://USERINFO@b.com/"},
      {"url in a quoted JSON string", R"(payload {"url":"https://e.com/a?token=x","n":1})",
       R"(payload {"url":"https://e.com/a?token=REDACTED","n":1})"},
      {"url in parentheses", "(see https://e.com/a?password=p)", "(see https://e.com/a?password=REDACTED)"},
      // Parameters named after keys, secrets and authorization are secret too.
      {"key, secret and authorization parameters", "see http://e.com/?apiKey=k&client_secret=s&Authorization=a&page=2",
       "see http://e.com/?Authorization=REDACTED&apiKey=REDACTED&client_secret=REDACTED&page=2"},
      {"secret parameter", "https://e.com/?secret=s&user=u", "https://e.com/?secret=REDACTED&user=u"},
      {"home folder first", "reading C:\\Users\\alice\\AppData\\Local\\x.json",
       "reading <HOME>\\AppData\\Local\\x.json"},
      {"account, display and host names", "CORP\\alice (Alice Smith) on wrk-alice7 / WRK-ALICE7",
       "<USER> (<USER>) on <HOST> / <HOST>"},
      {"private key blocks, shortest match",
       "a\n-----BEGIN RSA PRIVATE KEY-----\nMIIB\nabc\n-----END RSA PRIVATE KEY-----\nb\n"
       "-----BEGIN PRIVATE KEY-----\nxyz\n-----END PRIVATE KEY-----\nc",
       "a\n-----BEGIN RSA PRIVATE KEY-----<REDACTED>-----END RSA PRIVATE KEY-----\nb\n"
       "-----BEGIN PRIVATE KEY-----<REDACTED>-----END PRIVATE KEY-----\nc"},
      {"certificate block", "-----BEGIN CERTIFICATE-----\nMIIC\n-----END CERTIFICATE-----",
       "-----BEGIN CERTIFICATE-----<REDACTED>-----END CERTIFICATE-----"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ObfuscateString(c.in), c.want) << c.name;
  }
}

// Texts with nothing to redact are passed through without the full redaction; a secret at
// the very start or end, or one that differs only in its last byte, must not slip past that.
TEST_F(ObfuscateTest, SecretsAtTheEdgesOfATextAndNearMisses) {
  const Case cases[] = {
      {"home at the start", "C:\\Users\\alice", "<HOME>"},
      {"host at the end", "on wrk-alice7", "on <HOST>"},
      {"upper-case host alone", "WRK-ALICE7", "<HOST>"},
      {"url marker at the end", "a https://u:p@e.com", "a https://USERINFO@e.com"},
      {"product scheme at the start", "norvak-desktop://x?token=t", "norvak-desktop://x?token=REDACTED"},
      {"key block at the start", "-----BEGIN CERTIFICATE-----x-----END CERTIFICATE-----",
       "-----BEGIN CERTIFICATE-----<REDACTED>-----END CERTIFICATE-----"},
      {"host cut short", "wrk-alice", "wrk-alice"},
      {"host differing in its last byte", "wrk-alice8", "wrk-alice8"},
      {"a marker's first two bytes only", "a :/ b -- c", "a :/ b -- c"},
      {"one byte", "w", "w"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ObfuscateString(c.in), c.want) << c.name;
    std::string appended = "prefix ";
    AppendObfuscated(appended, c.in);
    EXPECT_EQ(appended, "prefix " + c.want) << c.name;
  }
}

TEST_F(ObfuscateTest, AChangedIdentityIsLookedForAtOnce) {
  SetIdentityForTesting({"bob", "", "/home/bob", "box9", ""});
  EXPECT_EQ(ObfuscateString("/home/bob on box9, not wrk-alice7"), "<HOME> on <HOST>, not wrk-alice7");
}

// Long texts are searched many bytes at a time: a secret must be found wherever it starts,
// across those steps and in the bytes left at the end.
TEST_F(ObfuscateTest, SecretsAreFoundAtEveryPositionOfALongText) {
  const Case secrets[] = {
      {"host", "wrk-alice7", "<HOST>"},
      {"account", "CORP\\alice", "<USER>"},
      {"url", "https://u:p@e.com/", "https://USERINFO@e.com/"},
  };
  for (const Case& c : secrets) {
    for (size_t before = 0; before <= 40; ++before) {
      for (size_t after : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}}) {
        const std::string pad(before, '.'), tail(after, ' ');
        EXPECT_EQ(ObfuscateString(pad + c.in + tail), pad + c.want + tail) << c.name << " at " << before << "+" << after;
      }
    }
  }
}

// Names beyond ASCII begin with bytes of the upper half, which the search splits into halves
// as it does every byte; every byte value around them must leave a text alone.
TEST_F(ObfuscateTest, NamesBeyondASCIIAreFoundAmongEveryByte) {
  SetIdentityForTesting({"\xc3\xa9lodie", "\xc3\x89lodie Durand", "/home/\xc3\xa9lodie", "", ""});
  std::string everyByte;
  for (int c = 0; c < 256; ++c) everyByte += static_cast<char>(c);
  EXPECT_EQ(ObfuscateString(everyByte), everyByte);
  for (size_t before : {size_t{0}, size_t{15}, size_t{16}, size_t{200}}) {
    const std::string pad = everyByte.substr(0, before);
    EXPECT_EQ(ObfuscateString(pad + "by \xc3\x89lodie Durand, ok"), pad + "by <USER>, ok") << before;
    EXPECT_EQ(ObfuscateString(pad + "\xc3\xa9lodie"), pad + "<USER>") << before;
  }
}

TEST_F(ObfuscateTest, ShortOrProductAccountNamesAreKept) {
  SetIdentityForTesting({"ab", "norvak", "/h", "", ""});
  EXPECT_EQ(ObfuscateString("ab norvak /h/x"), "ab norvak /h/x");
}

TEST_F(ObfuscateTest, ConcurrentCallsAgree) {
  const std::string in = "token at https://e.com/?token=1 for CORP\\alice";
  const std::string want = "token at https://e.com/?token=REDACTED for <USER>";
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) EXPECT_EQ(ObfuscateString(in), want);
    });
  }
  for (auto& t : threads) t.join();
}

TEST_F(ObfuscateTest, URLLeavesTheCallersCopyAlone) {
  auto u = base::ParseURL("https://bob:pw@e.com/p?token=t&b=1");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(URL(*u), "https://USERINFO@e.com/p?b=1&token=REDACTED");
  EXPECT_EQ(u->String(), "https://bob:pw@e.com/p?token=t&b=1");
  EXPECT_EQ(URLFromString("no url: here"), "no url: here");
}

// ASCII texts are searched by a finder of their own; it must find exactly the URLs of the
// Unicode finder, for every ASCII character inside, at the end of and around a URL.
TEST_F(ObfuscateTest, TheASCIIFinderFindsWhatTheUnicodeFinderFinds) {
  const char* const shapes[] = {
      "http://a%cb", "see http://a/%c", "%chttps://e.com/x?q=1%c z", "(http://a/(b%c))", "[mailto:%c]",
      "{x://y{%c}z}", "Tel:+1%c2 and xmpp:u@h%c", "a.b-c+d://%c%c", "file:%c//x", "http://a/(%c",
      "norvak-desktop://login?token=%c&n=1", "-x://a%c", "ftp://%c",
  };
  for (const char* shape : shapes) {
    for (int c = 1; c < 0x80; ++c) {
      std::string text = shape;
      for (size_t at; (at = text.find("%c")) != std::string::npos;) text.replace(at, 2, 1, static_cast<char>(c));
      EXPECT_EQ(internal::FindURLs(text, false), internal::FindURLs(text, true)) << base::Sprintf("%q", text);
    }
  }
  // Beyond ASCII the Unicode finder serves: letters and symbols stay inside the URL.
  EXPECT_EQ(internal::FindURLs("at http://b\xc3\xbcro.de/\xe2\x82\xac\xe2\x9c\x93 now", false),
            std::vector<std::string_view>{"http://b\xc3\xbcro.de/\xe2\x82\xac\xe2\x9c\x93"});
}

struct Creds {
  std::string Name;
  std::string ApiKey;
  int Port = 0;
};
BOOST_DESCRIBE_STRUCT(Creds, (), (Name, ApiKey, Port))
NORVAK_TAGS(Creds, {"Name", R"(json:"name")"}, {"ApiKey", R"(json:"apiKey")"}, {"Port", R"(json:"port")"})

TEST_F(ObfuscateTest, JsonStringOfObjects) {
  const Case cases[] = {
      {"secret key, non-empty string", R"({"userName":"bob"})", R"({"userName":"..."})"},
      {"secret key, empty string", R"({"userName":""})", R"({"userName":""})"},
      {"secret key, number", R"({"userName":42})", R"({"userName":42})"},
      {"secret key, null", R"({"userName":null})", R"({"userName":"null"})"},
      {"secret key, object", R"({"userName":{"a":1}})", R"({"userName":"map[string]interface {}"})"},
      {"secret key, list", R"({"userName":[1]})", R"({"userName":"[]interface {}"})"},
      {"allowed key", R"({"idle":"C:\\Users\\alice\\x"})", R"({"idle":"\u003cHOME\u003e\\x"})"},
      {"a key containing id", R"({"width":"10px"})", R"({"width":"..."})"},
      {"key, secret and authorization members",
       R"({"apiKey":"k","clientSecret":"s","Authorization":"Bearer x","password":"p"})",
       R"({"Authorization":"...","apiKey":"...","clientSecret":"...","password":"..."})"},
      // Every member whose name contains "key" is masked, as every one containing "id" is.
      {"key matches as a substring", R"({"keyboardLayout":"fr","monkey":true})",
       R"({"keyboardLayout":"...","monkey":true})"},
      {"nested values", R"({"list":[{"token":"t"},"C:\\Users\\alice"],"n":{"password":"p","ok":"wrk-alice7"}})",
       R"({"list":[{"token":"..."},"\u003cHOME\u003e"],"n":{"ok":"\u003cHOST\u003e","password":"..."}})"},
      {"urls in values", R"({"endpoint":"https://u:p@e.com/?b=1&token=2"})",
       R"({"endpoint":"https://USERINFO@e.com/?b=1\u0026token=REDACTED"})"},
  };
  for (const auto& c : cases) {
    Any value;
    ASSERT_FALSE(base::json::Unmarshal(c.in, value)) << c.name;
    EXPECT_EQ(JsonString(value), c.want) << c.name;
  }
}

TEST_F(ObfuscateTest, JsonStringOfOtherValues) {
  EXPECT_EQ(JsonString(Creds{"C:\\Users\\alice", "k-123", 8080}),
            R"({"apiKey":"...","name":"\u003cHOME\u003e","port":8080})");
  // Values whose JSON is not an object are printed as they are.
  EXPECT_EQ(JsonString(std::vector<std::string>{"a", "token"}), "[a token]");
  EXPECT_EQ(JsonString(std::string("C:\\Users\\alice")), "C:\\Users\\alice");
  EXPECT_EQ(JsonString(7), "7");
  EXPECT_EQ(JsonString(Any::array({1, "token"})), R"([1,"token"])");
}

// A map of decoded values shows as its JSON text decoded again would: numbers as float64,
// bytes as base64, bytes outside UTF-8 as U+FFFD, in keys as in values.
TEST_F(ObfuscateTest, JsonStringOfAMapOfValuesIsItsTextReadBack) {
  using Map = std::map<std::string, Any>;
  struct MapCase {
    std::string name;
    Map in;
    std::string want;
  };
  const MapCase cases[] = {
      {"integers beyond float64",
       {{"big", int64_t{9007199254740993}}, {"max", uint64_t{18446744073709551615u}}, {"small", -3}},
       R"({"big":9007199254740992,"max":18446744073709552000,"small":-3})"},
      {"floats", {{"a", 0.1}, {"b", 1e21}, {"c", -0.0}, {"d", 1e-7}}, R"({"a":0.1,"b":1e+21,"c":-0,"d":1e-7})"},
      {"bytes outside UTF-8", {{"v", "a\xff" "b\xe2\x80"}, {"k\xc3", true}},
       "{\"k\xEF\xBF\xBD\":true,\"v\":\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD\"}"},
      {"bytes", {{"blob", Any::binary({1, 2, 3})}}, R"({"blob":"AQID"})"},
      {"nested secrets and identity",
       {{"n", Any::object({{"password", "p"}, {"home", "C:\\Users\\alice"}, {"count", 4}})},
        {"l", Any::array({Any::object({{"token", "t"}}), 5, nullptr})}},
       R"({"l":[{"token":"..."},5,null],"n":{"count":4,"home":"\u003cHOME\u003e","password":"..."}})"},
      {"secret keys over every kind",
       {{"userName", 42}, {"apiKey", nullptr}, {"token", Any::array({1})}, {"secretBlob", Any::binary({1})}},
       R"({"apiKey":"null","secretBlob":"...","token":"[]interface {}","userName":42})"},
  };
  for (const auto& c : cases) {
    auto encoded = base::json::Marshal(c.in);
    ASSERT_TRUE(encoded.ok()) << c.name;
    EXPECT_EQ(JsonString(c.in), JsonObjectString(*encoded)) << c.name;
    EXPECT_EQ(JsonString(c.in), c.want) << c.name;
  }
  const Map unencodable = {{"a", 1}, {"nan", std::nan("")}};
  EXPECT_EQ(JsonString(unencodable),
            base::Sprintf("obfuscate failed to marshal %+v: %v", unencodable, base::json::Marshal(unencodable).error()));
}

// Objects of integers and booleans take a short way; it must give what decoding, redacting and
// encoding again gives, for them and for every near miss that must go the general way.
TEST_F(ObfuscateTest, JsonObjectStringOfScalarsIsTheGeneralText) {
  std::string many = "{";
  for (int i = 0; i < 17; ++i) many += base::Sprintf("%s\"k%02d\":%d", i ? "," : "", 16 - i, i);
  many += "}";
  const struct {
    std::string name, in, want;  // want: empty where only the general text is known
  } cases[] = {
      // Integers read back as float64: beyond 2^53 they show rounded, as they always have.
      {"a clock", R"({"serverTime":1797536363820629461})", R"({"serverTime":1797536363820629500})"},
      {"around 2^53", R"({"a":9007199254740993,"b":9007199254740992,"c":-9007199254740993,"d":-9007199254740992})",
       R"({"a":9007199254740992,"b":9007199254740992,"c":-9007199254740992,"d":-9007199254740992})"},
      {"members sorted", R"({"b":2,"a":true,"c":false,"A":-7})", R"({"A":-7,"a":true,"b":2,"c":false})"},
      {"empty", "{}", "{}"},
      {"a secret key's number", R"({"token":5,"userName":false})", R"({"token":5,"userName":false})"},
      {"the int64 limits", R"({"max":9223372036854775807,"min":-9223372036854775808})", ""},
      {"beyond int64", R"({"u":18446744073709551615,"f":184467440737095516150})", ""},
      {"zero and minus zero", R"({"z":0,"m":-0})", ""},
      {"fraction and exponents", R"({"a":1.5,"b":1e3,"c":2E-2})", ""},
      {"null", R"({"apiKey":null})", ""},
      {"a string", R"({"home":"C:\\Users\\alice","n":1})", ""},
      {"nested", R"({"n":{"a":1},"l":[1]})", ""},
      {"escaped key", R"({"a\u003cb":1})", ""},
      {"a key the encoder escapes, unescaped", R"({"a<b":1,"c&d":2})", R"({"a\u003cb":1,"c\u0026d":2})"},
      {"key beyond ASCII", "{\"caf\xc3\xa9\":1}", ""},
      {"duplicate keys", R"({"a":1,"b":2,"a":3})", ""},
      {"blanks", R"({ "a": 1 })", ""},
      {"leading zero", R"({"a":01})", ""},
      {"cut", R"({"a":1)", ""},
      {"cut after the colon", R"({"a":)", ""},
      {"trailing text", R"({"a":1}x)", ""},
      {"not an object", "[1,2]", ""},
      {"many members", many, ""},
  };
  for (const auto& c : cases) {
    Any decoded;
    const base::Error err = base::json::Unmarshal(c.in, decoded);
    const std::string general = err ? base::Sprintf("obfuscate failed to unmarshal %s: %v", c.in, err)
                                    : internal::MapToJsonString(decoded);
    const std::string got = JsonObjectString(c.in);
    EXPECT_EQ(got, general) << c.name;
    if (!c.want.empty()) {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
}

TEST_F(ObfuscateTest, SensitiveValueBuildsNewContainers) {
  const std::map<std::string, std::string> labels = {{"password", "p"}, {"path", "C:\\Users\\alice\\x"}};
  const auto redacted = SensitiveValue(labels);
  EXPECT_EQ(redacted, (std::map<std::string, std::string>{{"password", "..."}, {"path", "<HOME>\\x"}}));
  EXPECT_EQ(labels.at("password"), "p");

  EXPECT_EQ(SensitiveValue(std::vector<std::string>{"wrk-alice7", "x"}), (std::vector<std::string>{"<HOST>", "x"}));
  EXPECT_EQ(SensitiveValue(3.5), 3.5);
  EXPECT_EQ(SensitiveValue(Any()), Any());
}

TEST_F(ObfuscateTest, ObfuscateKV) {
  struct KV {
    Any key;
    Any value;
    Any want;
  };
  const KV cases[] = {
      {"token", true, true},
      {"token", 5, 5},
      {"token", 1.5, 1.5},
      {"token", "abc", "..."},
      {"token", "", ""},
      {"token", nullptr, "null"},
      {"idle", "CORP\\alice", "<USER>"},
      {"name", "CORP\\alice", "<USER>"},
      {7, "C:\\Users\\alice", "<HOME>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ObfuscateKV(c.key, c.value), c.want) << c.key.dump() << " " << c.value.dump();
  }
}

}  // namespace
}  // namespace norvak::obfuscate
