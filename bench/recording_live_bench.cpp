// Benchmark of recording while live: the program's live stream of an animated 1920 x 1080 Xvfb screen at 60 fps
// to a loopback port, measured first on its own and then with the recording branch attached, and the recording
// read back. Prints figures; asserts nothing.
//
//   recording_live_bench [seconds]        (default 20 seconds per phase)
//
// Figures of each phase: the live source's, live encoder's and wire's frame rates, the recording branch's
// frames in and out of its leaky queue (frames the branch drops, not the live stream), and CPU cores; then the
// frames and duration ffprobe reads in the file.
#include <gio/gio.h>
#include <gst/gst.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "gstreamer/gst_setup.hpp"
#include "gstreamer/recording_branch.hpp"
#include "gstreamer/stream_pipeline.hpp"
#include "gstreamer/stream_state.hpp"
#include "gstreamer/stream_stats.hpp"
#include "gstreamer/stream_stop.hpp"
#include "support/child_process.hpp"
#include "support/display_server.hpp"
#include "support/sound_server.hpp"

namespace {

using namespace std::chrono_literals;
using kelvane::ElementRef;
using kelvane::PadRef;
using kelvane::StreamCounters;

// The virtual display and the stream both take their size from here, but the animation's caps and
// the printed heading repeat 1920, 1080, 60 and 8000 as literals, so a change here has to be made
// there too.
constexpr kelvane::StreamQuality quality{1920, 1080, 60, 8000};
constexpr auto warm_up = 4s;
constexpr auto branch_warm_up = 2s;
constexpr const char* diagnostics_log = "/tmp/kelvane-recording-bench.log";

// User plus system time of this process over all its threads, so the UdpDrain threads count too;
// child processes such as the animation do not. With 1.5 s of user and 0.25 s of system time it
// returns 1.75.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Receives and discards what is sent to it, counting frames by their RTP marker bits.
class UdpDrain {
 public:
  // Port 0 lets the kernel pick a free port, which is read back once the socket is bound. The
  // thread starts last, when the socket is fully set up.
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
    // 8 << 20 is 8388608 bytes, asked for so that a burst of packets can wait in the kernel until
    // the thread reads it.
    g_socket_set_option(socket_, SOL_SOCKET, SO_RCVBUF, 8 << 20, nullptr);
    // Without this one-second timeout a receive on a silent socket would block forever and the
    // loop would never look at stop_ again.
    g_socket_set_timeout(socket_, 1);
    thread_ = std::thread([this] {
      char packet[65536];
      while (!stop_) {
        const gssize n = g_socket_receive(socket_, packet, sizeof packet, nullptr, nullptr);
        // A timeout or error gives -1 and fails the length test; 12 bytes is the fixed RTP header.
        // The marker is the top bit of the second byte: 0xE0 counts as the end of a frame, 0x60
        // does not.
        if (n >= 12 && (static_cast<unsigned char>(packet[1]) & 0x80) != 0) frames_++;
      }
    });
  }
  // The join can take up to about a second, until the pending receive times out. The socket is
  // released only after it, because the thread still uses it.
  ~UdpDrain() {
    stop_ = true;
    thread_.join();
    g_object_unref(socket_);
  }
  std::uint16_t port() const { return port_; }
  // Reads and clears in one atomic step, so a frame arriving meanwhile falls into this count or
  // the next, never both or neither.
  std::uint64_t take_frames() { return frames_.exchange(0); }

 private:
  GSocket* socket_ = nullptr;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> frames_{0};
  std::thread thread_;
};

// Both lookups return a new reference, which adopt takes over. An unknown element name gives an
// empty PadRef.
PadRef pad_of(GstElement* pipeline, const char* element, const char* pad) {
  ElementRef found = ElementRef::adopt(gst_bin_get_by_name(GST_BIN(pipeline), element));
  if (!found) return PadRef();
  return PadRef::adopt(gst_element_get_static_pad(found.get(), pad));
}

// Rates are per second of measured wall time; cpu_cores is CPU seconds per wall second, so 30 CPU
// seconds over 20 s is 1.5.
struct Phase {
  double source_fps = 0, encoder_fps = 0, wire_fps = 0, branch_in_fps = 0, branch_encoded_fps = 0, cpu_cores = 0;
};

// Counts over `seconds`: the live counters (source and encoder), the wire, and the branch's counters (frames
// into "rec_queue" as source_frames, frames out of "rec_enc" as encoder_output_frames).
Phase measure(int seconds, StreamCounters& live, StreamCounters& branch, UdpDrain& wire) {
  // The three results are dropped on purpose: frames gathered before the window, such as those of
  // the warm-up, must not count in it.
  kelvane::take_counters(live);
  kelvane::take_counters(branch);
  wire.take_frames();
  const double cpu_before = cpu_seconds();
  const auto from = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  // The sleep may overrun, so the rates are divided by the time that really passed and not by the
  // seconds asked for.
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
  const kelvane::CounterSnapshot l = kelvane::take_counters(live);
  const kelvane::CounterSnapshot b = kelvane::take_counters(branch);
  Phase p;
  p.cpu_cores = (cpu_seconds() - cpu_before) / wall;
  p.source_fps = static_cast<double>(l.source_frames) / wall;
  p.encoder_fps = static_cast<double>(l.encoder_output_frames) / wall;
  p.wire_fps = static_cast<double>(wire.take_frames()) / wall;
  p.branch_in_fps = static_cast<double>(b.source_frames) / wall;
  p.branch_encoded_fps = static_cast<double>(b.encoder_output_frames) / wall;
  return p;
}

struct FileFigures {
  int frames = 0;
  double duration = 0;
};

// Counts packets rather than decoding them, with one video packet standing for one frame. Output
// that is not JSON leaves both figures at 0.
FileFigures read_back(const std::string& path) {
  int status = -1;
  const std::string out = kelvane::testing::run_and_capture(
      {"timeout", "300", "ffprobe", "-v", "error", "-count_packets", "-select_streams", "v:0", "-show_entries",
       "stream=nb_read_packets:format=duration", "-print_format", "json", path},
      &status);
  FileFigures f;
  // With exceptions switched off, bad input comes back as a discarded value, which is tested next.
  nlohmann::json parsed = nlohmann::json::parse(out, nullptr, false);
  if (parsed.is_discarded()) return f;
  // ffprobe writes this count and the duration as JSON strings, hence the conversions: "1320"
  // becomes 1320.
  if (!parsed["streams"].empty()) f.frames = std::stoi(parsed["streams"][0].value("nb_read_packets", "0"));
  f.duration = std::stod(parsed["format"].value("duration", "0"));
  return f;
}

// The plugin variables are set first because GStreamer reads them when it is initialised. They
// would also reach the animation process, which is why that one gets its own plugin paths and
// registry. Figures and start failures go to figures_fd, since descriptor 1 is the log by now.
int run(int seconds, int figures_fd) {
  ::setenv("GST_PLUGIN_PATH", KELVANE_BENCH_PLUGIN_DIR, 1);
  ::setenv("GST_PLUGIN_SYSTEM_PATH_1_0", "", 1);
  ::setenv("GST_PLUGIN_SYSTEM_PATH", "", 1);
  ::setenv("GST_REGISTRY_1_0", KELVANE_BENCH_REGISTRY, 1);

  // Locals are destroyed in reverse order, so the animation goes before the display it draws on.
  kelvane::testing::XvfbServer display(quality.width, quality.height);
  kelvane::testing::XvfbServer::Use use_display(display);
  // A moving picture over the whole screen, drawn by a separate process with the system's plugins.
  kelvane::testing::ChildProcess animation(
      {"gst-launch-1.0", "-q", "videotestsrc", "is-live=true", "pattern=smpte", "horizontal-speed=6", "!",
       "video/x-raw,width=1920,height=1080,framerate=60/1", "!", "timeoverlay", "font-desc=Sans 48", "!",
       "videoconvert", "!", "ximagesink", "sync=false"},
      {{"DISPLAY", display.display()}, {"GST_PLUGIN_PATH", ""},
       {"GST_PLUGIN_SYSTEM_PATH_1_0", KELVANE_BENCH_SYSTEM_PLUGIN_DIR},
       {"GST_PLUGIN_SYSTEM_PATH", KELVANE_BENCH_SYSTEM_PLUGIN_DIR},
       {"GST_REGISTRY_1_0", "/tmp/kelvane-bench-system-registry.bin"}},
      "/dev/null");
  kelvane::testing::PulseServer sound;
  sound.add_null_sink("speakers", "Speakers");
  sound.set_default_sink("speakers");
  kelvane::testing::PulseServer::Use use_sound(sound);
  std::this_thread::sleep_for(1500ms);  // the animation's window is up
  kelvane::testing::TempDir folder("kelvane-recording-bench");
  // Both drains are bound before the stream starts, as their ports go into its arguments. Only the
  // video drain's count is read.
  UdpDrain video, audio;
  if (!kelvane::init_gstreamer()) return 1;

  kelvane::StreamStartArgs args;
  args.video_host = args.audio_host = "127.0.0.1";
  args.video_rtp_port = video.port();
  args.video_rtcp_port = 9;  // discard: the reports are not what is measured
  args.audio_rtp_port = audio.port();
  args.audio_rtcp_port = 9;
  args.quality = quality;

  Phase alone, recording;
  FileFigures file;
  double stop_seconds = 0;
  double recorded = 0;
  {
    if (auto status = kelvane::start_stream_pipeline(args); !status) {
      dprintf(figures_fd, "start failed: %s\n", status.error().c_str());
      return 1;
    }
    // The lock lasts for this statement only; the pipeline reference is kept for the pad lookups
    // of both phases.
    ElementRef pipeline = kelvane::stream_state().lock().guard->pipeline;
    auto live = std::make_shared<StreamCounters>();
    auto branch = std::make_shared<StreamCounters>();
    kelvane::add_count_frames_probe(pad_of(pipeline.get(), "d3d11screencapturesrc", "src").get(), live,
                                    &StreamCounters::source_frames);
    kelvane::add_count_frames_probe(pad_of(pipeline.get(), "videoenc", "src").get(), live,
                                    &StreamCounters::encoder_output_frames);
    std::this_thread::sleep_for(warm_up);
    // No probe feeds the branch counters yet, so the branch figures of this phase are 0.
    alone = measure(seconds, *live, *branch, video);

    const std::string path = folder.file("bench.mp4");
    if (kelvane::Status started = kelvane::start_recording_branch(path, std::nullopt); !started) {
      dprintf(figures_fd, "recording failed: %s\n", started.error().c_str());
      return 1;
    }
    // Taken once the branch has started, so the recorded time covers the branch warm-up and the
    // measurement: about 22 s with the default 20.
    const auto recording_from = std::chrono::steady_clock::now();
    // The rec_ elements are looked up only after the recording has started, as they belong to its
    // branch. Counting at the queue's input sees frames before the queue can drop them.
    kelvane::add_count_frames_probe(pad_of(pipeline.get(), "rec_queue", "sink").get(), branch,
                                    &StreamCounters::source_frames);
    kelvane::add_count_frames_probe(pad_of(pipeline.get(), "rec_enc", "src").get(), branch,
                                    &StreamCounters::encoder_output_frames);
    std::this_thread::sleep_for(branch_warm_up);
    recording = measure(seconds, *live, *branch, video);
    // Read before the stop, whose duration is reported as a figure of its own.
    recorded = std::chrono::duration<double>(std::chrono::steady_clock::now() - recording_from).count();
    const auto stop_from = std::chrono::steady_clock::now();
    (void)kelvane::stop_recording_branch();
    stop_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - stop_from).count();
    kelvane::stop_stream_pipeline();
    // Must follow the stop, since an MP4 cannot be read until its index is written, and must come
    // before the temporary folder goes.
    file = read_back(path);
  }
  // Text still buffered belongs to the log; flushing it before descriptor 1 is switched back keeps
  // it out of the figures.
  std::fflush(stdout);
  ::dup2(figures_fd, 1);

  std::printf("\n1080p60 live stream (8000 kbit/s) of an animated screen, %d s per phase, %u CPU threads\n", seconds,
              std::thread::hardware_concurrency());
  std::printf("  %-36s %12s %16s %8s\n", "figure", "live alone", "live+recording", "ratio");
  const struct {
    const char* label;
    double a, b;
  } rows[] = {{"live source frames/s", alone.source_fps, recording.source_fps},
              {"live encoder frames/s", alone.encoder_fps, recording.encoder_fps},
              {"live frames/s on the wire", alone.wire_fps, recording.wire_fps},
              {"recording: frames/s into rec_queue", alone.branch_in_fps, recording.branch_in_fps},
              {"recording: frames/s out of rec_enc", alone.branch_encoded_fps, recording.branch_encoded_fps},
              {"CPU cores (stream process)", alone.cpu_cores, recording.cpu_cores}};
  for (const auto& row : rows) {
    // A zero first phase, as in the two recording rows, prints "-" instead of dividing by zero. 60
    // alone and 57 while recording gives 0.95.
    if (row.a != 0) std::printf("  %-36s %12.2f %16.2f %8.2f\n", row.label, row.a, row.b, row.b / row.a);
    else std::printf("  %-36s %12.2f %16.2f %8s\n", row.label, row.a, row.b, "-");
  }
  // 60 frames/s in and 54.5 out gives 5.50. Frames already queued when the window opened can make
  // the difference slightly negative, which is printed as 0.
  const double dropped = recording.branch_in_fps - recording.branch_encoded_fps;
  std::printf("  frames/s the recording's leaky queue dropped: %.2f\n", dropped > 0 ? dropped : 0.0);
  // The percentage compares the file with a full 60 fps: 1320 frames over 22 s is 1320 of 1320, or
  // 100 %.
  std::printf("\nrecording of %.1f s: ffprobe reads %d frames over %.2f s (%.2f frames/s; %.1f %% of 60 fps over "
              "the recording time); stop_recording took %.2f s\n",
              recorded, file.frames, file.duration, file.duration > 0 ? file.frames / file.duration : 0.0,
              100.0 * file.frames / (recorded * quality.fps), stop_seconds);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number becomes 0 and so ends in the usage message.
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
  if (seconds <= 0) {
    std::fprintf(stderr, "usage: recording_live_bench [seconds]\n");
    return 2;
  }
  // The stream's diagnostics go to a log of their own; standard output carries the figures only.
  std::fflush(stdout);
  // Keeps the real standard output open under a second descriptor before 1 and 2 are pointed at
  // the log.
  const int figures = ::dup(1);
  const int log = ::open(diagnostics_log, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::dup2(log, 1);
  ::dup2(log, 2);
  ::close(log);
  // The servers, the drains and the temporary folder are locals of run, so they are cleaned up
  // before the abrupt exit below.
  const int result = run(seconds, figures);
  // _Exit does not flush stdio buffers, so anything still held there would be lost.
  std::fflush(stdout);
  // The stopped stream's threads end on their own shortly after; do not run static destructors under them.
  std::_Exit(result);
}
