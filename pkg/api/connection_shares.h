// The bound on a server's open connections, with a share of it for each caller: the connections
// one caller (one local user, or one address off loopback) holds, however slow, never take the
// places of the others.
#pragma once

#include <cstddef>
#include <map>
#include <string>

#include "base/mutex.h"

namespace cv::api {

class ConnectionShares {
 public:
  // per_caller is at most total.
  ConnectionShares(std::size_t total, std::size_t per_caller);

  // Whether every place is taken: a new connection is refused without asking who it is.
  bool Full() const;
  // Takes a place for caller; false when all are taken or caller holds its share.
  bool Take(const std::string& caller);
  // Gives back a place that Take gave caller.
  void Give(const std::string& caller);

 private:
  const std::size_t total_;
  const std::size_t per_caller_;
  mutable base::Mutex mu_;
  std::size_t taken_ GUARDED_BY(mu_) = 0;
  std::map<std::string, std::size_t> held_
      GUARDED_BY(mu_);  // the callers with a place, by how many
};

}  // namespace cv::api
