#include "desktop/internal/agent/client_provider.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>

#include "base/io_errors.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "pkg/api/apiclient/client.h"
#include "pkg/config/candidates.h"

namespace cv::agent {

ClientProvider::ClientProvider(base::Duration retry_interval, ClientFactory factory,
                               std::shared_ptr<base::TimeSource> clock)
    : retry_interval_(retry_interval), new_client_(std::move(factory)), clock_(std::move(clock)) {}

ClientProvider::~ClientProvider() = default;

base::Result<std::shared_ptr<AgentClient>> ClientProvider::Ensure() {
  {
    base::ReaderLock lock(mu_);
    if (client_) return client_;
  }
  base::MutexLock lock(mu_);
  if (client_) return client_;
  const base::Time now = clock_->Now();
  if (last_attempt_ && now.Sub(*last_attempt_) < retry_interval_) {
    if (last_err_) return last_err_;
    return base::Error::New("agent unavailable");
  }
  last_attempt_ = now;
  base::Result<std::shared_ptr<AgentClient>> made = new_client_();
  if (!made.ok()) {
    last_err_ = made.error();
    return made.error();
  }
  client_ = *made;
  last_err_ = {};
  return client_;
}

void ClientProvider::Invalidate() {
  std::shared_ptr<AgentClient> old;
  {
    base::MutexLock lock(mu_);
    old = std::move(client_);
    client_.reset();
    last_err_ = {};
    last_attempt_.reset();
  }
  if (old) old->Close();
}

bool ClientProvider::WaitForRetry(const base::Context& ctx) {
  return base::SleepOn(*clock_, ctx, retry_interval_);
}

base::Result<std::shared_ptr<AgentClient>> DefaultClientFactory() {
  base::Result<std::unique_ptr<apiclient::Client>> client = apiclient::ConnectCandidates(
      base::Background(), config::ResolveControlSocketCandidates("", ""), "");
  if (!client.ok()) return client.error();
  return WrapClient(std::move(*client));
}

bool IsTransportLikeError(const base::Error& err) {
  if (!err) return false;
  // An unexpected end of file shows in the text below.
  if (err.Is(base::ErrEOF) || err.Is(base::DeadlineExceeded)) {
    return true;
  }
  std::string text(base::TrimSpace(err.Message()));
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (text.empty()) return false;
  for (std::string_view phrase : {"cannot connect", "connection refused", "unexpected eof",
                                  "broken pipe", "no such file or directory", "connection reset"}) {
    if (text.find(phrase) != std::string::npos) return true;
  }
  return false;
}

}  // namespace cv::agent
