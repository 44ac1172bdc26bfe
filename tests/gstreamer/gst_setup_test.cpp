// GStreamer's one-time set-up and the texts of failed state changes.
#include <gtest/gtest.h>

#include "gstreamer/gst_setup.hpp"

namespace kelvane {
namespace {

// An element whose READY change fails as we tell it, posting nothing on the bus.
struct RefusingElement {
  // The parent instance must stay the first member, because GObject casts one and the same pointer
  // between this type and GstElement.
  GstElement parent;
};
// As in the instance, the parent class comes first, so that GST_ELEMENT_CLASS can treat this
// struct as a GstElementClass.
struct RefusingElementClass {
  GstElementClass parent_class;
};
GType refusing_element_get_type();
// The macro generates refusing_element_get_type and the refusing_element_parent_class pointer, and
// it calls the two init functions below by their exact names.
G_DEFINE_TYPE(RefusingElement, refusing_element, GST_TYPE_ELEMENT)

GstStateChangeReturn refusing_change_state(GstElement* element, GstStateChange transition) {
  // The three steps upwards are refused, so a climb from NULL already ends at its first step.
  // Steps downwards go to the parent class, which lets a test bring the element or its pipeline
  // back to NULL.
  if (transition == GST_STATE_CHANGE_NULL_TO_READY || transition == GST_STATE_CHANGE_PAUSED_TO_PLAYING ||
      transition == GST_STATE_CHANGE_READY_TO_PAUSED)
    return GST_STATE_CHANGE_FAILURE;
  return GST_ELEMENT_CLASS(refusing_element_parent_class)->change_state(element, transition);
}
void refusing_element_class_init(RefusingElementClass* klass) {
  GST_ELEMENT_CLASS(klass)->change_state = refusing_change_state;
  gst_element_class_set_static_metadata(GST_ELEMENT_CLASS(klass), "refusing", "Testing", "Refuses to start", "tests");
}
void refusing_element_init(RefusingElement*) {}

class GstSetup : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Initialisation has to come before the element is registered. It also means GStreamer is
    // already running when SecondInitialisationIsSkipped makes its own call.
    ASSERT_TRUE(init_gstreamer());
    // A null plugin registers the element for this process alone, and make_element can then create
    // it by the name "refusingelement".
    gst_element_register(nullptr, "refusingelement", GST_RANK_NONE, refusing_element_get_type());
  }
};

TEST_F(GstSetup, SecondInitialisationIsSkipped) {
  ::testing::internal::CaptureStdout();
  Status status = init_gstreamer();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(status);
  EXPECT_EQ(out, "[GStreamer] Already initialized, skipping init\n");
}

TEST_F(GstSetup, DrainBusErrorsReadsErrorsAndWarningsInBusOrder) {
  ElementRef pipeline = ElementRef::borrow(gst_pipeline_new("pipe"));
  // The name holds a quote and a backslash to show that both are escaped in the reported path.
  ElementRef source = make_element("fakesrc", "src\"quoted\\");
  // The source needs a parent before it posts: the bin gives it a bus, and the path in the text
  // starts at the pipeline.
  gst_bin_add(GST_BIN(pipeline.get()), source.get());

  GError* error = g_error_new_literal(GST_CORE_ERROR, GST_CORE_ERROR_FAILED, "first failure");
  // The message keeps its own copy of the error, so the caller still frees the one it made.
  gst_element_post_message(source.get(), gst_message_new_error(GST_OBJECT(source.get()), error, "details here"));
  g_error_free(error);
  // Other kinds of message are consumed without a word.
  gst_element_post_message(source.get(), gst_message_new_info(GST_OBJECT(source.get()), nullptr, nullptr));
  GError* warning = g_error_new_literal(GST_CORE_ERROR, GST_CORE_ERROR_FAILED, "then a warning");
  gst_element_post_message(source.get(), gst_message_new_warning(GST_OBJECT(source.get()), warning, nullptr));
  g_error_free(warning);

  // Each entry brings its own leading dash, so entries are joined without a separator. A missing
  // debug text is written as None.
  EXPECT_EQ(drain_bus_errors(pipeline.get()),
            " \xE2\x80\x94 error from Some(\"/GstPipeline:pipe/GstFakeSrc:src\\\"quoted\\\\\"): first failure  debug=Some(\"details here\")"
            " \xE2\x80\x94 warning from Some(\"/GstPipeline:pipe/GstFakeSrc:src\\\"quoted\\\\\"): then a warning  debug=None");
  EXPECT_EQ(drain_bus_errors(pipeline.get()), "");  // consumed
}

TEST_F(GstSetup, DrainBusErrorsWithoutABus) {
  // An element outside a pipeline has no bus, which gives an empty text and no failure.
  ElementRef lone = make_element("fakesrc");
  EXPECT_EQ(drain_bus_errors(lone.get()), "");
}

TEST_F(GstSetup, ReadyFailureTexts) {
  ElementRef pipeline = ElementRef::borrow(gst_pipeline_new(nullptr));
  ElementRef refusing = make_element("refusingelement", "refuser");
  gst_bin_add(GST_BIN(pipeline.get()), refusing.get());
  // The first argument supplies the bus that is read for details, the second is the element whose
  // state changes. Nothing was posted here, so the fallback text is used.
  Status empty_bus = set_state_with_detail(pipeline.get(), refusing.get());
  ASSERT_FALSE(empty_bus);
  EXPECT_EQ(empty_bus.error(), "StateChangeError \xE2\x80\x94 no detail on bus");

  // filesink without a location posts its own error when it cannot open.
  ElementRef sink = make_element("filesink", "rec_filesink");
  g_object_set(sink.get(), "location", "/nonexistent-folder/x.mp4", nullptr);
  gst_bin_add(GST_BIN(pipeline.get()), sink.get());
  Status open_failed = set_state_with_detail(pipeline.get(), sink.get());
  ASSERT_FALSE(open_failed);
  // A match at position 0 is a prefix test. The pipeline's name is generated and the rest of the
  // message comes from GStreamer, so only the stable parts are compared.
  EXPECT_EQ(open_failed.error().rfind("StateChangeError \xE2\x80\x94 error from Some(\"/", 0), 0u) << open_failed.error();
  EXPECT_NE(open_failed.error().find("rec_filesink"), std::string::npos);
  GstState state;
  // A zero timeout reads the present state without waiting for a change.
  gst_element_get_state(sink.get(), &state, nullptr, 0);
  EXPECT_EQ(state, GST_STATE_NULL);

  Status opens = set_state_with_detail(pipeline.get(), make_element("fakesrc").get());
  EXPECT_TRUE(opens);
}

TEST_F(GstSetup, PlayingFailureWithAnEmptyBus) {
  ElementRef pipeline = ElementRef::borrow(gst_pipeline_new(nullptr));
  // The bin holds its own reference, so the temporary one may go at the end of this statement.
  gst_bin_add(GST_BIN(pipeline.get()), make_element("refusingelement").get());
  Status started = start_pipeline_with_detail(pipeline.get());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Failed to start pipeline: StateChangeError");
  gst_element_set_state(pipeline.get(), GST_STATE_NULL);
}

TEST_F(GstSetup, StartedPipelineReportsItsState) {
  ElementRef pipeline = ElementRef::adopt(gst_parse_launch("fakesrc is-live=true ! fakesink", nullptr));
  ::testing::internal::CaptureStdout();
  Status started = start_pipeline_with_detail(pipeline.get());
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(started);
  EXPECT_EQ(out, "Pipeline current state: Playing, pending: VoidPending\n");
  ElementStopGuard guard(pipeline);
  // The guard stops the pipeline when it goes out of scope.
}

TEST_F(GstSetup, StopGuardStopsWhatItHoldsAndNothingOnceEmptied) {
  ElementRef pipeline = ElementRef::adopt(gst_parse_launch("fakesrc is-live=true ! fakesink", nullptr));
  gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
  // Reaching PLAYING can finish asynchronously. The wait of up to a second lets the guard meet a
  // running pipeline.
  gst_element_get_state(pipeline.get(), nullptr, nullptr, GST_SECOND);
  { ElementStopGuard guard(pipeline); }
  GstState state;
  gst_element_get_state(pipeline.get(), &state, nullptr, 0);
  EXPECT_EQ(state, GST_STATE_NULL);

  gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
  gst_element_get_state(pipeline.get(), nullptr, nullptr, GST_SECOND);
  {
    ElementStopGuard guard(pipeline);
    // Taking the element empties the guard. Only a reference is dropped at the end of the block,
    // and the pipeline plays on.
    ElementRef kept = guard.take();
  }
  gst_element_get_state(pipeline.get(), &state, nullptr, 0);
  EXPECT_EQ(state, GST_STATE_PLAYING);
  // With the guard emptied, the test has to stop the pipeline itself before the last reference
  // goes.
  gst_element_set_state(pipeline.get(), GST_STATE_NULL);
}

}  // namespace
}  // namespace kelvane
