#include "pkg/runtime/runshared/registration.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/strings.h"
#include "logging/test_capture.h"
#include "pkg/cryptography/primitives.h"
#include "pkg/events/events.h"
#include "pkg/runtime/runshared/context.h"
#include "pkg/runtime/runshared/records/runtime_events.h"
#include "pkg/runtime/runshared/registration_info.h"
#include "pkg/runtime/runshared/runshared_testing.h"

namespace cv::runshared {
namespace {

namespace fs = std::filesystem;

msg::Product TestProduct() {
  msg::Product product;
  product.vendor_id = "corva";
  product.product_id = "ob-test";
  product.model = "m1";
  product.role = "node";
  return product;
}

class RegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!cryptography::testing::HavePythonCryptography() ||
        !cryptography::testing::IsExecutable(testing::kOpenssl)) {
      GTEST_SKIP() << "openssl or /usr/bin/python3 with the cryptography module is missing";
    }
    ASSERT_TRUE(testing::WriteIdentityFiles(dir_.path(), "node-reg"));
    auto context = NewContext("1000", "p1", "Work", "ctrl", 40000, {}, Paths());
    ASSERT_TRUE(context.ok()) << context.error().Message();
    context_ = *context;
    std::tie(bus_, unsubscribe_) = events::Subscribe(base::Background(), 8);
  }
  void TearDown() override {
    if (unsubscribe_) unsubscribe_();
  }

  filestore::RuntimePaths Paths() const { return testing::PathsIn(dir_.path()); }

  // The admin key as the controller sends it: encrypted for this node by the controller's
  // script, in Base64.
  std::string EncryptForNode(const base::Bytes& admin_key) const {
    const testsupport::ShellResult r = cryptography::testing::RunControllerEncrypt(
        context_->identity_keys->PublicKey().Hex() + " node-reg adminKey " +
        base::HexLower(admin_key));
    EXPECT_EQ(r.exit_code, 0);
    return base::Base64Encode(cryptography::testing::HexToBytes(r.output));
  }

  // The registration events published so far.
  std::vector<std::string> Events() {
    std::vector<std::string> seen;
    while (auto event = bus_->TryRecv()) {
      if (event->type != kEventRegistrationStateChanged) continue;
      seen.push_back(event->subject + " " + event->payload->ToJson().dump());
    }
    return seen;
  }

  testing::TempDir dir_;
  std::shared_ptr<Context> context_;
  base::ChanPtr<events::Event> bus_;
  events::UnsubscribeFunc unsubscribe_;
};

TEST_F(RegistrationTest, OpensTheAdminKeyStoresItAndAnnouncesIt) {
  logging::test::LogCapture capture;
  capture.Init({logging::WithLevel(logging::kTraceLevel)});
  base::Bytes admin_key(32);
  ASSERT_FALSE(cryptography::RandomBytes(admin_key));
  Registration& registration = context_->registration();
  EXPECT_FALSE(registration.LoadState());

  ASSERT_FALSE(
      registration.MarkRegistered({"org-1", "Org One"}, EncryptForNode(admin_key), TestProduct()));
  EXPECT_TRUE(registration.IsRegistered());
  ASSERT_TRUE(registration.AdminKey().has_value());
  EXPECT_EQ(registration.AdminKey()->Base64(), base::Base64Encode(admin_key));
  EXPECT_EQ(Events(), std::vector<std::string>{"1000 {\"id\":\"p1\",\"isRegistered\":true}"});

  Registration reloaded(*context_, logging::NewLogger("Runtime"));
  ASSERT_TRUE(reloaded.LoadState());
  EXPECT_TRUE(reloaded.IsRegistered());
  EXPECT_EQ(reloaded.Organization(), (msg::Organization{"org-1", "Org One"}));
  EXPECT_EQ(reloaded.Product(), TestProduct());
  EXPECT_EQ(reloaded.AdminKey(), registration.AdminKey());
  EXPECT_EQ(reloaded.UpdatedAt(), registration.UpdatedAt());
  EXPECT_FALSE(reloaded.State().default_up);
  ASSERT_NE(reloaded.NodeOrganizationCipher(), nullptr);

  const std::string log = capture.Console();
  EXPECT_EQ(log.find(base::Base64Encode(admin_key)), std::string::npos) << log;
  EXPECT_EQ(log.find(base::HexLower(admin_key)), std::string::npos) << log;

  ASSERT_FALSE(registration.MarkUnregistered());
  EXPECT_FALSE(registration.IsRegistered());
  EXPECT_FALSE(fs::exists(dir_.path() / "state" / "reg.json"));
  EXPECT_EQ(Events(), std::vector<std::string>{"1000 {\"id\":\"p1\",\"isRegistered\":false}"});
}

TEST_F(RegistrationTest, FailedSaveChangesNothing) {
  Registration& registration = context_->registration();
  registration.LoadState();
  const auto cipher = registration.NodeOrganizationCipher();
  const RegistrationState before = registration.State();
  fs::remove_all(dir_.path() / "state");
  testing::WriteWholeFile((dir_.path() / "state").string(), "a file where the folder belongs");
  base::Bytes admin_key(32, 7);

  base::Error err =
      registration.MarkRegistered({"org-1", "Org One"}, EncryptForNode(admin_key), TestProduct());
  EXPECT_TRUE(err.Message().starts_with("store registration state: ")) << err.Message();
  EXPECT_FALSE(registration.IsRegistered());
  EXPECT_EQ(registration.AdminKey(), before.admin_key);
  EXPECT_EQ(registration.UpdatedAt(), before.updated_at);
  EXPECT_EQ(registration.NodeOrganizationCipher(), cipher);
  EXPECT_TRUE(Events().empty());
}

TEST_F(RegistrationTest, RefusesAdminKeysItCannotOpen) {
  struct Case {
    const char* name;
    std::string encrypted;
    std::string want_prefix;
  };
  const Case cases[] = {
      {"not Base64", "%%%", "invalid admin key: "},
      {"too short", base::Base64Encode(base::Bytes(20, 1)),
       "invalid admin key: cannot decrypt admin key: message too short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err =
        context_->registration().MarkRegistered({"o", "O"}, c.encrypted, TestProduct());
    EXPECT_TRUE(err.Message().starts_with(c.want_prefix)) << err.Message();
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "state" / "reg.json"));
  EXPECT_TRUE(Events().empty());
}

TEST_F(RegistrationTest, StoredStatesLoadAsTheyShould) {
  struct Case {
    const char* name;
    std::string json;
    bool want_loaded;
    bool want_registered;
  };
  const std::string product =
      R"({"vendorId":"v","productId":"p","model":"m","capabilities":null,"role":"r"})";
  const std::string key = base::Base64Encode(base::Bytes(32, 9));
  auto state = [&](const std::string& admin_key) {
    return R"({"product":)" + product + R"(,"organization":{"id":"o","name":"O"},"adminKey":)" +
           admin_key + R"(,"updatedAt":"2024-05-01T10:00:00Z","defaultUp":false})";
  };
  const Case cases[] = {
      {"registered", state("\"" + key + "\""), true, true},
      {"admin key null", state("null"), true, false},
      {"admin key empty", state("\"\""), true, false},
      {"admin key all zero", state("\"" + base::Base64Encode(base::Bytes(32, 0)) + "\""), true,
       false},
      {"admin key short: the all-zero key",
       state("\"" + base::Base64Encode(base::Bytes(16, 9)) + "\""), true, false},
      {"admin key long: its first 32 bytes",
       state("\"" + base::Base64Encode(base::Bytes(40, 9)) + "\""), true, true},
      {"admin key not Base64", state("\"#\""), false, false},
      {"no organization", R"({"product":{"vendorId":"v","productId":"p","model":"m","role":"r"}})",
       false, false},
      {"product without model",
       R"({"product":{"vendorId":"v","productId":"p","role":"r"},"organization":{"id":"o","name":"O"}})",
       false, false},
      {"not JSON", "{", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::WriteWholeFile((dir_.path() / "state" / "reg.json").string(), c.json);
    Registration registration(*context_, logging::NewLogger("Runtime"));
    EXPECT_EQ(registration.LoadState(), c.want_loaded);
    EXPECT_EQ(registration.IsRegistered(), c.want_registered);
    EXPECT_EQ(registration.State().default_up, !c.want_loaded);
  }
}

// A "reg.json" cut inside the admin key: the error names the file, line and column, and the log
// never holds the key.
TEST_F(RegistrationTest, CutStateLogsWhereNotTheKey) {
  logging::test::LogCapture capture;
  capture.Init({logging::WithLevel(logging::kTraceLevel)});
  const std::string key = base::Base64Encode(base::Bytes(32, 0x5a));
  const std::string head = R"({"product":{"vendorId":"v","productId":"p","model":"m","role":"r"},)"
                           R"("organization":{"id":"o","name":"O"},"adminKey":")";
  const std::string path = (dir_.path() / "state" / "reg.json").string();
  testing::WriteWholeFile(path, head + key.substr(0, 30));
  Registration registration(*context_, logging::NewLogger("Runtime"));
  EXPECT_FALSE(registration.LoadState());
  const std::string log = capture.Console();
  EXPECT_NE(log.find("Error loading state: invalid JSON: " + path +
                     ": parse error at line 1, column " + std::to_string(head.size() + 31) + ": "),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(key.substr(0, 12)), std::string::npos) << log;
}

TEST_F(RegistrationTest, ViewCarriesTheLinkWhetherRegisteredOrNot) {
  base::Result<RegistrationInfo> info = NewRegistrationInfo(context_->registration());
  ASSERT_TRUE(info.ok()) << info.error().Message();
  EXPECT_FALSE(info->is_registered);
  EXPECT_TRUE(info->url.starts_with("https://corvanet.com/l/a/n/node-reg?k=")) << info->url;
  ASSERT_TRUE(info->image_png.has_value());
  EXPECT_EQ(info->image_png->size, 256);
  ASSERT_TRUE(info->image_text.has_value());
  EXPECT_GT(info->image_text->size, 10);
  const base::Json j = *info;
  EXPECT_EQ(j.at("updatedAt"), "0001-01-01T00:00:00Z");
  EXPECT_FALSE(j.contains("organizationName"));
}

}  // namespace
}  // namespace cv::runshared
