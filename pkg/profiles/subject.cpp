#include "pkg/profiles/subject.h"

#include <any>
#include <utility>

namespace cv::profiles {
namespace {

// The key's address is the key: no other code can name it.
struct SubjectKey {
  const char* text;
};
const SubjectKey kSubjectKey{"cv.subject"};

}  // namespace

base::Context WithSubject(const base::Context& ctx, std::string subject) {
  return base::WithValue(ctx, &kSubjectKey, std::move(subject));
}

std::string SubjectFromContext(const base::Context& ctx) {
  const std::any* value = ctx.Value(&kSubjectKey);
  if (value == nullptr) return {};
  if (const auto* text = std::any_cast<std::string>(value)) return *text;
  return {};
}

}  // namespace cv::profiles
