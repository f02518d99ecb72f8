#include "pkg/runtime/component/webproxy/component.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "pkg/runtime/component/testing_util.h"
#include "pkg/runtime/component/webproxy/sign_in_testing.h"

namespace cv::component::webproxy {
namespace {

using ::testing::ElementsAre;

class WebProxyComponentTest : public component::testing::ComponentTest {
 protected:
  // A component over a context with cfg, in the fixture's folder.
  std::shared_ptr<Component> Make(system::SystemCfg cfg,
                                  std::shared_ptr<runshared::SecurityAuthenticator> users) {
    auto context = runshared::NewContext("", "system", "System", "ctrl.example", 40000, cfg,
                                         runshared::testing::PathsIn(dir_.path()));
    EXPECT_TRUE(context.ok());
    context_ = *context;
    return NewComponentWithSecurityAuthenticator(context_, {std::move(users), {}});
  }
  static void Update(Component& c, const std::string& domain) {
    msg::Request request;
    request.ingress.emplace();
    request.ingress->domain_name = domain;
    auto done = std::make_shared<Completion>(1);
    c.UpdateAsync(std::make_shared<const msg::Request>(std::move(request)), done);
    done->Wait();
  }
  static std::string ReportedDomain(Component& c) {
    auto report = std::make_shared<ReportCollection>();
    auto done = std::make_shared<Completion>(1);
    c.GetReportAsync(report, done);
    done->Wait();
    return report->document.ingress->domain_name;
  }
};

TEST_F(WebProxyComponentTest, AMissingCertificateFailsTheStartOnceADomainIsKnown) {
  system::SystemCfg cfg;
  cfg.web_proxy_port = 8080;
  cfg.web_proxy_certificate_path = (dir_.path() / "missing.pem").string();
  cfg.web_proxy_key_path = (dir_.path() / "missing.key").string();
  std::shared_ptr<Component> c = Make(cfg, std::make_shared<testing::BcryptUsers>());
  ASSERT_FALSE(c->SetupAsync());
  ASSERT_FALSE(c->StartAsync());
  EXPECT_EQ(ReportedDomain(*c), "");
  (void)lines_.Take();

  // The domain arrives with an update: serving does not start, and only the decision logs.
  Update(*c, "example.test");
  EXPECT_EQ(c->ServingPort(), 0);
  EXPECT_THAT(lines_.Matching("| ERROR |"),
              ElementsAre("WebProxy | ERROR | Certificate file " + cfg.web_proxy_certificate_path +
                          " does not exist"));
  EXPECT_EQ(ReportedDomain(*c), "example.test");

  // The next start knows the domain and fails.
  c->StopAsync();
  EXPECT_EQ(c->StartAsync().Message(), "Starting failed: certificate file " +
                                           cfg.web_proxy_certificate_path + " does not exist");
  EXPECT_EQ(ReportedDomain(*c), "example.test");
}

TEST_F(WebProxyComponentTest, SetupNeedsTheSecurityServiceAndAPortMakesTheComponent) {
  system::SystemCfg cfg;
  cfg.web_proxy_port = 8080;
  std::shared_ptr<Component> c = Make(cfg, nullptr);
  EXPECT_THAT(c->SetupAsync().Message(),
              ::testing::HasSubstr("security authentication service is unavailable"));

  FactoryList factories;
  ASSERT_FALSE(Register(factories));
  ASSERT_EQ(factories.Factories().size(), 1u);
  EXPECT_EQ(factories.StartDependencies().at("WebProxy"), std::vector<std::string>{"Security"});
  base::Result<std::shared_ptr<ComponentAsync>> made =
      factories.Factories()[0].create_component(context_);
  ASSERT_TRUE(made.ok());
  EXPECT_NE(*made, nullptr);
  cfg.web_proxy_port = 0;
  c = Make(cfg, nullptr);
  made = factories.Factories()[0].create_component(context_);
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(*made, nullptr);
}

}  // namespace
}  // namespace cv::component::webproxy
