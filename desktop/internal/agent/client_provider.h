// ClientProvider: one cached agent client for the tray and the start-up lifecycle, made on
// demand at most once per retry interval and dropped by a caller that saw a transport failure.
// IsTransportLikeError is the one rule that tells such a failure from an answer of the agent.
// Every method is safe from any thread; the factory runs under the provider's lock, so callers
// of Ensure during a creation wait for its result.
#pragma once

#include <functional>
#include <memory>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/time.h"
#include "desktop/internal/agent/agent_client.h"

namespace cv::agent {

inline constexpr auto kRetryInterval = std::chrono::seconds(3);

using ClientFactory = std::function<base::Result<std::shared_ptr<AgentClient>>()>;

class ClientProvider {
 public:
  ClientProvider(base::Duration retry_interval, ClientFactory factory,
                 std::shared_ptr<base::TimeSource> clock);
  ~ClientProvider();

  // The cached client, or a new one; within a retry interval of a failed attempt the attempt's
  // error ("agent unavailable" when it had none) without trying.
  base::Result<std::shared_ptr<AgentClient>> Ensure();
  // Drops and closes the cached client and forgets the attempt, so the next Ensure tries at once.
  void Invalidate();
  void Close() { Invalidate(); }
  // Waits one retry interval on the clock: true when it passed, false when ctx ended first.
  bool WaitForRetry(const base::Context& ctx);
  base::Duration RetryInterval() const { return retry_interval_; }

 private:
  const base::Duration retry_interval_;
  const ClientFactory new_client_;
  const std::shared_ptr<base::TimeSource> clock_;
  base::SharedMutex mu_;  // over the fields below
  std::shared_ptr<AgentClient> client_ GUARDED_BY(mu_);
  base::Error last_err_ GUARDED_BY(mu_);
  std::optional<base::Time> last_attempt_ GUARDED_BY(mu_);
};

// A client for the endpoint candidates of the daemon configuration, probed in up to five passes.
base::Result<std::shared_ptr<AgentClient>> DefaultClientFactory();

bool IsTransportLikeError(const base::Error& err);

}  // namespace cv::agent
