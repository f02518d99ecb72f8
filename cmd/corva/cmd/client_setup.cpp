#include "cmd/corva/cmd/client_setup.h"

#include "pkg/config/candidates.h"

namespace cv::corva {

base::Result<std::unique_ptr<apiclient::Client>> ConnectAPIClient(
    const Invocation& inv, std::optional<std::chrono::milliseconds> limit) {
  const std::string socket = inv.FlagText("socket");
  const std::string config_dir = inv.FlagText("config-dir");
  const std::vector<std::string> candidates =
      config::ResolveControlSocketCandidates(socket, config_dir);
  if (!limit) return apiclient::NewClient(candidates, config_dir);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), *limit);
  base::Result<std::unique_ptr<apiclient::Client>> client =
      apiclient::ConnectCandidates(ctx, candidates, config_dir);
  cancel();
  return client;
}

apiclient::Client& API(const Invocation& inv) { return *inv.client; }

}  // namespace cv::corva
