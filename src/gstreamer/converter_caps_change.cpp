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
  std::optional<Rate> chain_rate;     // the rate of the last caps let into the chain: the converters' own
  CapsPtr held;                       // the last caps kept out, while they are the source's current ones
  bool setting = false;               // the probe is setting taken caps on the filter
  // Held while the filter's caps change and while a caps query passes through the chain. A query reads the
  // filter twice (on the way down and on the way back); a change between the two reads makes it answer
  // nothing at all, and a source that renegotiates on such an answer stops the stream.
  std::mutex filtering;
};

void set_filter_caps(CapsGate& gate, GstElement* filter, GstCaps* caps) {
  std::lock_guard<std::mutex> hold(gate.filtering);
  set_caps(filter, caps);
}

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

GstPadProbeReturn guard_chain_entry(GstPad* entry, GstPadProbeInfo* info, gpointer user_data) {
  CapsGate& gate = **static_cast<std::shared_ptr<CapsGate>*>(user_data);
  GstEvent* event = (info->type & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) != 0 ? GST_PAD_PROBE_INFO_EVENT(info) : nullptr;
  if (event != nullptr && GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;

  std::unique_lock<std::mutex> hold(gate.mutex);
  // This thread alone pushes into the chain, so no frame lies between here and the filter now.
  if (CapsPtr caps = take_pending(gate)) {
    ElementRef filter = gate.capsfilter;
    gate.setting = true;
    hold.unlock();
    set_filter_caps(gate, filter.get(), caps.get());
    hold.lock();
    gate.setting = false;
    gate.carried.notify_all();
  }
  if (event != nullptr) {
    GstCaps* caps = nullptr;
    gst_event_parse_caps(event, &caps);
    gate.incoming_rate = rate_of(caps);
    if (differ(gate.incoming_rate, gate.filter_rate)) {
      gate.held.reset(gst_caps_ref(caps));
      return GST_PAD_PROBE_DROP;
    }
    gate.chain_rate = gate.incoming_rate;
    gate.held.reset();
    return GST_PAD_PROBE_OK;
  }
  if (differ(gate.incoming_rate, gate.filter_rate)) return GST_PAD_PROBE_DROP;

  // The filter came back to the rate of caps that were kept out: the source will not send them again (they
  // are its current ones), so the converters still hold older caps and this frame would fail to negotiate.
  // They get the kept caps first, on this thread, ahead of the frame.
  if (gate.held && differ(gate.chain_rate, gate.filter_rate)) {
    CapsPtr held = std::move(gate.held);
    hold.unlock();
    gst_pad_send_event(entry, gst_event_new_caps(held.get()));
    hold.lock();
  }
  // A change may have come with the kept caps and kept them out again: then the frame waits with them.
  const bool fits = !differ(gate.incoming_rate, gate.filter_rate) && !differ(gate.chain_rate, gate.filter_rate);
  return fits ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
}

// Answers a caps query at the chain's entry with the filter's caps held still for the whole query.
GstPadProbeReturn hold_filter_for_caps_query(GstPad* entry, GstPadProbeInfo* info, gpointer user_data) {
  GstQuery* query = GST_PAD_PROBE_INFO_QUERY(info);
  if (GST_QUERY_TYPE(query) != GST_QUERY_CAPS || (info->type & GST_PAD_PROBE_TYPE_PUSH) == 0) return GST_PAD_PROBE_OK;
  CapsGate& gate = **static_cast<std::shared_ptr<CapsGate>*>(user_data);
  GstObject* parent = gst_pad_get_parent(entry);
  bool answered;
  {
    std::lock_guard<std::mutex> hold(gate.filtering);
    answered = GST_PAD_QUERYFUNC(entry)(entry, parent, query) != FALSE;
  }
  if (parent != nullptr) gst_object_unref(parent);
  if (!answered) {
    CapsPtr none(gst_caps_new_empty());
    gst_query_set_caps_result(query, none.get());
  }
  return GST_PAD_PROBE_HANDLED;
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
  gate->chain_rate = gate->incoming_rate;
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
  gst_pad_add_probe(entry, GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM, hold_filter_for_caps_query,
                    new std::shared_ptr<CapsGate>(gate),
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
  if (pending) set_filter_caps(*gate, capsfilter, pending.get());
}

}  // namespace kelvane
