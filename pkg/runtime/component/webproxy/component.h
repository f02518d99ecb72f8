// The web proxy component "WebProxy": serves the organisation's ingress domain on the web proxy
// port, forwarding node-<port>.<domain> to the signed port mappings' web services once the
// caller has signed in, and its own sign-in pages on the bare domain. Exists only when the web
// proxy port is set. Keeps no state file; the domain lives in memory across Stop and Start.
//
// Threads: the lifecycle runs on the component's loop; requests run on the executor and the
// server's sign-in pool. The server lock serialises starting and stopping serving.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "pkg/runtime/component/component_base.h"
#include "pkg/runtime/component/empty_state.h"
#include "pkg/runtime/component/factory.h"
#include "pkg/runtime/component/webproxy/chain.h"
#include "pkg/runtime/component/webproxy/server.h"
#include "pkg/runtime/runshared/services/security_service.h"

namespace cv::component::webproxy {

// The grace of open requests when serving stops.
inline constexpr base::Duration kStopGrace = std::chrono::seconds(5);

struct Options {
  // Checks the passwords; the runtime's security service when null.
  std::shared_ptr<runshared::SecurityAuthenticator> authenticator;
  AuthorizerOptions authorizer;
};

class Component final : public ComponentBase<EmptyState> {
 public:
  ~Component() override;

  // cv::component::Component.
  void Cleanup() override;
  void GetReport(msg::Report& report) override;
  base::Error Setup() override;
  base::Error Start() override;
  void Stop() override;
  void Update(const msg::Request& request) override;

  // The port served, 0 while not serving.
  std::uint16_t ServingPort() const;

 private:
  template <class C, class... Args>
  friend std::shared_ptr<C> cv::component::MakeComponent(Args&&... args);

  Component(std::shared_ptr<runshared::Context> context, Options options);

  base::Result<bool> ProxyUsesTLS() const;
  base::Error StartServer();
  void StopServer();

  const Options options_;
  std::shared_ptr<runshared::SecurityAuthenticator> authenticator_;  // from Setup to Cleanup
  std::shared_ptr<AuthorizationHandler> chain_;                      // from Start to Stop
  std::string proxy_domain_name_;
  mutable base::Mutex server_mu_;  // guards server_
  std::unique_ptr<ProxyServer> server_ GUARDED_BY(server_mu_);
};

std::shared_ptr<Component> NewComponentWithSecurityAuthenticator(
    std::shared_ptr<runshared::Context> context, Options options = {});

// Registers "WebProxy" after "Security"; it makes no component when the web proxy port is 0.
base::Error Register(FactoryList& factories);

}  // namespace cv::component::webproxy
