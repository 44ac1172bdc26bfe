/*
 * Sets GObject properties by name and reads back names. The boolean and integer setters wrap their
 * argument in a GValue of a fixed type and hand it to set_value, which looks up the property's
 * declared type and converts where the two differ. Strings and caps go straight to g_object_set,
 * while nicks are parsed by GStreamer.
 */
#include "gstreamer/element_props.hpp"

#include "gstreamer/gst_ptr.hpp"

namespace kelvane {

namespace {

// Sets `value` on the property, converting it to the property's own type.
void set_value(gpointer object, const char* name, const GValue* value) {
  GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(object), name);
  if (spec == nullptr || G_VALUE_TYPE(value) == spec->value_type) {
    // A missing property is reported by GObject itself (a warning), as for any unknown property.
    g_object_set_property(G_OBJECT(object), name, value);
    return;
  }
  // For example, set_uint with 5 on a gint property arrives as G_TYPE_UINT, and the transform
  // writes 5 into a G_TYPE_INT value. If no transform exists, the original value is passed on and
  // GObject judges it.
  GValue converted = G_VALUE_INIT;
  g_value_init(&converted, spec->value_type);
  if (g_value_transform(value, &converted)) g_object_set_property(G_OBJECT(object), name, &converted);
  else g_object_set_property(G_OBJECT(object), name, value);
  g_value_unset(&converted);
}

}  // namespace

bool has_property(gpointer object, const char* name) {
  return g_object_class_find_property(G_OBJECT_GET_CLASS(object), name) != nullptr;
}

void set_bool(gpointer object, const char* name, bool value) {
  GValue v = G_VALUE_INIT;
  g_value_init(&v, G_TYPE_BOOLEAN);
  g_value_set_boolean(&v, value);
  set_value(object, name, &v);
  g_value_unset(&v);
}

void set_int(gpointer object, const char* name, std::int32_t value) {
  GValue v = G_VALUE_INIT;
  g_value_init(&v, G_TYPE_INT);
  g_value_set_int(&v, value);
  set_value(object, name, &v);
  g_value_unset(&v);
}

void set_uint(gpointer object, const char* name, std::uint32_t value) {
  GValue v = G_VALUE_INIT;
  g_value_init(&v, G_TYPE_UINT);
  g_value_set_uint(&v, value);
  set_value(object, name, &v);
  g_value_unset(&v);
}

void set_uint64(gpointer object, const char* name, std::uint64_t value) {
  GValue v = G_VALUE_INIT;
  g_value_init(&v, G_TYPE_UINT64);
  g_value_set_uint64(&v, value);
  set_value(object, name, &v);
  g_value_unset(&v);
}

void set_string(gpointer object, const char* name, const std::string& value) {
  g_object_set(G_OBJECT(object), name, value.c_str(), nullptr);
}

void set_nick(gpointer object, const char* name, const char* nick) {
  gst_util_set_object_arg(G_OBJECT(object), name, nick);
}

// The property takes its own reference to the caps, so the caller still owns the one it passed in.
void set_caps(GstElement* capsfilter, GstCaps* caps) { g_object_set(capsfilter, "caps", caps, nullptr); }

std::string factory_name(GstElement* element) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (factory == nullptr) return "";
  // This string belongs to the factory and must not be freed, unlike the newly allocated one that
  // gst_element_get_name returns below.
  const gchar* name = gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory));
  return name != nullptr ? name : "";
}

std::string element_name(GstElement* element) {
  GCharPtr name(gst_element_get_name(element));
  return name ? name.get() : "";
}

}  // namespace kelvane
