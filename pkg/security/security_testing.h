// Helpers for this package's tests: fixture files and request parsing.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "pkg/msg/request_security.h"
#include "pkg/security/manifest_import.h"

namespace cv::security::testing {

inline std::filesystem::path TestDataPath(std::string_view name) {
  return std::filesystem::path(__FILE__).parent_path() / "testdata" / name;
}

inline std::string ReadTestData(std::string_view name) {
  std::ifstream in(TestDataPath(name));
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The request in JSON text; a test failure (and an empty request) when it does not decode.
inline msg::ManifestRequest ParseRequest(std::string_view json) {
  base::Result<base::Json> parsed = base::Parse(json);
  EXPECT_TRUE(parsed.ok()) << parsed.error().Message();
  if (!parsed.ok()) return {};
  base::Result<msg::ManifestRequest> request = base::Decode<msg::ManifestRequest>(*parsed);
  EXPECT_TRUE(request.ok()) << request.error().Message();
  return request.ok() ? *request : msg::ManifestRequest();
}

inline msg::ManifestRequest LoadFixture(std::string_view name) {
  const std::string text = ReadTestData(name);
  EXPECT_FALSE(text.empty()) << "missing fixture " << name;
  return ParseRequest(text);
}

// The manifest of a request in JSON text; a test failure (and nullptr) when it does not import.
inline std::shared_ptr<Manifest> ImportJSON(std::string_view json) {
  base::Result<std::shared_ptr<Manifest>> manifest = ImportManifestAt(ParseRequest(json), {});
  EXPECT_TRUE(manifest.ok()) << manifest.error().Message();
  return manifest.ok() ? *manifest : nullptr;
}

// The entities' names, sorted.
inline std::vector<std::string> SortedNames(const Entities& entities) {
  std::vector<std::string> names;
  for (const EntityRef& entity : entities) names.emplace_back(entity->EntityName());
  std::sort(names.begin(), names.end());
  return names;
}

inline base::Time TimeOf(std::string_view rfc3339) {
  base::Result<base::Time> t = base::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.ok()) << rfc3339;
  return t.ok() ? *t : base::Time();
}

}  // namespace cv::security::testing
