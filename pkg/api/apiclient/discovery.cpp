// Making a client: the endpoint probe over the candidate list, the dial target and the local
// certificate authority.
#include <fmt/format.h>

#include <boost/url/parse.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "pkg/api/apiclient/client.h"
#include "pkg/api/apiclient/client_state.h"
#include "pkg/api/apiclient/local_trust.h"
#include "pkg/api/apiclient/routes.h"
#include "pkg/config/dotenv.h"
#include "pkg/filestore/system_dirs.h"

namespace cv::apiclient {

void BootstrapIfHTTPS(ClientState& state, const base::Context& ctx);

namespace {

constexpr int kPasses = 5;
constexpr auto kPassWait = std::chrono::seconds(1);
constexpr auto kProbeLimit = std::chrono::milliseconds(500);
constexpr std::string_view kLocalCAFile = "local-ca.crt";

base::Result<std::string> ReadLocalCA(const std::string& config_dir) {
  const std::string folder = config::ResolveConfigDirValue(config_dir, "");
  if (folder.empty()) {
    base::Result<filestore::SystemConfigFile> file = filestore::ReadSystemConfigFile(kLocalCAFile);
    if (!file.ok()) return file.error();
    return std::move(file->content);
  }
  const std::filesystem::path path = std::filesystem::path(folder) / kLocalCAFile;
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Errorf("open {}: cannot read", path.string());
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

}  // namespace

std::optional<std::string> LoadLocalCA(const std::string& config_dir) {
  base::Result<std::string> pem = ReadLocalCA(config_dir);
  if (!pem.ok() || pem->empty()) return std::nullopt;
  BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  int certificates = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    ++certificates;
    X509_free(cert);
  }
  BIO_free(bio);
  if (certificates == 0) return std::nullopt;
  return *pem;
}

Client::Client(std::shared_ptr<ClientState> state) : state_(std::move(state)) {}
Client::~Client() = default;

const std::string& Client::ReqUrl() const { return state_->req_url; }

namespace {

std::unique_ptr<Client> ClientFor(const boost::urls::url_view& endpoint,
                                  const std::string& config_dir, const ClientOptions& options) {
  auto state = std::make_shared<ClientState>();
  state->socket_url = std::string(endpoint.buffer());
  state->scheme = std::string(endpoint.scheme());
  state->host_text = std::string(endpoint.encoded_host_and_port());
  state->clock = options.clock ? options.clock : base::SystemClock();
  if (state->scheme == "http" || state->scheme == "https") {
    state->req_url = state->scheme + "://" + state->host_text + "/api/v1";
  } else {
    state->req_url = "http://localhost/api/v1";
  }
  DialTarget target{state->scheme, state->host_text, std::string(endpoint.host()),
                    std::string(endpoint.path()), state->socket_url};
  std::optional<std::string> roots;
  if (state->scheme == "https") roots = LoadLocalCA(config_dir);
  state->transport = Transport::New(std::move(target), std::move(roots));
  return std::make_unique<Client>(std::move(state));
}

// The health probe; refused tells a connection refused or a socket file missing, where nothing
// listens and waiting for the next pass would only delay the answer.
bool Healthy(Client& client, const base::Context& ctx, bool& refused) {
  auto [probe, cancel] = base::WithTimeout(ctx, kProbeLimit);
  base::Result<sysshared::Health> health = client.state()->CallData<sysshared::Health>(
      probe, MakeCall(routes::kGetHealth, {}), /*raw=*/true);
  cancel();
  refused = !health.ok() && IsConnectionRefused(health.error());
  return health.ok();
}

}  // namespace

base::Result<std::unique_ptr<Client>> NewRawClient(const std::string& endpoint,
                                                   const std::string& configDir,
                                                   ClientOptions options) {
  auto parsed = boost::urls::parse_uri(endpoint);
  if (!parsed) return base::Errorf("invalid control URL: {}", endpoint);
  return ClientFor(*parsed, configDir, options);
}

base::Result<std::unique_ptr<Client>> ConnectCandidates(const base::Context& ctx,
                                                        const std::vector<std::string>& candidates,
                                                        const std::string& configDir,
                                                        ClientOptions options) {
  const std::shared_ptr<base::TimeSource> clock =
      options.clock ? options.clock : base::SystemClock();
  std::string last_tried;
  for (int pass = 0; pass < kPasses; ++pass) {
    // Another pass only helps while some candidate may yet answer: one that timed out or
    // answered wrongly, not one that refused.
    bool all_refused = true;
    for (const std::string& candidate : candidates) {
      auto parsed = boost::urls::parse_uri(candidate);
      if (!parsed) continue;
      last_tried = std::string(parsed->buffer());
      std::unique_ptr<Client> client = ClientFor(*parsed, configDir, options);
      bool refused = false;
      const bool healthy = Healthy(*client, ctx, refused);
      all_refused = all_refused && refused;
      if (!healthy) continue;
      BootstrapIfHTTPS(*client->state(), ctx);
      return client;
    }
    if (all_refused && !last_tried.empty()) break;
    if (pass + 1 < kPasses && !base::SleepOn(*clock, ctx, kPassWait)) return ctx.Err();
  }
  if (!last_tried.empty()) {
    return base::Errorf("cannot connect; is 'corvad' running and reachable at {}?", last_tried);
  }
  return base::Error::New("agent not reachable");
}

base::Result<std::unique_ptr<Client>> NewClient(const std::vector<std::string>& candidates,
                                                const std::string& configDir) {
  return ConnectCandidates(base::Background(), candidates, configDir);
}

}  // namespace cv::apiclient
