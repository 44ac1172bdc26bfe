/*
 * Builds GStreamer element types at run time from a list of property names and kinds. Registration
 * hands the list to class initialisation, which installs one GObject property per entry. The
 * shared setter and getter then keep values in a store attached to each instance, where the setter
 * also logs the order that tests read back.
 */
#include "property_fixture.hpp"

#include <map>
#include <mutex>

namespace kelvane::testing {

namespace {

struct FixtureClassData {
  std::vector<PropertySpec> properties;
};

GType rate_control_type() {
  // The local static registers the type once per process, since GType names must be unique. The
  // value table is static too because GLib keeps a pointer to it, and the row with null names ends
  // it.
  static GType type = [] {
    static const GEnumValue values[] = {{0, "Constant QP", "cqp"},
                                        {1, "Constant bitrate", "cbr"},
                                        {2, "Variable bitrate", "vbr"},
                                        {0, nullptr, nullptr}};
    return g_enum_register_static("KelvaneTestRateControl", values);
  }();
  return type;
}

GType preset_type() {
  static GType type = [] {
    static const GEnumValue values[] = {{0, "Default", "default"},
                                        {1, "Low latency, high performance", "low-latency-hp"},
                                        {0, nullptr, nullptr}};
    return g_enum_register_static("KelvaneTestPreset", values);
  }();
  return type;
}

// Values and the order of setting live on the instance as qdata.
struct FixtureValues {
  std::map<guint, GValue> values;
  std::vector<std::string> order;
  ~FixtureValues() {
    for (auto& [id, value] : values) g_value_unset(&value);
  }
};

GQuark values_quark() { return g_quark_from_static_string("kelvane-test-fixture-values"); }

FixtureValues* values_of(GObject* object) {
  auto* values = static_cast<FixtureValues*>(g_object_get_qdata(object, values_quark()));
  // The store is made at the first set or get, and the destroy callback frees it together with the
  // element.
  if (values == nullptr) {
    values = new FixtureValues();
    g_object_set_qdata_full(object, values_quark(), values, [](gpointer p) { delete static_cast<FixtureValues*>(p); });
  }
  return values;
}

void fixture_set_property(GObject* object, guint id, const GValue* value, GParamSpec* spec) {
  FixtureValues* values = values_of(object);
  auto found = values->values.find(id);
  if (found == values->values.end()) {
    // The first set of a property creates a GValue of its declared type; later sets overwrite it.
    // The order list grows on each set, so a property set twice is listed twice.
    GValue copy = G_VALUE_INIT;
    g_value_init(&copy, spec->value_type);
    found = values->values.emplace(id, copy).first;
  }
  g_value_copy(value, &found->second);
  values->order.push_back(spec->name);
}

void fixture_get_property(GObject* object, guint id, GValue* value, GParamSpec* spec) {
  FixtureValues* values = values_of(object);
  auto found = values->values.find(id);
  // A property that was not set reads as the default of its spec, and reading adds nothing to the
  // order list.
  if (found != values->values.end()) g_value_copy(&found->second, value);
  else g_param_value_set_default(spec, value);
}

GParamSpec* make_spec(const PropertySpec& p) {
  // G_PARAM_STATIC_STRINGS makes GLib keep the pointer, so the name is interned to outlive the
  // PropertySpec.
  const char* name = g_intern_string(p.name.c_str());
  const auto flags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  switch (p.kind) {
    case PropertyKind::boolean: return g_param_spec_boolean(name, name, name, FALSE, flags);
    case PropertyKind::int32: return g_param_spec_int(name, name, name, G_MININT, G_MAXINT, 0, flags);
    case PropertyKind::uint32: return g_param_spec_uint(name, name, name, 0, G_MAXUINT, 0, flags);
    case PropertyKind::uint64: return g_param_spec_uint64(name, name, name, 0, G_MAXUINT64, 0, flags);
    // The default 2 is "vbr". No spec has a construct flag, so creating an element sets nothing
    // and leaves the order list empty.
    case PropertyKind::enum_rc: return g_param_spec_enum(name, name, name, rate_control_type(), 2, flags);
    case PropertyKind::enum_preset: return g_param_spec_enum(name, name, name, preset_type(), 0, flags);
  }
  return nullptr;
}

void fixture_class_init(gpointer klass, gpointer class_data) {
  auto* data = static_cast<FixtureClassData*>(class_data);
  GObjectClass* object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = fixture_set_property;
  object_class->get_property = fixture_get_property;
  // Property ids start at 1 because GObject reserves 0.
  guint id = 1;
  for (const PropertySpec& p : data->properties) g_object_class_install_property(object_class, id++, make_spec(p));
  gst_element_class_set_static_metadata(GST_ELEMENT_CLASS(klass), "Property fixture", "Codec/Encoder/Video",
                                        "Remembers its properties", "tests");
}

}  // namespace

void register_property_fixture(const std::string& factory, const std::vector<PropertySpec>& properties) {
  static std::mutex mutex;
  // The lock makes lookup and registration one step, so two threads cannot both register the name.
  // An existing factory is kept as it is, even if its properties differ from the list given.
  std::lock_guard<std::mutex> lock(mutex);
  if (GstElementFactory* known = gst_element_factory_find(factory.c_str())) {
    gst_object_unref(known);
    return;
  }
  GTypeQuery parent;
  // The new type adds no fields of its own, so it takes the class and instance sizes of
  // GstElement.
  g_type_query(GST_TYPE_ELEMENT, &parent);
  GTypeInfo info{};
  info.class_size = static_cast<guint16>(parent.class_size);
  info.class_init = fixture_class_init;
  info.class_data = new FixtureClassData{properties};  // lives as long as the type
  info.instance_size = static_cast<guint16>(parent.instance_size);
  const std::string type_name = "KelvaneTestFixture_" + factory;
  GType type = g_type_register_static(GST_TYPE_ELEMENT, type_name.c_str(), &info, static_cast<GTypeFlags>(0));
  // Rank none keeps the fixture out of automatic element selection; it has to be asked for by
  // name.
  gst_element_register(nullptr, factory.c_str(), GST_RANK_NONE, type);
}

std::vector<std::string> properties_set(GstElement* element) {
  // Reads the store directly, so asking does not create one; an element without a store gives an
  // empty list.
  auto* values = static_cast<FixtureValues*>(g_object_get_qdata(G_OBJECT(element), values_quark()));
  return values != nullptr ? values->order : std::vector<std::string>{};
}

}  // namespace kelvane::testing
