// How long a tracked flow lives after its last accepted packet, by kind and TCP state.
#pragma once

#include "base/time.h"

namespace cv::platct {

// A value that is 0 or negative stands for its default.
struct FlowTimeouts {
  base::Duration tcp_handshake{};    // "syn-sent", "syn-received"; default 30 s
  base::Duration tcp_established{};  // "established" and unlisted states; default 1 h
  base::Duration tcp_closing{};      // "fin-wait", "closing"; default 2 min
  base::Duration tcp_closed{};       // "closed"; default 10 s
  base::Duration udp{};             // default 60 s
  base::Duration icmp_echo{};        // default 30 s
  base::Duration numeric{};         // numeric flows and any other kind; default 30 s

  // Every value that is 0 or negative replaced by its default.
  FlowTimeouts Normalized() const;
  // The largest of the normalised values.
  base::Duration Maximum() const;
};

}  // namespace cv::platct
