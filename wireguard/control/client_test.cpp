#include "wireguard/control/client.h"
#include "tests/testsupport/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

namespace cv::wireguard::control {
namespace {

using namespace std::chrono_literals;

wgtypes::Key KeyOf(std::uint8_t fill) {
  std::vector<std::uint8_t> bytes(32, fill);
  return *wgtypes::NewKey(bytes);
}

// A back end with fixed answers that counts the questions.
class FixedBackend final : public wginternal::Client {
 public:
  explicit FixedBackend(base::Error answer, int* asked) : answer_(answer), asked_(asked) {}
  // Close fails with the fixed answer unless that is ErrNotExist.
  base::Error Close() override { return answer_.Is(ErrNotExist) ? base::Error() : answer_; }
  base::Result<std::vector<wgtypes::Device>> Devices() override {
    return std::vector<wgtypes::Device>{};
  }
  base::Result<wgtypes::Device> Device(std::string_view name) override {
    ++*asked_;
    if (answer_) return answer_;
    return wgtypes::Device{.name = std::string(name)};
  }
  base::Error ConfigureDevice(std::string_view, const wgtypes::Config&) override {
    ++*asked_;
    return answer_;
  }

 private:
  base::Error answer_;
  int* asked_;
};

TEST(ClientTest, AsksBackEndsInOrder) {
  const base::Error denied = base::Error::New("access denied");
  struct Case {
    const char* name;
    base::Error first;
    base::Error second;
    base::Error want;  // success: the second back end's device
    int want_second_asked;
  };
  const Case cases[] = {
      {"kernel back end does not know it", ErrNotExist, {}, {}, 1},
      {"kernel back end knows it", {}, {}, {}, 0},
      {"kernel back end fails", denied, {}, denied, 0},
      {"nobody knows it", ErrNotExist, ErrNotExist, ErrNotExist, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool configure : {false, true}) {
      int first_asked = 0;
      int second_asked = 0;
      std::vector<std::unique_ptr<wginternal::Client>> backends;
      backends.push_back(std::make_unique<FixedBackend>(c.first, &first_asked));
      backends.push_back(std::make_unique<FixedBackend>(c.second, &second_asked));
      Client client(std::move(backends));
      const base::Error err =
          configure ? client.ConfigureDevice("wg0", {}) : client.Device("wg0").error();
      EXPECT_EQ(err, c.want);
      EXPECT_EQ(first_asked, 1);
      EXPECT_EQ(second_asked, c.want_second_asked);
    }
  }
}

TEST(ClientTest, CloseClosesEveryBackEndAndReturnsTheFirstError) {
  const base::Error first = base::Error::New("first");
  const base::Error second = base::Error::New("second");
  int asked = 0;
  std::vector<std::unique_ptr<wginternal::Client>> backends;
  backends.push_back(std::make_unique<FixedBackend>(ErrNotExist, &asked));
  backends.push_back(std::make_unique<FixedBackend>(first, &asked));
  backends.push_back(std::make_unique<FixedBackend>(second, &asked));
  EXPECT_EQ(Client(std::move(backends)).Close(), first);
}

// Stands in for an engine on a real UAPI socket: remembers the lines of a set and answers a
// get with them, which the get reply's parser reads like an engine's own output.
void ServeRememberingEngine(ipc::UAPIListener& listener, int connections) {
  std::string remembered;
  for (int i = 0; i < connections; ++i) {
    auto conn = listener.Accept();
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    std::string request;
    std::uint8_t buf[256];
    while (request.find("\n\n") == std::string::npos) {
      auto n = (*conn)->Read(buf);
      ASSERT_TRUE(n.ok());
      if (*n == 0) break;
      request.append(reinterpret_cast<char*>(buf), *n);
    }
    std::string reply = "errno=0\n\n";
    if (request.starts_with("set=1\n")) {
      remembered = request.substr(6, request.size() - 7);
    } else {
      reply = remembered + reply;
    }
    ASSERT_FALSE(
        (*conn)->Write({reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()}));
    (*conn)->Close();
  }
}

TEST(ClientTest, SetThenGetOverTheUAPISocket) {
  testsupport::TempDir temp("control");
  ASSERT_TRUE(temp.ok());
  const std::string root = temp.path().string();
  auto listener = ipc::UAPIListenAt(root + "/wg0.sock");
  ASSERT_TRUE(listener.ok()) << listener.error().Message();
  std::thread engine([&] { ServeRememberingEngine(**listener, 2); });

  auto client = New(root);
  const wgtypes::Config config{
      .private_key = KeyOf(0x42),
      .listen_port = 51820,
      .peers = {{.public_key = KeyOf(0x01),
                 .endpoint = base::MustParseAddrPort("10.0.0.2:51821"),
                 .persistent_keepalive_interval = 25s,
                 .replace_allowed_ips = true,
                 .allowed_ips = {wgtypes::IPNetFromPrefix(base::MustParsePrefix("10.9.0.2/32"))}},
                {.public_key = KeyOf(0x02),
                 .allowed_ips = {wgtypes::IPNetFromPrefix(base::MustParsePrefix("fd09::/64"))}}},
  };
  ASSERT_FALSE(client->ConfigureDevice("wg0", config));
  auto device = client->Device("wg0");
  engine.join();
  ASSERT_TRUE(device.ok()) << device.error().Message();
  EXPECT_EQ(client->Device("wg1").error(), ErrNotExist);
  ASSERT_FALSE(client->Close());

  EXPECT_EQ(device->name, "wg0");
  EXPECT_EQ(device->type, wgtypes::DeviceType::kUserspace);
  EXPECT_EQ(device->private_key, KeyOf(0x42));
  EXPECT_EQ(device->public_key, KeyOf(0x42).PublicKey());
  EXPECT_EQ(device->listen_port, 51820);
  ASSERT_EQ(device->peers.size(), 2u);
  EXPECT_EQ(device->peers[0].public_key, KeyOf(0x01));
  EXPECT_EQ(device->peers[0].endpoint, base::MustParseAddrPort("10.0.0.2:51821"));
  EXPECT_EQ(device->peers[0].persistent_keepalive_interval, 25s);
  ASSERT_EQ(device->peers[0].allowed_ips.size(), 1u);
  EXPECT_EQ(device->peers[0].allowed_ips[0].String(), "10.9.0.2/32");
  EXPECT_EQ(device->peers[1].public_key, KeyOf(0x02));
  ASSERT_EQ(device->peers[1].allowed_ips.size(), 1u);
  EXPECT_EQ(device->peers[1].allowed_ips[0].String(), "fd09::/64");
  EXPECT_TRUE((*listener)->Close().ok());
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace cv::wireguard::control
