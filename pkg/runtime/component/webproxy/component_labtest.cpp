// The web proxy in a namespace: curl and a WebSocket client in front of it, recording services
// on a link's address behind it.
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/json.h"
#include "pkg/cryptography/cryptography_testing.h"
#include "pkg/cryptography/organization_cipher.h"
#include "pkg/runtime/component/testing_util.h"
#include "pkg/runtime/component/webproxy/component.h"
#include "pkg/runtime/component/webproxy/forwarder.h"
#include "pkg/runtime/component/webproxy/sign_in_testing.h"
#include "pkg/runtime/runshared/runshared_testing.h"
#include "tests/lab/netns.h"
#include "tests/lab/process.h"
#include "tests/testsupport/shell.h"
#include "tests/testsupport/threads.h"

namespace cv::component::webproxy {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::ShellQuote;

constexpr const char* kOrg = "org-web";
constexpr const char* kSerial = "node-webproxy";
const std::string kAdminKeyHex(64, 'c');
const std::string kBackend = "10.77.0.2";
const std::string kDomain = "example.test";

std::string TestData(const std::string& name) {
  return std::filesystem::absolute(std::filesystem::path(__FILE__).parent_path() / "testdata" /
                                   name)
      .string();
}

std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Answer {
  int status = 0;  // 0: no connection
  std::string headers;
  std::string body;
};

class WebProxyLab : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { logging::InitLogger({logging::WithLevel(logging::kFatalLevel)}); }

  void SetUp() override {
    if (std::string why = lab::LabUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    if (!testing::HavePythonModules() || !cryptography::testing::HavePythonCryptography()) {
      GTEST_SKIP() << "python3 with bcrypt, jwt and cryptography is missing";
    }
    auto ns = lab::Netns::Create("webproxy");
    ASSERT_TRUE(ns.ok()) << ns.error().Message();
    ns_ = std::move(*ns);
    // The services' address sits on a veth end (this host has no dummy links).
    ASSERT_FALSE(ns_->AddVeth("web0", *ns_, "web1"));
    ASSERT_FALSE(ns_->IpBatch({"link set lo up", "addr add " + kBackend + "/24 dev web0"}));
    const std::string d = dir_.path().string();
    ASSERT_EQ(testsupport::RunShell("cd " + d +
                                    " && openssl req -x509 -newkey ec -pkeyopt "
                                    "ec_paramgen_curve:P-256 -nodes -keyout backend.key -out "
                                    "backend.pem -days 1 -subj /CN=backend 2>/dev/null")
                  .exit_code,
              0);
    ASSERT_TRUE(runshared::testing::WriteIdentityFiles(dir_.path(), kSerial));
  }

  // The context of a registered node and the component over it; inside the namespace.
  void Make() {
    system::SystemCfg cfg;
    cfg.web_proxy_port = 8080;
    auto context = runshared::NewContext("", "system", "System", "ctrl.example", 40000, cfg,
                                         runshared::testing::PathsIn(dir_.path()));
    ASSERT_TRUE(context.ok()) << context.error().Message();
    context_ = *context;
    const testsupport::ShellResult r = cryptography::testing::RunControllerEncrypt(
        context_->identity_keys->PublicKey().Hex() + " " + kSerial + " adminKey " + kAdminKeyHex);
    ASSERT_EQ(r.exit_code, 0);
    msg::Product product;
    product.vendor_id = "corva";
    product.product_id = "ob-test";
    product.model = "m1";
    product.role = "node";
    ASSERT_FALSE(context_->registration().MarkRegistered(
        {kOrg, "Org Web"}, base::Base64Encode(cryptography::testing::HexToBytes(r.output)),
        product));
    users_->hashes["alice@example.test"] = testing::BcryptHash("right");
    component_ = NewComponentWithSecurityAuthenticator(context_, {users_, {}});
    ASSERT_FALSE(component_->SetupAsync());
    ASSERT_FALSE(component_->StartAsync());
  }

  static msg::PortMappingRequest Mapping(std::string service, std::string ip, std::uint16_t port,
                                         bool signed_ok = true) {
    msg::PortMappingRequest m;
    m.id = service + std::to_string(port);
    m.node_name = "node";
    m.node_serial = "serial-b";
    m.service_name = std::move(service);
    m.activate = true;
    m.protocol = "tcp";
    m.private_ip = std::move(ip);
    m.private_port = port;
    m.public_port = port;
    const base::Bytes admin = cryptography::testing::HexToBytes(kAdminKeyHex);
    cryptography::KeyBytes bytes{};
    std::copy(admin.begin(), admin.end(), bytes.begin());
    const cryptography::OrganizationCipher cipher(kOrg, m.node_serial, cryptography::Key(bytes));
    m.signature =
        cipher.SignPortMapping(m.private_ip, signed_ok ? port : port + 1, m.protocol)->Base64();
    return m;
  }

  void Update(msg::Request request) {
    auto done = std::make_shared<Completion>(1);
    component_->UpdateAsync(std::make_shared<const msg::Request>(std::move(request)), done);
    done->Wait();
  }
  void Ingress(const std::string& domain) {
    msg::Request request;
    request.ingress.emplace();
    request.ingress->domain_name = domain;
    Update(std::move(request));
  }

  // curl against the proxy on the namespace's loopback; args are shell words.
  Answer Curl(const std::string& args) {
    const std::string d = dir_.path().string();
    const testsupport::ShellResult r = testsupport::RunShell(
        "curl --noproxy '*' -s -o " + d + "/body -D " + d +
        "/headers -w '%{http_code}' --max-time 30 " + args +
        " 2>/dev/null; rc=$?; [ $rc -eq 0 ] || [ $rc -eq 7 ] || echo \" curl $rc\"");
    Answer a;
    a.status = std::atoi(r.output.c_str());
    a.headers = ReadText(dir_.path() / "headers");
    a.body = ReadText(dir_.path() / "body");
    std::filesystem::remove(dir_.path() / "headers");
    std::filesystem::remove(dir_.path() / "body");
    return a;
  }
  Answer Get(const std::string& host, const std::string& path, const std::string& extra = "") {
    return Curl("-H " + ShellQuote("Host: " + host) + " " + extra + " " +
                ShellQuote("http://127.0.0.1:8080" + path));
  }
  // The status line of a request written as it is (printf escapes) to the proxy.
  static std::string Raw(const std::string& request) {
    std::string line =
        testsupport::RunShell("/bin/bash -c " +
                              ShellQuote("exec 3<>/dev/tcp/127.0.0.1/8080 && printf " +
                                         ShellQuote(request) + " >&3 && head -n 1 <&3"))
            .output;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
  }
  static std::string Header(const std::string& headers, const std::string& name) {
    std::istringstream lines(headers);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() > name.size() && base::EqualFold(line.substr(0, name.size()), name) &&
          line[name.size()] == ':') {
        return std::string(base::TrimSpace(line.substr(name.size() + 1)));
      }
    }
    return {};
  }
  // The headers the backend saw, "Name: value" each.
  static std::vector<std::string> SeenHeaders(const Answer& a) {
    std::vector<std::string> out;
    base::Result<base::Json> seen = base::Parse(a.body);
    if (!seen.ok()) return out;
    for (const base::Json& h : (*seen)["headers"]) {
      out.push_back(h[0].get<std::string>() + ": " + h[1].get<std::string>());
    }
    return out;
  }

  // Runs fn in a child process whose every thread, the executor's included, is inside the
  // namespace, so that the proxy's connections to its services stay there too. The child's
  // failures are reported as they happen and fail its exit status.
  void InNamespace(const std::function<void()>& fn) {
    ASSERT_EQ(testsupport::ThreadCount(), 1) << "the child must not inherit half a thread pool";
    std::fflush(stdout);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int fd = open(("/run/netns/" + ns_->name()).c_str(), O_RDONLY | O_CLOEXEC);
      const bool entered = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
      if (entered) {
        // Nothing may leave the child: gtest would run the remaining tests in it.
        try {
          fn();
        } catch (const std::exception& e) {
          ADD_FAILURE() << "exception: " << e.what();
        }
      }
      std::fflush(stdout);
      _exit(!entered ? 3 : ::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }

  cryptography::testing::TempDir dir_;
  std::unique_ptr<lab::Netns> ns_;
  std::shared_ptr<runshared::Context> context_;
  std::shared_ptr<testing::BcryptUsers> users_ = std::make_shared<testing::BcryptUsers>();
  std::shared_ptr<Component> component_;
};

TEST_F(WebProxyLab, BrowsersReachSignedServicesOnlyAfterSigningIn) {
  ASSERT_NO_FATAL_FAILURE(InNamespace([&] {
    const std::string d = dir_.path().string();
    auto backend =
        lab::Process::Start({"/usr/bin/python3", TestData("backend.py"), "--addr", kBackend,
                             "--http-port", "8081", "--tls-port", "443", "--ws-port", "8082",
                             "--cert", d + "/backend.pem", "--key", d + "/backend.key"});
    ASSERT_TRUE(backend.ok()) << backend.error().Message();
    ASSERT_TRUE((*backend)->AwaitLine("ready").ok()) << (*backend)->Output();
    ASSERT_NO_FATAL_FAILURE(Make());

    // Nothing listens before a domain is known.
    EXPECT_EQ(Get(kDomain + ":8080", "/").status, 0);
    msg::Request first;
    first.ingress.emplace();
    first.ingress->domain_name = kDomain;
    first.l4_gateway.emplace();
    first.l4_gateway->port_mappings =
        std::vector{Mapping("http", kBackend, 8081),
                    Mapping("HTTPS", kBackend, 443),
                    Mapping("http", kBackend, 8082),
                    Mapping("http", kBackend, 8099),
                    Mapping("http", "127.0.0.1", 5180),
                    Mapping("http", "169.254.169.254", 80),
                    Mapping("http", kBackend, 8083, /*signed_ok=*/false)};
    Update(first);
    EXPECT_EQ(component_->ServingPort(), 8080);

    Answer a = Get(kDomain + ":8080", "/");
    EXPECT_EQ(a.status, 200);
    EXPECT_THAT(a.body, HasSubstr("<title>Corvanet WebProxy</title>"));
    {
      // The pages take small bodies only.
      std::ofstream(dir_.path() / "big") << std::string(70 * 1024, 'x');
      EXPECT_EQ(
          Curl("-H 'Host: example.test:8080' --data-binary @" + d + "/big http://127.0.0.1:8080/ui")
              .status,
          413);
    }
    a = Get(kDomain + ":8080", "/index.html?ref=x");
    EXPECT_EQ(a.status, 301);
    EXPECT_EQ(Header(a.headers, "Location"), "./?ref=x");

    const std::string app = "http://node-8081.example.test:8080/app?q=1";
    a = Get("node-8081.example.test:8080", "/app?q=1");
    EXPECT_EQ(a.status, 303);
    EXPECT_EQ(Header(a.headers, "Location"),
              "http://example.test:8080/index.html?ref=" + QueryEscape(QueryEscape(app)));

    a = Curl(
        "-H 'Host: example.test:8080' -d 'username=alice%40example.test&password=right' "
        "-H " +
        ShellQuote("HX-Current-URL: http://example.test:8080/index.html?ref=" +
                   QueryEscape(QueryEscape(app))) +
        " http://127.0.0.1:8080/ui");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(Header(a.headers, "HX-Redirect"), app);
    const std::string set_cookie = Header(a.headers, "Set-Cookie");
    EXPECT_THAT(set_cookie, HasSubstr("; Domain=example.test; "));
    const std::string token = set_cookie.substr(17, set_cookie.find(';') - 17);
    const std::string cookie = "-H " + ShellQuote("Cookie: keep=1; cv_ingress_token=" + token);

    // The service sees the caller's host and address, never its credentials.
    a = Get("node-8081.example.test:8080", "/app?q=1",
            cookie + " -H 'X-CV-Auth-Token: " + token +
                "' -H 'X-CV-User-Email: alice@example.test' -H 'X-Forwarded-For: 198.51.100.7'");
    // Header credentials without a password are no credentials: the cookie decides.
    EXPECT_EQ(a.status, 200) << a.headers;
    const std::vector<std::string> seen = SeenHeaders(a);
    EXPECT_THAT(seen, ::testing::Contains("Host: node-8081.example.test:8080"));
    EXPECT_THAT(seen, ::testing::Contains("X-Forwarded-For: 198.51.100.7, 127.0.0.1"));
    EXPECT_THAT(seen, ::testing::Contains("Cookie: keep=1"));
    for (const std::string& h : seen) {
      EXPECT_THAT(h, Not(HasSubstr("cv_ingress_token")));
      EXPECT_THAT(h, Not(::testing::StartsWith("X-CV-")));
    }
    EXPECT_THAT(a.body, HasSubstr(R"("path": "/app?q=1")"));

    // A body goes with its request.
    a = Get("node-8081.example.test:8080", "/post", cookie + " --data-binary 'a=1&b=2'");
    EXPECT_EQ(a.status, 200);
    EXPECT_THAT(a.body, HasSubstr(R"("body": "a=1&b=2")"));

    // The last label before the domain names the service.
    EXPECT_EQ(Get("a.node-8081.example.test:8080", "/x", cookie).status, 200);
    // The HTTPS service is reached over TLS.
    a = Get("node-443.example.test:8080", "/tls", cookie);
    EXPECT_EQ(a.status, 200);
    EXPECT_THAT(a.body, HasSubstr(R"("path": "/tls")"));
    EXPECT_EQ(Get("node-8099.example.test:8080", "/", cookie).status, 502);
    for (const char* refused : {"node-5180", "node-80", "node-8083"}) {
      SCOPED_TRACE(refused);
      EXPECT_EQ(Get(std::string(refused) + ".example.test:8080", "/", cookie).status, 404);
    }

    // Hosts outside the rules never reach a service.
    const std::size_t before = (*backend)->CountLines("request ");
    EXPECT_EQ(Get("node-8081", "/h1", cookie).status, 404);
    EXPECT_EQ(Get("node-8081.evilexample.test", "/h2", cookie).status, 404);
    EXPECT_EQ(Raw("GET /h3 HTTP/1.1\\r\\nHost: node-8081.example.test:8080\\r\\nHost: "
                  "node-8081.example.test:8080\\r\\nCookie: cv_ingress_token=" +
                  token + "\\r\\n\\r\\n"),
              "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(Curl(cookie + " -0 -H 'Host:' http://127.0.0.1:8080/h4").status, 400);
    EXPECT_EQ(Curl(cookie + " -H 'Host: node-8081.example.test:8080' --request-target "
                            "http://node-8081.evilexample.test/h5 http://127.0.0.1:8080")
                  .status,
              404);
    EXPECT_EQ(Get("node-8081.example.test:8080", "/marker", cookie).status, 200);
    ASSERT_TRUE((*backend)->AwaitLine("request GET /marker").ok());
    EXPECT_EQ((*backend)->CountLines("request "), before + 1) << (*backend)->Output();

    // A WebSocket goes through both ways.
    const testsupport::ShellResult ws = testsupport::RunShell(
        "/usr/bin/python3 " + TestData("ws_client.py") + " 127.0.0.1 8080 " +
        "node-8082.example.test:8080 " + ShellQuote("cv_ingress_token=" + token) + " hello");
    EXPECT_EQ(ws.output, "hello\n");

    // A new domain rewrites the links at once.
    Ingress("example.org");
    a = Get("example.org:8080", "/ui/form", cookie);
    EXPECT_THAT(a.body, HasSubstr("http://node-8081.example.org:8080"));

    // An empty domain closes the port; the next one opens it again.
    Ingress("");
    EXPECT_EQ(component_->ServingPort(), 0);
    EXPECT_EQ(Get("example.org:8080", "/").status, 0);
    Ingress(kDomain);
    EXPECT_EQ(Get(kDomain + ":8080", "/").status, 200);

    // A new start makes a new key: the old cookie sends the browser to sign in again.
    component_->StopAsync();
    ASSERT_FALSE(component_->StartAsync());
    Update(first);
    EXPECT_EQ(Get("node-8081.example.test:8080", "/", cookie).status, 303);
    component_->StopAsync();
    component_->CleanupAsync();
    component_.reset();
  }));
}

TEST_F(WebProxyLab, ABrowserSignsInOnTheDomainAndReturnsToTheService) {
  const std::string node = "/usr/bin/node";
  const std::filesystem::path playwright = std::filesystem::path(__FILE__).parent_path() /
                                           "../../../../webui/node_modules/playwright-core";
  if (!std::filesystem::exists(playwright) || !std::filesystem::exists("/usr/bin/chromium")) {
    GTEST_SKIP() << "playwright-core or chromium is missing";
  }
  const char* shots_env = std::getenv("CV_SCREENSHOTS");
  const std::string shots = shots_env != nullptr ? shots_env : dir_.path().string();
  std::filesystem::create_directories(shots);
  std::filesystem::remove(std::filesystem::path(shots) / "webproxy-signin.png");
  ASSERT_NO_FATAL_FAILURE(InNamespace([&] {
    const std::string d = dir_.path().string();
    auto backend =
        lab::Process::Start({"/usr/bin/python3", TestData("backend.py"), "--addr", kBackend,
                             "--http-port", "8081", "--tls-port", "443", "--ws-port", "8082",
                             "--cert", d + "/backend.pem", "--key", d + "/backend.key"});
    ASSERT_TRUE(backend.ok()) << backend.error().Message();
    ASSERT_TRUE((*backend)->AwaitLine("ready").ok()) << (*backend)->Output();
    ASSERT_NO_FATAL_FAILURE(Make());
    msg::Request first;
    first.ingress.emplace();
    first.ingress->domain_name = kDomain;
    first.l4_gateway.emplace();
    first.l4_gateway->port_mappings =
        std::vector{Mapping("http", kBackend, 8081), Mapping("HTTPS", kBackend, 443)};
    Update(first);

    const testsupport::ShellResult browser = testsupport::RunShell(
        "cd " + ShellQuote(d) + " && " + node + " " + TestData("browser.mjs") + " " +
        ShellQuote(std::filesystem::canonical(playwright).string()) + " " + ShellQuote(shots) +
        " 2>&1");
    EXPECT_EQ(browser.output, "ok\n");
    EXPECT_GT(std::filesystem::file_size(std::filesystem::path(shots) / "webproxy-signin.png"), 0u);
    component_->StopAsync();
    component_->CleanupAsync();
    component_.reset();
  }));
}

TEST_F(WebProxyLab, ChunkedBodiesStreamToTheServiceAndBack) {
  ASSERT_NO_FATAL_FAILURE(InNamespace([&] {
    const std::string d = dir_.path().string();
    auto backend =
        lab::Process::Start({"/usr/bin/python3", TestData("backend.py"), "--addr", kBackend,
                             "--http-port", "8081", "--tls-port", "443", "--ws-port", "8082",
                             "--cert", d + "/backend.pem", "--key", d + "/backend.key"});
    ASSERT_TRUE(backend.ok()) << backend.error().Message();
    ASSERT_TRUE((*backend)->AwaitLine("ready").ok()) << (*backend)->Output();
    ASSERT_NO_FATAL_FAILURE(Make());
    msg::Request first;
    first.ingress.emplace();
    first.ingress->domain_name = kDomain;
    first.l4_gateway.emplace();
    first.l4_gateway->port_mappings = std::vector{Mapping("http", kBackend, 8081)};
    Update(first);
    const std::string signed_in =
        "-H 'X-CV-User-Email: alice@example.test' -H 'X-CV-User-Password: right' ";

    // Larger than the proxy's buffers, so it crosses in many pieces.
    std::string upload;
    for (int i = 0; upload.size() < 200 * 1024; ++i) upload += std::to_string(i) + ",";
    std::ofstream(dir_.path() / "upload") << upload;
    Answer a = Get("node-8081.example.test:8080", "/post",
                   signed_in + "-H 'Transfer-Encoding: chunked' --data-binary @" + d + "/upload");
    EXPECT_EQ(a.status, 200);
    base::Result<base::Json> seen = base::Parse(a.body);
    ASSERT_TRUE(seen.ok()) << a.body.substr(0, 200);
    EXPECT_EQ((*seen)["body"], upload);
    EXPECT_THAT(SeenHeaders(a), ::testing::Contains("Transfer-Encoding: chunked"));
    for (const std::string& h : SeenHeaders(a)) EXPECT_THAT(h, Not(HasSubstr("Content-Length")));

    // A client that waits for "100 Continue" gets it from the proxy; the service sees the body
    // without the expectation.
    a = Get("node-8081.example.test:8080", "/post",
            signed_in + "--expect100-timeout 60 -H 'Expect: 100-continue' --data-binary @" + d +
                "/upload");
    EXPECT_EQ(a.status, 200);
    EXPECT_THAT(a.headers, HasSubstr("HTTP/1.1 100 Continue\r\n"));
    seen = base::Parse(a.body);
    ASSERT_TRUE(seen.ok()) << a.body.substr(0, 200);
    EXPECT_EQ((*seen)["body"], upload);
    for (const std::string& h : SeenHeaders(a)) EXPECT_THAT(h, Not(HasSubstr("Expect")));

    a = Get("node-8081.example.test:8080", "/chunked", signed_in);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(Header(a.headers, "Transfer-Encoding"), "chunked");
    EXPECT_EQ(Header(a.headers, "Content-Length"), "");
    seen = base::Parse(a.body);
    ASSERT_TRUE(seen.ok()) << a.body;
    EXPECT_EQ((*seen)["path"], "/chunked");
    component_->StopAsync();
    component_->CleanupAsync();
    component_.reset();
  }));
}

TEST_F(WebProxyLab, APortInUseIsLoggedAndLeavesTheProxyNotServing) {
  ASSERT_NO_FATAL_FAILURE(InNamespace([&] {
    auto holder = lab::Process::Start({"/usr/bin/python3", "-c",
                                       "import socket, sys\n"
                                       "s = socket.socket(socket.AF_INET6)\n"
                                       "s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)\n"
                                       "s.bind(('::', 8080)); s.listen()\n"
                                       "print('ready', flush=True); sys.stdin.read()\n"});
    ASSERT_TRUE(holder.ok());
    ASSERT_TRUE((*holder)->AwaitLine("ready").ok()) << (*holder)->Output();
    component::testing::LogLines lines;
    ASSERT_NO_FATAL_FAILURE(Make());
    Ingress(kDomain);
    EXPECT_EQ(component_->ServingPort(), 0);
    EXPECT_THAT(lines.Matching("cannot serve"),
                ::testing::ElementsAre(
                    "WebProxy | ERROR | Web proxy cannot serve on :8080: Address already in use"));
    component_->StopAsync();
    component_->CleanupAsync();
    component_.reset();
  }));
}

}  // namespace
}  // namespace cv::component::webproxy
