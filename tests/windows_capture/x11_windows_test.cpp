// The window list over a real X server with windows the test makes itself. The server runs no window
// manager, so the list comes from the root's mapped children unless the test writes a client list itself.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "plain_resample.hpp"
#include "support/child_process.hpp"
#include "support/display_server.hpp"
#include "platform/win32/backend.hpp"
#include "windows_capture/thumbnail_image.hpp"
#include "windows_capture/wide_text.hpp"
#include "windows_capture/window_list.hpp"
// Last: it declares X names.
#include "test_pictures.hpp"
#include "x_client.hpp"

namespace kelvane {
namespace {

using testing::decode_thumbnail;
using testing::describe;
using testing::near;
using testing::Rgb;
using testing::XClient;

// These are matched through near instead of exactly because a thumbnail is a JPEG, and that
// encoding is lossy.
const Rgb red{220, 30, 30}, green{30, 190, 60}, blue{40, 50, 220}, yellow{235, 215, 40}, grey{128, 128, 128};

// A failed listing is recorded as a test failure and gives an empty list, so the caller runs on
// and its own comparisons fail too. EXPECT is used because gtest's ASSERT macros only work in
// functions returning void.
std::vector<WindowSource> list_windows_now() {
  Result<std::vector<WindowSource>> windows = enumerate_windows();
  EXPECT_TRUE(windows.ok()) << (windows.ok() ? "" : windows.error());
  return windows.ok() ? *windows : std::vector<WindowSource>{};
}

// Keeps the listing's order, so comparing the answer checks the stacking order as well as which
// windows are present.
std::vector<std::string> titles(const std::vector<WindowSource>& windows) {
  std::vector<std::string> answer;
  for (const WindowSource& window : windows) answer.push_back(window.title);
  return answer;
}

// Windows sharing a title collapse into the last one, so titles within a test must differ. Looking
// up an absent title with operator[] adds an empty WindowSource, which makes a missing window show
// up as a failed comparison instead of a crash.
std::map<std::string, WindowSource> by_title(const std::vector<WindowSource>& windows) {
  std::map<std::string, WindowSource> answer;
  for (const WindowSource& window : windows) answer[window.title] = window;
  return answer;
}

// An ASSERT in here leaves only this helper: the calling test carries on with its next check.
void expect_solid(const WindowSource& window, Rgb colour) {
  std::optional<testing::Picture> picture = decode_thumbnail(window.thumbnail);
  ASSERT_TRUE(picture) << window.title << ": no thumbnail";
  ASSERT_EQ(picture->width, 320) << window.title;
  ASSERT_EQ(picture->height, 180) << window.title;
  // The centre and two opposite corners, each corner 3 pixels in: 319 - 3 = 316 and 179 - 3 = 176.
  // The corners must have the window's colour even for a 200x120 window, whose shape is not 16:9,
  // so bars around the picture would fail here.
  for (auto [x, y] : {std::pair{3, 3}, std::pair{160, 90}, std::pair{316, 176}})
    EXPECT_TRUE(near(picture->at(x, y), colour)) << window.title << " at " << x << "," << y << ": "
                                                 << describe(picture->at(x, y));
}

// A child is listed by the executable it runs only once it has replaced the test's own copy of itself.
void wait_until_running(const testing::ChildProcess& child, const std::string& executable) {
  // On Linux this link names the file the process is executing, and it changes when the child
  // calls exec.
  const std::string link = "/proc/" + std::to_string(child.pid()) + "/exe";
  std::error_code error;
  // The link holds a resolved path, while /bin may itself be a symbolic link, so the wanted path
  // is resolved before the two are compared.
  const std::filesystem::path wanted = std::filesystem::canonical(executable);
  // Waits at most 500 times 10 ms, about 5 seconds. With the error code passed in, a link that
  // can't be read yields an empty path, which counts as not yet running instead of throwing.
  for (int attempt = 0; attempt < 500; ++attempt) {
    if (std::filesystem::read_symlink(link, error) == wanted) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  FAIL() << executable << " did not start";
}

// The order of the members matters. The server must run and be the one in use before x connects,
// and destruction goes in reverse, so x disconnects before the server stops. gtest builds a new
// fixture for each test, so no windows carry over.
class X11Windows : public ::testing::Test {
 protected:
  testing::XvfbServer server{1920, 1080};
  testing::XvfbServer::Use use{server};
  XClient x;
};

TEST_F(X11Windows, ListsExactlyTheWindowsAUserCouldStream) {
  // A process other than the test, with a known id and the known executable name sleep, to own the
  // game window.
  testing::ChildProcess owner({"sleep", "60"});
  // A process whose executable bears an excluded name.
  testing::TempDir folder;
  std::filesystem::copy_file("/bin/sleep", folder.file("SEARCHHOST.EXE"));
  testing::ChildProcess shell_process({folder.file("SEARCHHOST.EXE"), "60"});
  wait_until_running(owner, "/bin/sleep");
  wait_until_running(shell_process, folder.file("SEARCHHOST.EXE"));
  const unsigned long owner_pid = static_cast<unsigned long>(owner.pid());
  const unsigned long own_pid = static_cast<unsigned long>(::getpid());

  // Listed, from the bottom of the stack to the top.
  auto game = x.quartered(0, 0, 640, 360, red, green, blue, yellow);
  // The title mixes characters of two, three and four UTF-8 bytes. The emoji needs a surrogate
  // pair in UTF-16, so a conversion that handles single units only would damage it.
  x.utf8_title(game, "Ünïcödé — 日本語 🎮");
  x.cardinals(game, "_NET_WM_PID", {owner_pid});
  x.class_hint(game, "game", "Game");

  auto latin = x.window(660, 0, 300, 200, green);
  // Only the old Latin-1 title is set here. The bytes E9 and E8 have to come out as the UTF-8
  // letters of "Café Crème" in the list.
  x.latin1_title(latin, "Caf\xE9 Cr\xE8me");

  auto input_only = x.input_only(980, 0, 200, 100);
  x.utf8_title(input_only, "Input only");

  auto gone_owner = x.window(0, 400, 200, 120, blue);
  x.utf8_title(gone_owner, "Owner gone");
  // This is 2147483632, far above the largest process id Linux hands out, so no running process
  // can have it.
  x.cardinals(gone_owner, "_NET_WM_PID", {0x7FFFFFF0});

  auto remote = x.window(220, 400, 200, 120, yellow);
  x.utf8_title(remote, "From elsewhere");
  x.cardinals(remote, "_NET_WM_PID", {own_pid});
  // The process id is the test's own and exists here, but the window claims to come from another
  // host, so the id must not be looked up on this one.
  x.text(remote, "WM_CLIENT_MACHINE", "elsewhere.invalid");

  auto own = x.window(440, 400, 200, 120, grey);
  x.utf8_title(own, "Own");
  x.cardinals(own, "_NET_WM_PID", {own_pid});

  // Never listed.
  auto utility = x.window(700, 400, 150, 100, red);
  x.utf8_title(utility, "Palette");
  x.atoms(utility, "_NET_WM_WINDOW_TYPE", {"_NET_WM_WINDOW_TYPE_UTILITY"});
  // The last argument leaves the window unmapped. It has a title, so being unmapped is the one
  // thing that keeps it out.
  auto unmapped = x.window(900, 400, 150, 100, red, false);
  x.utf8_title(unmapped, "Unmapped");
  auto untitled = x.window(1100, 400, 150, 100, red);
  auto off_taskbar = x.window(1300, 400, 150, 100, red);
  x.utf8_title(off_taskbar, "Off the taskbar");
  x.atoms(off_taskbar, "_NET_WM_STATE", {"_NET_WM_STATE_SKIP_TASKBAR"});
  // Such windows bypass a window manager, as menus and tooltips do.
  auto popup = x.override_redirect(1500, 400, 150, 100, red);
  x.utf8_title(popup, "Pop-up");
  auto minimised = x.window(0, 600, 150, 100, red);
  x.utf8_title(minimised, "Minimised");
  // In the ICCCM, state 3 is IconicState, and the second value, 0, says there is no icon window.
  x.cardinals(minimised, "WM_STATE", {3, 0});
  auto hidden = x.window(200, 600, 150, 100, red);
  x.utf8_title(hidden, "Hidden");
  x.atoms(hidden, "_NET_WM_STATE", {"_NET_WM_STATE_HIDDEN"});
  auto other_desktop = x.window(400, 600, 150, 100, red);
  x.utf8_title(other_desktop, "Other desktop");
  // Desktop 1 is not the current one, because the root's _NET_CURRENT_DESKTOP is set to 0 below.
  x.cardinals(other_desktop, "_NET_WM_DESKTOP", {1});
  auto every_desktop = x.window(600, 600, 150, 100, green);
  x.utf8_title(every_desktop, "Every desktop");
  // In the EWMH this value means all desktops, so unlike its neighbours this window is expected in
  // the list.
  x.cardinals(every_desktop, "_NET_WM_DESKTOP", {0xFFFFFFFF});
  x.cardinals(x.root(), "_NET_CURRENT_DESKTOP", {0});
  auto desktop = x.window(800, 600, 150, 100, red);
  x.utf8_title(desktop, "Desktop");
  x.class_hint(desktop, "desktop", "Progman");
  auto shell = x.window(1000, 600, 150, 100, red);
  x.utf8_title(shell, "Shell");
  // Title, type and state are ordinary here. Only the owning process, whose executable has the
  // excluded name, keeps this window out.
  x.cardinals(shell, "_NET_WM_PID", {static_cast<unsigned long>(shell_process.pid())});
  auto lower_case_class = x.window(1200, 600, 150, 100, yellow);
  x.utf8_title(lower_case_class, "Lower-case class");
  // The same class as the desktop window's except for its case, and this window is expected in the
  // list: the class has to match with its case.
  x.class_hint(lower_case_class, "desktop", "progman");
  (void)untitled;
  // Xlib buffers requests, so without this the listing could run before the server has seen the
  // last windows and properties.
  x.sync();

  std::vector<WindowSource> windows = list_windows_now();
  // The newest window is on top, so this is the reverse of the order of creation, with the
  // excluded windows left out. Comparing whole vectors also catches any extra window.
  EXPECT_EQ(titles(windows), (std::vector<std::string>{"Lower-case class", "Every desktop", "Own", "From elsewhere", "Owner gone",
                                                       "Input only", "Café Crème", "Ünïcödé — 日本語 🎮"}));
  std::map<std::string, WindowSource> found = by_title(windows);

  const WindowSource& listed_game = found["Ünïcödé — 日本語 🎮"];
  // The listed id is the X window id itself.
  EXPECT_EQ(listed_game.id, game);
  EXPECT_EQ(listed_game.pid, owner_pid);
  EXPECT_EQ(listed_game.process_name, "sleep");
  std::optional<testing::Picture> picture = decode_thumbnail(listed_game.thumbnail);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width, 320);
  EXPECT_EQ(picture->height, 180);
  struct Probe {
    int x, y;
    Rgb colour;
  };
  // The 640x360 window halves exactly to 320x180, so its quarters meet at 160,90. Each probe lies
  // 10 pixels in from a corner, and four different colours reveal a picture that is mirrored,
  // flipped or shifted.
  for (const Probe& probe : {Probe{10, 10, red}, Probe{310, 10, green}, Probe{10, 170, blue}, Probe{310, 170, yellow}})
    EXPECT_TRUE(near(picture->at(probe.x, probe.y), probe.colour))
        << probe.x << "," << probe.y << ": " << describe(picture->at(probe.x, probe.y));

  // This window has no _NET_WM_PID at all, which is reported as process 0 with no name.
  EXPECT_EQ(found["Café Crème"].pid, 0u);
  EXPECT_EQ(found["Café Crème"].process_name, "");
  expect_solid(found["Café Crème"], green);

  EXPECT_EQ(found["Input only"].thumbnail, "") << "an input-only window has no picture";

  // The id is passed on as the window states it, and only the name stays empty.
  EXPECT_EQ(found["Owner gone"].pid, 0x7FFFFFF0u);
  EXPECT_EQ(found["Owner gone"].process_name, "");
  expect_solid(found["Owner gone"], blue);

  EXPECT_EQ(found["From elsewhere"].pid, 0u) << "a process id of another machine names no process here";
  EXPECT_EQ(found["From elsewhere"].process_name, "");

  char executable[4096] = {};
  // readlink does not terminate what it writes. The buffer starts zeroed and its last byte is held
  // back, so the text ends in a zero whatever the length.
  ASSERT_GT(::readlink("/proc/self/exe", executable, sizeof executable - 1), 0);
  std::string own_name = executable;
  own_name = own_name.substr(own_name.rfind('/') + 1);
  EXPECT_EQ(found["Own"].pid, own_pid);
  EXPECT_EQ(found["Own"].process_name, own_name);
  expect_solid(found["Own"], grey);
}

// No client list is set, so the order has to come from the server's own stacking.
TEST_F(X11Windows, TheTopMostWindowComesFirst) {
  auto first = x.window(0, 0, 300, 200, red);
  x.utf8_title(first, "First");
  auto second = x.window(320, 0, 300, 200, green);
  x.utf8_title(second, "Second");
  auto third = x.window(640, 0, 300, 200, blue);
  x.utf8_title(third, "Third");
  x.sync();
  EXPECT_EQ(titles(list_windows_now()), (std::vector<std::string>{"Third", "Second", "First"}));
  // Raising moves only this window: Third and Second keep their places relative to each other.
  x.raise(first);
  x.sync();
  EXPECT_EQ(titles(list_windows_now()), (std::vector<std::string>{"First", "Third", "Second"}));
}

TEST_F(X11Windows, AWindowManagersClientListDecidesWhichWindowsCount) {
  auto first = x.window(0, 0, 300, 200, red);
  x.utf8_title(first, "First");
  auto second = x.window(320, 0, 300, 200, green);
  x.utf8_title(second, "Second");
  // Mapped and titled like the others, and top-most, so only its absence from the client list can
  // keep it out.
  auto stray = x.window(640, 0, 300, 200, blue);
  x.utf8_title(stray, "Not a client");

  // The plain list is in mapping order; the answer is in stacking order, top-most first.
  x.windows(x.root(), "_NET_CLIENT_LIST", {first, second});
  x.sync();
  EXPECT_EQ(titles(list_windows_now()), (std::vector<std::string>{"Second", "First"}));

  // The stacking list, bottom-most first, is taken as it stands.
  x.windows(x.root(), "_NET_CLIENT_LIST_STACKING", {second, first});
  x.sync();
  EXPECT_EQ(titles(list_windows_now()), (std::vector<std::string>{"First", "Second"}));
}

TEST_F(X11Windows, AWindowPartlyOffTheScreenIsPicturedWhole) {
  // The window spans x from -200 to 200 and y from 900 to 1200 on a 1920x1080 screen, so its left
  // 200 columns and bottom 120 rows are outside. Both corner probes of expect_solid fall in those
  // parts.
  auto window = x.window(-200, 900, 400, 300, blue);
  x.utf8_title(window, "Off the edge");
  x.sync();
  std::vector<WindowSource> windows = list_windows_now();
  ASSERT_EQ(windows.size(), 1u);
  expect_solid(windows[0], blue);
}

// The cover has exactly the same place and size, so pictures cut from the screen would show green
// for both windows.
TEST_F(X11Windows, CoveredAndCoveringWindowsAreEachPicturedWithTheirOwnContent) {
  auto window = x.window(100, 100, 400, 300, red);
  x.utf8_title(window, "Covered");
  x.sync();
  std::vector<WindowSource> before = list_windows_now();
  ASSERT_EQ(before.size(), 1u);
  // Shows that red is captured while nothing covers the window, so a later failure can be put down
  // to the cover.
  expect_solid(before[0], red);

  auto cover = x.window(100, 100, 400, 300, green);
  x.utf8_title(cover, "Cover");
  x.sync();
  std::map<std::string, WindowSource> after = by_title(list_windows_now());
  ASSERT_EQ(after.size(), 2u);
  expect_solid(after["Cover"], green);
  expect_solid(after["Covered"], red);
}

TEST_F(X11Windows, AWindowGoneBeforeItsPictureIsListedWithoutOne) {
  auto window = x.window(0, 0, 300, 200, red);
  x.utf8_title(window, "Short-lived");
  x.sync();
  // An HWND here carries the X window id. The details are read while the window exists, and the
  // picture is asked for after it is gone.
  std::optional<WindowInfo> info = window_info(reinterpret_cast<win32::HWND>(static_cast<std::uintptr_t>(window)));
  ASSERT_TRUE(info);
  x.destroy(window);
  x.sync();
  WindowSource source = capture_window_source(*info);
  // The title and id come from the details taken earlier, so they survive the window. Only the
  // thumbnail is empty.
  EXPECT_EQ(source.title, "Short-lived");
  EXPECT_EQ(source.id, window);
  EXPECT_EQ(source.thumbnail, "");
  // The failed capture must also have released whatever it created on the way.
  EXPECT_EQ(win32::live_objects(), win32::LiveObjects{});
}

win32::HWND handle_of(testing::Window window) {
  return reinterpret_cast<win32::HWND>(static_cast<std::uintptr_t>(window));
}

std::string title_of(win32::HWND window) {
  win32::WCHAR title[256] = {};
  const int length = win32::GetWindowTextW(window, title, 256);
  // A negative length would become an enormous size when cast, so it is treated as an empty title.
  return utf8_from_utf16(std::u16string_view(title, static_cast<std::size_t>(std::max(length, 0))));
}

// Answers may be remembered while one enumeration runs, but only for the thread running it. Other
// threads, and the same thread afterwards, must see the windows as they are.
TEST_F(X11Windows, WhatAListingLookedAtEndsWithItsEnumeration) {
  auto renamed = x.window(0, 0, 300, 200, red);
  x.utf8_title(renamed, "Before");
  auto moved = x.window(400, 0, 300, 200, green);
  x.utf8_title(moved, "Moved");
  auto hidden = x.window(800, 0, 300, 200, blue);
  x.utf8_title(hidden, "Hidden later");
  x.sync();
  // Has this thread look at all three windows before anything changes, so stale answers would have
  // a source.
  EXPECT_EQ(titles(list_windows_now()), (std::vector<std::string>{"Hidden later", "Moved", "Before"}));

  // Changed while the enumeration calls back: another thread asking meanwhile sees the change.
  struct Seen {
    XClient* x;
    testing::Window renamed;
    std::string from_another_thread{};
    bool changed = false;
  } seen{&x, renamed};
  // A lambda passed as this callback can't capture, so its state travels through the LPARAM as a
  // pointer to seen, which outlives the call.
  win32::EnumWindows(
      [](win32::HWND, win32::LPARAM parameter) -> win32::BOOL {
        auto& seen = *reinterpret_cast<Seen*>(parameter);
        // The change is made once, in the first callback. TRUE lets the enumeration continue to
        // its end.
        if (seen.changed) return TRUE;
        seen.x->utf8_title(seen.renamed, "After");
        seen.x->sync();
        seen.changed = true;
        // Joined before the callback returns, so the question is asked and answered while the
        // enumeration is still in progress.
        std::thread([&] { seen.from_another_thread = title_of(handle_of(seen.renamed)); }).join();
        return TRUE;
      },
      reinterpret_cast<win32::LPARAM>(&seen));
  EXPECT_EQ(seen.from_another_thread, "After");

  // Changed after a listing: the same thread's next questions and the next listing see the windows as they are.
  x.move_resize(moved, 50, 500, 640, 360);
  x.unmap(hidden);
  x.sync();
  EXPECT_EQ(title_of(handle_of(renamed)), "After");
  win32::RECT rect{};
  ASSERT_TRUE(win32::GetWindowRect(handle_of(moved), &rect));
  // Right and bottom are position plus size: 50 + 640 = 690 and 500 + 360 = 860.
  EXPECT_EQ((std::vector<int>{rect.left, rect.top, rect.right, rect.bottom}), (std::vector<int>{50, 500, 690, 860}));
  EXPECT_FALSE(win32::IsWindowVisible(handle_of(hidden)));
  std::vector<WindowSource> again = list_windows_now();
  EXPECT_EQ(titles(again), (std::vector<std::string>{"Moved", "After"}));
  // The size check above doesn't stop the test, so this guards the index.
  if (again.size() == 2) expect_solid(again[0], green);
}

// The thumbnail the window's pixels give when every step runs plainly on fresh buffers: the path the listing
// must match bit for bit, whatever it reuses from one picture to the next and however it arranges the work.
std::string reference_thumbnail(const std::vector<unsigned char>& bgra, int width, int height) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
  for (std::size_t pixel = 0; pixel < static_cast<std::size_t>(width) * height; ++pixel) {
    // Swaps blue and red to turn BGRA into RGB and drops the fourth byte.
    rgb[pixel * 3 + 0] = bgra[pixel * 4 + 2];
    rgb[pixel * 3 + 1] = bgra[pixel * 4 + 1];
    rgb[pixel * 3 + 2] = bgra[pixel * 4 + 0];
  }
  // Pixels already of thumbnail size are encoded as they are, without resampling.
  if (width != thumbnail_width || height != thumbnail_height)
    rgb = testing::plain_resample_triangle(rgb, width, height, thumbnail_width, thumbnail_height);
  std::optional<std::vector<std::uint8_t>> jpeg =
      encode_jpeg(rgb, thumbnail_width, thumbnail_height, thumbnail_jpeg_quality);
  // A failed encoding gives an empty string, which is also what a window without a picture has.
  return jpeg ? base64(*jpeg) : std::string();
}

TEST_F(X11Windows, ThumbnailsAreExactlyThePlainPathsWhateverCameBefore) {
  struct Case {
    const char* title;
    int x, y, width, height;
    unsigned seed;
  };
  // Large, then smaller, then partly off the screen: buffers kept from a larger picture must not show through.
  const Case cases[] = {
      {"Full HD", 0, 0, 1920, 1080, 1},
      {"Small", 50, 60, 640, 360, 2},
      {"Odd size", 300, 200, 333, 211, 3},
      {"Off the edge", 1700, 900, 500, 400, 4},
      {"Exact size", 10, 10, 320, 180, 5},
  };
  std::map<std::string, std::string> expected;
  for (const Case& c : cases) {
    // Noise has no flat areas, so a picture that is slightly shifted, resampled differently or
    // mixed with old data gives other JPEG bytes. The same seed produces the same pixels for the
    // window and for its reference.
    testing::Window window = x.noise(c.x, c.y, c.width, c.height, c.seed);
    x.utf8_title(window, c.title);
    x.sync();
    expected[c.title] = reference_thumbnail(testing::noise_pixels(c.width, c.height, c.seed), c.width, c.height);
    // An empty reference would match a missing thumbnail and let the test pass for the wrong
    // reason.
    ASSERT_FALSE(expected[c.title].empty()) << c.title;
  }
  // Twice: the second listing runs on what the first left in each thread.
  for (int round = 0; round < 2; ++round) {
    std::map<std::string, WindowSource> listed = by_title(list_windows_now());
    ASSERT_EQ(listed.size(), std::size(cases));
    for (const Case& c : cases) EXPECT_EQ(listed[c.title].thumbnail, expected[c.title]) << c.title << ", round " << round;
  }
  EXPECT_EQ(win32::live_objects(), win32::LiveObjects{});
}

// The title is also the key of the expected thumbnails, so it must be unique within a list.
struct NoiseWindow {
  const char* title;
  int x, y, width, height;
  unsigned seed;
};

// Makes the windows on the server DISPLAY names and gives each title's expected thumbnail.
std::map<std::string, std::string> make_noise_windows(XClient& x, const std::vector<NoiseWindow>& windows) {
  std::map<std::string, std::string> expected;
  for (const NoiseWindow& w : windows) {
    x.utf8_title(x.noise(w.x, w.y, w.width, w.height, w.seed), w.title);
    expected[w.title] = reference_thumbnail(testing::noise_pixels(w.width, w.height, w.seed), w.width, w.height);
  }
  // One sync at the end is enough, since the references are computed locally and need nothing from
  // the server.
  x.sync();
  return expected;
}

// What differs between a listing and the thumbnails expected of it, or empty.
std::string mismatches(const Result<std::vector<WindowSource>>& listed,
                       const std::map<std::string, std::string>& expected) {
  // Differences are returned as text instead of asserted, so listings on several threads can
  // collect them and the test can check them after joining.
  if (!listed.ok()) return "listing failed: " + listed.error();
  std::string found;
  std::map<std::string, WindowSource> windows = by_title(*listed);
  if (windows.size() != expected.size()) found += "listed " + std::to_string(windows.size()) + " windows; ";
  for (const auto& [title, thumbnail] : expected) {
    // A window missing from the list is looked up as an empty entry, so it is named here as well
    // as changing the count.
    if (windows[title].thumbnail != thumbnail) found += title + " has another picture; ";
  }
  return found;
}

TEST_F(X11Windows, ListingsOnSeveralThreadsAtOnceEachGetEveryWindowsOwnPicture) {
  // Overlapping windows of different sizes: each picture has to come from its own window's content.
  const std::map<std::string, std::string> expected =
      make_noise_windows(x, {{"One", 0, 0, 1280, 720, 21},
                             {"Two", 100, 80, 960, 540, 22},
                             {"Three", 200, 160, 640, 480, 23},
                             {"Four", 300, 240, 333, 211, 24},
                             {"Five", 1000, 500, 900, 500, 25},
                             {"Six", 40, 700, 320, 180, 26}});
  constexpr int listers = 4;
  constexpr int rounds = 3;
  // Sized before the threads start, and each thread appends only to its own element, so no lock is
  // needed.
  std::vector<std::string> found(listers);
  std::vector<std::thread> threads;
  for (int lister = 0; lister < listers; ++lister) {
    // The index is captured by value because the loop goes on changing it. The rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, lister] {
      for (int round = 0; round < rounds; ++round) found[lister] += mismatches(enumerate_windows(), expected);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int lister = 0; lister < listers; ++lister) EXPECT_EQ(found[lister], "") << "lister " << lister;
  EXPECT_EQ(win32::live_objects(), win32::LiveObjects{});
}

// Uses no fixture because it needs two servers, one after the other. The inner scope closes the
// client and stops the first server before the second starts.
TEST(X11WindowsAcrossServers, ConnectionsToAServerThatWentAwayAreNotReusedForTheNextOne) {
  {
    testing::XvfbServer first;
    testing::XvfbServer::Use use(first);
    XClient x;
    // Enough windows that the thumbnail pool uses several connections at once.
    std::vector<NoiseWindow> windows;
    const char* const titles[] = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"};
    for (unsigned index = 0; index < std::size(titles); ++index)
      windows.push_back({titles[index], static_cast<int>(index) * 60, static_cast<int>(index) * 40, 800, 600, index + 1});
    const std::map<std::string, std::string> expected = make_noise_windows(x, windows);
    EXPECT_EQ(mismatches(enumerate_windows(), expected), "");
  }
  // The next server may well take the same display number.
  testing::XvfbServer second(1280, 720);
  testing::XvfbServer::Use use(second);
  XClient x;
  // The title, size and seed appear nowhere on the first server, so an answer from an old
  // connection can't match.
  const std::map<std::string, std::string> expected = make_noise_windows(x, {{"Later", 10, 20, 700, 400, 99}});
  EXPECT_EQ(mismatches(enumerate_windows(), expected), "");
}

}  // namespace
}  // namespace kelvane
