// The monitor list: names in the system's order, entries in the desktop's order; over a scripted system and
// over monitors defined on a real X server.
#include <gtest/gtest.h>

#include "platform/win32/fake_backend.hpp"
#include "support/display_server.hpp"
#include "windows_capture/monitor_list.hpp"

namespace kelvane {
namespace {

using namespace win32;

MonitorSource monitor(const char* name, int x, int y, unsigned width, unsigned height) {
  return MonitorSource{name, x, y, width, height, ""};
}

struct MonitorCase {
  const char* name;
  std::vector<std::optional<RECT>> reported;  // in the system's order
  std::vector<MonitorSource> listed;
};

TEST(MonitorList, NamesFollowTheSystemAndTheListFollowsTheDesktop) {
  const MonitorCase cases[] = {
      {"one monitor", {RECT{0, 0, 1920, 1080}}, {monitor("Monitor 1", 0, 0, 1920, 1080)}},
      {"right-hand one enumerated first",
       {RECT{1920, 0, 4480, 1440}, RECT{0, 0, 1920, 1080}},
       {monitor("Monitor 2", 0, 0, 1920, 1080), monitor("Monitor 1", 1920, 0, 2560, 1440)}},
      {"left of the primary one",
       {RECT{0, 0, 1920, 1080}, RECT{-1280, 200, 0, 1224}},
       {monitor("Monitor 2", -1280, 200, 1280, 1024), monitor("Monitor 1", 0, 0, 1920, 1080)}},
      {"stacked with the same x",
       {RECT{0, 0, 1920, 1080}, RECT{0, -1080, 1920, 0}},
       {monitor("Monitor 2", 0, -1080, 1920, 1080), monitor("Monitor 1", 0, 0, 1920, 1080)}},
      {"same place keeps enumeration order",
       {RECT{0, 0, 800, 600}, RECT{0, 0, 1024, 768}, RECT{-10, 0, 0, 10}},
       {monitor("Monitor 3", -10, 0, 10, 10), monitor("Monitor 1", 0, 0, 800, 600),
        monitor("Monitor 2", 0, 0, 1024, 768)}},
      {"a monitor without rectangle is left out and not counted",
       {std::nullopt, RECT{0, 0, 640, 480}},
       {monitor("Monitor 1", 0, 0, 640, 480)}},
      {"no monitor", {}, {}},
  };
  for (const MonitorCase& c : cases) {
    FakeScript script;
    script.monitors = c.reported;
    FakeBackend fake(script);
    EXPECT_EQ(enumerate_monitors(), c.listed) << c.name;
  }
}

TEST(MonitorList, PlacesInTheListMapToTheSystemsOwnIndexes) {
  struct Case {
    const char* name;
    std::vector<std::optional<RECT>> reported;  // in the system's order
    std::vector<std::optional<std::uint32_t>> system_index_at;  // by place in the sorted list
  };
  const Case cases[] = {
      {"orders agree", {RECT{0, 0, 1920, 1080}, RECT{1920, 0, 3840, 1080}}, {0u, 1u, std::nullopt}},
      {"right-hand one enumerated first", {RECT{1920, 0, 4480, 1440}, RECT{0, 0, 1920, 1080}}, {1u, 0u}},
      {"three with a stacked pair", {RECT{0, 0, 800, 600}, RECT{-800, 0, 0, 600}, RECT{-800, -600, 0, 0}},
       {2u, 1u, 0u, std::nullopt}},
      // A monitor reported without a rectangle is not listed, but the system still counted it.
      {"unlisted monitor first", {std::nullopt, RECT{0, 0, 640, 480}}, {1u, std::nullopt}},
      {"no monitor", {}, {std::nullopt}},
  };
  for (const Case& c : cases) {
    FakeScript script;
    script.monitors = c.reported;
    FakeBackend fake(script);
    for (std::uint32_t place = 0; place < c.system_index_at.size(); ++place)
      EXPECT_EQ(monitor_system_index(place), c.system_index_at[place]) << c.name << ", place " << place;
  }
}

TEST(MonitorList, AFailingEnumerationGivesAnEmptyList) {
  FakeScript script;
  script.monitors = {RECT{0, 0, 640, 480}};
  script.monitors_error = ERROR_DISPLAY_UNAVAILABLE;
  FakeBackend fake(script);
  EXPECT_TRUE(enumerate_monitors().empty());
}

TEST(MonitorList, RecordJsonKeysInOrderWithSignedPlaces) {
  EXPECT_EQ(write_json(monitor("Monitor 2", -1280, -5, 1280, 1024)).dump(),
            R"({"name":"Monitor 2","x":-1280,"y":-5,"width":1280,"height":1024,"thumbnail":""})");
}

TEST(MonitorList, MonitorsOfARealServer) {
  testing::XvfbServer server(1920, 1080);
  testing::XvfbServer::Use use(server);
  // Without monitors of its own the server has one for its whole screen.
  EXPECT_EQ(enumerate_monitors(), (std::vector<MonitorSource>{monitor("Monitor 1", 0, 0, 1920, 1080)}));

  server.add_monitor("upper", 0, 0, 800, 600);
  server.add_monitor("lower", 0, 600, 800, 480);
  server.add_monitor("left", -640, 0, 640, 480);
  // The server reports the defined monitors in the order they were defined, then the whole screen's.
  EXPECT_EQ(enumerate_monitors(), (std::vector<MonitorSource>{
                                      monitor("Monitor 3", -640, 0, 640, 480),
                                      monitor("Monitor 1", 0, 0, 800, 600),
                                      monitor("Monitor 4", 0, 0, 1920, 1080),
                                      monitor("Monitor 2", 0, 600, 800, 480),
                                  }));
}

}  // namespace
}  // namespace kelvane
