// The lab network of platnet's lab tests: a "near" namespace where the code under test runs,
// with three uplinks to a "far" namespace that plays the outside world.
//
//   near wan0 10.1.0.2/24 2001:db8:1::2/64  <->  far wan0p 10.1.0.1/24 2001:db8:1::1/64
//   near wan1 10.2.0.2/24                   <->  far wan1p 10.2.0.1/24
//   near lan0 192.168.5.2/24                <->  far lan0p 192.168.5.1/24
//   far lo 198.51.100.10/32 (a server address beyond the gateways)
//
// Routes in near: default via 10.2.0.1 metric 50 and via 10.1.0.1 metric 100, 172.16.0.0/12 via
// 192.168.5.1 metric 10, 172.16.4.0/24 via 10.1.0.1 metric 200 and via 10.2.0.1 metric 300,
// ::/0 via 2001:db8:1::1. No automatic IPv6 link-local addresses, so the picture is stable.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "tests/lab/netns.h"

namespace cv::platnet {

struct UnderlayLab {
  std::unique_ptr<lab::Netns> near;
  std::unique_ptr<lab::Netns> far;
};

inline base::Result<UnderlayLab> BuildUnderlayLab(std::string_view label) {
  UnderlayLab lab;
  CV_ASSIGN_OR_RETURN(lab.near, lab::Netns::Create(std::string(label) + "-near"));
  CV_ASSIGN_OR_RETURN(lab.far, lab::Netns::Create(std::string(label) + "-far"));
  for (lab::Netns* ns : {lab.near.get(), lab.far.get()}) {
    base::Result<std::string> done =
        ns->Exec({"sysctl", "-qw", "net.ipv6.conf.default.addr_gen_mode=1"});
    if (!done.ok()) return done.error();
  }
  for (const char* link : {"wan0", "wan1", "lan0"}) {
    CV_RETURN_IF_ERROR(lab.near->AddVeth(link, *lab.far, std::string(link) + "p"));
  }
  CV_RETURN_IF_ERROR(lab.near->IpBatch({
      "addr add 10.1.0.2/24 dev wan0",
      "addr add 2001:db8:1::2/64 dev wan0 nodad",
      "addr add 10.2.0.2/24 dev wan1",
      "addr add 192.168.5.2/24 dev lan0",
      "link set lo up",
      "route add default via 10.2.0.1 dev wan1 metric 50",
      "route add default via 10.1.0.1 dev wan0 metric 100",
      "route add 172.16.0.0/12 via 192.168.5.1 dev lan0 metric 10",
      "route add 172.16.4.0/24 via 10.1.0.1 dev wan0 metric 200",
      "route add 172.16.4.0/24 via 10.2.0.1 dev wan1 metric 300",
      "route add ::/0 via 2001:db8:1::1 dev wan0",
  }));
  CV_RETURN_IF_ERROR(lab.far->IpBatch({
      "addr add 10.1.0.1/24 dev wan0p",
      "addr add 2001:db8:1::1/64 dev wan0p nodad",
      "addr add 10.2.0.1/24 dev wan1p",
      "addr add 192.168.5.1/24 dev lan0p",
      "addr add 198.51.100.10/32 dev lo",
      "link set lo up",
  }));
  return lab;
}

}  // namespace cv::platnet
