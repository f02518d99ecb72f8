#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/filestore/files.h"
#include "pkg/filestore/state_store.h"
#include "pkg/msg/msg_testing.h"
#include "pkg/msg/report.h"
#include "pkg/msg/request.h"
#include "pkg/msg/status.h"
#include "tests/testsupport/temp_dir.h"

namespace cv::msg {
namespace {

// The rule's text for the named fields of one record, one line each.
std::string Failures(const std::string& record, const std::vector<std::string>& fields) {
  std::string text;
  for (const std::string& field : fields) {
    if (!text.empty()) text += "\n";
    text += "Key: '" + record + "." + field + "' Error:Field validation for '" + field +
            "' failed on the 'required' tag";
  }
  return text;
}

TunnelPeer ValidPeer() {
  TunnelPeer peer;
  peer.serial = "node-b";
  peer.public_key = cryptography::Key(cryptography::KeyBytes{1});
  peer.public_key_signature = cryptography::Signature(base::Bytes{'s'});
  peer.allowed_ips = std::vector<std::string>{"100.64.0.3/32"};
  peer.persistent_keepalive = 25;
  return peer;
}

TunnelPeerStatus ValidPeerStatus() {
  TunnelPeerStatus status;
  status.serial = "node-b";
  status.is_link_up = true;
  status.link_type = std::string(kLinkTypeDirect);
  return status;
}

AttachedNetworkStatus ValidNetworkStatus() {
  AttachedNetworkStatus status;
  status.if_name = "eth0";
  status.is_if_up = true;
  return status;
}

template <class T>
base::Error ValidateChanged(T record, const std::function<void(T&)>& change) {
  change(record);
  return record.Validate();
}

TEST(ValidationTest, RequiredFieldsOfStoredRecords) {
  struct Case {
    std::string name;
    base::Error err;
    std::string want;  // empty: valid
  };
  const Case cases[] = {
      {"complete peer", ValidPeer().Validate(), ""},
      {"peer with an empty allowed list",
       ValidateChanged<TunnelPeer>(ValidPeer(), [](TunnelPeer& p) { p.allowed_ips.emplace(); }),
       ""},
      {"peer without serial",
       ValidateChanged<TunnelPeer>(ValidPeer(), [](TunnelPeer& p) { p.serial.clear(); }),
       Failures("TunnelPeer", {"Serial"})},
      {"peer with the all-zero key",
       ValidateChanged<TunnelPeer>(ValidPeer(),
                                   [](TunnelPeer& p) { p.public_key = cryptography::Key(); }),
       Failures("TunnelPeer", {"PublicKey"})},
      {"peer with a null allowed list",
       ValidateChanged<TunnelPeer>(ValidPeer(), [](TunnelPeer& p) { p.allowed_ips.reset(); }),
       Failures("TunnelPeer", {"AllowedIPs"})},
      {"peer without keepalive",
       ValidateChanged<TunnelPeer>(ValidPeer(), [](TunnelPeer& p) { p.persistent_keepalive = 0; }),
       Failures("TunnelPeer", {"PersistentKeepalive"})},
      {"empty peer", TunnelPeer().Validate(),
       Failures("TunnelPeer", {"Serial", "PublicKey", "PublicKeySignature", "AllowedIPs",
                               "PersistentKeepalive"})},
      {"reported network",
       ValidateChanged<AttachedNetworkReported>({}, [](auto& n) { n.if_name = "eth0"; }), ""},
      {"reported network without interface", AttachedNetworkReported().Validate(),
       Failures("AttachedNetworkReported", {"IfName"})},
      {"complete peer status", ValidPeerStatus().Validate(), ""},
      {"peer status with the link down",
       ValidateChanged<TunnelPeerStatus>(ValidPeerStatus(),
                                         [](TunnelPeerStatus& s) { s.is_link_up = false; }),
       Failures("TunnelPeerStatus", {"IsLinkUp"})},
      {"peer status without path kind",
       ValidateChanged<TunnelPeerStatus>(ValidPeerStatus(),
                                         [](TunnelPeerStatus& s) { s.link_type.clear(); }),
       Failures("TunnelPeerStatus", {"LinkType"})},
      {"empty peer status", TunnelPeerStatus().Validate(),
       Failures("TunnelPeerStatus", {"Serial", "IsLinkUp", "LinkType"})},
      {"complete network status", ValidNetworkStatus().Validate(), ""},
      {"network status without interface",
       ValidateChanged<AttachedNetworkStatus>(ValidNetworkStatus(),
                                              [](AttachedNetworkStatus& s) { s.if_name.clear(); }),
       Failures("AttachedNetworkStatus", {"IfName"})},
      {"empty network status", AttachedNetworkStatus().Validate(),
       Failures("AttachedNetworkStatus", {"IfName", "IsIfUp"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.Message(), c.want);
  }
}

// The state store refuses a stored record that breaks the rule, with the rule's text.
class StoredRecordTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }

  // Whether a store of T loads content, and the warnings it logged doing so.
  template <class T>
  std::pair<bool, std::vector<std::string>> Load(const std::string& content) {
    const std::string path = dir_ + "/state.json";
    std::ofstream(path, std::ios::binary) << content;
    filestore::StateStore<T> store(path, filestore::ReadFile, filestore::WriteFileAtomically,
                                   logging::NewLogger("Runtime"));
    const bool loaded = store.Load().has_value();
    return {loaded, warnings_.Take()};
  }

  testing::WarningRecorder warnings_;
  testsupport::TempDir temp_{"cv-msg-validation-test"};
  const std::string dir_ = temp_.path().string();
};

TEST_F(StoredRecordTest, LoadRefusesMissingRequiredFields) {
  using Warnings = std::vector<std::string>;
  const std::string prefix = "Runtime: Error loading state: invalid format: ";

  EXPECT_EQ(Load<TunnelPeer>(R"({"serial":"node-b","publicKey":"",)"
                             R"("publicKeySignature":"c2ln","allowedIps":[],)"
                             R"("persistentKeepalive":25})"),
            std::pair(false, Warnings{prefix + Failures("TunnelPeer", {"PublicKey"})}));
  EXPECT_EQ(Load<TunnelPeer>(R"({"serial":"node-b",)"
                             R"("publicKey":"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=",)"
                             R"("publicKeySignature":"c2ln","allowedIps":[],)"
                             R"("persistentKeepalive":25})"),
            std::pair(true, Warnings{}));
  EXPECT_EQ(Load<AttachedNetworkReported>(R"({"name":"Office"})"),
            std::pair(false, Warnings{prefix + Failures("AttachedNetworkReported", {"IfName"})}));
  EXPECT_EQ(Load<TunnelPeerStatus>(R"({"serial":"node-b","isLinkUp":true,"linkType":""})"),
            std::pair(false, Warnings{prefix + Failures("TunnelPeerStatus", {"LinkType"})}));
  EXPECT_EQ(Load<AttachedNetworkStatus>(R"({"isIfUp":true})"),
            std::pair(false, Warnings{prefix + Failures("AttachedNetworkStatus", {"IfName"})}));
}

}  // namespace
}  // namespace cv::msg
