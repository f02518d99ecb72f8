#include "pkg/runtime/runshared/context.h"

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "base/mutex.h"
#include "base/strings.h"
#include "pkg/runtime/runshared/provisioning.h"
#include "pkg/utils/udp_port.h"

namespace cv::runshared {
namespace {

constexpr std::uint16_t kMinOverlayPort = 20000;
constexpr std::uint16_t kMaxOverlayPort = 59999;

base::Result<msg::Manifest> LoadManifest(const filestore::RuntimePaths& paths) {
  CV_ASSIGN_OR_RETURN(std::string yaml, paths.read_file(paths.manifest_path));
  return msg::ParseManifest(yaml);
}

base::Result<std::shared_ptr<const cryptography::KeyPair>> LoadIdentityKeys(
    const filestore::RuntimePaths& paths) {
  CV_ASSIGN_OR_RETURN(std::string text, paths.read_file(paths.identity_private_key_path));
  base::Result<cryptography::Key> key = cryptography::NewKeyFromBase64(base::TrimSpace(text));
  cryptography::WipeText(text);
  if (!key.ok()) return key.error();
  CV_ASSIGN_OR_RETURN(cryptography::KeyPair pair, cryptography::NewKeyPair(key->Bytes()));
  return std::make_shared<const cryptography::KeyPair>(std::move(pair));
}

}  // namespace

struct Context::Parts {
  logging::Logger log;
  std::string name;
  system::SystemCfg system_cfg;
  RuntimeCfg runtime_cfg;
  msg::Manifest manifest;
  std::shared_ptr<const cryptography::KeyPair> identity_keys;
  std::shared_ptr<const cryptography::X509KeyPair> node_certificate;
  filestore::RuntimePaths paths;
  base::Time created_at;
};

Context::Context(Parts parts, std::shared_ptr<PeerObservationStore> store)
    : log(std::move(parts.log)),
      system_cfg(std::move(parts.system_cfg)),
      runtime_cfg(std::move(parts.runtime_cfg)),
      manifest(std::move(parts.manifest)),
      identity_keys(std::move(parts.identity_keys)),
      node_certificate(std::move(parts.node_certificate)),
      paths(std::move(parts.paths)),
      peer_observations(store),
      peer_observation_sink(store),
      name_(std::move(parts.name)),
      connection_info_{false, std::string(kConnectionStateDown), parts.created_at},
      uplink_info_{false, std::string(kUplinkStateIdle), parts.created_at} {}

Context::~Context() = default;

std::string Context::RuntimeName() const {
  base::MutexLock lock(name_mu_);
  return name_;
}

void Context::SetRuntimeName(std::string name) {
  base::MutexLock lock(name_mu_);
  name_ = std::move(name);
}

logging::Logger Context::RuntimeLogger(std::string_view name) const {
  return logging::NewInstanceLogger(name, RuntimeName()).WithSubject(runtime_cfg.subject);
}

ConnectionInfo Context::GetConnectionInfo() const {
  base::ReaderLock lock(info_mu_);
  return connection_info_;
}

UplinkInfo Context::GetUplinkInfo() const {
  base::ReaderLock lock(info_mu_);
  return uplink_info_;
}

void Context::SetConnectionState(const ConnectionState& state) {
  base::MutexLock lock(info_mu_);
  if (connection_info_.state == state) return;
  connection_info_ = {state == kConnectionStateUp, state, base::Time::Now().UTC()};
}

void Context::SetUplinkState(const UplinkState& state) {
  base::MutexLock lock(info_mu_);
  if (uplink_info_.state == state) return;
  uplink_info_ = {state == kUplinkStateUp, state, base::Time::Now().UTC()};
}

base::Result<std::shared_ptr<Context>> NewContext(const std::string& subject, const std::string& id,
                                                  const std::string& name,
                                                  const std::string& controller, std::uint16_t port,
                                                  const system::SystemCfg& cfg,
                                                  const filestore::RuntimePaths& paths) {
  const logging::Logger log = logging::NewInstanceLogger("Runtime", name).WithSubject(subject);
  Context::Parts parts{log, name, cfg, {}, {}, {}, {}, paths, {}};
  const std::string resolved_controller = controller.empty() ? cfg.controller : controller;

  if (base::Error err = ProvisionRuntimeFilesIfNeeded(
          logging::NewInstanceLogger("Setup", name).WithSubject(subject), resolved_controller,
          cfg.product_id, paths, ProvisioningLimits{})) {
    return base::Errorf("provisioning: {}", err);
  }
  base::Result<msg::Manifest> manifest = LoadManifest(paths);
  if (!manifest.ok()) return base::Errorf("load manifest: {}", manifest.error());
  parts.manifest = std::move(manifest).value();

  auto keys = LoadIdentityKeys(paths);
  if (!keys.ok()) return base::Errorf("load identity keys: {}", keys.error());
  parts.identity_keys = std::move(keys).value();

  auto certificate = cryptography::LoadX509KeyPair(paths.node_certificate_path,
                                                   paths.node_private_key_path, paths.read_file);
  if (!certificate.ok()) return base::Errorf("load node certificate: {}", certificate.error());
  parts.node_certificate = std::move(certificate).value();

  if (port == 0) {
    base::Result<std::uint16_t> free_port =
        utils::GetFreeUDPPortHash(parts.manifest.serial, kMinOverlayPort, kMaxOverlayPort);
    if (!free_port.ok()) {
      return base::Error::New(
          fmt::format("error finding free UDP port: {}", free_port.error().Message()));
    }
    port = *free_port;
    parts.log.Infof("Selected overlay UDP port {}", port);
  }
  parts.created_at = base::Time::Now().UTC();
  parts.runtime_cfg = RuntimeCfg{subject, id, resolved_controller, port};

  auto store = std::make_shared<PeerObservationStore>(parts.log);
  std::shared_ptr<Context> context(new Context(std::move(parts), std::move(store)));
  context->registration_ =
      NewRegistration(context.get(), logging::NewLogger("Runtime").WithSubject(subject));
  return context;
}

}  // namespace cv::runshared
