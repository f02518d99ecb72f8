#include "pkg/platform/plattun/registry.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "pkg/platform/plattun/fakes_testing.h"

namespace cv::plattun {
namespace {

using testing::CallLog;
using testing::FakeEndpoint;
using testing::ScriptedProcessor;

TEST(RegistryTest, FirstRegistrationsOfAProcessGetIdOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process with empty registries
  EXPECT_EXIT(
      {
        CallLog log;
        const bool ok =
            RegisterProcessor(std::make_shared<ScriptedProcessor>("p", log), 100).id == 1 &&
            RegisterLocalPacketEndpoint(std::make_shared<FakeEndpoint>("e", log)).id == 1 &&
            RegisterProcessor(std::make_shared<ScriptedProcessor>("q", log), 100).id == 2;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(RegistryTest, SnapshotOrdersProcessorsByPriorityThenRegistration) {
  CallLog log;
  struct Case {
    const char* name;
    ProcessorPriority priority;
  } registered[] = {{"a", 100}, {"b", 50}, {"c", 50}, {"d", -1}, {"e", 100}};
  std::vector<std::shared_ptr<Processor>> processors;
  std::vector<ProcessorRegistration> registrations;
  for (const Case& c : registered) {
    processors.push_back(std::make_shared<ScriptedProcessor>(c.name, log));
    registrations.push_back(RegisterProcessor(processors.back(), c.priority));
  }
  auto endpoint1 = std::make_shared<FakeEndpoint>("1", log);
  auto endpoint2 = std::make_shared<FakeEndpoint>("2", log);
  auto endpoint3 = std::make_shared<FakeEndpoint>("3", log);
  LocalPacketEndpointRegistration r1 = RegisterLocalPacketEndpoint(endpoint1);
  LocalPacketEndpointRegistration r2 = RegisterLocalPacketEndpoint(endpoint2);
  LocalPacketEndpointRegistration r3 = RegisterLocalPacketEndpoint(endpoint3);

  TunnelHandlers handlers = RegisteredTunnelHandlersSnapshot();
  EXPECT_EQ(handlers.processors,
            (std::vector<std::shared_ptr<Processor>>{processors[3], processors[1], processors[2],
                                                     processors[0], processors[4]}));
  EXPECT_EQ(handlers.local_endpoints,
            (std::vector<std::shared_ptr<LocalPacketEndpoint>>{endpoint1, endpoint2, endpoint3}));

  registrations[1].Unregister();
  r2.Unregister();
  handlers = RegisteredTunnelHandlersSnapshot();
  EXPECT_EQ(handlers.processors, (std::vector<std::shared_ptr<Processor>>{
                                     processors[3], processors[2], processors[0], processors[4]}));
  EXPECT_EQ(handlers.local_endpoints,
            (std::vector<std::shared_ptr<LocalPacketEndpoint>>{endpoint1, endpoint3}));

  for (ProcessorRegistration& registration : registrations) registration.Unregister();
  r1.Unregister();
  r3.Unregister();
  handlers = RegisteredTunnelHandlersSnapshot();
  EXPECT_TRUE(handlers.processors.empty());
  EXPECT_TRUE(handlers.local_endpoints.empty());
}

TEST(RegistryTest, MissingParticipantsAndUnknownIdsChangeNothing) {
  CallLog log;
  EXPECT_EQ(RegisterProcessor(nullptr, 100).id, 0u);
  EXPECT_EQ(RegisterLocalPacketEndpoint(nullptr).id, 0u);
  auto processor = std::make_shared<ScriptedProcessor>("p", log);
  ProcessorRegistration registration = RegisterProcessor(processor, 100);
  ProcessorRegistration{}.Unregister();
  ProcessorRegistration{registration.id + 1000}.Unregister();
  LocalPacketEndpointRegistration{}.Unregister();
  EXPECT_EQ(RegisteredTunnelHandlersSnapshot().processors,
            std::vector<std::shared_ptr<Processor>>{processor});
  registration.Unregister();
  registration.Unregister();  // twice: nothing more
  EXPECT_TRUE(RegisteredTunnelHandlersSnapshot().processors.empty());
}

}  // namespace
}  // namespace cv::plattun
