// The program's plugin folder holds every factory the pipelines create, our stand-ins come from our plugin,
// and each stand-in offers the properties (types, defaults, enum nicks) and caps features that the live
// stream, the recording and the export set and rely on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gst_test_support.hpp"

namespace kelvane::testing {
namespace {

// Checks the elements GStreamer finds in the plugin folder by looking at factories, classes and
// property values; no test here plays a pipeline. Constant tables drive most of the tests: two
// lists of factory names, a list of expected properties and a list of caps that a pad must take or
// refuse. A test walks its table, gets the element or its factory, and compares what GStreamer
// reports with the row. The tests share these tables but no changing state, so their order does
// not matter; they do need GStreamer initialised, which main does before running them.
const char* const program_factories[] = {
    "rtpbin",        "rtprtxsend",     "rtph264pay",     "rtpopuspay",       "udpsink",
    "udpsrc",        "d3d11screencapturesrc", "d3d12screencapturesrc", "dx9screencapsrc", "videotestsrc",
    "d3d11convert",  "d3d11download",  "d3d12download",  "videoconvert",     "videoscale",
    "videorate",     "videocrop",      "capsfilter",     "tee",              "queue",
    "valve",         "nvd3d11h264enc", "nvh264enc",      "x264enc",          "h264parse",
    "opusenc",       "wasapi2src",     "audiotestsrc",   "audioconvert",     "audioresample",
    "audiomixer",    "voaacenc",       "avenc_aac",      "aacparse",         "mp4mux",
    "filesrc",       "filesink",       "decodebin",      "jpegenc",          "fakesink",
    "gdkpixbufoverlay",
};

const char* const stand_in_factories[] = {
    "d3d11screencapturesrc", "d3d12screencapturesrc", "dx9screencapsrc", "d3d11convert", "d3d11download",
    "d3d12download",         "nvh264enc",             "nvd3d11h264enc",  "wasapi2src",
};

// EXPECT rather than ASSERT lets the loop go on, so one run names every factory that is missing.
TEST(PluginFolder, EveryFactoryThePipelinesCreateIsThere) {
  for (const char* factory : program_factories) {
    ElementPtr element = make_element(factory);
    EXPECT_NE(element, nullptr) << factory << " cannot be made from " << plugin_folder();
  }
}

TEST(PluginFolder, StandInsComeFromOurPluginAndNoOther) {
  for (const char* name : stand_in_factories) {
    // The find call returns a new reference, which GstPtr takes over and releases at the end of
    // the loop body.
    GstPtr<GstElementFactory> factory(gst_element_factory_find(name));
    ASSERT_NE(factory, nullptr) << name;
    // The plugin name belongs to the feature, so it is not freed here. A factory of the same name
    // registered by another plugin passes the null check above and fails on this name.
    const gchar* plugin = gst_plugin_feature_get_plugin_name(GST_PLUGIN_FEATURE(factory.get()));
    EXPECT_STREQ(plugin, "kelvane") << name;
  }
  // A device provider is not an element factory and has its own lookup call, so it cannot be a row
  // in stand_in_factories.
  GstPtr<GstDeviceProviderFactory> provider(gst_device_provider_factory_find("wasapi2deviceprovider"));
  ASSERT_NE(provider, nullptr);
  EXPECT_STREQ(gst_plugin_feature_get_plugin_name(GST_PLUGIN_FEATURE(provider.get())), "kelvane");
}

TEST(PluginFolder, InstancesAreNamedAfterTheirFactory) {
  for (const char* name : stand_in_factories) {
    ElementPtr element = make_element(name);
    ASSERT_NE(element, nullptr) << name;
    // For an element made without a name, GStreamer derives one from the type name, in lower case
    // without a leading Gst, and adds a counter, as in wasapi2src0. The prefix check therefore
    // ties the registered type name to the factory name. The returned string is a copy and must be
    // freed.
    gchar* element_name = gst_object_get_name(GST_OBJECT(element.get()));
    EXPECT_TRUE(g_str_has_prefix(element_name, name)) << element_name;
    g_free(element_name);
  }
}

struct PropertyCase {
  const char* factory;
  const char* property;
  // An element's own enumeration has a type of its own, so G_TYPE_ENUM serves as a marker here and
  // is not compared for equality.
  GType type;               // G_TYPE_ENUM for any enumeration
  const char* default_text;  // the default as GStreamer serialises it
  std::vector<const char*> nicks;  // enumeration nicks that must exist
  // Only true is checked; false makes no claim that the property is fixed while playing.
  bool changes_while_playing = false;
};

// Gives 15 rows written out one by one and 9 for each of the two encoders, 33 in all. The rows
// hold pointers to string literals, so copying them around is harmless.
std::vector<PropertyCase> property_cases() {
  std::vector<PropertyCase> cases = {
      {"d3d11screencapturesrc", "show-cursor", G_TYPE_BOOLEAN, "false", {}},
      {"d3d11screencapturesrc", "capture-api", G_TYPE_ENUM, "dxgi", {"dxgi", "wgc"}},
      {"d3d11screencapturesrc", "window-handle", G_TYPE_UINT64, "0", {}},
      {"d3d11screencapturesrc", "monitor-index", G_TYPE_INT, "-1", {}},
      {"d3d11screencapturesrc", "num-buffers", G_TYPE_INT, "-1", {}},
      {"d3d12screencapturesrc", "show-cursor", G_TYPE_BOOLEAN, "false", {}},
      {"d3d12screencapturesrc", "monitor-index", G_TYPE_INT, "-1", {}},
      {"dx9screencapsrc", "show-cursor", G_TYPE_BOOLEAN, "false", {}},
      {"dx9screencapsrc", "monitor-index", G_TYPE_INT, "-1", {}},
      {"d3d11convert", "add-borders", G_TYPE_BOOLEAN, "true", {}},
      {"wasapi2src", "device", G_TYPE_STRING, "NULL", {}},
      {"wasapi2src", "low-latency", G_TYPE_BOOLEAN, "false", {}},
      {"wasapi2src", "loopback", G_TYPE_BOOLEAN, "false", {}},
      {"wasapi2src", "loopback-mode", G_TYPE_ENUM, "default", {"default", "include-process-tree",
                                                               "exclude-process-tree"}},
      {"wasapi2src", "loopback-target-pid", G_TYPE_UINT, "0", {}},
  };
  // Both encoders must offer the same properties with the same defaults, because the program's
  // settings apply to either.
  for (const char* encoder : {"nvh264enc", "nvd3d11h264enc"}) {
    std::vector<PropertyCase> encoder_cases = {
        {encoder, "bitrate", G_TYPE_UINT, "0", {}, true},
        {encoder, "vbv-buffer-size", G_TYPE_UINT, "0", {}, true},
        {encoder, "preset", G_TYPE_ENUM, "default", {"default", "hp", "hq", "low-latency", "low-latency-hq",
                                                    "low-latency-hp"}},
        {encoder, "gop-size", G_TYPE_INT, "75", {}, true},
        {encoder, "b-adapt", G_TYPE_BOOLEAN, "false", {}},
        {encoder, "aud", G_TYPE_BOOLEAN, "true", {}},
        {encoder, "rc-mode", G_TYPE_ENUM, "default", {"default", "constqp", "cbr", "vbr", "cbr-ld-hq", "cbr-hq"}},
        {encoder, "bframes", G_TYPE_UINT, "0", {}},
        {encoder, "zerolatency", G_TYPE_BOOLEAN, "false", {}},
    };
    cases.insert(cases.end(), encoder_cases.begin(), encoder_cases.end());
  }
  return cases;
}

// A missing element or property ends the test at that row, since the later lines would use a null
// pointer; a wrong flag, type, nick or default is reported and the loop goes on.
TEST(PluginFolder, StandInPropertiesHaveTheirTypesDefaultsAndNicks) {
  for (const PropertyCase& c : property_cases()) {
    SCOPED_TRACE(std::string(c.factory) + "::" + c.property);
    ElementPtr element = make_element(c.factory);
    ASSERT_NE(element, nullptr);
    // The pspec is borrowed from the class, which the element keeps alive until the end of this
    // loop body.
    GParamSpec* pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(element.get()), c.property);
    ASSERT_NE(pspec, nullptr);
    EXPECT_TRUE(pspec->flags & G_PARAM_WRITABLE);
    EXPECT_TRUE(pspec->flags & G_PARAM_READABLE);
    GType type = G_PARAM_SPEC_VALUE_TYPE(pspec);
    if (c.type == G_TYPE_ENUM) {
      ASSERT_TRUE(G_TYPE_IS_ENUM(type));
      // Nicks are looked up in the enum class, which must be referenced while it is read. Only
      // EXPECT stands between this and the unref, so no early return can skip it. Nicks beyond the
      // listed ones are accepted.
      GEnumClass* enum_class = static_cast<GEnumClass*>(g_type_class_ref(type));
      for (const char* nick : c.nicks) EXPECT_NE(g_enum_get_value_by_nick(enum_class, nick), nullptr) << nick;
      g_type_class_unref(enum_class);
    } else {
      EXPECT_EQ(type, c.type);
    }
    const GValue* default_value = g_param_spec_get_default_value(pspec);
    // Serialising gives one text form for every type: an enumeration becomes its nick, a boolean
    // true or false. A null result counts as the text NULL, which the wasapi2src device row
    // expects.
    gchar* text = gst_value_serialize(default_value);
    EXPECT_STREQ(text != nullptr ? text : "NULL", c.default_text);
    g_free(text);
    if (c.changes_while_playing) {
      EXPECT_TRUE(pspec->flags & GST_PARAM_MUTABLE_PLAYING);
    }
  }
}

// What the live stream sets by nick must resolve on the element itself.
TEST(PluginFolder, NicksSetByTheLiveStreamApply) {
  ElementPtr source = make_element("d3d11screencapturesrc");
  // This call parses the text by the property's type and returns nothing, so reading the property
  // back is how the test learns whether the nick was accepted.
  gst_util_set_object_arg(G_OBJECT(source.get()), "capture-api", "wgc");
  // Starts at a value other than the expected 1, so a read that stores nothing cannot pass.
  gint api = -1;
  g_object_get(source.get(), "capture-api", &api, nullptr);
  EXPECT_EQ(api, 1);
  for (const char* factory : {"nvh264enc", "nvd3d11h264enc"}) {
    ElementPtr encoder = make_element(factory);
    gst_util_set_object_arg(G_OBJECT(encoder.get()), "preset", "low-latency-hp");
    gst_util_set_object_arg(G_OBJECT(encoder.get()), "rc-mode", "cbr");
    gchar* preset = nullptr;
    gchar* rc_mode = nullptr;
    // An empty GValue takes the property's type when it is read. It must be unset before the
    // second read, because preset and rc-mode are different enumeration types.
    GValue value = G_VALUE_INIT;
    g_object_get_property(G_OBJECT(encoder.get()), "preset", &value);
    preset = gst_value_serialize(&value);
    g_value_unset(&value);
    g_object_get_property(G_OBJECT(encoder.get()), "rc-mode", &value);
    rc_mode = gst_value_serialize(&value);
    g_value_unset(&value);
    EXPECT_STREQ(preset, "low-latency-hp") << factory;
    EXPECT_STREQ(rc_mode, "cbr") << factory;
    g_free(preset);
    g_free(rc_mode);
  }
}

// The capture by window handle is offered by d3d11screencapturesrc; on these two the property must
// be absent, not merely ignored.
TEST(PluginFolder, OnlyTheWindowSourceTakesAWindow) {
  for (const char* factory : {"d3d12screencapturesrc", "dx9screencapsrc"}) {
    ElementPtr source = make_element(factory);
    EXPECT_EQ(g_object_class_find_property(G_OBJECT_GET_CLASS(source.get()), "window-handle"), nullptr) << factory;
  }
}

struct TemplateCase {
  const char* factory;
  const char* pad;
  const char* accepted;  // caps the pad template must take
  // For a row with nullptr here the test checks the accepted caps alone.
  const char* refused;   // caps it must not take (nullptr: none checked)
};

// Caps without a memory feature mean plain system memory, so two caps with the same format but
// different features do not overlap. That is why nvh264enc can take NV12 in plain memory and
// refuse the same NV12 in D3D11 memory, while nvd3d11h264enc has a row for each kind of memory.
const TemplateCase template_cases[] = {
    {"d3d11screencapturesrc", "src", "video/x-raw(memory:D3D11Memory), format=BGRx", "video/x-raw, format=BGRx"},
    {"d3d12screencapturesrc", "src", "video/x-raw(memory:D3D12Memory), format=BGRx", "video/x-raw, format=BGRx"},
    {"dx9screencapsrc", "src", "video/x-raw, format=BGRx", "video/x-raw(memory:D3D11Memory)"},
    {"d3d11convert", "sink", "video/x-raw(memory:D3D11Memory), format=BGRx", "video/x-raw, format=BGRx"},
    {"d3d11convert", "src", "video/x-raw(memory:D3D11Memory), format=NV12", "video/x-raw, format=NV12"},
    {"d3d11download", "sink", "video/x-raw(memory:D3D11Memory), format=BGRx", nullptr},
    {"d3d11download", "sink", "video/x-raw, format=BGRx", nullptr},
    {"d3d11download", "src", "video/x-raw, format=BGRx", "video/x-raw(memory:D3D11Memory), format=BGRx"},
    {"d3d12download", "sink", "video/x-raw(memory:D3D12Memory), format=BGRx", nullptr},
    {"d3d12download", "src", "video/x-raw, format=NV12", "video/x-raw(memory:D3D12Memory), format=NV12"},
    {"nvd3d11h264enc", "sink", "video/x-raw(memory:D3D11Memory), format=NV12", "video/x-raw(memory:D3D11Memory), format=Y444"},
    {"nvd3d11h264enc", "sink", "video/x-raw, format=I420", "video/x-raw, format=BGRx"},
    {"nvh264enc", "sink", "video/x-raw, format=NV12", "video/x-raw, format=Y444"},
    {"nvh264enc", "sink", "video/x-raw, format=I420", "video/x-raw(memory:D3D11Memory), format=NV12"},
    {"nvh264enc", "src", "video/x-h264, profile=high, stream-format=byte-stream", "video/x-h264, profile=high-4:4:4"},
    {"wasapi2src", "src", "audio/x-raw, format=F32LE, rate=48000, channels=2", nullptr},
};

TEST(PluginFolder, PadTemplatesCarryTheMemoryFeatures) {
  for (const TemplateCase& c : template_cases) {
    SCOPED_TRACE(std::string(c.factory) + "." + c.pad + " " + c.accepted);
    GstPtr<GstElementFactory> factory(gst_element_factory_find(c.factory));
    ASSERT_NE(factory, nullptr);
    CapsPtr template_caps;
    // The templates are read from the factory, so no element has to be made. The list belongs to
    // the factory and is not freed.
    for (const GList* item = gst_element_factory_get_static_pad_templates(factory.get()); item; item = item->next) {
      auto* pad_template = static_cast<GstStaticPadTemplate*>(item->data);
      if (std::string(pad_template->name_template) == c.pad)
        template_caps.reset(gst_static_pad_template_get_caps(pad_template));
    }
    // Still null when no template has the pad's name, which would otherwise reach the intersection
    // below as a null caps.
    ASSERT_NE(template_caps, nullptr);
    CapsPtr accepted(gst_caps_from_string(c.accepted));
    // Overlap is enough to accept: the template may be wider or narrower than the row. A refused
    // row must not overlap at all.
    EXPECT_TRUE(gst_caps_can_intersect(template_caps.get(), accepted.get()));
    if (c.refused != nullptr) {
      CapsPtr refused(gst_caps_from_string(c.refused));
      EXPECT_FALSE(gst_caps_can_intersect(template_caps.get(), refused.get())) << c.refused;
    }
  }
}

}  // namespace
}  // namespace kelvane::testing
