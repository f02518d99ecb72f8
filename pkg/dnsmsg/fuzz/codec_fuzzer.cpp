// libFuzzer target: what unpacks repacks to an equal message, and the record texts and the
// reply of anything that unpacks never fail. A broken promise aborts the run.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "pkg/dnsmsg/codec.h"
#include "pkg/dnsmsg/message.h"
#include "pkg/dnsmsg/text.h"

namespace {

using cv::dnsmsg::Message;
using cv::dnsmsg::Record;

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  cv::base::Result<Message> m = cv::dnsmsg::Unpack(std::span<const std::uint8_t>(data, size));
  if (!m.ok()) return 0;
  cv::base::Result<std::vector<std::uint8_t>> packed = cv::dnsmsg::Pack(*m);
  Check(packed.ok());
  cv::base::Result<Message> again = cv::dnsmsg::Unpack(*packed);
  Check(again.ok() && *again == *m);
  for (const auto* section : {&m->answer, &m->authority, &m->additional}) {
    for (const Record& r : *section) Check(!cv::dnsmsg::RecordText(r).empty());
  }
  Check(cv::dnsmsg::Pack(cv::dnsmsg::MakeReply(*m)).ok());
  return 0;
}
