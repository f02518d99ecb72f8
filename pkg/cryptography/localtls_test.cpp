#include "pkg/cryptography/localtls.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "pkg/cryptography/cryptography_testing.h"

namespace cv::cryptography {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

using testing::kOpenssl;
constexpr auto kDay = std::chrono::hours(24);

// Plain files with the storage layer's contract: a write replaces the file in one rename.
LocalTLSFiles TestFiles() {
  LocalTLSFiles files;
  files.file_exists = [](const std::string& path) { return fs::is_regular_file(path); };
  files.read_file = [](const std::string& path) -> base::Result<std::string> {
    if (!fs::is_regular_file(path)) return base::Error::New("cannot read " + path);
    return testing::ReadWholeFile(path);
  };
  files.write_file = [](const std::string& path, std::string_view data,
                        fs::perms mode) -> base::Error {
    const std::string temporary = path + ".tmp";
    testing::WriteWholeFile(temporary, std::string(data));
    std::error_code ec;
    fs::permissions(temporary, mode, ec);
    if (!ec) fs::rename(temporary, path, ec);
    return ec ? base::Error::New(ec.message()) : base::Error();
  };
  files.create_dirs = [](const std::string& dir) -> base::Error {
    std::error_code ec;
    fs::create_directories(dir, ec);
    return ec ? base::Error::New(ec.message()) : base::Error();
  };
  return files;
}

// Public, so that the table-driven cases can spoil files through it.
class LocalTLSTest : public ::testing::Test {
 public:
  void SetUp() override {
    if (!testing::IsExecutable(kOpenssl)) GTEST_SKIP() << "the openssl command is missing";
  }

  std::string Path(const std::string& name) const { return (dir_.path() / "tls" / name).string(); }
  std::string ServerCert() const { return Path("ctrl-server.crt"); }
  std::string ServerKey() const { return Path("ctrl-server.key"); }
  std::string CACert() const { return Path("local-ca.crt"); }
  std::string CAKey() const { return Path("local-ca.key"); }

  base::Error Ensure(system_clock::time_point now = system_clock::now(),
                     std::string_view listen_address = "localhost:5180") {
    return EnsureLocalTLS(ServerCert(), ServerKey(), listen_address, files_, now);
  }

  // The four files' contents by name.
  std::map<std::string, std::string> Contents() const {
    std::map<std::string, std::string> contents;
    for (const char* name :
         {"ctrl-server.crt", "ctrl-server.key", "local-ca.crt", "local-ca.key"}) {
      contents[name] = testing::ReadWholeFile(Path(name));
    }
    return contents;
  }

  // openssl with arguments, standard error folded into the output for diagnostics.
  static testsupport::ShellResult Openssl(const std::string& args) {
    return testsupport::RunShell(std::string(kOpenssl) + " " + args + " 2>&1");
  }

  // Whether openssl accepts the server certificate for a TLS server under the local CA.
  bool OpensslVerifies(const std::string& extra = "") const {
    testsupport::ShellResult result =
        Openssl("verify -purpose sslserver " + extra + " -CAfile " + CACert() + " " + ServerCert());
    EXPECT_EQ(result.exit_code, 0) << result.output;
    return result.exit_code == 0 && result.output == ServerCert() + ": OK\n";
  }

  // Subject, issuer and the extensions that matter here, as openssl prints them.
  static std::string Describe(const std::string& cert) {
    return Openssl(
               "x509 -noout -subject -issuer -ext "
               "basicConstraints,keyUsage,extendedKeyUsage,subjectAltName -in " +
               cert)
        .output;
  }

  static std::string SubjectAltNames(const std::string& cert) {
    return Openssl("x509 -noout -ext subjectAltName -in " + cert).output;
  }

  testing::TempDir dir_;
  LocalTLSFiles files_ = TestFiles();
};

TEST_F(LocalTLSTest, FirstStartIssuesTheCAAndTheServerCertificate) {
  ASSERT_FALSE(Ensure());
  EXPECT_TRUE(OpensslVerifies("-verify_hostname localhost"));
  EXPECT_TRUE(OpensslVerifies("-verify_ip 127.0.0.1"));
  EXPECT_TRUE(OpensslVerifies("-verify_ip ::1"));

  EXPECT_EQ(fs::status(CACert()).permissions(), static_cast<fs::perms>(0644));
  EXPECT_EQ(fs::status(ServerCert()).permissions(), static_cast<fs::perms>(0644));
  EXPECT_EQ(fs::status(CAKey()).permissions(), static_cast<fs::perms>(0600));
  EXPECT_EQ(fs::status(ServerKey()).permissions(), static_cast<fs::perms>(0600));
  for (const std::string& key : {CAKey(), ServerKey()}) {
    EXPECT_TRUE(testing::ReadWholeFile(key).starts_with("-----BEGIN EC PRIVATE KEY-----\n"));
  }
  EXPECT_EQ(Openssl("pkey -pubout -in " + ServerKey()).output,
            Openssl("x509 -noout -pubkey -in " + ServerCert()).output);

  const std::string ca = Describe(CACert());
  EXPECT_TRUE(ca.starts_with("subject=CN = Corvanet Local CA\nissuer=CN = Corvanet Local CA\n"))
      << ca;
  EXPECT_NE(ca.find("critical\n    CA:TRUE, pathlen:0\n"), std::string::npos) << ca;
  EXPECT_NE(ca.find("critical\n    Certificate Sign, CRL Sign\n"), std::string::npos) << ca;

  const std::string server = Describe(ServerCert());
  EXPECT_TRUE(
      server.starts_with("subject=CN = Corvanet Local Service\nissuer=CN = Corvanet Local CA\n"))
      << server;
  EXPECT_NE(server.find("critical\n    CA:FALSE\n"), std::string::npos) << server;
  EXPECT_NE(server.find("critical\n    Digital Signature, Key Encipherment\n"), std::string::npos)
      << server;
  EXPECT_NE(server.find("Extended Key Usage: \n    TLS Web Server Authentication\n"),
            std::string::npos)
      << server;

  // Usable files are left alone.
  const auto before = Contents();
  ASSERT_FALSE(Ensure());
  EXPECT_EQ(Contents(), before);
}

TEST_F(LocalTLSTest, SubjectAltNamesFollowTheListenAddress) {
  const std::string base = "DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1";
  struct Case {
    const char* name;
    std::string listen_address;
    std::string want;
  };
  const Case cases[] = {
      {"any IPv4 address", "0.0.0.0:5180", base + ", IP Address:0.0.0.0"},
      {"localhost again", "localhost:5180", base + ", DNS:localhost"},
      {"host name", "corva.lan:443", base + ", DNS:corva.lan"},
      {"IPv6 in brackets", "[fd00::5]:5180", base + ", IP Address:FD00:0:0:0:0:0:0:5"},
      {"no port", "localhost", base},
      {"empty host", ":5180", base},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(ServerCert());
    ASSERT_FALSE(Ensure(system_clock::now(), c.listen_address));
    EXPECT_EQ(SubjectAltNames(ServerCert()),
              "X509v3 Subject Alternative Name: \n    " + c.want + "\n");
  }
}

TEST_F(LocalTLSTest, ReissuesWhatIsMissingExpiredTruncatedOrMismatched) {
  const auto now = system_clock::now();
  auto truncate = [](const std::string& path) {
    const std::string pem = testing::ReadWholeFile(path);
    testing::WriteWholeFile(path, pem.substr(0, pem.size() / 2));
  };
  struct Case {
    const char* name;
    std::function<void(LocalTLSTest&)> spoil;  // runs after a first start at now
    bool ca_replaced;
  };
  const Case cases[] = {
      {"server key missing", [](auto& t) { fs::remove(t.ServerKey()); }, false},
      {"server certificate truncated", [&](auto& t) { truncate(t.ServerCert()); }, false},
      {"server key of another certificate",
       [](auto& t) {
         fs::copy_file(t.CAKey(), t.ServerKey(), fs::copy_options::overwrite_existing);
       },
       false},
      {"server certificate expired", [&](auto& t) { ASSERT_FALSE(t.Ensure(now - 366 * kDay)); },
       false},
      {"server certificate of another CA",
       [&](auto& t) {
         const std::string cert = testing::ReadWholeFile(t.ServerCert());
         const std::string key = testing::ReadWholeFile(t.ServerKey());
         fs::remove(t.CACert());
         ASSERT_FALSE(t.Ensure(now));  // a new CA
         testing::WriteWholeFile(t.ServerCert(), cert);
         testing::WriteWholeFile(t.ServerKey(), key);
       },
       false},
      {"CA expired", [&](auto& t) { ASSERT_FALSE(t.Ensure(now - 3651 * kDay)); }, true},
      {"CA certificate truncated", [&](auto& t) { truncate(t.CACert()); }, true},
      {"CA certificate without PEM block",
       [](auto& t) { testing::WriteWholeFile(t.CACert(), "not a certificate\n"); }, true},
      {"CA key of another certificate",
       [](auto& t) {
         fs::copy_file(t.ServerKey(), t.CAKey(), fs::copy_options::overwrite_existing);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : fs::directory_iterator(dir_.path())) fs::remove_all(entry.path());
    ASSERT_FALSE(Ensure(now));
    c.spoil(*this);
    const auto spoiled = Contents();

    ASSERT_FALSE(Ensure(now));
    const auto after = Contents();
    EXPECT_NE(after.at("ctrl-server.crt"), spoiled.at("ctrl-server.crt"));
    EXPECT_NE(after.at("ctrl-server.key"), spoiled.at("ctrl-server.key"));
    EXPECT_EQ(after.at("local-ca.crt") != spoiled.at("local-ca.crt"), c.ca_replaced);
    EXPECT_EQ(after.at("local-ca.key") != spoiled.at("local-ca.key"), c.ca_replaced);
    EXPECT_TRUE(OpensslVerifies("-verify_hostname localhost"));
  }
}

TEST_F(LocalTLSTest, FailuresAreReportedAndReplaceNothing) {
  ASSERT_FALSE(Ensure());
  const auto before = Contents();
  const base::Error boom = base::Error::New("boom");
  struct Case {
    const char* name;
    std::function<void(LocalTLSFiles&)> break_files;
    std::function<void(LocalTLSTest&)> spoil;
    std::string want;
  };
  const Case cases[] = {
      {"unreadable CA key",
       [&](LocalTLSFiles& f) {
         f.read_file = [&,
                        read = f.read_file](const std::string& path) -> base::Result<std::string> {
           if (path.ends_with("local-ca.key")) return boom;
           return read(path);
         };
       },
       [](auto&) {}, "failed to load local CA: boom"},
      {"unreadable server certificate",
       [&](LocalTLSFiles& f) {
         f.read_file = [&,
                        read = f.read_file](const std::string& path) -> base::Result<std::string> {
           if (path.ends_with("ctrl-server.crt")) return boom;
           return read(path);
         };
       },
       [](auto&) {}, "failed to load server certificate: boom"},
      {"certificate folder",
       [&](LocalTLSFiles& f) { f.create_dirs = [&](const std::string&) { return boom; }; },
       [](auto&) {}, "failed to create certificate directory: boom"},
      {"CA write",
       [&](LocalTLSFiles& f) {
         f.write_file = [&](const std::string&, std::string_view, fs::perms) { return boom; };
       },
       [](auto& t) { fs::remove(t.CAKey()); }, "failed to generate local CA: boom"},
      {"server write",
       [&](LocalTLSFiles& f) {
         f.write_file = [&](const std::string&, std::string_view, fs::perms) { return boom; };
       },
       [](auto& t) { fs::remove(t.ServerKey()); }, "failed to generate server certificate: boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [name, content] : before) testing::WriteWholeFile(Path(name), content);
    c.spoil(*this);
    const auto spoiled = Contents();
    LocalTLSFiles files = TestFiles();
    c.break_files(files);
    base::Error err =
        EnsureLocalTLS(ServerCert(), ServerKey(), "localhost:5180", files, system_clock::now());
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_TRUE(err.Is(boom));
    EXPECT_EQ(Contents(), spoiled);
  }
}

}  // namespace
}  // namespace cv::cryptography
