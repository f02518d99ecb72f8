#include "pkg/platform/platdiscovery/neighbors_linux.h"

#include <gtest/gtest.h>
#include <libmnl/libmnl.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cv::platdiscovery {
namespace {

constexpr int kIndex = 4;

struct Entry {
  std::uint16_t type = RTM_NEWNEIGH;
  std::uint8_t family = AF_INET;
  int index = kIndex;
  std::uint16_t state = NUD_REACHABLE;
  std::vector<std::uint8_t> destination = {192, 168, 1, 7};
  std::vector<std::uint8_t> lladdr = {0x02, 0xAB, 0, 0, 0, 0x07};
};

// The message the kernel sends for the entry, in buffer.
const nlmsghdr* Message(std::array<char, 512>& buffer, const Entry& e) {
  buffer.fill(0);
  nlmsghdr* message = mnl_nlmsg_put_header(buffer.data());
  message->nlmsg_type = e.type;
  auto* info = static_cast<ndmsg*>(mnl_nlmsg_put_extra_header(message, sizeof(ndmsg)));
  info->ndm_family = e.family;
  info->ndm_ifindex = e.index;
  info->ndm_state = e.state;
  if (!e.destination.empty()) {
    mnl_attr_put(message, NDA_DST, e.destination.size(), e.destination.data());
  }
  if (!e.lladdr.empty()) mnl_attr_put(message, NDA_LLADDR, e.lladdr.size(), e.lladdr.data());
  return message;
}

TEST(NeighborTable, EntriesOfTheInterface) {
  struct Case {
    std::string name;
    Entry entry;
    bool listed;
    bool usable;
    std::string mac;
  };
  auto with = [](auto edit) {
    Entry e;
    edit(e);
    return e;
  };
  const std::vector<Case> cases = {
      {"reachable", Entry{}, true, true, "02:ab:00:00:00:07"},
      {"permanent", with([](Entry& e) { e.state = NUD_PERMANENT; }), true, true,
       "02:ab:00:00:00:07"},
      {"stale: no proof of a live host", with([](Entry& e) { e.state = NUD_STALE; }), true, false,
       "02:ab:00:00:00:07"},
      {"delay", with([](Entry& e) { e.state = NUD_DELAY; }), true, false, "02:ab:00:00:00:07"},
      {"failed, no link-layer address", with([](Entry& e) {
         e.state = NUD_FAILED;
         e.lladdr.clear();
       }),
       true, false, ""},
      {"reachable without a link-layer address", with([](Entry& e) { e.lladdr.clear(); }), true,
       false, ""},
      {"another interface", with([](Entry& e) { e.index = kIndex + 1; }), false, false, ""},
      {"IPv6", with([](Entry& e) {
         e.family = AF_INET6;
         e.destination.assign(16, 0xfd);
       }),
       false, false, ""},
      {"a deleted entry", with([](Entry& e) { e.type = RTM_DELNEIGH; }), false, false, ""},
      {"no destination", with([](Entry& e) { e.destination.clear(); }), false, false, ""},
      {"a destination of the wrong size", with([](Entry& e) {
         e.destination = {192, 168, 1};
       }),
       false, false, ""},
  };
  std::array<char, 512> buffer{};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Neighbor> entry = ParseNeighborMessage(Message(buffer, c.entry), kIndex);
    ASSERT_EQ(entry.has_value(), c.listed);
    if (!entry) continue;
    EXPECT_EQ(entry->address, base::MustParseAddr("192.168.1.7"));
    EXPECT_EQ(entry->usable, c.usable);
    EXPECT_EQ(entry->mac, c.mac);
  }
}

TEST(NeighborTable, ShortMessageIsIgnored) {
  std::array<char, 512> buffer{};
  nlmsghdr* message = mnl_nlmsg_put_header(buffer.data());
  message->nlmsg_type = RTM_NEWNEIGH;
  message->nlmsg_len = NLMSG_LENGTH(sizeof(ndmsg) - 1);
  EXPECT_FALSE(ParseNeighborMessage(message, 0).has_value());
}

}  // namespace
}  // namespace cv::platdiscovery
