#include "pkg/security/manifest_activity_split.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "pkg/security/manifest_import.h"
#include "pkg/security/security_testing.h"

namespace cv::security {
namespace {

using testing::ParseRequest;
using testing::TimeOf;

std::vector<std::string> IDs(const Policies& policies) {
  std::vector<std::string> ids;
  for (const PolicyRef& policy : policies) ids.push_back(policy->id);
  return ids;
}

// Policies whose windows cover the cases of the activity rules: open, starting, ending, both,
// inverted, empty, disabled, given in another zone; several share a sort key, so the order of
// each part matters.
msg::ManifestRequest WindowedRequest() {
  msg::ManifestRequest request = ParseRequest(R"({
    "id": "m",
    "nodes": [{"id": "n1", "name": "one", "address": "100.64.0.1"},
              {"id": "n2", "name": "two", "address": "100.64.0.2"}],
    "policies": [
      {"id": "open", "src": {"type": "node", "id": "n1"}, "dst": {"type": "node", "id": "n2"}},
      {"id": "starts", "src": {"type": "node", "id": "n1"}, "dst": {"type": "node", "id": "n2"},
       "validFromDate": "2024-05-01T12:00:00Z"},
      {"id": "ends", "src": {"type": "node", "id": "n2"}, "dst": {"type": "node", "id": "n1"},
       "validUntilDate": "2024-05-01T12:30:00Z"},
      {"id": "window", "src": {"type": "node", "id": "n1"}, "dst": {"type": "node", "id": "n2"},
       "validFromDate": "2024-05-01T14:00:00+02:00", "validUntilDate": "2024-05-01T13:00:00Z"},
      {"id": "inverted", "src": {"type": "node", "id": "n1"}, "dst": {"type": "node", "id": "n2"},
       "validFromDate": "2024-05-01T13:00:00Z", "validUntilDate": "2024-05-01T12:00:00Z"},
      {"id": "empty", "src": {"type": "node", "id": "n2"}, "dst": {"type": "node", "id": "n1"},
       "validFromDate": "2024-05-01T12:00:00Z", "validUntilDate": "2024-05-01T12:00:00Z"},
      {"id": "disabled", "src": {"type": "node", "id": "n1"}, "dst": {"type": "node", "id": "n2"},
       "isEnabled": false, "validFromDate": "2024-05-01T11:00:00Z"},
      {"id": "later", "src": {"type": "node", "id": "n2"}, "dst": {"type": "node", "id": "n1"},
       "isBidirectional": true, "validFromDate": "2024-05-02T00:00:00Z"}
    ]})");
  return request;
}

TEST(SplitPolicyActivityAtTest, EqualsAFreshImportAtEachTime) {
  const msg::ManifestRequest request = WindowedRequest();
  base::Result<std::shared_ptr<Manifest>> base =
      ImportManifestAt(request, TimeOf("2024-05-01T00:00:00Z"));
  ASSERT_TRUE(base.ok()) << base.error().Message();
  ASSERT_FALSE((*base)->BuildDynamicMembershipGraph());
  const char* times[] = {
      "2024-04-30T23:59:59Z",     "2024-05-01T11:59:59.999Z", "2024-05-01T12:00:00Z",
      "2024-05-01T12:00:00.001Z", "2024-05-01T12:29:59Z",     "2024-05-01T12:30:00Z",
      "2024-05-01T12:59:59Z",     "2024-05-01T13:00:00Z",     "2024-05-01T15:00:00+02:00",
      "2024-05-02T00:00:00Z",     "2030-01-01T00:00:00Z",
  };
  for (const char* text : times) {
    SCOPED_TRACE(text);
    const base::Time at = TimeOf(text);
    base::Result<std::shared_ptr<Manifest>> fresh = ImportManifestAt(request, at);
    ASSERT_TRUE(fresh.ok());
    const std::shared_ptr<Manifest> split = SplitPolicyActivityAt(**base, at);
    EXPECT_EQ(IDs(split->active_policies()), IDs((*fresh)->active_policies()));
    EXPECT_EQ(IDs(split->inactive_policies()), IDs((*fresh)->inactive_policies()));
    EXPECT_TRUE(split->active_policies().Equal((*fresh)->active_policies()));
    EXPECT_EQ(split->next_activity_change_time(), (*fresh)->next_activity_change_time());
    EXPECT_TRUE(split->HasSameActivePolicies(fresh->get()));
    EXPECT_EQ(split->NextActivityRecheckDelay(at, std::chrono::seconds(60)),
              (*fresh)->NextActivityRecheckDelay(at, std::chrono::seconds(60)));
    // Shared, not copied: the records, the policies and the graph.
    EXPECT_EQ(split->nodes(), (*base)->nodes());
    EXPECT_EQ(split->policies().items(), (*base)->policies().items());
    EXPECT_EQ(split->dynamic_membership_graph(), (*base)->dynamic_membership_graph());
    EXPECT_NE(split->dynamic_membership_graph(), nullptr);
  }
  // The source is left as it was.
  EXPECT_EQ(IDs((*base)->active_policies()), (std::vector<std::string>{"ends", "open"}));
}

}  // namespace
}  // namespace cv::security
