// Which windows the list shows, with which title, process name and picture, over a scripted window system.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "platform/win32/fake_backend.hpp"
#include "test_pictures.hpp"
#include "windows_capture/window_list.hpp"

namespace kelvane {
namespace {

using namespace win32;
using testing::decode_thumbnail;
using testing::describe;
using testing::near;
using testing::Rgb;

// Ties listed_window to script_of: the window names this process and the script defines it, so
// both must use the same number.
constexpr DWORD game_pid = 4242;

// A window every rule lets through, owned by a process named "game".
FakeWindow listed_window(std::uintptr_t handle, std::u16string title = u"Game") {
  FakeWindow window;
  window.handle = handle;
  window.titles = {std::move(title)};
  window.process_id = game_pid;
  return window;
}

// A system with these windows, in this order, and one process whose path ends in "game". Tests
// that need another process replace the entry for game_pid afterwards.
FakeScript script_of(std::vector<FakeWindow> windows) {
  FakeScript script;
  script.windows = std::move(windows);
  script.processes[game_pid] = FakeProcess{true, u"/opt/games/game"};
  return script;
}

// Keeps the list's order, so comparing the result checks order as well as membership.
std::vector<std::uint64_t> ids(const std::vector<WindowSource>& sources) {
  std::vector<std::uint64_t> answer;
  for (const WindowSource& source : sources) answer.push_back(source.id);
  return answer;
}

// Runs one listing over its own backend and checks that it succeeded. A failure is recorded
// without stopping the test and gives an empty list, so callers assert the size before they index.
std::vector<WindowSource> listed(FakeScript script) {
  FakeBackend fake(std::move(script));
  Result<std::vector<WindowSource>> windows = enumerate_windows();
  EXPECT_TRUE(windows.ok()) << (windows.ok() ? "" : windows.error());
  // Checked after every listing made through this helper, so the cases where drawing or process
  // calls fail also prove that what was opened before the failure is released.
  EXPECT_EQ(live_objects(), LiveObjects{}) << "a drawing object or process handle was left behind";
  return windows.ok() ? *windows : std::vector<WindowSource>{};
}

// The change is a plain function pointer, so the lambdas in the tables cannot capture anything.
struct FilterCase {
  const char* name;
  void (*change)(FakeWindow&);
  // What was asked of the window before the rule that skipped it; empty for a window that is listed.
  std::vector<std::string> questions;
};

// Each case spoils one property of a window that would otherwise pass, so the recorded questions
// end at the rule that property breaks. Asking more, or in another order, fails the comparison
// even when the right windows are listed.
TEST(WindowRules, EachRuleSkipsAWindowAndStopsTheQuestions) {
  // The styles are asked for twice before either answer rejects the window. That is why the tool
  // window, spoiled in its extended style, and the child window, spoiled in its style, stop at the
  // same point.
  const std::vector<std::string> up_to_styles = {"visible", "text", "styles", "styles"};
  const std::vector<std::string> up_to_rect = {"visible", "text", "styles", "styles", "rect"};
  const std::vector<std::string> up_to_cloak = {"visible", "text", "styles", "styles", "rect", "cloaked"};
  const std::vector<std::string> up_to_class = {"visible", "text", "styles", "styles", "rect", "cloaked", "class"};
  const FilterCase cases[] = {
      {"invisible", [](FakeWindow& w) { w.visible = false; }, {"visible"}},
      {"untitled", [](FakeWindow& w) { w.titles = {u""}; }, {"visible", "text"}},
      {"tool window", [](FakeWindow& w) { w.extended_style = WS_EX_TOOLWINDOW; }, up_to_styles},
      {"child window", [](FakeWindow& w) { w.style = WS_CHILD | WS_VISIBLE; }, up_to_styles},
      {"style without WS_VISIBLE", [](FakeWindow& w) { w.style = 0; }, up_to_styles},
      {"zero width", [](FakeWindow& w) { w.rect = RECT{100, 100, 100, 400}; }, up_to_rect},
      {"zero height", [](FakeWindow& w) { w.rect = RECT{100, 100, 400, 100}; }, up_to_rect},
      {"right of left edge inverted", [](FakeWindow& w) { w.rect = RECT{400, 0, 100, 300}; }, up_to_rect},
      {"rectangle unreadable", [](FakeWindow& w) { w.rect.reset(); }, up_to_rect},
      {"cloaked", [](FakeWindow& w) { w.cloaked = true; }, up_to_cloak},
      {"desktop class", [](FakeWindow& w) { w.class_name = u"Progman"; }, up_to_class},
      {"desktop worker class", [](FakeWindow& w) { w.class_name = u"WorkerW"; }, up_to_class},
      {"taskbar class", [](FakeWindow& w) { w.class_name = u"Shell_TrayWnd"; }, up_to_class},
      {"shell pop-up class", [](FakeWindow& w) { w.class_name = u"Xaml_WindowedPopupClass"; }, up_to_class},
      {"core window class", [](FakeWindow& w) { w.class_name = u"Windows.UI.Core.CoreWindow"; }, up_to_class},
      {"tab proxy class", [](FakeWindow& w) { w.class_name = u"Windows.Internal.Shell.TabProxyWindow"; }, up_to_class},
  };
  for (const FilterCase& c : cases) {
    FakeWindow skipped = listed_window(0x100);
    c.change(skipped);
    // The second window is untouched, so its presence in the result shows that skipping the first
    // did not end the walk.
    FakeBackend fake(script_of({skipped, listed_window(0x200)}));
    Result<std::vector<WindowSource>> windows = enumerate_windows();
    ASSERT_TRUE(windows.ok()) << c.name;
    EXPECT_EQ(ids(*windows), std::vector<std::uint64_t>{0x200}) << c.name << ": the walk goes on after a skip";
    EXPECT_EQ(fake.questions(0x100), c.questions) << c.name;
  }
}

// Near misses of the rules above. Class names are compared whole and with their case, so "progman"
// and "WorkerW2" pass; a cloaking state that cannot be read counts as not cloaked; negative
// coordinates are fine as long as the width and height are positive. The questions stay empty
// because this test does not look at them.
TEST(WindowRules, WindowsThatPassEveryRuleAreListed) {
  const FilterCase cases[] = {
      {"class differing only in case", [](FakeWindow& w) { w.class_name = u"progman"; }, {}},
      {"class with an excluded prefix", [](FakeWindow& w) { w.class_name = u"WorkerW2"; }, {}},
      {"no class name", [](FakeWindow& w) { w.class_name = u""; }, {}},
      {"cloaking unreadable", [](FakeWindow& w) { w.cloaked.reset(); }, {}},
      {"off the screen's origin", [](FakeWindow& w) { w.rect = RECT{-1920, -50, -1000, 400}; }, {}},
      {"one pixel", [](FakeWindow& w) { w.rect = RECT{5, 5, 6, 6}; }, {}},
  };
  for (const FilterCase& c : cases) {
    FakeWindow window = listed_window(0x100);
    c.change(window);
    EXPECT_EQ(ids(listed(script_of({window}))), std::vector<std::uint64_t>{0x100}) << c.name;
  }
}

// The first seven questions are the filter's. The second "text" begins the next round, which reads
// the title again, asks for the process, and reads styles and rectangle once more before drawing.
// A window can therefore change between the two rounds.
TEST(WindowRules, AListedWindowIsAskedInTheRulesOrderThenForItsInfoAndPicture) {
  FakeBackend fake(script_of({listed_window(0x100)}));
  ASSERT_TRUE(enumerate_windows().ok());
  EXPECT_EQ(fake.questions(0x100), (std::vector<std::string>{"visible", "text", "styles", "styles", "rect", "cloaked",
                                                              "class", "text", "process", "styles", "rect", "draw"}));
}

// A process can fail in two separate ways: it does not open, or it opens and its path cannot be
// read. The expected name is compared only for windows that are listed.
struct ProcessCase {
  const char* name;
  bool opens;
  std::optional<std::u16string> image_path;  // none: the query fails
  bool listed;
  std::string process_name;
};

// The name is the last component of the path: trailing separators and "." are dropped, so
// "/usr/bin/." gives "bin", while a path ending in ".." has no name. Excluded names must match
// that whole component, with ASCII letters compared regardless of case: "/opt/LockApp.exe/" is
// left out, "SearchHost.exe.old" is not. When no name can be had, nothing can match, so the window
// stays listed with an empty one.
TEST(WindowRules, ProcessNamesAndExcludedProcesses) {
  const std::vector<ProcessCase> cases = {
      {"plain path", true, u"/usr/bin/editor", true, "editor"},
      {"trailing separator", true, u"/usr/bin/editor/", true, "editor"},
      {"trailing dot component", true, u"/usr/bin/.", true, "bin"},
      {"root", true, u"/", true, ""},
      {"ends in ..", true, u"/usr/bin/..", true, ""},
      {"bare name", true, u"editor", true, "editor"},
      {"unpaired surrogate", true, std::u16string(u"/bin/ed") + char16_t(0xD800) + u"it", true, "ed\xEF\xBF\xBDit"},
      {"non-ASCII name", true, u"/opt/\u00e9diteur", true, "\xC3\xA9" "diteur"},
      {"path longer than the buffer", true, u"/" + std::u16string(1100, u'a'), true, ""},
      {"process cannot be opened", false, u"/usr/bin/editor", true, ""},
      {"process cannot be asked", true, std::nullopt, true, ""},
      {"excluded name", true, u"/opt/SearchHost.exe", false, ""},
      {"excluded name in capitals", true, u"/opt/SEARCHHOST.EXE", false, ""},
      {"excluded name in small letters", true, u"/opt/textinputhost.exe", false, ""},
      {"every excluded name counts", true, u"/opt/WidgetService.exe", false, ""},
      {"excluded name in a folder of that name", true, u"/opt/LockApp.exe/", false, ""},
      {"excluded name with a suffix", true, u"/opt/SearchHost.exe.old", true, "SearchHost.exe.old"},
      {"only ASCII letters fold", true, u"/opt/\u017FearchHost.exe", true, "\xC5\xBF" "earchHost.exe"},
  };
  for (const ProcessCase& c : cases) {
    FakeScript script = script_of({listed_window(0x100)});
    // Replaces the entry that script_of made for the same process.
    script.processes[game_pid] = FakeProcess{c.opens, c.image_path};
    std::vector<WindowSource> windows = listed(script);
    ASSERT_EQ(windows.size(), c.listed ? 1u : 0u) << c.name;
    // An excluded process leaves an empty list, so there is no record to look at.
    if (!c.listed) continue;
    EXPECT_EQ(windows[0].process_name, c.process_name) << c.name;
    EXPECT_EQ(windows[0].pid, game_pid) << c.name;
    EXPECT_NE(windows[0].thumbnail, "") << c.name << ": the picture is taken whatever the process gave";
  }
}

// The script does define a process 0, as bait: if the listing looked it up, the name would come
// out as "asked" instead of empty.
TEST(WindowRules, AWindowWithoutProcessIsListedWithoutName) {
  FakeWindow window = listed_window(0x100);
  window.process_id = 0;
  FakeScript script = script_of({window});
  script.processes[0] = FakeProcess{true, u"/should/not/be/asked"};
  std::vector<WindowSource> windows = listed(script);
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].pid, 0u);
  EXPECT_EQ(windows[0].process_name, "");
}

// With a single title, both reads are expected to give that text; with two, the window changed its
// title in between.
struct TitleCase {
  const char* name;
  std::vector<std::u16string> titles;  // what the filter reads, then what the info reads
  std::string title;
};

// The record takes the second reading, while the rule against untitled windows applies to the
// first. A window whose title is emptied in between therefore stays listed with an empty title.
// Halves of surrogate pairs turn into U+FFFD, the bytes EF BF BD, rather than making the title
// fail.
TEST(WindowRules, Titles) {
  const std::u16string long_title(600, u'x');
  // 510 units and a surrogate pair make 512. Cutting to 511 keeps the pair's first half alone,
  // which becomes U+FFFD after the 510 letters.
  const std::u16string pair_across_the_cut = std::u16string(510, u'x') + u"\U0001F3AE";
  const TitleCase cases[] = {
      {"non-ASCII", {u"Caf\u00e9 \u65e5\u672c \U0001F3AE"}, "Caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\xAE"},
      {"cut to 511 units", {long_title}, std::string(511, 'x')},
      {"511 units kept whole", {std::u16string(511, u'y')}, std::string(511, 'y')},
      {"surrogate pair cut in half", {pair_across_the_cut}, std::string(510, 'x') + "\xEF\xBF\xBD"},
      {"unpaired low surrogate", {std::u16string(u"a") + char16_t(0xDC00) + u"b"}, "a\xEF\xBF\xBD" "b"},
      {"changed since the filter", {u"Loading", u"Level 1"}, "Level 1"},
      {"emptied since the filter", {u"Closing", u""}, ""},
  };
  for (const TitleCase& c : cases) {
    FakeWindow window = listed_window(0x100);
    window.titles = c.titles;
    std::vector<WindowSource> windows = listed(script_of({window}));
    ASSERT_EQ(windows.size(), 1u) << c.name;
    EXPECT_EQ(windows[0].title, c.title) << c.name;
  }
}

// The change gets the script as well as the window, because a refused drawing call belongs to the
// system and not to one window.
struct PictureCase {
  const char* name;
  void (*change)(FakeWindow&, FakeScript&);
  bool has_thumbnail;
};

// Two limits are tried from both sides. A side may have 16,384 pixels but not 16,385, and the
// whole picture may have 16,384 x 4,096 = 67,108,864 pixels but not one row more. An entirely
// black picture counts as no picture, while a single channel at 1 is enough to keep it. In every
// case the title and process name must be unaffected.
TEST(WindowRules, ThumbnailsThatCannotBeMadeAreEmptyAndTheWindowStaysListed) {
  const PictureCase cases[] = {
      {"plain window", [](FakeWindow&, FakeScript&) {}, true},
      {"no redirection bitmap", [](FakeWindow& w, FakeScript&) { w.extended_style = WS_EX_NOREDIRECTIONBITMAP; },
       false},
      {"16,384 wide", [](FakeWindow& w, FakeScript&) { w.rect = RECT{0, 0, 16384, 2}; }, true},
      {"16,385 wide", [](FakeWindow& w, FakeScript&) { w.rect = RECT{0, 0, 16385, 2}; }, false},
      {"16,385 high", [](FakeWindow& w, FakeScript&) { w.rect = RECT{0, 0, 2, 16385}; }, false},
      {"16,384 x 4,096, as many pixels as 8,192 x 8,192", [](FakeWindow& w, FakeScript&) { w.rect = RECT{0, 0, 16384, 4096}; },
       true},
      {"16,384 x 4,097, more pixels than 8,192 x 8,192",
       [](FakeWindow& w, FakeScript&) { w.rect = RECT{0, 0, 16384, 4097}; }, false},
      {"16,384 x 16,384", [](FakeWindow& w, FakeScript&) { w.rect = RECT{0, 0, 16384, 16384}; }, false},
      {"PrintWindow fails", [](FakeWindow& w, FakeScript&) { w.painter = nullptr; }, false},
      {"all black", [](FakeWindow& w, FakeScript&) { w.painter = solid_colour(0, 0, 0); }, false},
      {"nearly black", [](FakeWindow& w, FakeScript&) { w.painter = solid_colour(0, 0, 1); }, true},
      {"no screen DC", [](FakeWindow&, FakeScript& s) { s.refused = {DrawingCall::get_dc}; }, false},
      {"no memory DC", [](FakeWindow&, FakeScript& s) { s.refused = {DrawingCall::create_compatible_dc}; }, false},
      {"no bitmap", [](FakeWindow&, FakeScript& s) { s.refused = {DrawingCall::create_compatible_bitmap}; }, false},
      {"pixels cannot be read", [](FakeWindow&, FakeScript& s) { s.refused = {DrawingCall::get_dibits}; }, false},
  };
  for (const PictureCase& c : cases) {
    FakeScript script = script_of({});
    FakeWindow window = listed_window(0x100);
    c.change(window, script);
    // The window goes in after the change, because the script holds a copy that later changes to
    // the local one would not reach.
    script.windows = {window};
    std::vector<WindowSource> windows = listed(script);
    ASSERT_EQ(windows.size(), 1u) << c.name;
    EXPECT_EQ(windows[0].title, "Game") << c.name;
    EXPECT_EQ(windows[0].process_name, "game") << c.name;
    if (c.has_thumbnail) {
      // Decoding proves that the text is a real picture of the fixed size; a check for non-empty
      // text would accept anything.
      std::optional<testing::Picture> picture = decode_thumbnail(windows[0].thumbnail);
      ASSERT_TRUE(picture) << c.name;
      EXPECT_EQ(picture->width, 320) << c.name;
      EXPECT_EQ(picture->height, 180) << c.name;
    } else {
      EXPECT_EQ(windows[0].thumbnail, "") << c.name;
    }
  }
}

// Paints the four quadrants of the window's picture in four colours.
Painter quadrants(Rgb top_left, Rgb top_right, Rgb bottom_left, Rgb bottom_right) {
  // Captured by value, because the painter is called after this function's parameters are gone.
  return [=](BYTE* pixels, int width, int height) {
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        Rgb colour = y < height / 2 ? (x < width / 2 ? top_left : top_right) : (x < width / 2 ? bottom_left : bottom_right);
        // Four bytes a pixel, rows from the top without padding, blue first. A reader that took
        // the bytes as red first would swap the red and blue quadrants.
        BYTE* pixel = pixels + (static_cast<std::size_t>(y) * width + x) * 4;
        pixel[0] = static_cast<BYTE>(colour.blue);
        pixel[1] = static_cast<BYTE>(colour.green);
        pixel[2] = static_cast<BYTE>(colour.red);
        pixel[3] = 0x7F;  // the unused byte is dropped
      }
    }
  };
}

// Width and height are scaled independently: 1600 x 100 is shrunk five times across and stretched
// 1.8 times down. The quadrants therefore meet at the middle of the thumbnail, 160 across and 90
// down, whatever the window's shape.
TEST(WindowRules, ThumbnailsAreTheWholeWindowStretchedToExactly320By180) {
  const Rgb red{220, 20, 20}, green{20, 200, 40}, blue{30, 40, 210}, yellow{230, 220, 30};
  struct SizeCase {
    const char* name;
    RECT rect;
  };
  const SizeCase cases[] = {
      {"larger", RECT{0, 0, 1920, 1080}},
      {"smaller, scaled up", RECT{10, 10, 110, 60}},
      {"exactly 320 x 180", RECT{0, 0, 320, 180}},
      {"wide, squeezed rather than letterboxed", RECT{0, 0, 1600, 100}},
      {"tall", RECT{0, 0, 90, 1000}},
  };
  for (const SizeCase& c : cases) {
    FakeWindow window = listed_window(0x100);
    window.rect = c.rect;
    window.painter = quadrants(red, green, blue, yellow);
    std::vector<WindowSource> windows = listed(script_of({window}));
    ASSERT_EQ(windows.size(), 1u) << c.name;
    // With a start position of 0, rfind looks only at the beginning of the text. The thumbnail
    // must be bare Base64 without a "data:" prefix.
    EXPECT_EQ(windows[0].thumbnail.rfind("data:", 0), std::string::npos) << c.name;
    std::optional<testing::Picture> picture = decode_thumbnail(windows[0].thumbnail);
    ASSERT_TRUE(picture) << c.name;
    ASSERT_EQ(picture->width, 320) << c.name;
    ASSERT_EQ(picture->height, 180) << c.name;
    // Each corner region keeps its quadrant's colour: no flip, no channel swap, no black bars.
    struct Probe {
      int x, y;
      Rgb colour;
    };
    // The first four points lie 4 pixels inside the corners, where black bars would show; the last
    // two are the centres of their quadrants. All are far from the middle lines, where
    // neighbouring colours blend.
    for (const Probe& probe : {Probe{4, 4, red}, Probe{315, 4, green}, Probe{4, 175, blue}, Probe{315, 175, yellow},
                               Probe{80, 45, red}, Probe{240, 135, yellow}}) {
      EXPECT_TRUE(near(picture->at(probe.x, probe.y), probe.colour))
          << c.name << " at " << probe.x << "," << probe.y << ": " << describe(picture->at(probe.x, probe.y));
    }
  }
}

// Forces the first window's picture to finish after the third's, then checks that the list is
// still in the system's order. The windows have different titles, so a record filled in at the
// wrong place would be noticed too.
TEST(WindowRules, TheListKeepsTheSystemsOrderWhenLaterPicturesFinishFirst) {
  // A single thread would have to finish the first picture before reaching the third, so the wait
  // below would run out. The count may also be 0 when it is unknown, which skips the test as well.
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "needs two threads to finish out of order";
  // These are declared before the backend because the windows' callbacks refer to them; locals are
  // destroyed in reverse, so the backend goes first.
  std::mutex mutex;
  std::condition_variable changed;
  bool last_drawn = false;
  bool first_drew_after_last = false;

  FakeWindow first = listed_window(0x100, u"First");
  // The first picture waits (boundedly) until the last one is done.
  first.before_drawing = [&] {
    std::unique_lock<std::mutex> lock(mutex);
    // Holds the predicate's last value, so it is false when the ten seconds pass without the third
    // picture. The test then fails at its end instead of hanging.
    first_drew_after_last = changed.wait_for(lock, std::chrono::seconds(10), [&] { return last_drawn; });
  };
  FakeWindow second = listed_window(0x200, u"Second");
  FakeWindow third = listed_window(0x300, u"Third");
  third.painter = [&, paint = solid_colour(10, 20, 200)](BYTE* pixels, int width, int height) {
    // Painting comes before the flag, so the first picture is not released until the third one's
    // pixels are complete.
    paint(pixels, width, height);
    std::lock_guard<std::mutex> lock(mutex);
    // Set under the mutex, so the change cannot fall between the waiting thread's check and its
    // sleep and be missed.
    last_drawn = true;
    changed.notify_all();
  };
  FakeBackend fake(script_of({first, second, third}));
  Result<std::vector<WindowSource>> windows = enumerate_windows();
  ASSERT_TRUE(windows.ok());
  EXPECT_EQ(ids(*windows), (std::vector<std::uint64_t>{0x100, 0x200, 0x300}));
  EXPECT_EQ((*windows)[0].title, "First");
  EXPECT_EQ((*windows)[2].title, "Third");
  for (const WindowSource& source : *windows) EXPECT_NE(source.thumbnail, "") << source.title;
  EXPECT_EQ(fake.drawn().size(), 3u);
  // The third picture was painted before the first was drawn, so the pictures really finished out of order.
  EXPECT_TRUE(first_drew_after_last) << "the first picture was meant to finish after the third";
}

// Counts how many pictures are being read at the same moment. Large ones must not overlap, while
// small ones must, so that neither a missing limit nor a needlessly serial listing passes.
TEST(WindowRules, LargePicturesOfOneListingAreReadOneAtATimeAndSmallOnesTogether) {
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "needs two threads to read pictures at once";
  std::mutex mutex;
  std::condition_variable changed;
  int reading = 0, most = 0;
  // Each picture stays "being read" until a second one is read beside it, or for at most a while.
  auto watch = [&] {
    std::unique_lock<std::mutex> lock(mutex);
    // The peak is recorded before the wait. It therefore stays at 2 even if the second reader
    // leaves before the first wakes and finds the count back at 1.
    most = std::max(most, ++reading);
    changed.notify_all();
    // Waiting releases the mutex, which lets a second reader in. When none may come, the time runs
    // out, so the two large pictures take about three seconds in turn.
    changed.wait_for(lock, std::chrono::milliseconds(1500), [&] { return reading >= 2; });
    --reading;
  };
  struct Case {
    const char* name;
    RECT rect;
    std::uintptr_t windows;
    bool one_at_a_time;
  };
  const Case cases[] = {
      {"6,000 x 6,000: two do not fit in the budget together", RECT{0, 0, 6000, 6000}, 2, true},
      {"1,920 x 1,080: many fit together", RECT{0, 0, 1920, 1080}, 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<FakeWindow> windows;
    // Handles are 0x100, 0x200 and so on; for four windows the last is 0x400.
    for (std::uintptr_t handle = 0x100; handle <= c.windows * 0x100; handle += 0x100) {
      FakeWindow window = listed_window(handle);
      window.rect = c.rect;
      window.before_drawing = watch;
      windows.push_back(window);
    }
    // The peak must start again for each case; the count of current readers has already gone back
    // to 0 by itself.
    most = 0;
    const std::vector<WindowSource> listed_windows = listed(script_of(windows));
    ASSERT_EQ(listed_windows.size(), c.windows);
    for (const WindowSource& source : listed_windows) EXPECT_NE(source.thumbnail, "");
    if (c.one_at_a_time) {
      EXPECT_EQ(most, 1);
    } else {
      // Only a lower bound, because how many are read together beyond two depends on the machine's
      // threads.
      EXPECT_GE(most, 2);
    }
  }
}

// Finding nothing is a success with an empty list, both when every window is filtered out and when
// the system has none.
TEST(WindowRules, NothingPassingGivesAnEmptyList) {
  FakeWindow hidden = listed_window(0x100);
  hidden.visible = false;
  FakeWindow untitled = listed_window(0x200);
  untitled.titles = {u""};
  EXPECT_TRUE(listed(script_of({hidden, untitled})).empty());
  EXPECT_TRUE(listed(script_of({})).empty());
}

// Both walks use the same backend at once. If they shared a list while collecting, windows would
// be missing, doubled or out of order in one of them.
TEST(WindowRules, TwoWalksAtOnceEachGiveTheWholeList) {
  std::vector<FakeWindow> windows;
  for (std::uintptr_t handle = 1; handle <= 12; ++handle) windows.push_back(listed_window(handle * 0x10));
  FakeBackend fake(script_of(windows));
  auto walk = [] { return enumerate_windows(); };
  // The async policy matters: a deferred call would run inside get(), and the two walks would
  // follow one another.
  auto one = std::async(std::launch::async, walk);
  auto other = std::async(std::launch::async, walk);
  Result<std::vector<WindowSource>> first = one.get();
  Result<std::vector<WindowSource>> second = other.get();
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(ids(*first).size(), 12u);
  EXPECT_EQ(ids(*first), ids(*second));
  for (const WindowSource& source : *first) EXPECT_NE(source.thumbnail, "");
  // Checked after both results are in, because a walk still running could rightly hold drawing
  // objects or process handles.
  EXPECT_EQ(live_objects(), LiveObjects{});
}

// The code the enumeration leaves behind, the texts the system knows by code, and the full error
// expected from them.
struct FailureCase {
  const char* name;
  DWORD last_error;
  std::map<DWORD, std::u16string> messages;
  std::string text;
};

// The number shown is the code joined to 0x80070000: 5 gives 0x80070005 and 1234, which is 0x4D2,
// gives 0x800704D2. Blanks and line breaks are removed from the end of the text but kept inside
// it. If nothing remains, or the system has no text, the number stands alone without brackets.
// Long texts must arrive whole.
TEST(WindowRules, AFailedEnumerationIsTheOnlyErrorAndCarriesTheSystemsText) {
  const FailureCase cases[] = {
      {"known code", 0xE001, {{0xE001, u"Cannot open display.\r\n"}},
       "EnumWindows failed: Cannot open display. (0x8007E001)"},
      {"trailing blanks removed", 5, {{5, u"Access denied. \t\r\n \r\n"}}, "EnumWindows failed: Access denied. (0x80070005)"},
      {"inner line breaks kept", 87, {{87, u"Bad\r\nparameter\n"}}, "EnumWindows failed: Bad\r\nparameter (0x80070057)"},
      {"no text for the code", 1234, {}, "EnumWindows failed: 0x800704D2"},
      {"text of blanks only", 1234, {{1234, u" \r\n"}}, "EnumWindows failed: 0x800704D2"},
      {"non-ASCII text", 1400, {{1400, u"Fen\u00eatre inconnue.\r\n"}},
       "EnumWindows failed: Fen\xC3\xAAtre inconnue. (0x80070578)"},
      {"text longer than a first buffer", 8, {{8, std::u16string(2000, u'm') + u"\r\n"}},
       "EnumWindows failed: " + std::string(2000, 'm') + " (0x80070008)"},
  };
  for (const FailureCase& c : cases) {
    // The script holds a window that would pass every rule, so the empty record of questions shows
    // that the failure ended the work before it was looked at.
    FakeScript script = script_of({listed_window(0x100)});
    script.enumeration_error = c.last_error;
    script.messages = c.messages;
    FakeBackend fake(script);
    Result<std::vector<WindowSource>> windows = enumerate_windows();
    ASSERT_FALSE(windows.ok()) << c.name;
    EXPECT_EQ(windows.error(), c.text) << c.name;
    EXPECT_TRUE(fake.questions(0x100).empty()) << c.name << ": nothing else is done";
  }
}

TEST(WindowRules, RecordJsonKeysInOrder) {
  // The id needs more than 32 bits and the pid is above the largest signed 32-bit number, so
  // narrowing either would change the digits. The quote in the title must come out escaped.
  WindowSource source{0x1FFFFFFFFull, 4000000000u, "T\"i", "p.exe", "QUJD"};
  EXPECT_EQ(write_json(source).dump(),
            R"({"id":8589934591,"pid":4000000000,"title":"T\"i","process_name":"p.exe","thumbnail":"QUJD"})");
}

}  // namespace
}  // namespace kelvane
