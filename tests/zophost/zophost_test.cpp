// zophost against the demo file-hosting site: each case starts the site,
// runs the host as a user would (own registry store and folders), and checks
// the exit code, what it printed and what it saved.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "zophost_fixture.h"

namespace {

using namespace zophost_test;

struct Case {
  const char* pName;
  std::vector<std::string> siteFlags;
  // "{site}" in an argument is replaced by the site's root URL.
  std::vector<std::string> args;
  int nExit;
  std::vector<std::string> printed;  // each must appear in the output
  bool bSavesFile;
};

class ZophostAgainstDemoSite : public ::testing::TestWithParam<Case> {};

// Each case starts its own demo site and home, so no case sees the files, stored settings or site
// state that another case left behind.
TEST_P(ZophostAgainstDemoSite, ExitCodeOutputAndFile) {
  const Case& c = GetParam();
  DemoSite site(c.siteFlags);
  // ASSERT rather than EXPECT, so a site that failed to start ends the case before zophost is run
  // against port zero.
  ASSERT_GT(site.Port(), 0) << "the demo site did not start";
  Home home;
  std::vector<std::string> args;
  // Arguments are expanded per run, because the site's root URL, and so what "{site}" becomes, is
  // only known once the site has started.
  for (const std::string& a : c.args) args.push_back(Expand(a, site));
  const RunResult run = home.Zophost(site, args);
  // The whole output is attached to each failure, so that a wrong exit code shows what zophost
  // printed on the way to it.
  EXPECT_EQ(run.nExit, c.nExit) << run.strOutput;
  // Each expected text only has to appear somewhere in the output; neither order nor the
  // surrounding lines are checked.
  for (const std::string& s : c.printed)
    EXPECT_NE(run.strOutput.find(s), std::string::npos) << s << "\n" << run.strOutput;
  // Every download case fetches the same demo file, so one fixed name in the output folder serves
  // for all of them; the info, account and match cases must leave it absent.
  const fs::path saved = home.Out() / "zopster-demo.bin";
  EXPECT_EQ(fs::exists(saved), c.bSavesFile) << run.strOutput;
  if (c.bSavesFile) {
    // The full size is required even after an interruption: in ResumeAfterInterruptedTransfer the
    // transfer restarts at byte 150000, and the file must still come out complete.
    EXPECT_EQ(fs::file_size(saved), static_cast<uintmax_t>(kDemoSize));
    // A finished download must not leave its partial file behind beside the saved one.
    EXPECT_FALSE(fs::exists(saved.string() + ".part"));
  }
}

// The lambda names each instance after pName, so gtest reports a case as, for example,
// Cases/ZophostAgainstDemoSite.ExitCodeOutputAndFile/Premium. Those names must therefore stay
// unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ZophostAgainstDemoSite,
    ::testing::Values(
        Case{"FreeWithWaitAndCaptcha",
             {},
             {"get", "{site}file/demo1", "--captcha-cmd", kSolver},
             0,
             {"waiting time: 1 s", "captcha answer from command: ", "checksum OK", "sha256  "},
             true},
        // The zopsters in zophost's own process: the same callbacks and answers.
        Case{"FreeWithWaitAndCaptchaInProcess",
             {},
             {"get", "{site}file/demo1", "--captcha-cmd", kSolver, "--no-isolation"},
             0,
             {"waiting time: 1 s", "captcha answer from command: ", "checksum OK", "sha256  "},
             true},
        Case{"PremiumInProcess",
             {},
             {"get", "{site}file/demo1", "--user", "demo", "--password", "demo", "--no-isolation"},
             0,
             {"(premium)", "status: Logging in as demo", "checksum OK"},
             true},
        Case{"Premium",
             {},
             {"get", "{site}file/demo1", "--user", "demo", "--password", "demo"},
             0,
             {"(premium)", "status: Logging in as demo", "checksum OK"},
             true},
        Case{"PremiumWithWrongPassword",
             {},
             {"get", "{site}file/demo1", "--user", "demo", "--password", "nope"},
             5,
             {"premium required: Login failed"},
             false},
        Case{"BadCaptchaAnswer",
             {},
             {"get", "{site}file/demo1", "--captcha-cmd", "echo 0000"},
             4,
             {"error 2: Wrong captcha answer (retry in 5 s)"},
             false},
        Case{"NoCaptchaAnswerWithoutTerminal",
             {},
             {"get", "{site}file/demo1"},
             4,
             {"no terminal to ask", "error 2: No captcha answer"},
             false},
        Case{"ZopsterReportsMissingFile",
             {},
             {"get", "{site}file/gone", "--captcha-cmd", kSolver},
             4,
             {"error 1: File not found"},
             false},
        Case{"ResumeAfterInterruptedTransfer",
             {"--interrupt-first"},
             {"get", "{site}file/demo1", "--captcha-cmd", kSolver},
             0,
             {"transfer interrupted", "resumed at byte 150000", "checksum OK"},
             true},
        Case{"FileInformation",
             {},
             {"info", "{site}file/demo1", "{site}file/gone"},
             0,
             {"FileName     zopster-demo.bin", "Size         300000", "Status       Online", "Status       Offline"},
             false},
        Case{"AccountInfoThroughHelper",
             {},
             {"account", "Demo file host", "--user", "demo", "--password", "demo"},
             0,
             {"Valid        1", "Type         Premium", "TrafficLeft  107374182400"},
             false},
        Case{"AccountWithWrongPassword",
             {},
             {"account", "DemoSite", "--user", "demo", "--password", "x"},
             5,
             {"Valid        0"},
             false},
        Case{"MatchAndNoZopster",
             {},
             {"match", "{site}file/demo1", "http://elsewhere.example/file/x"},
             3,
             {"Demo file host (D3E05173-0DE1-4C0A-9A5E-2B7C11F0A001)", "http://elsewhere.example/file/x\t-"},
             false}),
    [](const auto& info) { return std::string(info.param.pName); });

// The author's workbench: a new skeleton compiles and shows its metadata, a
// broken source gives compiler lines an editor can jump to, and the encoder
// writes the enciphered twin.
TEST(ZophostWorkbench, NewCheckEncodeAndDiagnostics) {
  Home home;
  // The skeleton is generated into the output folder; the check and encode steps below read it
  // from there by its bare file name.
  const RunResult made = home.Author({"new", "Sample.Host"});
  ASSERT_EQ(made.nExit, 0) << made.strOutput;
  ASSERT_TRUE(fs::exists(home.Out() / "Sample.Host.cs"));

  // The check must compile the untouched skeleton and print its metadata, including the name given
  // to "new".
  const RunResult checked = home.Author({"check", "Sample.Host.cs"});
  EXPECT_EQ(checked.nExit, 0) << checked.strOutput;
  EXPECT_NE(checked.strOutput.find("compiled and loaded"), std::string::npos) << checked.strOutput;
  EXPECT_NE(checked.strOutput.find("name        Sample.Host"), std::string::npos) << checked.strOutput;

  {
    std::ifstream in(home.Out() / "Sample.Host.cs");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The first "return" in the skeleton is the one broken; the ASSERT stops the test if the
    // generated code no longer contains one.
    const auto at = text.find("return");
    ASSERT_NE(at, std::string::npos);
    // Cutting the six letters down to "retur" gives a compile error while leaving the rest of the
    // file as it was.
    text.replace(at, 6, "retur");
    std::ofstream(home.Out() / "Broken.Host.cs") << text;
  }
  const RunResult broken = home.Author({"check", "Broken.Host.cs"});
  EXPECT_NE(broken.nExit, 0) << broken.strOutput;
  // Both the file name followed by a colon and ": error CS" must appear, which is the form of
  // diagnostic line an editor can jump to.
  EXPECT_NE(broken.strOutput.find("Broken.Host.cs:"), std::string::npos) << broken.strOutput;
  EXPECT_NE(broken.strOutput.find(": error CS"), std::string::npos) << broken.strOutput;

  const RunResult encoded = home.Author({"encode", "Sample.Host.cs"});
  EXPECT_EQ(encoded.nExit, 0) << encoded.strOutput;
  ASSERT_TRUE(fs::exists(home.Out() / "Sample.Host.ecs"));
  // The test requires the enciphered file's size to be a multiple of 8 bytes.
  EXPECT_EQ(fs::file_size(home.Out() / "Sample.Host.ecs") % 8, 0u);
}

}  // namespace
