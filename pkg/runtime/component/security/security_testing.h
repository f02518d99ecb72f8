// Helpers for this package's tests: a registered runtime context with the node catalog set up,
// the security component on a manual clock with a counting bcrypt, and sealing through the
// controller's script (tests/support/controller/seal.py).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/json.h"
#include "base/manual_clock.h"
#include "base/mutex.h"
#include "pkg/cryptography/primitives.h"
#include "pkg/runtime/component/nodecatalog/component.h"
#include "pkg/runtime/component/security/component.h"
#include "pkg/runtime/component/testing_util.h"
#include "pkg/runtime/runshared/registration_state.h"

namespace cv::component::security::testing {

inline constexpr const char* kOrganization = "org-1";
inline constexpr const char* kSaved = "DEBUG | State saved successfully";  // the framework's write
inline constexpr const char* kNoRecheck = "DEBUG | No future policy activation or deactivation";
inline constexpr const char* kStrictFile =
    R"({"settings":{"config":{"requiresManifestSignature":true}}})";

inline std::string SealScript() {
  return (std::filesystem::path(__FILE__).parent_path() /
          "../../../../tests/support/controller/seal.py")
      .lexically_normal()
      .string();
}

inline bool HavePythonTools() {
  return testsupport::RunShell(std::string(runshared::testing::kPython) +
                               " -c 'import bcrypt, cryptography' 2>/dev/null")
             .exit_code == 0;
}

// The manual clock, except that the first reading after SlowDown(d) moves it on by d once it is
// read: an import that takes d.
class SlowClock final : public base::TimeSource {
 public:
  base::Time Now() const override {
    const base::Time now = clock.Now();
    if (const auto d = slow_by_.exchange(base::Duration::zero()); d > base::Duration::zero()) {
      clock.Advance(d);
    }
    return now;
  }
  std::shared_ptr<base::ClockTimer> AfterFunc(base::Duration d, std::function<void()> fn) override {
    return clock.AfterFunc(d, std::move(fn));
  }
  std::shared_ptr<base::Ticker> NewTicker(base::Duration period) override {
    return clock.NewTicker(period);
  }
  void SlowDown(base::Duration d) { slow_by_.store(d); }

  mutable base::ManualClock clock;

 private:
  mutable std::atomic<base::Duration> slow_by_{base::Duration::zero()};
};

// bcrypt through libcrypt, counting the runs and keeping their settings.
class CountingBcrypt {
 public:
  BcryptFunc Func() {
    return [this](const std::string& password, const std::string& setting) {
      base::MutexLock lock(mu_);
      settings_.push_back(setting);
      return CryptBcrypt(password, setting);
    };
  }
  std::vector<std::string> Take() {
    base::MutexLock lock(mu_);
    return std::exchange(settings_, {});
  }

 private:
  base::Mutex mu_;
  std::vector<std::string> settings_ GUARDED_BY(mu_);
};

// What the acceptance leaves behind.
struct Observed {
  std::string file;                  // "security.json" as compact JSON, "missing" when absent
  std::vector<std::string> catalog;  // "id name address" and " self" for the own node
  std::uint64_t generation = 0;
  int timers = 0;

  friend bool operator==(const Observed&, const Observed&) = default;
};

inline std::ostream& operator<<(std::ostream& os, const Observed& o) {
  os << "file=" << o.file << " generation=" << o.generation << " timers=" << o.timers
     << " catalog=[";
  for (const std::string& entry : o.catalog) os << entry << ";";
  return os << "]";
}

class SecurityTest : public component::testing::ComponentTest {
 protected:
  void SetUp() override {
    ComponentTest::SetUp();
    if (IsSkipped()) return;
    if (!HavePythonTools())
      GTEST_SKIP() << "/usr/bin/python3 with bcrypt and cryptography is missing";
    base::Bytes key(32);
    ASSERT_FALSE(cryptography::RandomBytes(key));
    key_hex_ = base::HexLower(key);
    runshared::RegistrationState reg;
    reg.product.vendor_id = "corva";
    reg.product.product_id = "ob-test";
    reg.product.model = "m1";
    reg.product.role = "node";
    reg.organization = {kOrganization, "Org One"};
    base::Result<cryptography::Key> admin = cryptography::NewKeyFromBase64(base::Base64Encode(key));
    ASSERT_TRUE(admin.ok());
    reg.admin_key = *admin;
    reg.updated_at = clock_->clock.Now();
    runshared::testing::WriteWholeFile((std::filesystem::path(StateDir()) / "reg.json").string(),
                                       base::Json(reg).dump());
    ASSERT_TRUE(context_->registration().LoadState());
    ASSERT_TRUE(context_->registration().IsRegistered());
    Start();
  }
  void TearDown() override { Stop(); }

  // A new catalog and security component over the context; Setup is the test's.
  void Start() {
    catalog_ = nodecatalog::NewComponent(context_);
    security_ = NewComponent(context_, {clock_, bcrypt_.Func()});
    notices_ = base::MakeChan<std::string>(4096);
    for (ComponentAsync* c : {static_cast<ComponentAsync*>(catalog_.get()),
                              static_cast<ComponentAsync*>(security_.get())}) {
      c->Init({notices_,
               nullptr,
               [](std::string_view) { return base::Error(); },
               [](std::string_view) { return base::Error(); },
               {}});
    }
    ASSERT_FALSE(catalog_->SetupAsync());
  }
  void Stop() {
    if (security_) security_->CleanupAsync();
    if (catalog_) catalog_->CleanupAsync();
    security_ = nullptr;
    catalog_ = nullptr;
  }

  // seal.py's output for args.
  base::Json RunSeal(const std::string& args) {
    const testsupport::ShellResult r = testsupport::RunShell(
        std::string(runshared::testing::kPython) + " " + SealScript() + " " + args);
    EXPECT_EQ(r.exit_code, 0) << args;
    base::Result<base::Json> json = base::Parse(r.output);
    EXPECT_TRUE(json.ok()) << r.output;
    return json.ok() ? *json : base::Json();
  }
  // The manifest in JSON, sealed by the controller; options as seal.py takes them.
  msg::ManifestRequest Sealed(const std::string& manifest_json, const std::string& options = "") {
    const std::string path = (dir_.path() / "manifest-in.json").string();
    runshared::testing::WriteWholeFile(path, manifest_json);
    base::Result<msg::ManifestRequest> request = base::Decode<msg::ManifestRequest>(
        RunSeal("manifest " + key_hex_ + " " + kOrganization + " " + path + " " + options));
    EXPECT_TRUE(request.ok());
    return request.ok() ? *request : msg::ManifestRequest{};
  }
  msg::SecuritySettings SealedSettings(bool strict, const std::string& options = "") {
    base::Result<msg::SecuritySettings> settings = base::Decode<msg::SecuritySettings>(
        RunSeal(std::string("settings ") + key_hex_ + " " + kOrganization + " " +
                (strict ? "true" : "false") + " " + options));
    EXPECT_TRUE(settings.ok());
    return settings.ok() ? *settings : msg::SecuritySettings{};
  }

  void Update(msg::SecurityRequest section) {
    auto request = std::make_shared<msg::Request>();
    request->security = std::move(section);
    auto done = std::make_shared<Completion>(1);
    security_->UpdateAsync(request, done);
    done->Wait();
  }
  // Runs what the loop has been posted before now.
  void Flush() {
    auto done = std::make_shared<Completion>(1);
    security_->QueryAsync(done);
    done->Wait();
  }
  void ResetSecurity() {
    auto done = std::make_shared<Completion>(1);
    security_->ResetAsync(done);
    done->Wait();
  }

  std::string FilePath() const {
    return (std::filesystem::path(StateDir()) / "security.json").string();
  }

  Observed Observe() {
    Observed o;
    if (std::filesystem::exists(FilePath())) {
      base::Result<base::Json> json = base::Parse(runshared::testing::ReadWholeFile(FilePath()));
      o.file = json.ok() ? json->dump() : "unreadable";
    } else {
      o.file = "missing";
    }
    for (const runshared::NodeCatalogEntry& e : catalog_->Snapshot().nodes) {
      o.catalog.push_back(e.node_id + " " + e.name + " " + e.address + (e.is_self ? " self" : ""));
    }
    o.generation = security_->GetManifestSnapshot().generation;
    o.timers = clock_->clock.PendingTimers();
    return o;
  }

  // The lines of the Security logger since the last call, as "LEVEL | message".
  std::vector<std::string> SecurityLines() {
    std::vector<std::string> out;
    for (const std::string& line : lines_.Take()) {
      if (line.starts_with("Security")) out.push_back(line.substr(line.find(" | ") + 3));
    }
    return out;
  }

  std::shared_ptr<SlowClock> clock_ = std::make_shared<SlowClock>();
  CountingBcrypt bcrypt_;
  std::string key_hex_;
  std::shared_ptr<nodecatalog::Component> catalog_;
  std::shared_ptr<Component> security_;
  base::ChanPtr<std::string> notices_;
};

}  // namespace cv::component::security::testing
