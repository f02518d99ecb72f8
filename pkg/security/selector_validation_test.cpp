#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/security/selector_language.h"

namespace cv::security {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

base::Json Parse(const char* text) {
  base::Result<base::Json> parsed = base::Parse(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? *parsed : base::Json();
}

TEST(SelectorValidationTest, Messages) {
  struct Case {
    const char* name;
    const char* type;
    const char* selector;
    std::vector<std::string> want;
  } cases[] = {
      {"empty selector", "user", "{}", {}},
      {"empty $and and $or", "user", R"({"$and": [], "$or": []})", {}},
      {"null and empty object values", "node", R"({"name": null, "version": {}, "owner": {}})", {}},
      {"aggregate declaration key",
       "user",
       R"({"include": []})",
       {"P.include is an aggregate declaration field and cannot be used as a selector predicate"}},
      {"unknown field",
       "user",
       R"({"users": "x"})",
       {"P.users is not a supported selector field for user selectors"}},
      {"$and not an array",
       "user",
       R"({"$and": {}})",
       {"P.$and must be an array of selector objects"}},
      {"$or element not an object",
       "user",
       R"({"$or": [{}, 3, null]})",
       {"P.$or[1] must be a selector object", "P.$or[2] must be a selector object"}},
      {"$not not an object", "user", R"({"$not": [1]})", {"P.$not must be a selector object"}},
      {"nested paths",
       "user",
       R"({"$and": [{"$not": {"role": "owner"}}]})",
       {"P.$and[0].$not.role must be one of admin, regular"}},
      {"enum ignores case", "user", R"({"role": "ADMIN"})", {}},
      {"enum value not allowed",
       "user",
       R"({"role": "owner"})",
       {"P.role must be one of admin, regular"}},
      {"enum value not a text", "user", R"({"role": 1})", {"P.role must be a string"}},
      {"boolean as text", "node", R"({"isRouter": "true"})", {"P.isRouter must be a boolean"}},
      {"boolean and equals boolean",
       "node",
       R"({"isRouter": true, "isEgress": {"equals": false}})",
       {}},
      {"semver has no equals",
       "node",
       R"({"version": {"equals": "1.2.3"}})",
       {"P.version.equals is not valid for semver fields"}},
      {"semver operand",
       "node",
       R"({"version": {"gte": "1.2"}})",
       {"P.version.gte must be a semantic version"}},
      {"semver forms",
       "node",
       R"({"version": ["1.2.3", "v1.2.3", "1.2.3-rc.1+build.5", "01.2.3", "V1.2.3", "1.2.3-01"]})",
       {"P.version[3] must be a semantic version", "P.version[4] must be a semantic version",
        "P.version[5] must be a semantic version"}},
      {"bare address is no prefix",
       "network",
       R"({"address": "10.0.0.1"})",
       {"P.address must be a valid CIDR address"}},
      {"within a prefix", "network", R"({"address": {"within": "10.0.0.0/8"}})", {}},
      {"prefix with host bits", "network", R"({"addresses": "10.0.0.5/24"})", {}},
      {"prefix operand not a text",
       "network",
       R"({"address": {"overlaps": 8}})",
       {"P.address.overlaps must be a string"}},
      {"email operators", "user", R"({"email": {"domain": "example.com", "user": "ann"}})", {}},
      {"string has no domain",
       "group",
       R"({"name": {"domain": "x"}})",
       {"P.name.domain is not valid for string fields"}},
      {"bad regex",
       "user",
       R"({"email": {"regex": "("}})",
       {"P.email.regex must be a valid regular expression"}},
      {"perl-style regex", "user", R"({"email": {"regex": "(?i)^\\w+?@\\d*"}})", {}},
      {"null element of a field array", "user", R"({"mobile": [null, "1"]})", {}},
      {"null operand element",
       "user",
       R"({"mobile": {"contains": [null]}})",
       {"P.mobile.contains[0] must not be null"}},
      {"null operand",
       "user",
       R"({"mobile": {"equals": null}})",
       {"P.mobile.equals must not be null"}},
      {"object operand",
       "user",
       R"({"mobile": {"contains": {}}})",
       {"P.mobile.contains must be a scalar operator value"}},
      {"array inside an operand",
       "user",
       R"({"mobile": {"contains": [[]]}})",
       {"P.mobile.contains[0] must be a scalar operator value"}},
      {"object inside a field array",
       "user",
       R"({"inGroups": [{"name": "x"}]})",
       {"P.inGroups[0] must be a scalar selector value"}},
      {"relationship selector uses the target table",
       "user",
       R"({"inGroups": {"name": {"regex": "["}, "email": "x"}})",
       {"P.inGroups.email is not a supported selector field for group selectors",
        "P.inGroups.name.regex must be a valid regular expression"}},
      {"relationship scalar", "node", R"({"owner": 5})", {"P.owner must be a string"}},
      {"every fault is reported",
       "node",
       R"({"os": "beos", "arch": "sparc", "zzz": 1})",
       {"P.arch must be one of amd64, arm64, armv7, 386",
        "P.os must be one of linux, windows, macos, ios, android",
        "P.zzz is not a supported selector field for node selectors"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The wanted texts write the selector's path "L[0]" as "P" to stay short.
    std::vector<std::string> got =
        ValidateDynamicMembershipSelectors({Parse(c.selector)}, c.type, "L");
    for (std::string& message : got) {
      ASSERT_EQ(message.rfind("L[0].", 0), 0u) << message;
      message = "P." + message.substr(5);
    }
    // The keys of one object are visited in no fixed order.
    EXPECT_THAT(got, UnorderedElementsAreArray(c.want));
  }
}

TEST(SelectorValidationTest, ListPathsAndIndexes) {
  const std::vector<base::Json> list = {Parse(R"({"role": "owner"})"), Parse("{}"),
                                        Parse(R"({"origin": "x"})")};
  EXPECT_THAT(ValidateDynamicMembershipSelectors(list, "user", "group:Admins.include"),
              ElementsAreArray({"group:Admins.include[0].role must be one of admin, regular",
                                "group:Admins.include[2].origin must be one of manual, reported, "
                                "template, discovery"}));
  EXPECT_THAT(ValidateDynamicMembershipSelectors({}, "user", "x"), IsEmpty());
}

TEST(SelectorValidationTest, FieldTable) {
  const DynamicMembershipFieldSpec* type = FindDynamicMembershipField("network", "type");
  ASSERT_NE(type, nullptr);
  EXPECT_EQ(type->kind, "enum");
  EXPECT_TRUE(type->case_insensitive);
  EXPECT_EQ(type->values.size(), 13u);
  EXPECT_EQ(type->values.front(), "joined-lan");
  EXPECT_EQ(type->values.back(), "service");
  const DynamicMembershipFieldSpec* owner = FindDynamicMembershipField("node", "owner");
  ASSERT_NE(owner, nullptr);
  EXPECT_EQ(owner->target, "user");
  EXPECT_FALSE(owner->case_insensitive);
  EXPECT_EQ(FindDynamicMembershipField("net", "name"), nullptr);
  EXPECT_EQ(FindDynamicMembershipField("user", "name"), nullptr);
}

}  // namespace
}  // namespace cv::security
