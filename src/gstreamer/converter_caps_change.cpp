#include "gstreamer/converter_caps_change.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "gstreamer/element_props.hpp"

namespace kelvane {

namespace {

struct Rate {
  gint numerator;
  gint denominator;
  bool operator==(const Rate& other) const {
    return gst_util_fraction_compare(numerator, denominator, other.numerator, other.denominator) == 0;
  }
};

std::optional<Rate> rate_of(const GstCaps* caps) {
  if (caps == nullptr || gst_caps_get_size(caps) == 0) return std::nullopt;
  Rate rate{};
  if (!gst_structure_get_fraction(gst_caps_get_structure(caps, 0), "framerate", &rate.numerator, &rate.denominator))
    return std::nullopt;
  return rate;
}

bool differ(const std::optional<Rate>& a, const std::optional<Rate>& b) { return a && b && !(*a == *b); }

// The gate at the entry of one chain, shared by its probe and the changes. It lives as long as the pad.
struct CapsGate {
  std::mutex mutex;
  std::condition_variable carried;
  ElementRef capsfilter;
  CapsPtr pending;                    // caps still to be set on the filter; a later change replaces them
  std::optional<Rate> filter_rate;    // the rate of the caps last set on the filter
  std::optional<Rate> incoming_rate;  // the rate of the last caps that reached the entry, kept out or not
  bool setting = false;               // the probe is setting taken caps on the filter
};

GQuark caps_gate_quark() {
  static const GQuark quark = g_quark_from_static_string("kelvane-converter-caps-gate");
  return quark;
}

// Under the gate's lock: takes the pending caps, whose rate the filter has from now on.
CapsPtr take_pending(CapsGate& gate) {
  CapsPtr caps = std::move(gate.pending);
  if (caps) gate.filter_rate = rate_of(caps.get());
  return caps;
}

GstPadProbeReturn guard_chain_entry(GstPad*, GstPadProbeInfo* info, gpointer user_data) {
  CapsGate& gate = **static_cast<std::shared_ptr<CapsGate>*>(user_data);
  GstEvent* event = (info->type & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) != 0 ? GST_PAD_PROBE_INFO_EVENT(info) : nullptr;
  if (event != nullptr && GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;

  std::unique_lock<std::mutex> hold(gate.mutex);
  // This thread alone pushes into the chain, so no frame lies between here and the filter now.
  if (CapsPtr caps = take_pending(gate)) {
    ElementRef filter = gate.capsfilter;
    gate.setting = true;
    hold.unlock();
    set_caps(filter.get(), caps.get());
    hold.lock();
    gate.setting = false;
    gate.carried.notify_all();
  }
  if (event != nullptr) {
    GstCaps* caps = nullptr;
    gst_event_parse_caps(event, &caps);
    gate.incoming_rate = rate_of(caps);
  }
  return differ(gate.incoming_rate, gate.filter_rate) ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

std::shared_ptr<CapsGate> caps_gate_of(GstPad* entry, GstElement* capsfilter) {
  // Two changes may arrive at once; only one of them makes the gate.
  static std::mutex making;
  std::lock_guard<std::mutex> hold(making);
  if (auto* existing = static_cast<std::shared_ptr<CapsGate>*>(g_object_get_qdata(G_OBJECT(entry), caps_gate_quark())))
    return *existing;

  auto gate = std::make_shared<CapsGate>();
  gate->capsfilter = ElementRef::borrow(capsfilter);
  CapsPtr flowing(gst_pad_get_current_caps(entry));
  gate->incoming_rate = rate_of(flowing.get());
  GstCaps* filtering = nullptr;
  g_object_get(capsfilter, "caps", &filtering, nullptr);
  gate->filter_rate = rate_of(filtering);
  if (filtering != nullptr) gst_caps_unref(filtering);

  g_object_set_qdata_full(G_OBJECT(entry), caps_gate_quark(), new std::shared_ptr<CapsGate>(gate),
                          [](gpointer data) { delete static_cast<std::shared_ptr<CapsGate>*>(data); });
  const auto mask = static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST |
                                                 GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM);
  gst_pad_add_probe(entry, mask, guard_chain_entry, new std::shared_ptr<CapsGate>(gate),
                    [](gpointer data) { delete static_cast<std::shared_ptr<CapsGate>*>(data); });
  return gate;
}

}  // namespace

void change_converter_chain_caps(GstElement* pipeline, GstElement* capsfilter, CapsPtr caps) {
  ElementRef convert = ElementRef::adopt(gst_bin_get_by_name(GST_BIN(pipeline), "videoconvert"));
  PadRef entry = convert ? PadRef::adopt(gst_element_get_static_pad(convert.get(), "sink")) : PadRef();
  if (!entry) {
    set_caps(capsfilter, caps.get());
    return;
  }

  std::shared_ptr<CapsGate> gate = caps_gate_of(entry.get(), capsfilter);
  std::unique_lock<std::mutex> hold(gate->mutex);
  gate->pending = std::move(caps);
  const auto wait = std::chrono::nanoseconds(converter_caps_handover_wait);
  if (gate->carried.wait_for(hold, wait, [&] { return !gate->pending && !gate->setting; })) return;

  // No frame came: nothing is on its way through the converters, so the caps are set from here. Frames that
  // come later at another rate wait at the gate for the source's new one.
  CapsPtr pending = take_pending(*gate);
  hold.unlock();
  if (pending) set_caps(capsfilter, pending.get());
}

}  // namespace kelvane
