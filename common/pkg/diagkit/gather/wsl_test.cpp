#include "common/pkg/diagkit/gather/wsl.h"

#include "common/pkg/diagkit/gather/gather_testing.h"

namespace norvak::diagkit::gather {

void PrintTo(const wsl2Distro& d, std::ostream* os) { *os << d.name << (d.isDefault ? " (default)" : ""); }

namespace {

std::string UTF16LE(std::string_view ascii) {
  std::string out;
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

const std::string kListing =
    "  NAME              STATE       VERSION\r\n"
    "* Ubuntu            Running     2\r\n"
    "  Legacy            Stopped     1\r\n"
    "  norvak-desktop    Running     2\r\n"
    "  AVeryLongName12345Stopped     2\r\n";

TEST(WSLList, Parse) {
  auto got = parseWSL2DistroList(kListing);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value(), (std::vector<wsl2Distro>{{"Ubuntu", true}, {"norvak-desktop", false}, {"AVeryLongName12345", false}}));
  EXPECT_EQ(parseWSL2DistroList("no header\n").error().Message(), "expected 'NAME ... STATE ... VERSION' table header");
  EXPECT_TRUE(parseWSL2DistroList("  NAME  STATE  VERSION\n").value().empty());
  const std::string forms[] = {UTF16LE(kListing), "\xFF\xFE" + UTF16LE(kListing), "\xEF\xBB\xBF" + kListing};
  for (const auto& f : forms) EXPECT_EQ(decodeUTF16(f), kListing);
  std::string be = "\xFE\xFF";
  for (char c : kListing) {
    be.push_back('\0');
    be.push_back(c);
  }
  EXPECT_EQ(decodeUTF16(be), kListing);
  EXPECT_EQ(decodeUTF16(std::string("\x3d\xd8\x00\xde", 4)), "\xF0\x9F\x98\x80");  // a pair
  EXPECT_EQ(decodeUTF16(std::string("\x3d\xd8x", 3)), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

class WSLTest : public testing::GatherTest {};

TEST_F(WSLTest, ItemsFollowListingAndIntegration) {
  // The stand-in answers the listing in UTF-16, as wsl.exe does.
  Program("wsl", "[ \"$1\" = -l ] && printf '" + std::string("  NAME              STATE       VERSION\\n* Ubuntu-22.04      Running     2\\n  other             Running     2\\n") + "' | iconv -f UTF-8 -t UTF-16LE");
  Write(root + "/roaming/Norvak/settings-store.json", R"({"IntegratedWSLDistros": [], "enableIntegrationWithDefaultWslDistro": true})");
  auto items = WSLItems();
  std::vector<std::string> bases;
  for (size_t i = 14; i < items.size(); ++i) bases.push_back(std::dynamic_pointer_cast<cmd>(items[i])->Base);
  EXPECT_EQ(bases, (std::vector<std::string>{
                       "wsl/Ubuntu-22.04/uname/-a.txt", "wsl/Ubuntu-22.04/norvak/info.txt",
                       "wsl/Ubuntu-22.04/cat/-var-lib-norvak-desktop-mounts.data.txt", "wsl/Ubuntu-22.04/cat/-proc-self-mountinfo.txt",
                       "wsl/Ubuntu-22.04/cat/-etc-wsl.conf.txt", "wsl/Ubuntu-22.04/kubectl/config/get-contexts.txt",
                       "wsl/other/uname/-a.txt", "wsl/other/norvak/info.txt"}));
  auto first = std::dynamic_pointer_cast<cmd>(items[8]);
  EXPECT_EQ(first->Base, "wsl/norvak-desktop/cat/-root-.norvak-desktop-log-host-kindling.log.txt");
  EXPECT_EQ(first->Args, (std::vector<std::string>{"-d", "norvak-desktop", "-e", "cat", "/root/.norvak/desktop/log/host/kindling.log"}));
  // Without a listing only the fourteen fixed gatherers remain.
  Program("wsl", "exit 1");
  EXPECT_EQ(WSLItems().size(), 14u);
}

}  // namespace
}  // namespace norvak::diagkit::gather
