#include "pkg/platform/platct/flow_timeouts.h"

#include <algorithm>
#include <chrono>

namespace cv::platct {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

base::Duration OrDefault(base::Duration value, base::Duration fallback) {
  return value > base::Duration::zero() ? value : fallback;
}

}  // namespace

FlowTimeouts FlowTimeouts::Normalized() const {
  return FlowTimeouts{
      .TCPHandshake = OrDefault(TCPHandshake, seconds(30)),
      .TCPEstablished = OrDefault(TCPEstablished, hours(1)),
      .TCPClosing = OrDefault(TCPClosing, minutes(2)),
      .TCPClosed = OrDefault(TCPClosed, seconds(10)),
      .UDP = OrDefault(UDP, seconds(60)),
      .ICMPEcho = OrDefault(ICMPEcho, seconds(30)),
      .Numeric = OrDefault(Numeric, seconds(30)),
  };
}

base::Duration FlowTimeouts::Maximum() const {
  const FlowTimeouts t = Normalized();
  return std::max(
      {t.TCPHandshake, t.TCPEstablished, t.TCPClosing, t.TCPClosed, t.UDP, t.ICMPEcho, t.Numeric});
}

}  // namespace cv::platct
