#include "pkg/runtime/component/wireguard/state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"

namespace cv::component::wireguard {
namespace {

TEST(StateTest, AFileLoadsWheneverItsKeyIsValid) {
  base::Result<cryptography::KeyPair> pair = cryptography::GenerateKeyPair();
  ASSERT_TRUE(pair.ok());
  const std::string key = *pair->MarshalText();
  struct Case {
    std::string name;
    std::string json;
    bool loads;
  };
  const std::vector<Case> cases = {
      {"key alone, as saved before the controller's first request",
       R"({"stun":{"serverUrls":null},"relay":{"topology":{"regions":null}},)"
       R"("interface":{"privateKey":")" +
           key + R"(","address":""}})",
       true},
      {"everything",
       R"({"stun":{"serverUrls":[]},"relay":{"topology":{"regions":[]}},)"
       R"("interface":{"privateKey":")" +
           key + R"(","address":"100.64.0.7/10"}})",
       true},
      {"no key", R"({"interface":{"address":"100.64.0.7/10"}})", false},
      {"a key that is not one", R"({"interface":{"privateKey":"AAAA"}})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<base::Json> json = base::Parse(c.json);
    ASSERT_TRUE(json.ok());
    base::Result<State> state = base::Decode<State>(*json);
    const bool loads = state.ok() && !state->Validate();
    EXPECT_EQ(loads, c.loads);
    if (loads) {
      EXPECT_EQ(state->interface.private_key.PublicKey(), pair->PublicKey());
    }
  }
}

TEST(StateTest, RoundTripsAndOmitsEmptyParts) {
  base::Result<cryptography::KeyPair> pair = cryptography::GenerateKeyPair();
  ASSERT_TRUE(pair.ok());
  State state;
  state.interface.private_key = *pair;
  state.interface.address = "100.64.0.7/10";
  const base::Json json = state;
  EXPECT_FALSE(json.contains("peers"));
  EXPECT_FALSE(json["relay"].contains("selectedServers"));
  EXPECT_FALSE(json["interface"].contains("addressSignature"));
  base::Result<State> back = base::Decode<State>(json);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, state);
}

}  // namespace
}  // namespace cv::component::wireguard
