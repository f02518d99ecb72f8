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
      .tcp_handshake = OrDefault(tcp_handshake, seconds(30)),
      .tcp_established = OrDefault(tcp_established, hours(1)),
      .tcp_closing = OrDefault(tcp_closing, minutes(2)),
      .tcp_closed = OrDefault(tcp_closed, seconds(10)),
      .udp = OrDefault(udp, seconds(60)),
      .icmp_echo = OrDefault(icmp_echo, seconds(30)),
      .numeric = OrDefault(numeric, seconds(30)),
  };
}

base::Duration FlowTimeouts::Maximum() const {
  const FlowTimeouts t = Normalized();
  return std::max(
      {t.tcp_handshake, t.tcp_established, t.tcp_closing, t.tcp_closed, t.udp, t.icmp_echo, t.numeric});
}

}  // namespace cv::platct
