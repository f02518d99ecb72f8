#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/json_fields.h"
#include "pkg/runtime/component/component_base.h"
#include "pkg/runtime/component/testing_util.h"

extern char** environ;

namespace cv::component {
namespace {

using cryptography::testing::ReadWholeFile;
using cryptography::testing::WriteWholeFile;

struct Inventory {
  std::vector<std::string> hosts;
  int scans = 0;
};
template <class V>
void Fields(V& v, base::RecordOf<Inventory> auto& r) {
  v.OmitEmpty("hosts", r.hosts);
  v.OmitEmpty("scans", r.scans);
}
CV_DEFINE_JSON(Inventory)

struct Blob {
  std::string data;
};
template <class V>
void Fields(V& v, base::RecordOf<Blob> auto& r) {
  v.Required("data", r.data);
}
CV_DEFINE_JSON(Blob)

// A component that only keeps a state.
template <class T>
class StateComponent final : public ComponentBase<T> {
 public:
  StateComponent(std::shared_ptr<runshared::Context> context, std::string name,
                 std::string state_name, T default_state)
      : ComponentBase<T>(std::move(context), std::move(name), std::move(default_state)) {
    if (!state_name.empty()) this->SetStateName(std::move(state_name));
  }
  void Reset() override { reset_saw_file = std::filesystem::exists(file); }

  std::string file;  // for Reset to look at
  bool reset_saw_file = true;
};

class ComponentStateTest : public testing::ComponentTest {
 protected:
  std::shared_ptr<StateComponent<Inventory>> Inventories(Inventory default_state = {}) {
    auto c = MakeComponent<StateComponent<Inventory>>(context_, "NetworkInventory",
                                                      "Network-Inventory", default_state);
    c->file = File();
    return c;
  }
  // Binds the component to a state-changed queue of the runtime's size.
  template <class C>
  base::ChanPtr<std::string> Bind(C& component) {
    auto notices = base::MakeChan<std::string>(256);
    component.Init({notices, nullptr, {}, {}, {}});
    return notices;
  }
  std::string File(const std::string& name = "network-inventory.json") const {
    return (std::filesystem::path(StateDir()) / name).string();
  }
};

TEST_F(ComponentStateTest, SetStateWritesTheFileAndAnnouncesTheName) {
  auto inventory = Inventories();
  base::ChanPtr<std::string> notices = Bind(*inventory);
  inventory->SetState({{"h1"}, 2});
  EXPECT_EQ(ReadWholeFile(File()), R"({"hosts":["h1"],"scans":2})");
  EXPECT_EQ(notices->TryRecv(), "NetworkInventory");

  auto empty =
      MakeComponent<StateComponent<testing::Empty>>(context_, "Debug", "", testing::Empty{});
  notices = Bind(*empty);
  empty->SetState({});
  EXPECT_EQ(ReadWholeFile(File("debug.json")), "{}");
  EXPECT_EQ(notices->TryRecv(), "Debug");

  // A quiet save: no notice, even when it succeeds; its failure is returned.
  EXPECT_FALSE(inventory->PersistPrivateState({{"h2"}, 3}));
  EXPECT_EQ(ReadWholeFile(File()), R"({"hosts":["h2"],"scans":3})");
  EXPECT_EQ(notices->Size(), 0u);
}

TEST_F(ComponentStateTest, LoadKeepsTheCurrentValueUnlessTheFileHoldsOne) {
  const Inventory fallback{{"default"}, 1};
  struct Case {
    std::string name;
    std::optional<std::string> content;  // nullopt: no file
    std::vector<std::string> want_hosts;
    int want_scans;
    std::vector<std::string> want_lines;
  };
  const Case cases[] = {
      {"no file", std::nullopt, {"default"}, 1, {}},
      {"not JSON",
       "[",
       {"default"},
       1,
       {"NetworkInventory | ERROR | Error loading state: invalid JSON: "}},
      // Keys left out when empty read back as zero, not as the default.
      {"keys left out", "{}", {}, 0, {}},
      {"a stored value", R"({"hosts":["a","b"],"scans":7})", {"a", "b"}, 7, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(File());
    if (c.content) WriteWholeFile(File(), *c.content);
    auto inventory = Inventories(fallback);
    (void)lines_.Take();
    Inventory got = inventory->LoadState();
    EXPECT_EQ(got.hosts, c.want_hosts);
    EXPECT_EQ(got.scans, c.want_scans);
    EXPECT_EQ(inventory->State().hosts, c.want_hosts);
    // The parser's own words after "JSON: " are left out.
    std::vector<std::string> lines = lines_.Matching("Error");
    for (std::string& line : lines) {
      if (std::size_t end = line.find("JSON: "); end != std::string::npos) line.resize(end + 6);
    }
    EXPECT_EQ(lines, c.want_lines);
  }
}

TEST_F(ComponentStateTest, FailedSaveIsLoggedAndStillAnnounced) {
  // A file in the state folder's place: nothing can be written below it.
  std::filesystem::remove_all(StateDir());
  WriteWholeFile(StateDir(), "not a folder");
  auto inventory = Inventories();
  base::ChanPtr<std::string> notices = Bind(*inventory);
  (void)lines_.Take();
  inventory->SetState({{"h1"}, 1});
  std::vector<std::string> errors = lines_.Matching("Error storing state: ");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("NetworkInventory | ERROR | Error storing state: "))
      << errors[0];
  EXPECT_EQ(notices->TryRecv(), "NetworkInventory");
  EXPECT_EQ(inventory->State().hosts, std::vector<std::string>{"h1"});
  EXPECT_TRUE(inventory->PersistPrivateState({{"h2"}, 2}));
  EXPECT_EQ(lines_.Matching("state"), std::vector<std::string>{});
}

TEST_F(ComponentStateTest, SavesNobodyReadsNeverBlock) {
  // Saved in memory: what matters here are the notices, not the disk.
  filestore::RuntimePaths paths = runshared::testing::PathsIn(dir_.path());
  std::string saved;
  paths.write_file = [&](const std::string&, std::string_view data) {
    saved = data;
    return base::Error();
  };
  auto context = runshared::NewContext("", "system", "System", "ctrl.example", 40000, {}, paths);
  ASSERT_TRUE(context.ok()) << context.error().Message();
  auto inventory =
      MakeComponent<StateComponent<Inventory>>(*context, "NetworkInventory", "", Inventory{});
  base::ChanPtr<std::string> notices = Bind(*inventory);
  for (int i = 0; i < 300; ++i) inventory->SetState({{}, i});
  EXPECT_EQ(notices->Size(), 256u);
  EXPECT_EQ(saved, R"({"scans":299})");
}

TEST_F(ComponentStateTest, ResetDeletesTheFileAndReturnsToTheDefault) {
  const Inventory fallback{{"default"}, 1};
  auto inventory = Inventories(fallback);
  EXPECT_EQ(inventory->ResetState().hosts, fallback.hosts) << "without a file";
  inventory->SetState({{"h1"}, 2});

  // The base resets before the component's own Reset runs.
  auto done = std::make_shared<Completion>(1);
  inventory->ResetAsync(done);
  done->Wait();
  EXPECT_FALSE(inventory->reset_saw_file);
  EXPECT_FALSE(std::filesystem::exists(File()));
  EXPECT_EQ(inventory->State().hosts, fallback.hosts);

  // A file that cannot be deleted would come back at the next start: logged.
  inventory->SetState({{"h1"}, 2});
  std::filesystem::remove(File());
  std::filesystem::create_directories(File() + "/inner");
  (void)lines_.Take();
  EXPECT_EQ(inventory->ResetState().hosts, fallback.hosts);
  std::vector<std::string> errors = lines_.Matching("Error resetting state: ");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("NetworkInventory | ERROR | Error resetting state: "))
      << errors[0];
}

// The helper process of the kill test: saves two values in turn in the state folder named by
// CV_COMPONENT_STATE_DIR and writes one byte to fd 3 after every save, until it is killed.
TEST(ComponentStateKillHelper, DISABLED_AlternatesTwoValues) {
  const char* dir = std::getenv("CV_COMPONENT_STATE_DIR");
  ASSERT_NE(dir, nullptr);
  auto context = runshared::NewContext("", "system", "System", "ctrl.example", 40000, {},
                                       runshared::testing::PathsIn(dir));
  ASSERT_TRUE(context.ok()) << context.error().Message();
  auto component = MakeComponent<StateComponent<Blob>>(*context, "Blob", "", Blob{});
  const Blob values[] = {{std::string(256 * 1024, 'a')}, {std::string(256 * 1024, 'b')}};
  for (int i = 0;; ++i) {
    component->SetState(values[i % 2]);
    if (::write(3, "s", 1) != 1) return;
  }
}

// Starts the helper with its byte pipe as fd 3; its pid, or -1.
pid_t SpawnHelper(const std::string& dir, int pipe_write) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_write, 3);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> env_text = {"CV_COMPONENT_STATE_DIR=" + dir};
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  std::vector<char*> env;
  for (std::string& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::string exe = "/proc/self/exe";
  std::string filter = "--gtest_filter=ComponentStateKillHelper.DISABLED_AlternatesTwoValues";
  std::string disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {exe.data(), filter.data(), disabled.data(), nullptr};
  pid_t pid = -1;
  const int err = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  return err == 0 ? pid : -1;
}

TEST_F(ComponentStateTest, KilledSavesLeaveOneWholeValue) {
  if (!cryptography::testing::IsExecutable(runshared::testing::kPython)) {
    GTEST_SKIP() << "/usr/bin/python3 is missing";
  }
  const std::string copies = (dir_.path() / "copies").string();
  std::filesystem::create_directories(copies);
  const std::string a(256 * 1024, 'a');
  const std::string b(256 * 1024, 'b');
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> saves(1, 3);

  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const pid_t pid = SpawnHelper(dir_.path().string(), fds[1]);
    ::close(fds[1]);
    ASSERT_GT(pid, 0);
    // Killed somewhere in a save after the first few.
    const int wanted = saves(random);
    char byte;
    int seen = 0;
    while (seen < wanted && ::read(fds[0], &byte, 1) == 1) ++seen;
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(fds[0]);
    ASSERT_EQ(seen, wanted) << "the helper ended early";

    auto reader = MakeComponent<StateComponent<Blob>>(context_, "Blob", "", Blob{});
    (void)lines_.Take();
    const std::string data = reader->LoadState().data;
    EXPECT_TRUE(data == a || data == b) << "loaded " << data.size() << " bytes";
    EXPECT_EQ(lines_.Matching("Error"), std::vector<std::string>{});
    std::filesystem::copy_file(File("blob.json"), copies + "/" + std::to_string(round) + ".json");
  }

  const testsupport::ShellResult python =
      testsupport::RunShell(std::string(runshared::testing::kPython) +
                            " -c 'import json,os,sys\n"
                            "d = sys.argv[1]\n"
                            "ok = 0\n"
                            "for n in os.listdir(d):\n"
                            "    v = json.load(open(os.path.join(d, n)))[\"data\"]\n"
                            "    ok += v in (\"a\" * 262144, \"b\" * 262144)\n"
                            "print(ok)' " +
                            testsupport::ShellQuote(copies));
  EXPECT_EQ(python.exit_code, 0);
  EXPECT_EQ(python.output, "100\n");
}

}  // namespace
}  // namespace cv::component
