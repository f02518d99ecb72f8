#include "pkg/platform/platct/errors.h"

#include <fmt/format.h>

#include <memory>

namespace cv::platct {

const base::Error ErrUnsupportedTrackingProtocol =
    base::Error::New("unsupported connection-tracking protocol");
const base::Error ErrInvalidTrackingState = base::Error::New("invalid connection-tracking state");
const base::Error ErrTransactionConflict =
    base::Error::New("connection-tracking transaction conflict");

std::string ConflictError::Message() const {
  return fmt::format("{}: kind={}", ErrTransactionConflict.Message(), static_cast<int>(kind));
}

const base::Error& ConflictErrorOf(ConflictKind kind) {
  static const base::Error kErrors[] = {
      base::Error::From(std::make_shared<ConflictError>(ConflictFlowChanged)),
      base::Error::From(std::make_shared<ConflictError>(ConflictOriginalTupleInUse)),
      base::Error::From(std::make_shared<ConflictError>(ConflictWireTupleInUse)),
  };
  switch (kind) {
    case ConflictOriginalTupleInUse:
      return kErrors[1];
    case ConflictWireTupleInUse:
      return kErrors[2];
    case ConflictFlowChanged:
      break;
  }
  return kErrors[0];
}

}  // namespace cv::platct
