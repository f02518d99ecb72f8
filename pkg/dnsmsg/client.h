// The client exchange with one DNS server over the kernel's sockets: a connected UDP socket or
// a TCP connection with the 2-byte length prefix. The query goes out with a fresh random ID;
// over UDP only a response with that ID and the same question is taken, other datagrams are
// skipped until the deadline. The reply carries the query's own ID. The exchange ends at the
// context's end or after 2 s, whichever comes first. Blocks the calling thread; any thread.
#pragma once

#include "base/context.h"
#include "base/netip.h"
#include "base/result.h"
#include "pkg/dnsmsg/message.h"

namespace cv::dnsmsg {

enum class Transport { kUDP, kTCP };

base::Result<Message> Exchange(const base::Context& ctx, const Message& query,
                               const base::AddrPort& server, Transport transport);

// Whether reply answers query: same ID, a response, the same questions (names without regard
// to case).
bool ReplyMatches(const Message& query, const Message& reply);

}  // namespace cv::dnsmsg
