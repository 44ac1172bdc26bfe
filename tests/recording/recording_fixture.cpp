/*
 * Drives recordings through the program's commands and keeps the measurements that tests compare
 * the files with. A successful start opens a time window and attaches a fresh counter to the
 * encoder's input; the first successful stop of the recording, or the stop of the stream, closes
 * that window. The count of sent frames is then taken from the receiver's packets that arrived
 * inside it. Other methods look up elements and pads in the live pipeline by name, and a free
 * function averages the colour of a decoded frame's rectangle.
 */
#include "recording_fixture.hpp"

#include <algorithm>
#include <thread>

#include "gstreamer/stream_state.hpp"

namespace kelvane::testing {

std::shared_ptr<RecordingAppHandle> beside_the_executable() {
  return std::make_shared<RecordingAppHandle>(KELVANE_TEST_RESOURCE_DIR);
}

void RecordingTest::SetUp() {
  LiveStreamTest::SetUp();
  folder_ = std::make_unique<TempDir>("kelvane-recording");
}

bool RecordingTest::stream_flows(bool with_sound) {
  // Clearing first keeps frames decoded before this call from meeting the counts below.
  receiver_->clear();
  return receiver_->wait_until(
      [with_sound](const ReceiverView& v) {
        return v.decoded_video_frames >= 30 && (!with_sound || v.decoded_audio_buffers >= 25);
      },
      std::chrono::seconds(30));
}

Answer RecordingTest::start_recording(const std::string& path, bool watermark, std::shared_ptr<AppHandle> app) {
  Answer answer =
      call_command("start_recording", nlohmann::json{{"path", path}, {"watermark", watermark}}, std::move(app));
  // A refused start leaves the previous recording's window and counter as they were.
  if (answer.ok) {
    recording_from_ = std::chrono::steady_clock::now();
    recording_to_.reset();
    // Each recording gets its own counter, so a probe left on an earlier encoder cannot add to the
    // new count. Without a "rec_enc" element or its sink pad, the count stays 0.
    encoder_input_ = std::make_shared<std::atomic<int>>(0);
    if (ElementRef encoder = live_element("rec_enc"))
      if (PadRef sink = PadRef::adopt(gst_element_get_static_pad(encoder.get(), "sink")))
        gst_pad_add_probe(
            sink.get(), GST_PAD_PROBE_TYPE_BUFFER,
            [](GstPad*, GstPadProbeInfo*, gpointer count) {
              // The probe runs on a streaming thread while the test reads the count, hence the
              // atomic. It owns a heap copy of the shared pointer, freed by the destroy callback
              // when the probe goes, so the counter outlives whichever side ends first.
              static_cast<std::shared_ptr<std::atomic<int>>*>(count)->get()->fetch_add(1);
              return GST_PAD_PROBE_OK;
            },
            new std::shared_ptr<std::atomic<int>>(encoder_input_),
            [](gpointer count) { delete static_cast<std::shared_ptr<std::atomic<int>>*>(count); });
  }
  return answer;
}

Answer RecordingTest::stop_recording() {
  // The picture ends where the stop is asked for; the stop then waits for the branch to finish its file while
  // the live stream goes on.
  const auto asked = std::chrono::steady_clock::now();
  Answer answer = call_command("stop_recording", nlohmann::json::object());
  // Only the first successful stop sets the end; a repeated one must not widen the window.
  if (answer.ok && !recording_to_) recording_to_ = asked;
  return answer;
}

Answer RecordingTest::stop() {
  const auto asked = std::chrono::steady_clock::now();
  Answer answer = LiveStreamTest::stop();
  // An end already set by stop_recording is kept, so live frames sent between the two stops are
  // not counted. Otherwise the stream's stop closes the window, whatever its answer.
  if (!recording_to_) recording_to_ = asked;
  return answer;
}

int RecordingTest::frames_sent_while_recording() const {
  constexpr std::uint8_t video_payload_type = 100;
  const auto to = recording_to_.value_or(std::chrono::steady_clock::now());
  int frames = 0;
  std::optional<std::uint32_t> last_timestamp;
  // Packets of one frame share a timestamp and arrive together.
  for (const ReceivedPacket& packet : receiver_->view().video_packets) {
    if (packet.payload_type != video_payload_type || packet.arrival < recording_from_ || packet.arrival > to) continue;
    // The empty optional differs from any timestamp, so the first packet counts as a frame.
    // Timestamps 3000, 3000, 6000 give 2 frames.
    if (last_timestamp != packet.rtp_timestamp) ++frames;
    last_timestamp = packet.rtp_timestamp;
  }
  return frames;
}

std::vector<std::string> RecordingTest::branch_elements() const {
  std::vector<std::string> names;
  ElementRef pipeline = live_pipeline();
  if (!pipeline) return names;
  GstIterator* it = gst_bin_iterate_elements(GST_BIN(pipeline.get()));
  GValue item = G_VALUE_INIT;
  bool done = false;
  // The iteration is bounded by the pipeline's elements; a resync starts it over once the list has changed.
  for (int step = 0; !done && step < 10000; ++step) {
    switch (gst_iterator_next(it, &item)) {
      case GST_ITERATOR_OK: {
        gchar* name = gst_element_get_name(GST_ELEMENT(g_value_get_object(&item)));
        if (g_str_has_prefix(name, "rec_")) names.emplace_back(name);
        g_free(name);
        // Resetting drops the reference the value holds on the element and readies it for the next
        // step.
        g_value_reset(&item);
        break;
      }
      case GST_ITERATOR_RESYNC:
        // The names gathered so far must go, since the restarted iteration delivers those elements
        // again.
        names.clear();
        gst_iterator_resync(it);
        break;
      // Both the normal end and an iterator error finish the loop.
      default:
        done = true;
    }
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  // A bin lists its newest element first.
  std::reverse(names.begin(), names.end());
  return names;
}

std::string RecordingTest::factory_of(const char* name) const {
  ElementRef element = live_element(name);
  if (!element) return "";
  GstElementFactory* factory = gst_element_get_factory(element.get());
  return factory != nullptr ? gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)) : "";
}

int RecordingTest::tee_pads(const char* tee) const {
  ElementRef element = live_element(tee);
  // -1 tells a missing tee from one that has no source pads, which gives 0.
  if (!element) return -1;
  // Pads can be added or removed on other threads, so the count is read under the object's lock.
  GST_OBJECT_LOCK(element.get());
  const int count = static_cast<int>(element->numsrcpads);
  GST_OBJECT_UNLOCK(element.get());
  return count;
}

double RecordingTest::record_for(const std::string& path, std::chrono::milliseconds span, bool watermark) {
  Answer started = start_recording(path, watermark);
  // EXPECT lets the method go on to the stop even after a failed start, and still return a time.
  EXPECT_EQ(started, (Answer{true, nullptr})) << started.value.dump();
  // The clock is read after the start's answer and before the stop's call, so the time either
  // command takes is left out.
  const auto from = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(span);
  const auto to = std::chrono::steady_clock::now();
  Answer stopped = stop_recording();
  EXPECT_EQ(stopped, (Answer{true, nullptr})) << stopped.value.dump();
  return std::chrono::duration<double>(to - from).count();
}

// The rectangle includes x0 and y0 but not x1 and y1, so 0 to 50 covers 50 columns. x1 must not
// exceed the width, or the index runs into the next row.
Rgb mean_colour(const std::vector<std::uint8_t>& frame, int width, int x0, int y0, int x1, int y1) {
  Rgb sum;
  double count = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) {
      // Three bytes a pixel with no row padding: in a frame 4 pixels wide, x 2 and y 1 start at
      // byte 18.
      const std::size_t at = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 3;
      if (at + 2 >= frame.size()) continue;
      sum.r += frame[at];
      sum.g += frame[at + 1];
      sum.b += frame[at + 2];
      ++count;
    }
  // A rectangle with no pixel inside the frame gives black instead of a division by zero.
  if (count == 0) return sum;
  return {sum.r / count, sum.g / count, sum.b / count};
}

}  // namespace kelvane::testing
