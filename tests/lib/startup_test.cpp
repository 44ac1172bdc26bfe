// Start-up: the setup hook's variables and line, the fatal ends of a failed start, the extension order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/setup_gstreamer_env.hpp"
#include "app/start_application.hpp"
#include "support/call_harness.hpp"
#include "support/child_process.hpp"
#include "support/display_server.hpp"

namespace kelvane {
namespace {

// Answers resource_dir() with the path or the error it was built with and drops emitted events, so
// the hook can be run without a real application.
class FixedResourceDir : public AppHandle {
 public:
  explicit FixedResourceDir(Result<std::filesystem::path> dir) : dir_(std::move(dir)) {}
  Result<std::filesystem::path> resource_dir() const override { return dir_; }
  void emit(const std::string&, const nlohmann::ordered_json&) override {}

 private:
  Result<std::filesystem::path> dir_;
};

// The leading "=" tells a variable that is set but empty, "=", from one that is not set,
// "(unset)".
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string("=") + value : "(unset)";
}

TEST(SetupHook, ReplacesThePluginVariablesAndPrintsTheFolder) {
  // The registry path is expected beneath this folder. GST_REGISTRY_1_0 is cleared and the plugin
  // variables get other values first, so what is found afterwards can only come from the hook.
  testing::TempDir cache("kelvane-cache");
  ::setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
  ::unsetenv("GST_REGISTRY_1_0");
  ::setenv("GST_PLUGIN_SYSTEM_PATH", "/usr/lib/gstreamer-1.0", 1);
  ::setenv("GST_PLUGIN_PATH", "/somewhere/else", 1);

  // The folder need not exist: nothing checks it here.
  FixedResourceDir app(std::filesystem::path("/opt/kelvane-missing"));
  ::testing::internal::CaptureStdout();
  setup_gstreamer_env(app);
  std::string out = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(out, "[setup] GST_PLUGIN_PATH = /opt/kelvane-missing/gstreamer-1.0\n");
  EXPECT_EQ(env("GST_PLUGIN_PATH"), "=/opt/kelvane-missing/gstreamer-1.0");
  EXPECT_EQ(env("GST_PLUGIN_SYSTEM_PATH"), "=");  // set empty, not removed
  EXPECT_EQ(env("GST_PLUGIN_SYSTEM_PATH_1_0"), "=");
  EXPECT_EQ(env("GST_REGISTRY_1_0"), "=" + cache.path() + "/com.kelvane.app/gstreamer-1.0-registry.bin");
}

// EXPECT_EXIT runs the call in a child process and matches the text against its stderr, so the
// exit doesn't end the test program.
TEST(SetupHookDeathTest, UnresolvableResourceDirectoryEndsTheProcess) {
  FixedResourceDir app(make_error("no executable path"));
  EXPECT_EXIT(setup_gstreamer_env(app), ::testing::ExitedWithCode(101),
              "Failed to resolve resource directory: no executable path");
}

TEST(StartApplicationDeathTest, AContextThatFailsToBuildEndsWithCode101) {
  ::unsetenv("DISPLAY");  // no window may be shown before the failure
  // The builder's exception must not escape as it is: the process has to end with code 101 and
  // this message on stderr.
  EXPECT_EXIT(start_application_with([]() -> shell::AppContext { throw std::runtime_error("broken config"); }),
              ::testing::ExitedWithCode(101), "the generated application context panicked during creation");
}

TEST(StartApplicationDeathTest, TheContextIsBuiltOnANamedThreadWithAn8MiBStack) {
  ::unsetenv("DISPLAY");
  // Runs in place of the real context builder, on the thread under test. It reports on stderr,
  // where the death test looks, and then throws so that the start goes no further.
  auto report_thread = []() -> shell::AppContext {
    pthread_attr_t attributes;
    pthread_getattr_np(pthread_self(), &attributes);
    std::size_t stack = 0;
    pthread_attr_getstacksize(&attributes, &stack);
    pthread_attr_destroy(&attributes);
    // Linux limits a thread name to 15 characters and the closing zero, and "gen-app-context" is
    // exactly 15, so it comes back whole. The stack of 8 MiB reads as 8 * 1024 * 1024 = 8388608.
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::fprintf(stderr, "stack=%zu name=%s\n", stack, name);
    throw std::runtime_error("stop here");
  };
  EXPECT_EXIT(start_application_with(report_thread), ::testing::ExitedWithCode(101),
              "stack=8388608 name=gen-app-context");
}

TEST(StartApplicationDeathTest, NoWindowSystemIsAFatalError) {
  ::setenv("DISPLAY", ":999999", 1);
  EXPECT_EXIT(start_application(), ::testing::ExitedWithCode(101), "error while running the application: ");
}

// Told to end by a signal, the windowed program leaves its event loop and ends the way a closed window does:
// the native side stopped, exit code 0.
TEST(StartApplication, TerminationSignalsEndTheProgramTheOrdinaryWay) {
  testing::XvfbServer display(1280, 720);
  // Each signal gets a newly started program with its own folders and log, so the second round
  // can't take the first one's setup line for its own.
  for (int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signal_number));
    testing::TempDir home("kelvane-signal-end");
    const std::string log = home.file("program.log");
    testing::ChildProcess program({KELVANE_TEST_PROGRAM},
                                  {{"DISPLAY", display.display()},
                                   {"XDG_CACHE_HOME", home.file("cache")},
                                   {"XDG_DATA_HOME", home.file("data")},
                                   {"XDG_CONFIG_HOME", home.file("config")}},
                                  log);
    // Reads the whole log again on each call, as the program is still writing to it.
    auto printed = [&log] {
      std::ifstream in(log);
      std::stringstream text;
      text << in.rdbuf();
      return text.str();
    };
    // The setup hook has run (its line is out) once the program listens for the signals.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Looks every 50 ms and gives up after a minute. The wait matters because a signal sent too
    // early could meet its default action and kill the program, which the check on WIFEXITED would
    // report as a failure.
    while (std::chrono::steady_clock::now() < until && printed().find("[setup] GST_PLUGIN_PATH") == std::string::npos)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_NE(printed().find("[setup] GST_PLUGIN_PATH"), std::string::npos) << printed();
    ASSERT_EQ(::kill(program.pid(), signal_number), 0);
    // Allows 30 seconds; -1 is taken to mean that the program is still running.
    const int status = program.wait(30000);
    ASSERT_NE(status, -1) << "the program did not end";
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    // The exit code only has a meaning after a normal exit, and the EXPECT above doesn't stop the
    // test, so this is asked again.
    if (WIFEXITED(status)) { EXPECT_EQ(WEXITSTATUS(status), 0); }
  }
}

TEST(StartApplication, ExtensionsAreRegisteredInTheirOrder) {
  // ElementsAre compares the order and the number, so an added or missing extension fails here as
  // well as a moved one.
  EXPECT_THAT(registered_extension_names(),
              ::testing::ElementsAre("shell", "http", "websocket", "opener", "store", "updater", "process", "dialog",
                                     "notification"));
}

}  // namespace
}  // namespace kelvane
