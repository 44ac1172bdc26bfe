// Benchmark of the live stream: the program's pipeline (with and without its preview branch) against a plain
// pipeline of stock elements doing the same work (capture, scaling, H.264 with the same settings, the system
// sound as Opus, RTP out; once without and once with a preview like the program's), each streaming an animated Xvfb screen to loopback ports for a while. Prints figures; asserts
// nothing. Each run is a child process of its own, so CPU time and memory are the run's alone.
//
//   live_bench [seconds] [preset...]        presets: 720p30 (default) 1080p60
#include <gio/gio.h>
#include <gst/gst.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/memory_tuning.hpp"
#include "gstreamer/gst_setup.hpp"
#include "gstreamer/h264_encoder.hpp"
#include "gstreamer/stream_pipeline.hpp"
#include "gstreamer/stream_state.hpp"
#include "gstreamer/stream_stats.hpp"
#include "gstreamer/stream_stop.hpp"
#include "gst_test_helpers.hpp"
#include "output_capture.hpp"
#include "support/child_process.hpp"
#include "support/display_server.hpp"
#include "support/sound_server.hpp"

namespace {

using namespace std::chrono_literals;
using kelvane::StreamQuality;

constexpr auto warm_up = 4s;
// The preview branch's own work (conversion, scaling, JPEG, Base64) runs on its queue's streaming thread.
const std::string preview_thread = "preview_queue";
constexpr GstClockTime x264_pts_offset = 1000 * 3600 * GST_SECOND;

struct Preset {
  const char* name;
  StreamQuality quality;
};
const Preset presets[] = {{"720p30", {1280, 720, 30, 3500}}, {"1080p60", {1920, 1080, 60, 8000}}};

const Preset* find_preset(const std::string& name) {
  for (const Preset& p : presets)
    if (name == p.name) return &p;
  return nullptr;
}

double seconds_of(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
}

// utime + stime of another process, in seconds.
double child_cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  std::vector<std::string> all;
  while (fields >> field) all.push_back(field);
  if (all.size() < 13) return 0;
  return (std::stod(all[11]) + std::stod(all[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Our own child processes of the given command name (the private X server).
std::vector<pid_t> children_named(const std::string& name) {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* entry = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == ::getpid() && text.substr(open + 1, close - open - 1) == name) found.push_back(pid);
  }
  closedir(proc);
  return found;
}

long status_kib(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  return 0;
}

// Receives and discards what is sent to it, counting packets, bytes and frames (RTP marker bits).
class UdpDrain {
 public:
  UdpDrain() {
    socket_ = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_DATAGRAM, G_SOCKET_PROTOCOL_UDP, nullptr);
    GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    GSocketAddress* any = g_inet_socket_address_new(loopback, 0);
    g_socket_bind(socket_, any, TRUE, nullptr);
    GSocketAddress* bound = g_socket_get_local_address(socket_, nullptr);
    port_ = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
    g_object_unref(bound);
    g_object_unref(any);
    g_object_unref(loopback);
    int size = 8 << 20;
    g_socket_set_option(socket_, SOL_SOCKET, SO_RCVBUF, size, nullptr);
    g_socket_set_timeout(socket_, 1);
    thread_ = std::thread([this] {
      char packet[65536];
      while (!stop_) {
        gssize n = g_socket_receive(socket_, packet, sizeof packet, nullptr, nullptr);
        if (n < 12) continue;
        packets_++;
        bytes_ += static_cast<std::uint64_t>(n);
        if ((static_cast<unsigned char>(packet[1]) & 0x80) != 0) frames_++;
      }
    });
  }
  ~UdpDrain() {
    stop_ = true;
    thread_.join();
    g_object_unref(socket_);
  }
  std::uint16_t port() const { return port_; }
  void reset() { packets_ = bytes_ = frames_ = 0; }
  std::uint64_t packets() const { return packets_; }
  std::uint64_t bytes() const { return bytes_; }
  std::uint64_t frames() const { return frames_; }

 private:
  GSocket* socket_ = nullptr;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> packets_{0}, bytes_{0}, frames_{0};
  std::thread thread_;
};

// Capture-to-send delay of each buffer reaching a pad: the pipeline clock's running time now minus the
// buffer's timestamp, which the live capture source stamped with the running time of its capture.
class DelayProbe {
 public:
  void attach(GstElement* pipeline, GstPad* pad) {
    pipeline_ = pipeline;
    gst_pad_add_probe(pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      on_buffer, this, nullptr);
  }
  void reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    delays_ms_.clear();
  }
  std::vector<double> delays() {
    std::lock_guard<std::mutex> lock(mutex_);
    return delays_ms_;
  }

 private:
  static GstPadProbeReturn on_buffer(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<DelayProbe*>(data);
    GstBuffer* buffer = (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) != 0
                            ? GST_PAD_PROBE_INFO_BUFFER(info)
                            : gst_buffer_list_get(GST_PAD_PROBE_INFO_BUFFER_LIST(info), 0);
    if (buffer == nullptr || !GST_BUFFER_PTS_IS_VALID(buffer)) return GST_PAD_PROBE_OK;
    GstClock* clock = gst_element_get_clock(self->pipeline_);
    if (clock == nullptr) return GST_PAD_PROBE_OK;
    const GstClockTime now = gst_clock_get_time(clock) - gst_element_get_base_time(self->pipeline_);
    gst_object_unref(clock);
    // x264enc moves its timestamps 1000 hours ahead (its smallest PTS, so that DTS stays positive).
    GstClockTime pts = GST_BUFFER_PTS(buffer);
    if (pts >= x264_pts_offset) pts -= x264_pts_offset;
    const double delay = (static_cast<double>(now) - static_cast<double>(pts)) / 1e6;
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->delays_ms_.push_back(delay);
    return GST_PAD_PROBE_OK;
  }
  GstElement* pipeline_ = nullptr;
  std::mutex mutex_;
  std::vector<double> delays_ms_;
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

double mean(const std::vector<double>& values) {
  if (values.empty()) return 0;
  double sum = 0;
  for (double v : values) sum += v;
  return sum / static_cast<double>(values.size());
}

// An animated picture over the whole screen, drawn by a separate process with the system's plugins.
kelvane::testing::ChildProcess animate(const kelvane::testing::XvfbServer& display, const StreamQuality& q) {
  const std::string caps = "video/x-raw,width=" + std::to_string(q.width) + ",height=" + std::to_string(q.height) +
                           ",framerate=" + std::to_string(q.fps) + "/1";
  return kelvane::testing::ChildProcess(
      {"gst-launch-1.0", "-q", "videotestsrc", "is-live=true", "pattern=smpte", "horizontal-speed=6", "!", caps, "!",
       "timeoverlay", "font-desc=Sans 48", "!", "videoconvert", "!", "ximagesink", "sync=false"},
      {{"DISPLAY", display.display()}, {"GST_PLUGIN_PATH", ""},
       {"GST_PLUGIN_SYSTEM_PATH_1_0", KELVANE_BENCH_SYSTEM_PLUGIN_DIR},
       {"GST_PLUGIN_SYSTEM_PATH", KELVANE_BENCH_SYSTEM_PLUGIN_DIR},
       {"GST_REGISTRY_1_0", "/tmp/kelvane-bench-system-registry.bin"}},
      "/dev/null");
}

struct Figures {
  double src_fps = 0, enc_fps = 0, udp_pps = 0, udp_mbps = 0, wire_fps = 0;
  double cpu_cores = 0, xserver_cores = 0, preview_cores = 0;
  long rss_kib = 0, peak_rss_kib = 0;
  double delay_mean = 0, delay_p50 = 0, delay_p95 = 0;
};

void print_result(const Figures& f) {
  std::printf("RESULT src_fps=%.2f enc_fps=%.2f udp_pps=%.1f udp_mbps=%.3f wire_fps=%.2f cpu_cores=%.3f "
              "xserver_cores=%.3f preview_cores=%.3f rss_kib=%ld peak_rss_kib=%ld delay_mean_ms=%.2f "
              "delay_p50_ms=%.2f delay_p95_ms=%.2f\n",
              f.src_fps, f.enc_fps, f.udp_pps, f.udp_mbps, f.wire_fps, f.cpu_cores, f.xserver_cores, f.preview_cores,
              f.rss_kib, f.peak_rss_kib, f.delay_mean, f.delay_p50, f.delay_p95);
  std::fflush(stdout);
}

// Parent of both kinds of run: the screen, its animation, the sound server and the UDP drain.
struct Stage {
  explicit Stage(const StreamQuality& q) : display(q.width, q.height), animation(animate(display, q)) {
    sound.add_null_sink("speakers", "Speakers");
    sound.set_default_sink("speakers");
    std::this_thread::sleep_for(1500ms);  // the animation's window is up
  }
  kelvane::testing::XvfbServer display;
  kelvane::testing::ChildProcess animation;
  kelvane::testing::PulseServer sound;
  UdpDrain video;
  UdpDrain audio;
};

Figures measure_window(Stage& stage, int seconds, DelayProbe& delays, std::vector<pid_t> x_pids,
                       const std::function<void()>& on_start, const std::function<void(Figures&)>& on_end) {
  std::this_thread::sleep_for(warm_up);
  stage.video.reset();
  delays.reset();
  on_start();
  const double cpu_before = process_cpu_seconds();
  const double preview_before = kelvane::testing::threads_cpu_seconds(preview_thread);
  double x_before = 0;
  for (pid_t pid : x_pids) x_before += child_cpu_seconds(pid);
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  Figures f;
  f.cpu_cores = (process_cpu_seconds() - cpu_before) / wall;
  f.preview_cores = (kelvane::testing::threads_cpu_seconds(preview_thread) - preview_before) / wall;
  double x_after = 0;
  for (pid_t pid : x_pids) x_after += child_cpu_seconds(pid);
  f.xserver_cores = (x_after - x_before) / wall;
  f.udp_pps = static_cast<double>(stage.video.packets()) / wall;
  f.udp_mbps = static_cast<double>(stage.video.bytes()) * 8 / 1e6 / wall;
  f.wire_fps = static_cast<double>(stage.video.frames()) / wall;
  f.rss_kib = status_kib("VmRSS:");
  f.peak_rss_kib = status_kib("VmHWM:");
  std::vector<double> d = delays.delays();
  f.delay_mean = mean(d);
  f.delay_p50 = percentile(d, 0.5);
  f.delay_p95 = percentile(d, 0.95);
  on_end(f);
  return f;
}

int run_kelvane(const Preset& preset, int seconds, bool with_preview) {
  kelvane::tune_allocator();  // as the program sets it up
  ::setenv("GST_PLUGIN_PATH", KELVANE_BENCH_PLUGIN_DIR, 1);
  ::setenv("GST_PLUGIN_SYSTEM_PATH_1_0", "", 1);
  ::setenv("GST_PLUGIN_SYSTEM_PATH", "", 1);
  ::setenv("GST_REGISTRY_1_0", KELVANE_BENCH_REGISTRY, 1);
  Stage stage(preset.quality);
  kelvane::testing::XvfbServer::Use use_display(stage.display);
  kelvane::testing::PulseServer::Use use_sound(stage.sound);
  if (!kelvane::init_gstreamer()) return 1;
  // Without its JPEG encoder the program leaves the preview branch out, and only that.
  if (!with_preview) kelvane::testing::remove_factory("jpegenc");

  kelvane::StreamStartArgs args;
  args.video_host = args.audio_host = "127.0.0.1";
  args.video_rtp_port = stage.video.port();
  args.video_rtcp_port = 9;  // discard: the report is not what is measured
  args.audio_rtp_port = stage.audio.port();
  args.audio_rtcp_port = 9;
  args.quality = preset.quality;
  DelayProbe delays;
  Figures figures;
  {
    kelvane::testing::OutputCapture output;  // the stream's diagnostics, read for the rate lines
    auto status = kelvane::start_stream_pipeline(args);
    if (!status) {
      std::fprintf(stderr, "start failed: %s\n", status.error().c_str());
      return 1;
    }
    kelvane::ElementRef pipeline = kelvane::stream_state().lock().guard->pipeline;
    kelvane::ElementRef sink = kelvane::ElementRef::adopt(gst_bin_get_by_name(GST_BIN(pipeline.get()), "rtp_sink"));
    kelvane::PadRef pad = kelvane::PadRef::adopt(gst_element_get_static_pad(sink.get(), "sink"));
    delays.attach(pipeline.get(), pad.get());
    // With KELVANE_BENCH_STAGES set, the delay since capture is also taken at each element's source pad on the
    // video path, to see where the time goes.
    std::vector<std::pair<std::string, std::unique_ptr<DelayProbe>>> stages;
    if (std::getenv("KELVANE_BENCH_STAGES") != nullptr) {
      for (const char* name : {"d3d11screencapturesrc", "video_tee", "queue_main", "d3d11convert", "d3d11_capsfilter",
                               "videoconvert", "videoscale", "capsfilter", "videoenc", "h264_capsfilter",
                               "h264_tee", "queue_rtp", "rtph264pay"}) {
        kelvane::ElementRef element =
            kelvane::ElementRef::adopt(gst_bin_get_by_name(GST_BIN(pipeline.get()), name));
        if (!element) {
          // The source is named after its factory's first instance.
          GstIterator* it = gst_bin_iterate_elements(GST_BIN(pipeline.get()));
          GValue item = G_VALUE_INIT;
          while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
            GstElement* candidate = GST_ELEMENT(g_value_get_object(&item));
            GstElementFactory* factory = gst_element_get_factory(candidate);
            if (factory != nullptr && std::string(GST_OBJECT_NAME(factory)) == name)
              element = kelvane::ElementRef::adopt(GST_ELEMENT(gst_object_ref(candidate)));
            g_value_reset(&item);
          }
          g_value_unset(&item);
          gst_iterator_free(it);
        }
        if (!element) continue;
        kelvane::PadRef src = kelvane::PadRef::adopt(gst_element_get_static_pad(element.get(), "src"));
        if (!src) src = kelvane::PadRef::adopt(gst_element_get_static_pad(element.get(), "src_0"));
        if (!src) continue;
        stages.emplace_back(name, std::make_unique<DelayProbe>());
        stages.back().second->attach(pipeline.get(), src.get());
      }
    }
    std::size_t err_at_start = 0;
    figures = measure_window(
        stage, seconds, delays, children_named("Xvfb"),
        [&] {
          err_at_start = output.err().size();
          for (auto& stage_probe : stages) stage_probe.second->reset();
        },
        [&](Figures& f) {
          const std::string err = output.err().substr(err_at_start);
          static const std::regex line(R"(src=([0-9.]+)fps  enc_in=[0-9.]+fps  enc=([0-9.]+)fps)");
          std::vector<double> src, enc;
          for (std::sregex_iterator it(err.begin(), err.end(), line), end; it != end; ++it) {
            src.push_back(std::stod((*it)[1]));
            enc.push_back(std::stod((*it)[2]));
          }
          f.src_fps = mean(src);
          f.enc_fps = mean(enc);
          for (auto& [name, probe] : stages) {
            const std::vector<double> taken = probe->delays();
            std::printf("STAGE %-22s since capture ms: p50 %6.2f  p95 %6.2f  (%zu buffers)\n", name.c_str(),
                        percentile(taken, 0.5), percentile(taken, 0.95), taken.size());
          }
        });
    kelvane::stop_stream_pipeline();
  }
  print_result(figures);
  return 0;
}

// The same work as the program's stream, with stock elements: the capture at the stream's size through
// videoconvert and videoscale to NV12 (what the program's encoder takes), x264 with the settings the program
// gives its encoder (superfast, zero latency, constant rate with a VBV buffer of 2/5 s of the rate and filler,
// no AUD, key frames every two seconds and no scene cuts, High profile), and the default sound device's
// monitor through audioconvert and audioresample to 48 kHz stereo Opus (128 kbit/s, in-band FEC, 5 % loss),
// both as RTP over UDP.
//
// With the preview, the stock pipeline also makes what the program's preview makes: 1920 x 1080 JPEGs of quality
// 90 at 15 frames a second, 4:2:0 in JPEG's full-range colours, each put in Base64 as the program hands it to the
// page, on a leaky queue of two frames off a tee after the capture. The frames are dropped to 15 a second before
// they are converted and scaled, as a stock pipeline written for this would do.
const char* const baseline_preview_branch =
    " t. ! queue name=preview_queue leaky=downstream max-size-buffers=2 max-size-time=0 max-size-bytes=0"
    " ! videorate drop-only=true ! video/x-raw,framerate=15/1 ! videoconvert ! videoscale"
    " ! video/x-raw,format=I420,colorimetry=1:4:0:0,width=1920,height=1080 ! jpegenc name=preview_jpegenc quality=90"
    " ! fakesink sync=false async=false";

std::string baseline_description(const StreamQuality& q, std::uint16_t video_port, std::uint16_t audio_port,
                                 bool with_preview) {
  const std::string gop = std::to_string(kelvane::stream_gop(q.fps));
  return "ximagesrc name=source use-damage=false show-pointer=true ! video/x-raw,framerate=" + std::to_string(q.fps) +
         "/1 ! " + (with_preview ? "tee name=t ! " : "") +
         "queue ! videoconvert ! videoscale ! video/x-raw,format=NV12,width=" + std::to_string(q.width) +
         ",height=" + std::to_string(q.height) + " ! x264enc name=encoder bitrate=" + std::to_string(q.bitrate_kbps) +
         " tune=zerolatency speed-preset=superfast key-int-max=" + gop +
         " bframes=0 pass=cbr vbv-buf-capacity=400 aud=false option-string=filler=1:scenecut=0"
         " ! video/x-h264,profile=high ! rtph264pay name=payloader pt=100 ssrc=2222 config-interval=-1 mtu=1400"
         " aggregate-mode=zero-latency ! udpsink name=sink host=127.0.0.1 port=" + std::to_string(video_port) +
         " sync=false async=false"
         " pulsesrc device=speakers.monitor ! audioconvert ! audioresample ! audio/x-raw,rate=48000,channels=2"
         " ! opusenc bitrate=128000 audio-type=generic inband-fec=true packet-loss-percentage=5"
         " ! rtpopuspay pt=96 ssrc=1111 mtu=1400 ! udpsink host=127.0.0.1 port=" + std::to_string(audio_port) +
         " sync=false async=false" +
         (with_preview ? baseline_preview_branch : "");
}

// What the program does with each preview JPEG before it stores it: Base64, here thrown away.
GstPadProbeReturn encode_preview_base64(GstPad*, GstPadProbeInfo* info, gpointer) {
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  GstMapInfo map;
  if (buffer == nullptr || !gst_buffer_map(buffer, &map, GST_MAP_READ)) return GST_PAD_PROBE_OK;
  g_free(g_base64_encode(map.data, map.size));
  gst_buffer_unmap(buffer, &map);
  return GST_PAD_PROBE_OK;
}

int run_baseline(const Preset& preset, int seconds, bool with_preview) {
  ::setenv("GST_REGISTRY_1_0", "/tmp/kelvane-bench-system-registry.bin", 1);
  Stage stage(preset.quality);
  kelvane::testing::XvfbServer::Use use_display(stage.display);
  kelvane::testing::PulseServer::Use use_sound(stage.sound);
  gst_init(nullptr, nullptr);
  const std::string description =
      baseline_description(preset.quality, stage.video.port(), stage.audio.port(), with_preview);
  std::fprintf(stderr, "baseline: gst-launch-1.0 %s\n", description.c_str());
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
  if (error != nullptr) {
    std::fprintf(stderr, "baseline pipeline: %s\n", error->message);
    return 1;
  }
  auto counters = std::make_shared<kelvane::StreamCounters>();
  auto pad_of = [pipeline](const char* element, const char* pad) {
    GstElement* e = gst_bin_get_by_name(GST_BIN(pipeline), element);
    GstPad* p = gst_element_get_static_pad(e, pad);
    gst_object_unref(e);
    return kelvane::PadRef::adopt(p);
  };
  kelvane::add_count_frames_probe(pad_of("source", "src").get(), counters, &kelvane::StreamCounters::source_frames);
  kelvane::add_count_frames_probe(pad_of("encoder", "src").get(), counters,
                                  &kelvane::StreamCounters::encoder_output_frames);
  if (with_preview)
    gst_pad_add_probe(pad_of("preview_jpegenc", "src").get(), GST_PAD_PROBE_TYPE_BUFFER, encode_preview_base64, nullptr,
                      nullptr);
  DelayProbe delays;
  delays.attach(pipeline, pad_of("sink", "sink").get());
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  auto t0 = std::chrono::steady_clock::now();
  Figures figures = measure_window(
      stage, seconds, delays, children_named("Xvfb"),
      [&] {
        kelvane::take_counters(*counters);
        t0 = std::chrono::steady_clock::now();
      },
      [&](Figures& f) {
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        kelvane::CounterSnapshot taken = kelvane::take_counters(*counters);
        f.src_fps = static_cast<double>(taken.source_frames) / wall;
        f.enc_fps = static_cast<double>(taken.encoder_output_frames) / wall;
      });
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  print_result(figures);
  return 0;
}

std::map<std::string, double> parse_result(const std::string& out) {
  std::map<std::string, double> values;
  const std::size_t at = out.find("RESULT ");
  if (at == std::string::npos) return values;
  std::istringstream fields(out.substr(at + 7, out.find('\n', at) - at - 7));
  std::string field;
  while (fields >> field) {
    const std::size_t eq = field.find('=');
    if (eq != std::string::npos) values[field.substr(0, eq)] = std::stod(field.substr(eq + 1));
  }
  return values;
}

std::map<std::string, double> run_child(const char* self, const char* kind, const Preset& preset, int seconds) {
  int status = 0;
  const std::string out =
      kelvane::testing::run_and_capture({self, "--run", kind, preset.name, std::to_string(seconds)}, &status);
  std::map<std::string, double> values = parse_result(out);
  if (values.empty())
    std::fprintf(stderr, "%s run of %s gave no figures (status %d; see /tmp/kelvane-live-bench-%s-%s.log)\n", kind,
                 preset.name, status, kind, preset.name);
  return values;
}

// The first three fields of /proc/loadavg: the machine's load over 1, 5 and 15 minutes.
std::string load_average() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

void print_comparison(const Preset& preset, int seconds, std::map<std::string, double> ours,
                      std::map<std::string, double> bare, std::map<std::string, double> plain,
                      std::map<std::string, double> plain_preview) {
  std::printf("\n%s (%dx%d at %d fps, %u kbit/s), %d s measured after %lld s of warm-up, load average %s\n",
              preset.name,
              preset.quality.width, preset.quality.height, preset.quality.fps, preset.quality.bitrate_kbps, seconds,
              static_cast<long long>(warm_up.count()), load_average().c_str());
  // "ratio pv": the program with its preview against the stock pipeline with the same preview; "ratio" and
  // "ratio np": the program with and without its preview against the stock pipeline without one.
  std::printf("  %-26s %12s %12s %12s %12s %8s %8s %8s\n", "figure", "kelvane", "no preview", "gst-launch",
              "gst+preview", "ratio pv", "ratio", "ratio np");
  const struct {
    const char* key;
    const char* label;
  } rows[] = {{"src_fps", "source frames/s"},
              {"enc_fps", "encoder frames/s"},
              {"wire_fps", "frames/s on the wire"},
              {"udp_pps", "UDP packets/s"},
              {"udp_mbps", "UDP Mbit/s"},
              {"cpu_cores", "CPU cores (stream process)"},
              {"cpu_ms_per_frame", "CPU ms per encoded frame"},
              {"xserver_cores", "CPU cores (X server)"},
              {"preview_cores", "CPU cores (preview thread)"},
              {"rss_kib", "resident KiB"},
              {"peak_rss_kib", "peak resident KiB"},
              {"delay_mean_ms", "capture-to-send ms, mean"},
              {"delay_p50_ms", "capture-to-send ms, p50"},
              {"delay_p95_ms", "capture-to-send ms, p95"}};
  // On a busy machine the runs may not keep their frame rate alike; CPU time per frame stays comparable.
  for (auto* figures : {&ours, &bare, &plain, &plain_preview}) {
    std::map<std::string, double>& f = *figures;
    if (f["enc_fps"] > 0) f["cpu_ms_per_frame"] = f["cpu_cores"] * 1000 / f["enc_fps"];
  }
  for (const auto& row : rows) {
    const double a = ours[row.key];
    const double n = bare[row.key];
    const double b = plain[row.key];
    const double p = plain_preview[row.key];
    std::printf("  %-26s %12.2f %12.2f %12.2f %12.2f", row.label, a, n, b, p);
    if (p != 0) std::printf(" %8.2f", a / p);
    else std::printf(" %8s", "-");
    if (b != 0) std::printf(" %8.2f %8.2f\n", a / b, n / b);
    else std::printf(" %8s %8s\n", "-", "-");
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::string(argv[1]) == "--run") {
    const Preset* preset = find_preset(argv[3]);
    const int seconds = std::atoi(argv[4]);
    if (preset == nullptr || seconds <= 0) return 2;
    // The run's diagnostics go to a log of its own; standard output carries the figures.
    const std::string log = std::string("/tmp/kelvane-live-bench-") + argv[2] + "-" + argv[3] + ".log";
    if (std::FILE* file = std::freopen(log.c_str(), "w", stderr)) (void)file;
    const std::string kind = argv[2];
    const int result = kind == "kelvane"              ? run_kelvane(*preset, seconds, true)
                       : kind == "kelvane-no-preview" ? run_kelvane(*preset, seconds, false)
                       : kind == "baseline-preview"   ? run_baseline(*preset, seconds, true)
                                                      : run_baseline(*preset, seconds, false);
    std::fflush(stdout);
    std::_Exit(result);
  }
  int seconds = 30;
  std::vector<const Preset*> chosen;
  for (int i = 1; i < argc; ++i) {
    if (const Preset* p = find_preset(argv[i])) chosen.push_back(p);
    else if (std::atoi(argv[i]) > 0) seconds = std::atoi(argv[i]);
    else {
      std::fprintf(stderr, "usage: live_bench [seconds] [720p30] [1080p60]\n");
      return 2;
    }
  }
  if (chosen.empty()) chosen = {&presets[0], &presets[1]};
  std::printf("live stream benchmark on %u CPU threads\n", std::thread::hardware_concurrency());
  for (const Preset* preset : chosen) {
    auto ours = run_child(argv[0], "kelvane", *preset, seconds);
    auto plain = run_child(argv[0], "baseline", *preset, seconds);
    auto bare = run_child(argv[0], "kelvane-no-preview", *preset, seconds);
    auto plain_preview = run_child(argv[0], "baseline-preview", *preset, seconds);
    print_comparison(*preset, seconds, ours, bare, plain, plain_preview);
  }
  return 0;
}
