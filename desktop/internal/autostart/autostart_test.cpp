#include "desktop/internal/autostart/autostart.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/filestore/files.h"

namespace cv::autostart {
namespace {

namespace fs = std::filesystem;

TEST(Autostart, SanitisesIdentifiers) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"a - b", "a-b"},
      {" My--App  2", "my-app-2"},
      {"Com.Corvanet.Desktop", "com.corvanet.desktop"},
      {"a-!-b", "a-b"},
      {"--x_y--", "x_y"},
      {"äöü!?", ""},
      {"a \t b", "a-b"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SanitizeIdentifier(c.text), c.want);
  }
}

TEST(Autostart, NormalisesConfigurations) {
  Config good{" Corvanet ", "",      " Corvanet VPN ", "/opt//corvanet/./bin/../corvanet-desktop",
              {"--hide"},   " icon "};
  base::Result<Config> n = NormaliseConfig(good);
  ASSERT_TRUE(n.ok()) << n.error().Message();
  EXPECT_EQ(n->name, "Corvanet");
  EXPECT_EQ(n->identifier, "corvanet");
  EXPECT_EQ(n->description, "Corvanet VPN");
  EXPECT_EQ(n->exec, "/opt/corvanet/corvanet-desktop");
  EXPECT_EQ(n->icon, "icon");
  EXPECT_EQ(n->args, std::vector<std::string>{"--hide"});

  base::Result<Config> relative = NormaliseConfig({"App", "", "", "bin/app", {}, ""});
  ASSERT_TRUE(relative.ok());
  EXPECT_EQ(relative->exec, (fs::current_path() / "bin/app").lexically_normal().string());

  struct Case {
    Config cfg;
    const char* want;
  } failures[] = {
      {{"  ", "id", "", "/bin/x", {}, ""}, "autostart: missing application name"},
      {{"App", "id", "", " ", {}, ""}, "autostart: missing executable path"},
      {{"!!", "", "", "/bin/x", {}, ""}, "autostart: derived empty identifier"},
      {{"App", "?*", "", "/bin/x", {}, ""}, "autostart: derived empty identifier"},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.want);
    base::Result<Config> got = NormaliseConfig(c.cfg);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

int RunChecker(const std::vector<std::string>& args) {
  std::string command =
      "/usr/bin/python3 " + (fs::path(__FILE__).parent_path() / "entry_check.py").string();
  for (const std::string& arg : args) {
    std::string quoted = "'";
    for (char c : arg) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    command += " " + quoted + "'";
  }
  return std::system(command.c_str());
}

TEST(Autostart, WindowsCommandLineSplitsBackToItsElements) {
  struct Case {
    std::vector<std::string> elements;
    const char* want;
  } cases[] = {
      {{"C:\\Program Files\\Corvanet\\corvanet-desktop.exe", "--hide"},
       "\"C:\\Program Files\\Corvanet\\corvanet-desktop.exe\" --hide"},
      {{"C:\\corvanet.exe", "", "--hide"}, "C:\\corvanet.exe --hide"},
      {{"a\"b", "c\\\"d", "e f\\"}, "a\\\"b c\\\\\\\"d \"e f\\\\\""},
      {{"tab\there", "back\\slash"}, "\"tab\there\" back\\slash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    const std::string line = CommandLine(c.elements);
    EXPECT_EQ(line, c.want);
    std::vector<std::string> args{"windows", line};
    for (const std::string& e : c.elements) {
      if (!e.empty()) args.push_back(e);
    }
    EXPECT_EQ(RunChecker(args), 0);
  }
}

class AutostartFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("autostart-test-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    const char* old = std::getenv("XDG_CONFIG_HOME");
    if (old != nullptr) saved_ = old;
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("XDG_CONFIG_HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
    fs::remove_all(root_);
  }
  fs::path EntryPath() const { return root_ / "config/autostart/com.corvanet.desktop.desktop"; }
  std::shared_ptr<const Manager> Make(const std::string& exec) {
    base::Result<std::shared_ptr<const Manager>> m =
        New({"Corvanet", "com.corvanet.desktop", "Corvanet VPN", exec, {"--hide"}, ""});
    EXPECT_TRUE(m.ok());
    return m.ok() ? *m : nullptr;
  }
  std::string Read() const {
    std::ifstream in(EntryPath());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Gio reads an entry only when its executable exists.
  std::string Executable(const std::string& name) const {
    const fs::path path = root_ / "bin" / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n";
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }
  void Write(const std::string& text) const { std::ofstream(EntryPath()) << text; }

  fs::path root_;
  std::optional<std::string> saved_;
};

TEST_F(AutostartFiles, EnablingWritesAFileThatDisablingRemoves) {
  auto m = Make("/opt/corvanet/corvanet-desktop");
  ASSERT_TRUE(m);
  EXPECT_FALSE(*m->IsEnabled());
  EXPECT_FALSE(m->SetEnabled(false));  // nothing there, and no folder either
  ASSERT_FALSE(m->SetEnabled(true));
  EXPECT_TRUE(*m->IsEnabled());
  EXPECT_EQ(Read(),
            "[Desktop Entry]\nType=Application\nName=Corvanet\nComment=Corvanet VPN\n"
            "Exec=/opt/corvanet/corvanet-desktop --hide\nTerminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
  const std::string exec = Executable("corvanet-desktop");
  auto real = Make(exec);
  ASSERT_FALSE(real->SetEnabled(true));
  EXPECT_EQ(RunChecker({"entry", EntryPath().string(), exec}), 0);
  ASSERT_FALSE(m->SetEnabled(false));
  EXPECT_FALSE(fs::exists(EntryPath()));
  EXPECT_FALSE(m->SetEnabled(false));
  EXPECT_FALSE(*m->IsEnabled());
  // No temporary file is left beside it.
  EXPECT_TRUE(fs::is_empty(EntryPath().parent_path()));
}

TEST_F(AutostartFiles, OnlyOurVisibleEntryCountsAsEnabled) {
  auto m = Make("/opt/corvanet/corvanet-desktop");
  ASSERT_TRUE(m);
  fs::create_directories(EntryPath().parent_path());
  struct Case {
    const char* name;
    std::string text;
    bool want;
  } cases[] = {
      {"ours", "[Desktop Entry]\nExec=/opt/corvanet/corvanet-desktop --hide\n", true},
      {"blanks around", "[Desktop Entry]\n  Exec = /opt/corvanet/corvanet-desktop --hide  \n",
       true},
      {"hidden", "[Desktop Entry]\nHidden=true\nExec=/opt/corvanet/corvanet-desktop --hide\n",
       false},
      {"not hidden", "[Desktop Entry]\nHidden=false\nExec=/opt/corvanet/corvanet-desktop --hide\n",
       true},
      {"other case", "[Desktop Entry]\nExec=/opt/Corvanet/corvanet-desktop --hide\n", false},
      {"without --hide", "[Desktop Entry]\nExec=/opt/corvanet/corvanet-desktop\n", false},
      {"moved", "[Desktop Entry]\nExec=/usr/bin/corvanet-desktop --hide\n", false},
      {"other group", "[Desktop Action x]\nExec=/opt/corvanet/corvanet-desktop --hide\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(c.text);
    base::Result<bool> got = m->IsEnabled();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(AutostartFiles, ExecOfAwkwardPathsReadsBackAsExecutableAndHide) {
  const std::vector<std::string> names = {"with blanks/corvanet desktop",
                                          "quote\"d/it's",
                                          "dollar$HOME/x",
                                          "percent%u/100%",
                                          "back\\slash/a\\\\b",
                                          "mixed `tick` & (paren); 'q' \\\" $x %f"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string exec = Executable(name);
    auto m = Make(exec);
    ASSERT_TRUE(m);
    ASSERT_FALSE(m->SetEnabled(true));
    EXPECT_TRUE(*m->IsEnabled());
    EXPECT_EQ(RunChecker({"entry", EntryPath().string(), exec}), 0);
  }
}

}  // namespace
}  // namespace cv::autostart
