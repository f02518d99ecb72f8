// The kernel's IPv4 neighbour table of one interface over rtnetlink: reading it, and dropping the
// entry of one address so that the next packet to it resolves the address afresh. Both are
// single netlink exchanges the kernel answers at once; any thread.
#pragma once

#include <linux/netlink.h>

#include <optional>
#include <vector>

#include "base/error.h"
#include "base/netip.h"
#include "base/result.h"
#include "pkg/platform/platdiscovery/scanner.h"

namespace cv::platdiscovery {

// The entry an RTM_NEWNEIGH message gives for an IPv4 address on interface_index; nothing for
// other messages, families and interfaces. Usable: REACHABLE or PERMANENT with a link-layer
// address.
std::optional<Neighbor> ParseNeighborMessage(const nlmsghdr* message, int interface_index);

// Every IPv4 entry of the interface, in the kernel's order.
base::Result<std::vector<Neighbor>> DumpNeighbors(int interface_index);

// Deletes the address's entry on the interface unless it is permanent (or the interface needs no
// resolution); no entry is no error.
base::Error DropNeighbor(int interface_index, const base::Addr& address);

}  // namespace cv::platdiscovery
