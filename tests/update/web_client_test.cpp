// The web client against local servers: plain and TLS requests, direct
// connections whatever proxy the environment names, and the limits that keep
// a bad server from holding a run.
#include <chrono>

#include "tests/update/update_fixture.h"
#include "update/web_client.h"

namespace zop::updatetest {
namespace {

using update::TransferLimits;
using update::WebClient;
using Clock = std::chrono::steady_clock;

// Only Url is added here; the servers web and secure, env.limits, root and the file helpers come
// with UpdateFixture.
class WebClientTest : public UpdateFixture {
 protected:
  // Appends the path to the server's base address and widens the UTF-8 result to the UTF-16 string
  // the client takes.
  std::u16string Url(const TestServer& s, const std::string& path) { return platform::FromUtf8(s.Base() + path); }
};

TEST_F(WebClientTest, FetchesOverHttpAndTrustedHttpsIgnoringProxies) {
  // The body is "caf" plus one Latin-1 byte, and the header declares that charset. The expectation
  // below shows the client decodes by the declared charset into U+00E9.
  web.Serve("/a", Reply{200, "caf\xE9", "text/plain; charset=iso-8859-1"});
  // A 302 pointing at /a. Getting the same text back shows the client follows the redirect.
  web.Serve("/moved", Reply{302, "", "text/plain", Reply::Mode::Body, "/a"});
  secure.Serve("/s", Reply{200, "secret"});
  WebClient client(env.limits);
  EXPECT_EQ(client.DownloadString(Url(web, "/a")), u"caf\u00E9");
  EXPECT_EQ(client.DownloadString(Url(web, "/moved")), u"caf\u00E9");
  EXPECT_EQ(client.DownloadString(Url(secure, "/s")), u"secret");

  // Without the test's certificate the server is not trusted.
  TransferLimits systemTrust = env.limits;
  // With caFile cleared, the client no longer knows the test certificate, so the TLS request must
  // fail and give no value.
  systemTrust.caFile.clear();
  EXPECT_FALSE(WebClient(systemTrust).DownloadString(Url(secure, "/s")).has_value());
}

TEST_F(WebClientTest, FailuresGiveNothingAndLeaveTheOldFile) {
  web.Serve("/gone", Reply{404, "missing"});
  web.Serve("/error", Reply{500, "oops"});
  web.Serve("/drop", Reply{200, "", "text/plain", Reply::Mode::Drop});
  // keep.cs holds known content, so every failed download can be checked for leaving the
  // destination untouched.
  WriteFile(root / "keep.cs", "old source");
  // Counts what is in root, so a temporary file left by any failed download would show up.
  const auto entries = [this] { return std::distance(fs::directory_iterator(root), fs::directory_iterator()); };
  const auto entriesBefore = entries();
  WebClient client(env.limits);
  // Six failures: a 404, a 500, a dropped connection, a closed port, and the file and ftp schemes,
  // which the client refuses instead of reading.
  for (const std::u16string& url :
       {Url(web, "/gone"), Url(web, "/error"), Url(web, "/drop"),
        platform::FromUtf8("http://127.0.0.1:" + std::to_string(ClosedPort()) + "/x"),
        platform::FromUtf8("file://" + (root / "keep.cs").string()), std::u16string(u"ftp://127.0.0.1/x")}) {
    // The URL is printed on failure to tell which case broke.
    EXPECT_FALSE(client.DownloadString(url).has_value()) << platform::ToUtf8(url);
    EXPECT_FALSE(client.DownloadFile(url, root / "keep.cs")) << platform::ToUtf8(url);
    EXPECT_EQ(ReadFile(root / "keep.cs"), "old source");
  }
  EXPECT_EQ(entries(), entriesBefore);  // no partial files left behind

  // After all the failures, a good download still replaces the same file.
  web.Serve("/new", Reply{200, "new source"});
  EXPECT_TRUE(client.DownloadFile(Url(web, "/new"), root / "keep.cs"));
  EXPECT_EQ(ReadFile(root / "keep.cs"), "new source");
}

TEST_F(WebClientTest, LimitsEndBadTransfersInSeconds) {
  web.Serve("/silent", Reply{200, "", "text/plain", Reply::Mode::NeverAnswer});
  web.Serve("/endless", Reply{200, "", "text/plain", Reply::Mode::EndlessBody});
  // One byte over 1 MiB, so the limit rejects it. "/fits" is exactly 1 << 20 = 1048576 bytes and
  // is accepted, so a body of exactly the limit passes.
  web.Serve("/large", Reply{200, std::string((1 << 20) + 1, 'x')});
  web.Serve("/fits", Reply{200, std::string(1 << 20, 'x')});
  WebClient client(env.limits);
  for (const char* path : {"/silent", "/endless", "/large"}) {
    const auto start = Clock::now();
    EXPECT_FALSE(client.DownloadFile(Url(web, path), root / "body")) << path;
    // Six seconds bounds each attempt, so a silent server or an endless body must be cut off by
    // the client's own limits.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(6)) << path;
    // A refused body leaves no file behind, not even a partial one.
    EXPECT_FALSE(fs::exists(root / "body")) << path;
  }
  EXPECT_TRUE(client.DownloadFile(Url(web, "/fits"), root / "body"));
  EXPECT_EQ(fs::file_size(root / "body"), 1u << 20);
}

}  // namespace
}  // namespace zop::updatetest
