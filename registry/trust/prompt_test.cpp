/*
 * Runs the prompting retriever against a pseudo-terminal and checks its result, its prompts and
 * what the terminal shows. The retriever reads the slave side and blocks, so it runs on its own
 * thread while the test types on the master side. Prompts come back through a separate pipe, which
 * keeps them apart from the terminal's echo. Each line is typed only after its prompt has arrived,
 * because echo is known to be off by then.
 */
#include "registry/trust/prompt.h"

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace norvak::registry::trust {
namespace {

// A pseudo-terminal for the input, a pipe for the prompts.
class Prompt : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    // Non-blocking, as is the master below, so that Drain ends when nothing is left instead of
    // waiting for more.
    ASSERT_EQ(::pipe2(out_, O_CLOEXEC | O_NONBLOCK), 0);
    ASSERT_EQ(::fcntl(master_, F_SETFL, O_NONBLOCK), 0);
  }
  void TearDown() override {
    for (int fd : {master_, slave_, out_[0], out_[1]}) ::close(fd);
  }
  void Type(const std::string& text) { ASSERT_EQ(::write(master_, text.data(), text.size()), ssize_t(text.size())); }
  // Types each line once its prompt is out, as a user does; what was prompted comes back.
  std::string Answer(const std::vector<std::string>& lines) {
    std::string prompts;
    for (const std::string& line : lines) {
      const size_t asked = prompts.size();
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      // Only text after asked counts. Once the first prompt has arrived, prompts already ends in
      // ": ", and without the offset the second line would be typed too early. The deadline keeps
      // a missing prompt from hanging the loop.
      while (!prompts.substr(asked).ends_with(": ") && std::chrono::steady_clock::now() < deadline) {
        prompts += Drain(out_[0]);
        std::this_thread::yield();
      }
      EXPECT_TRUE(prompts.substr(asked).ends_with(": ")) << "no prompt for " << line;
      Type(line + "\n");
    }
    return prompts;
  }
  // Reads what is there now; an empty non-blocking descriptor makes read return -1, which ends the
  // loop.
  static std::string Drain(int fd) {
    std::string got;
    char buf[256];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    return got;
  }
  // Start at -1 so that TearDown after a failed SetUp closes no descriptor that belongs to
  // something else.
  int master_ = -1, slave_ = -1, out_[2] = {-1, -1};
};

TEST_F(Prompt, PassphrasesAreReadWithoutEchoAndNewOnesTwice) {
  struct Case {
    std::string name;
    bool createNew;
    int attempt;
    std::vector<std::string> typed;
    std::string want;  // the passphrase, or the error text
    bool ok;
    std::string prompts;
  };
  // The last case passes attempt 4, one over the limit, and types nothing because no prompt may
  // appear.
  const Case cases[] = {
      {"an existing key", false, 1, {"s3cret-one"}, "s3cret-one", true,
       "Enter passphrase for root key with ID 0123456: "},
      {"a new key typed twice", true, 1, {"s3cret-two", "s3cret-two"}, "s3cret-two", true,
       "Enter passphrase for new root key with ID 0123456: Repeat passphrase for new root key with ID 0123456: "},
      {"a new key typed differently", true, 2, {"s3cret-a", "s3cret-b"},
       "the passphrases entered for the root key do not match", false,
       "Enter passphrase for new root key with ID 0123456: Repeat passphrase for new root key with ID 0123456: "
       "Passphrases do not match. Please retry.\n"},
      {"too many attempts", false, 4, {}, "too many attempts to enter the passphrase for the root key", false, ""},
  };
  auto retriever = PromptRetriever(slave_, out_[1]);
  for (const Case& c : cases) {
    // A placeholder that the thread overwrites; it is read only after the join.
    base::Result<Passphrase> got = base::Error::New("not asked");
    std::thread asking([&] { got = retriever("0123456789abcdef", "root", c.createNew, c.attempt); });
    std::string prompts = Answer(c.typed);
    asking.join();
    // Picks up what was written after the last answer, such as the line about passphrases that do
    // not match.
    prompts += Drain(out_[0]);
    ASSERT_EQ(got.ok(), c.ok) << c.name;
    EXPECT_EQ(c.ok ? got->Text : got.error().Message(), c.want) << c.name;
    if (c.ok) {
      EXPECT_FALSE(got->GiveUp) << c.name;
    }
    EXPECT_EQ(prompts, c.prompts) << c.name;
    // What the terminal shows: the line ends, never the passphrase.
    const std::string shown = Drain(master_);
    EXPECT_EQ(shown.find("s3cret"), std::string::npos) << c.name << ": " << shown;
  }
}

TEST_F(Prompt, AClosedInputEndsThePrompt) {
  // With the write end closed and nothing written, the first read returns 0 and the retriever
  // reports a closed prompt instead of an empty passphrase.
  int in[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ::close(in[1]);
  auto got = PromptRetriever(in[0], out_[1])("0123456789", "repository", false, 1);
  ::close(in[0]);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "the passphrase prompt for the repository key was closed");
}

}  // namespace
}  // namespace norvak::registry::trust
