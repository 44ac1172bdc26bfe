// list_windows with 20 windows of 1920 x 1080 on a private X server: the wall time of the whole list with the
// thumbnail pool as it is, and with the pool held to one thread, and their ratio. Prints figures only.
#include <tbb/global_control.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/display_server.hpp"
#include "windows_capture/window_list.hpp"
// Last: Xlib's macros clash with our names.
#include <X11/Xlib.h>

namespace {

constexpr int window_count = 20;
constexpr int window_width = 1920;
constexpr int window_height = 1080;
constexpr int runs = 11;

// Seconds of one whole list, checked to be the whole list with every thumbnail.
double time_one_list() {
  auto start = std::chrono::steady_clock::now();
  auto windows = kelvane::enumerate_windows();
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!windows.ok() || windows->size() != window_count) {
    std::fprintf(stderr, "list_windows gave %s\n",
                 windows.ok() ? std::to_string(windows->size()).c_str() : windows.error().c_str());
    std::exit(1);
  }
  for (const auto& window : *windows) {
    if (window.thumbnail.empty()) {
      std::fprintf(stderr, "window %s has no thumbnail\n", window.title.c_str());
      std::exit(1);
    }
  }
  return elapsed;
}

double time_one_list_on_one_thread() {
  tbb::global_control one_thread(tbb::global_control::max_allowed_parallelism, 1);
  return time_one_list();
}

}  // namespace

int main() {
  kelvane::testing::XvfbServer server(window_width, window_height);
  kelvane::testing::XvfbServer::Use use(server);
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 1;
  for (int index = 0; index < window_count; ++index) {
    XSetWindowAttributes attributes{};
    attributes.background_pixel = (static_cast<unsigned long>(40 + index * 10) << 16) | (0x80 << 8) | (200 - index * 5);
    Window window = XCreateWindow(display, DefaultRootWindow(display), 0, 0, window_width, window_height, 0,
                                  CopyFromParent, InputOutput, CopyFromParent, CWBackPixel, &attributes);
    std::string title = "Window " + std::to_string(index + 1);
    XStoreName(display, window, title.c_str());
    XMapWindow(display, window);
  }
  XSync(display, False);

  // The two ways take turns, so a machine busy with other work slows both alike; one list of each warms up.
  time_one_list();
  time_one_list_on_one_thread();
  std::vector<double> pooled;
  std::vector<double> single;
  for (int run = 0; run < runs; ++run) {
    pooled.push_back(time_one_list());
    single.push_back(time_one_list_on_one_thread());
  }
  std::sort(pooled.begin(), pooled.end());
  std::sort(single.begin(), single.end());
  XCloseDisplay(display);

  auto median = [](const std::vector<double>& sorted) { return sorted[sorted.size() / 2]; };
  std::printf("list_windows, %d windows of %dx%d, %d runs each (%u hardware threads)\n", window_count, window_width,
              window_height, runs, std::thread::hardware_concurrency());
  auto print = [&](const char* label, const std::vector<double>& sorted) {
    std::printf("  %-15s median %.1f ms, best %.1f ms, worst %.1f ms\n", label, median(sorted) * 1000,
                sorted.front() * 1000, sorted.back() * 1000);
  };
  print("thumbnail pool:", pooled);
  print("one thread:", single);
  std::printf("  one thread / pool (median): %.2f\n", median(single) / median(pooled));
  return 0;
}
