// Benchmarks of the live changes and the preview: what the preview branch costs at 1080p60 (the stream with it
// and without it), how long get_preview_frame takes while live (also with every blocking thread busy), and how
// long switch_source takes from the call to the first picture of the new target at a loopback receiver. Prints
// figures; asserts nothing. Each measurement runs in a child process of its own, so CPU time is the run's alone.
//
//   live_changes_bench [seconds]        (default: 20 seconds per CPU window)
#include <gst/gst.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gst_test_helpers.hpp"
#include "gstreamer/gst_setup.hpp"
#include "gstreamer/preview_frame_slot.hpp"
#include "gstreamer/stream_state.hpp"
#include "gstreamer/stream_stop.hpp"
#include "live_changes_fixture.hpp"
#include "output_capture.hpp"
#include "runtime/blocking_pool.hpp"
#include "stream_measures.hpp"
#include "support/call_harness.hpp"
#include "support/child_process.hpp"
#include "support/display_server.hpp"
#include "support/sound_server.hpp"
#include "test_display.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using kelvane::StreamQuality;
namespace t = kelvane::testing;

constexpr StreamQuality full_hd_60{1920, 1080, 60, 8000};
constexpr StreamQuality hd_30{1280, 720, 30, 3500};
constexpr auto warm_up = 4s;
constexpr int preview_calls = 1000;
constexpr int switches = 20;

double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

void use_program_plugins() {
  ::setenv("GST_PLUGIN_PATH", KELVANE_BENCH_PLUGIN_DIR, 1);
  ::setenv("GST_PLUGIN_SYSTEM_PATH_1_0", "", 1);
  ::setenv("GST_PLUGIN_SYSTEM_PATH", "", 1);
  ::setenv("GST_REGISTRY_1_0", KELVANE_BENCH_REGISTRY, 1);
}

// A screen, a sound server and a receiver, as a live test has them.
struct Stage {
  explicit Stage(int width, int height) : display(width, height), use_display(display), screen(display.display()) {
    sound.add_null_sink("speakers", "Speakers");
    sound.set_default_sink("speakers");
  }
  t::XvfbServer display;
  t::XvfbServer::Use use_display;
  t::TestDisplay screen;
  t::PulseServer sound;
  std::optional<t::PulseServer::Use> use_sound{std::in_place, sound};
  t::RtpReceiver receiver;
};

// A window that keeps moving, so that every captured picture differs from the one before.
class Motion {
 public:
  Motion(t::TestDisplay& screen, int width, int height) {
    const std::uint32_t window = screen.create_window(0, 0, 200, 200, 0x30a0e0);
    thread_ = std::thread([&screen, window, width, height, this] {
      for (long step = 0; step < 10000000 && !stop_.load(); ++step) {
        screen.move_resize(window, static_cast<int>((step * 9) % (width - 200)),
                           static_cast<int>((step * 5) % (height - 200)), 200, 200);
        std::this_thread::sleep_for(8ms);
      }
    });
  }
  ~Motion() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

bool start(const t::RtpReceiver& receiver, const StreamQuality& quality, const json& extra = json::object()) {
  json args = t::start_arguments(receiver, quality);
  args.update(extra);
  t::Answer answer = t::call_command("start_stream", args);
  if (!answer.ok) std::fprintf(stderr, "start_stream failed: %s\n", answer.value.dump().c_str());
  return answer.ok;
}

// Microseconds each of `count` get_preview_frame calls took, from the call to its answer, one after another.
std::vector<double> preview_call_times(int count) {
  std::vector<double> micros;
  for (int i = 0; i < count; ++i) {
    const auto t0 = Clock::now();
    std::future<t::Answer> answer = t::start_call("get_preview_frame", json::object());
    if (answer.wait_for(10s) != std::future_status::ready) break;
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  return micros;
}

// One child run: the stream at 1080p60 with or without its preview branch; CPU over the window, then (with the
// branch) the preview calls.
int run_preview(bool with_branch, int seconds) {
  use_program_plugins();
  if (!kelvane::init_gstreamer()) return 1;
  // Without its encoder factory the branch is left out, and only the branch.
  if (!with_branch) t::remove_factory("jpegenc");
  Stage stage(full_hd_60.width, full_hd_60.height);
  Motion motion(stage.screen, full_hd_60.width, full_hd_60.height);
  t::OutputCapture output;
  if (!start(stage.receiver, full_hd_60)) return 1;
  std::this_thread::sleep_for(warm_up);

  std::set<std::string> frames;
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    for (int i = 0; i < 100000 && sampling.load(); ++i) {
      std::string frame = kelvane::latest_preview_frame();
      if (!frame.empty()) frames.insert(std::move(frame));
      std::this_thread::sleep_for(20ms);
    }
  });
  stage.receiver.clear();
  const double cpu0 = process_cpu_seconds();
  const double branch0 = kelvane::testing::threads_cpu_seconds("preview_queue");
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cores = (process_cpu_seconds() - cpu0) / wall;
  const double branch_cores = (kelvane::testing::threads_cpu_seconds("preview_queue") - branch0) / wall;
  sampling.store(false);
  sampler.join();
  const t::VideoFigures video = t::video_figures(stage.receiver.view(), t0);
  // The figures go out as one line at the end: the stream's own diagnostics share standard output, and a line
  // written in parts would have them in its middle, hiding the later figures from the parent.
  char line[512];
  std::snprintf(line, sizeof line, "RESULT cpu_cores=%.3f branch_cores=%.3f stream_fps=%.2f preview_fps=%.2f",
                cores, branch_cores, video.frames / wall, frames.size() / wall);
  std::string result = line;

  if (with_branch) {
    const std::vector<double> live = preview_call_times(preview_calls);
    // The same with every blocking thread waiting: each set_mic_muted waits for the stream's lock held here.
    std::vector<std::future<t::Answer>> waiting;
    std::vector<double> busy;
    {
      auto held = kelvane::stream_state().lock_or_panic();
      for (std::size_t i = 0; i < kelvane::BlockingPool::max_threads + 8; ++i)
        waiting.push_back(t::start_call("set_mic_muted", json{{"muted", false}}));
      std::this_thread::sleep_for(500ms);
      busy = preview_call_times(preview_calls);
    }
    for (auto& call : waiting) call.wait_for(30s);
    std::snprintf(line, sizeof line,
                  " calls=%zu p50_us=%.1f p99_us=%.1f max_us=%.1f busy_calls=%zu busy_p50_us=%.1f busy_p99_us=%.1f",
                  live.size(), percentile(live, 0.5), percentile(live, 0.99), percentile(live, 1.0), busy.size(),
                  percentile(busy, 0.5), percentile(busy, 0.99));
    result += line;
  }
  std::printf("%s\n", result.c_str());
  std::fflush(stdout);
  kelvane::stop_stream_pipeline();
  return 0;
}

// One child run: switches between two windows while live at 720p30, timed at the receiver.
int run_switch() {
  use_program_plugins();
  if (!kelvane::init_gstreamer()) return 1;
  Stage stage(hd_30.width, hd_30.height);
  const t::Rgb colours[2] = {{220, 30, 30}, {40, 60, 220}};
  const std::uint32_t windows[2] = {stage.screen.create_window(40, 40, 560, 400, t::x_pixel(colours[0])),
                                    stage.screen.create_window(660, 260, 560, 400, t::x_pixel(colours[1]))};
  t::OutputCapture output;
  if (!start(stage.receiver, hd_30, json{{"windowHandle", windows[0]}})) return 1;
  std::this_thread::sleep_for(warm_up);

  std::vector<double> answered_ms, shown_ms;
  for (int i = 1; i <= switches; ++i) {
    const int target = i % 2;
    const auto t0 = Clock::now();
    t::Answer answer = t::call_command("switch_source", json{{"windowHandle", windows[target]}});
    const auto t1 = Clock::now();
    if (!answer.ok) {
      std::fprintf(stderr, "switch failed: %s\n", answer.value.dump().c_str());
      return 1;
    }
    std::optional<t::DecodedPicture> first;
    stage.receiver.wait_until(
        [&](const t::ReceiverView& v) { return (first = t::first_picture_of(v, colours[target], t0)).has_value(); },
        10s);
    answered_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    if (first) shown_ms.push_back(std::chrono::duration<double, std::milli>(first->arrival - t0).count());
    std::this_thread::sleep_for(700ms);
  }
  std::printf("RESULT switches=%d answered_p50_ms=%.1f answered_max_ms=%.1f shown=%zu shown_p50_ms=%.1f "
              "shown_max_ms=%.1f\n",
              switches, percentile(answered_ms, 0.5), percentile(answered_ms, 1.0), shown_ms.size(),
              percentile(shown_ms, 0.5), percentile(shown_ms, 1.0));
  kelvane::stop_stream_pipeline();
  return 0;
}

std::map<std::string, double> run_child(const char* self, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {self, "--run"};
  argv.insert(argv.end(), args.begin(), args.end());
  int status = 0;
  const std::string out = t::run_and_capture(argv, &status);
  std::map<std::string, double> values;
  const std::size_t at = out.find("RESULT ");
  if (at == std::string::npos) {
    std::fprintf(stderr, "run %s gave no figures (status %d)\n", args.front().c_str(), status);
    return values;
  }
  std::istringstream fields(out.substr(at + 7, out.find('\n', at) - at - 7));
  std::string field;
  while (fields >> field) {
    const std::size_t eq = field.find('=');
    if (eq != std::string::npos) values[field.substr(0, eq)] = std::stod(field.substr(eq + 1));
  }
  return values;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--run") {
    // The run's diagnostics go to a log of its own; standard output carries the figures.
    const std::string log = std::string("/tmp/kelvane-live-changes-bench-") + argv[2] + ".log";
    if (std::FILE* file = std::freopen(log.c_str(), "w", stderr)) (void)file;
    const std::string kind = argv[2];
    const int seconds = argc >= 4 ? std::atoi(argv[3]) : 20;
    int result = 2;
    if (kind == "with-preview") result = run_preview(true, seconds);
    else if (kind == "without-preview") result = run_preview(false, seconds);
    else if (kind == "switch") result = run_switch();
    std::fflush(stdout);
    std::_Exit(result);
  }
  const int seconds = argc >= 2 && std::atoi(argv[1]) > 0 ? std::atoi(argv[1]) : 20;
  std::printf("live changes benchmark on %u CPU threads\n", std::thread::hardware_concurrency());

  auto with = run_child(argv[0], {"with-preview", std::to_string(seconds)});
  auto without = run_child(argv[0], {"without-preview", std::to_string(seconds)});
  std::ifstream loadavg("/proc/loadavg");
  std::string one, five, fifteen;
  loadavg >> one >> five >> fifteen;
  std::printf("\npreview branch at 1080p60 (8000 kbit/s, moving window), %d s after %lld s of warm-up, load average "
              "%s %s %s\n",
              seconds, static_cast<long long>(warm_up.count()), one.c_str(), five.c_str(), fifteen.c_str());
  std::printf("  %-34s %10s %10s %10s\n", "figure", "with", "without", "cost");
  std::printf("  %-34s %10.3f %10.3f %10.3f\n", "CPU cores (stream process)", with["cpu_cores"],
              without["cpu_cores"], with["cpu_cores"] - without["cpu_cores"]);
  std::printf("  %-34s %10.3f\n", "CPU cores (preview branch's thread)", with["branch_cores"]);
  std::printf("  %-34s %10.2f %10.2f\n", "stream frames/s at the receiver", with["stream_fps"], without["stream_fps"]);
  std::printf("  %-34s %10.2f %10.2f\n", "preview frames/s", with["preview_fps"], without["preview_fps"]);

  std::printf("\nget_preview_frame, call to answer, %d calls one after another while live at 1080p60\n", preview_calls);
  std::printf("  %-34s p50 %8.1f us   p99 %8.1f us   max %8.1f us   (%g answered)\n", "stream running",
              with["p50_us"], with["p99_us"], with["max_us"], with["calls"]);
  std::printf("  %-34s p50 %8.1f us   p99 %8.1f us   (%g answered)\n", "and every blocking thread busy",
              with["busy_p50_us"], with["busy_p99_us"], with["busy_calls"]);

  auto sw = run_child(argv[0], {"switch"});
  std::printf("\nswitch_source between two windows while live at 720p30, %g switches\n", sw["switches"]);
  std::printf("  %-34s p50 %8.1f ms   max %8.1f ms\n", "call to answer", sw["answered_p50_ms"], sw["answered_max_ms"]);
  std::printf("  %-34s p50 %8.1f ms   max %8.1f ms   (%g seen)\n", "call to first new picture received",
              sw["shown_p50_ms"], sw["shown_max_ms"], sw["shown"]);
  return 0;
}
