// The client over TLS: the test daemon over HTTPS, trusted through "local-ca.crt" of the
// folder given, and a TLS 1.1 server refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pkg/api/apiclient/canned_server_testing.h"
#include "pkg/api/apiclient/client.h"
#include "pkg/api/apiclient/transport.h"
#include "pkg/cryptography/cryptography_testing.h"
#include "tests/testsupport/shell.h"

namespace cv::apiclient {
namespace {

using testing::ChildProcess;

using cryptography::testing::kOpenssl;

std::string Cannot(const std::string& url) {
  return "cannot connect; is 'corvad' running and reachable at " + url + "?";
}

TEST(TLSTest, TheDaemonOverHTTPSIsTrustedThroughTheLocalAuthority) {
  cryptography::testing::TempDir dir;
  const std::string config = dir.File("config"), other = dir.File("other");
  std::filesystem::create_directories(other);
  ChildProcess daemon({CV_APITESTD, "--endpoint", "https://localhost:0", "--config-dir", config});
  const std::string port = daemon.ReadUntil("listening ");
  ASSERT_FALSE(port.empty()) << "apitestd did not start";
  ASSERT_TRUE(std::filesystem::exists(config + "/local-ca.crt"));
  const std::string url = "https://localhost:" + port;

  auto trusted = ConnectCandidates(base::Background(), {url}, config);
  ASSERT_TRUE(trusted.ok()) << trusted.error().Message();
  EXPECT_EQ((*trusted)->ReqUrl(), url + "/api/v1");
  auto info = (*trusted)->GetAgentInfo(base::Background());
  EXPECT_TRUE(info.ok()) << info.error().Message();

  // Without the local authority the daemon's certificate is not trusted.
  auto untrusted = ConnectCandidates(base::Background(), {url}, other);
  ASSERT_FALSE(untrusted.ok());
  EXPECT_EQ(untrusted.error().Message(), Cannot(url));
}

TEST(TLSTest, AServerOfTLS11IsRefused) {
  if (!std::filesystem::exists(kOpenssl)) GTEST_SKIP() << "no openssl";
  cryptography::testing::TempDir dir;
  const std::string cert = dir.File("local-ca.crt"), key = dir.File("key.pem");
  ASSERT_EQ(testsupport::RunShell(std::string(kOpenssl) +
                                  " req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost"
                                  " -addext subjectAltName=DNS:localhost -keyout " +
                                  key + " -out " + cert + " 2>/dev/null")
                .exit_code,
            0);
  // The same certificate, trusted as the local authority, over TLS 1.1 and over the default
  // versions: only the protocol version differs. -www answers every request with a page.
  auto serve = [&](std::vector<std::string> version) {
    std::vector<std::string> args = {kOpenssl, "s_server", "-cert",   cert,         "-key",
                                     key,      "-www",     "-accept", "127.0.0.1:0"};
    args.insert(args.end(), version.begin(), version.end());
    return std::make_unique<ChildProcess>(args);
  };
  auto request = [&](const std::string& port) {
    auto transport = Transport::New({.scheme = "https",
                                     .host_text = "localhost:" + port,
                                     .host = "localhost",
                                     .path = {},
                                     .url_text = "https://localhost:" + port},
                                    cryptography::testing::ReadWholeFile(cert));
    return transport->RoundTrip(base::Background(),
                                {.method = "GET",
                                 .url = "https://localhost:" + port + "/",
                                 .target = "/",
                                 .headers = {},
                                 .body = {}},
                                std::chrono::seconds(30));
  };

  auto modern = serve({});
  const std::string modern_port = modern->ReadUntil("ACCEPT 127.0.0.1:");
  ASSERT_FALSE(modern_port.empty()) << "s_server did not start";
  auto page = request(modern_port);
  ASSERT_TRUE(page.ok()) << page.error().Message();
  EXPECT_EQ(page->status, 200);

  auto old = serve({"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"});
  const std::string old_port = old->ReadUntil("ACCEPT 127.0.0.1:");
  ASSERT_FALSE(old_port.empty()) << "s_server did not start";
  auto refused = request(old_port);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().Message().find("protocol"), std::string::npos)
      << refused.error().Message();
  const std::string url = "https://localhost:" + old_port;
  auto client = ConnectCandidates(base::Background(), {url}, dir.path().string());
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().Message(), Cannot(url));
}

}  // namespace
}  // namespace cv::apiclient
