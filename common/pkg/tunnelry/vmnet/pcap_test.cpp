/*
 * Checks the pcap writer by collecting its output in a string and reading fields back at their
 * byte offsets, and by making one write fail.
 */
#include "common/pkg/tunnelry/vmnet/pcap.h"

#include <gtest/gtest.h>

namespace norvak::vmnet {
namespace {

TEST(Pcap, HeaderAndRecords) {
  std::string out;
  auto w = PcapWriter::New([&](std::span<const uint8_t> b) {
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
    return base::Error{};
  });
  ASSERT_TRUE(w.ok());
  ASSERT_EQ(out.size(), 24u);
  EXPECT_EQ(out.substr(0, 4), "\xd4\xc3\xb2\xa1");
  std::vector<uint8_t> frame(2000, 0xab);
  ASSERT_FALSE(w->Write(frame));
  ASSERT_EQ(out.size(), 24u + 16 + 1500);
  auto u32 = [&](size_t at) {
    return uint32_t(uint8_t(out[at])) | uint32_t(uint8_t(out[at + 1])) << 8 | uint32_t(uint8_t(out[at + 2])) << 16 |
           uint32_t(uint8_t(out[at + 3])) << 24;
  };
  // Past the 24-byte file header, a record holds its stored length at offset 8 and the full length
  // at 12.
  EXPECT_EQ(u32(24 + 8), 1500u);
  EXPECT_EQ(u32(24 + 12), 2000u);
  // Seconds since the epoch: two records a minute apart differ by about 60.
  out.clear();
  base::Time t0 = base::Now();
  WriteFn w2 = [&](std::span<const uint8_t> b) {
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
    return base::Error{};
  };
  ASSERT_FALSE(WritePcapRecord(w2, t0, frame, 2000));
  ASSERT_FALSE(WritePcapRecord(w2, t0 + std::chrono::seconds(60), frame, 2000));
  // No file header this time, so the second record starts at 16 + 1500 = 1516.
  EXPECT_EQ(u32(16 + 1500) - u32(0), 60u);
}

TEST(Pcap, FailedWriteIsReturned) {
  int calls = 0;
  auto w = PcapWriter::New([&](std::span<const uint8_t>) {
    // The third call is the header's second 16-bit field, so New itself fails.
    return ++calls == 3 ? base::Error::New("disk full") : base::Error{};
  });
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().Message(), "disk full");
}

}  // namespace
}  // namespace norvak::vmnet
