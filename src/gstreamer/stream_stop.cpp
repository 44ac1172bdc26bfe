#include "gstreamer/stream_stop.hpp"

#include <atomic>

#include "gstreamer/gst_setup.hpp"
#include "gstreamer/preview_frame_slot.hpp"
#include "gstreamer/recording_branch.hpp"
#include "gstreamer/stream_state.hpp"

namespace kelvane {

namespace {

constexpr GstClockTime stop_wait = 2 * GST_SECOND;
// Sources still ready once the loop has returned (the queued quit, at most a few others).
constexpr int max_sources_after_quit = 16;

std::atomic<int> loops_running{0};

gboolean quit_loop_now(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

}  // namespace

void quit_main_loop(GMainLoop* loop) {
  // A quit before the thread has entered the loop would be lost, so it also goes through the loop's own
  // context: a loop that starts later meets it first thing.
  g_main_context_invoke_full(g_main_loop_get_context(loop), G_PRIORITY_HIGH, quit_loop_now, g_main_loop_ref(loop),
                             reinterpret_cast<GDestroyNotify>(g_main_loop_unref));
  if (g_main_loop_is_running(loop)) g_main_loop_quit(loop);
}

void run_main_loop(MainLoopPtr loop) {
  loops_running.fetch_add(1);
  GMainContext* context = g_main_loop_get_context(loop.get());
  g_main_context_push_thread_default(context);
  g_main_loop_run(loop.get());
  // The quit sent through the context may still wait in it when a direct quit ended the loop first. It holds
  // a reference to the loop, which holds the context, which holds it: dispatched now, it lets both go.
  for (int i = 0; i < max_sources_after_quit && g_main_context_iteration(context, FALSE); ++i) {
  }
  g_main_context_pop_thread_default(context);
  loop.reset();
  loops_running.fetch_sub(1);
}

int running_stream_loops() { return loops_running.load(); }

Status stop_stream_locked(StreamState& state) {
  // The stream stops whatever became of the recording; what became of it is answered.
  Status recording = state.recording ? stop_recording_branch_locked(state) : Status();
  // No branch outlives its pipeline, so no recording outlives the stream.
  state.recording = false;

  if (std::shared_ptr<std::atomic<bool>> stop = std::move(state.stats_stop)) stop->store(true);

  if (ElementRef pipeline = std::move(state.pipeline)) {
    state.bus_watch.remove();
    set_null_and_wait(pipeline.get(), stop_wait);
  }

  if (MainLoopPtr loop = std::move(state.main_loop)) quit_main_loop(loop.get());

  preview_frame_slot().lock().guard->jpeg_base64.clear();
  return recording;
}

Status stop_stream_telling_recording() {
  Status recording;
  {
    // Stopping only empties the state, so a lock a failed holder left poisoned is used all the same. The lock
    // is held from the look at `recording` to the end: were it let go in between, a start_recording waiting
    // for it could hang a new branch onto the pipeline that is about to stop, whose file would then never be
    // finished and whose `recording` would outlive the stream.
    auto locked = stream_state().lock();
    recording = stop_stream_locked(*locked.guard);
  }
  give_back_freed_memory();
  return recording;
}

void stop_stream_pipeline() { (void)stop_stream_telling_recording(); }

}  // namespace kelvane
