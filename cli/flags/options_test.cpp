/*
 * Runs argument lists through InstallFlags, Parse and SetDefaultOptions in that order and checks
 * the options that come out. A temporary folder holding nothing but cert.pem lets the cases use
 * both files that exist and files that do not. The remaining tests compare parse errors and usage
 * lines as text, and watch the log level end a process.
 */
#include "cli/flags/options.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "cli/config/config.h"

namespace norvak::cli::flags {
namespace {

namespace fs = std::filesystem;

// The flag set points into opts, so opts is declared first and outlives it. The defaults are
// filled in only after a clean parse; on an error opts keeps whatever Parse had stored by then.
struct Parsed {
  ClientOptions opts;
  base::cmdline::FlagSet set{"norvak"};
  base::Error err;
  explicit Parsed(const std::vector<std::string>& args) {
    opts.InstallFlags(set);
    err = set.Parse(args);
    if (!err) opts.SetDefaultOptions(set);
  }
};

TEST(ClientOptionsTest, FlagsFillTheOptions) {
  std::string tmpl = (fs::temp_directory_path() / "norvak-flags-XXXXXX").string();
  const std::string dir = mkdtemp(tmpl.data());
  std::ofstream(dir + "/cert.pem") << "x";
  {
    Parsed p({"-H", "tcp://a:1", "--host=unix:///s", "-c", "prod", "-D", "-l", "warn", "--config", dir});
    ASSERT_FALSE(p.err) << p.err.Message();
    EXPECT_EQ(p.opts.Hosts, (std::vector<std::string>{"tcp://a:1", "unix:///s"}));
    EXPECT_EQ(p.opts.Context, "prod");
    EXPECT_TRUE(p.opts.Debug);
    EXPECT_EQ(p.opts.LogLevel, "warn");
    EXPECT_EQ(p.opts.ConfigDir, dir);
    EXPECT_FALSE(p.opts.TLSOpts);  // no TLS asked for
  }
  {
    // Given explicitly, even as false, tlsverify turns TLS on, with verification skipped.
    Parsed p({"--tlsverify=false", "--tlscacert='" + dir + "/ca.pem'", "--tlscert", dir + "/cert.pem"});
    ASSERT_FALSE(p.err) << p.err.Message();
    EXPECT_TRUE(p.opts.TLS);
    ASSERT_TRUE(p.opts.TLSOpts);
    EXPECT_TRUE(p.opts.TLSOpts->InsecureSkipVerify);
    EXPECT_EQ(p.opts.TLSOpts->CAFile, dir + "/ca.pem");
    EXPECT_EQ(p.opts.TLSOpts->CertFile, dir + "/cert.pem");
  }
  {
    // A default key file that is not there is not asked for; one named on the line is.
    Parsed p({"--tls", "--tlskey", dir + "/missing.pem", "--tlscacert", "'"});
    ASSERT_FALSE(p.err);
    EXPECT_EQ(p.opts.TLSOpts->KeyFile, dir + "/missing.pem");
    // A lone quote stays as it is, while the quoted path in the case before loses its pair.
    EXPECT_EQ(p.opts.TLSOpts->CAFile, "'");
    // Expects InsecureSkipVerify to be true: --tls by itself asks for TLS without verification.
    EXPECT_FALSE(p.opts.TLSOpts->InsecureSkipVerify == false);
  }
  {
    Parsed p({"--tls"});
    ASSERT_FALSE(p.err);
    EXPECT_EQ(p.opts.TLSOpts->CertFile, "");  // the default is missing in the configuration folder
  }
  fs::remove_all(dir);
  // The long form is named with its dashes, the short one by its letter and the argument it stood
  // in.
  EXPECT_EQ(Parsed({"--log-level"}).err.Message(), "flag needs an argument: --log-level");
  EXPECT_EQ(Parsed({"-H"}).err.Message(), "flag needs an argument: 'H' in -H");
}

TEST(ClientOptionsTest, UsageLines) {
  ClientOptions opts;
  base::cmdline::FlagSet set("norvak");
  opts.InstallFlags(set);
  const std::string usage = set.FlagUsages();
  EXPECT_NE(usage.find("  -H, --host list          Daemon socket to connect to\n"), std::string::npos) << usage;
  EXPECT_NE(usage.find("  -l, --log-level string   Set the logging level (\"debug\", \"info\", \"warn\", \"error\", "
                       "\"fatal\") (default \"info\")\n"),
            std::string::npos)
      << usage;
}

// The first two calls must return, so upper case and an empty name are both accepted. EXPECT_EXIT
// runs its statement in a child process, which lets the exit be checked without ending the test
// run.
TEST(ClientOptionsTest, AnUnknownLogLevelEndsTheProcess) {
  SetLogLevel("WARNING");
  SetLogLevel("");
  EXPECT_EXIT(SetLogLevel("loud"), ::testing::ExitedWithCode(1), "Unable to parse logging level: loud");
}

}  // namespace
}  // namespace norvak::cli::flags
