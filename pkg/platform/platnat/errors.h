// The source NAT's fixed errors. Callers branch on them with base::Is.
#pragma once

#include "base/error.h"

namespace cv::platnat {

// "invalid NAT rule": a rule fails validation, or a translator is asked for without a tracker.
extern const base::Error ErrInvalidRule;
// "unsupported NAT protocol": what needs NAT is not IPv4 TCP, UDP or ICMP echo.
extern const base::Error ErrUnsupportedProtocol;
// "NAT-required fragmented packet": a packet that needs NAT is a fragment.
extern const base::Error ErrFragmentedPacket;
// "NAT allocation exhausted": no free port or identifier in the reserved range.
extern const base::Error ErrAllocationExhausted;
// "translated packet has no live NAT mapping": a packet does not fit its flow's mapping.
extern const base::Error ErrNoLiveMapping;
// "invalid packet for NAT translation": the bytes do not match the mapping or are too short.
extern const base::Error ErrInvalidPacket;

}  // namespace cv::platnat
