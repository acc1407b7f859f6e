// The GStreamer element `huevane` (plug-in libgsthuevane.so): a video
// filter whose properties are the effect's controls, named as the command
// line names them and in the effect's own units and ranges, every one
// controllable. The effect is linked into the plug-in and reached only
// through its EffectMain, which stays local to the module (exports.map);
// the `effect` property names another effect library to load by file
// instead, as `huevane --effect` does.
#include <gst/gst.h>
#include <gst/video/gstvideofilter.h>
#include <gst/video/video.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "controls/colours.h"
#include "controls/controls.h"
#include "gstreamer/renderer.h"
#include "host/effect_main.h"
#include "runtime/host.h"

namespace {

using huevane::controls::Control;
using huevane::controls::Kind;
using huevane::gstreamer::Effect;
using huevane::gstreamer::Layout;
using huevane::gstreamer::Renderer;

GST_DEBUG_CATEGORY_STATIC(huevane_debug);
#define GST_CAT_DEFAULT huevane_debug

// The effect linked into the plug-in, read once through EffectMain for the
// life of the process; null if it failed to start.
const Effect* BuiltInEffect() noexcept {
  static const std::optional<Effect> effect = []() noexcept -> std::optional<Effect> {
    try {
      std::string error;
      std::optional<Effect> read = huevane::gstreamer::ReadEffect(&EffectMain, &error);
      if (!read) GST_ERROR("the effect built into the plug-in did not start: %s", error.c_str());
      return read;
    } catch (...) {
      GST_ERROR("out of memory while starting the effect");
      return std::nullopt;
    }
  }();
  return effect ? &*effect : nullptr;
}

// Elements started (PAUSED or PLAYING) in the process now: they share the
// machine's cores, each rendering on its share of them.
std::atomic<int> gStarted{0};

enum { kPropEffect = 1, kPropFirstControl };

// The element's own state, beside the GObject instance.
struct State {
  // Under the object lock: the controls' values (one record per control of
  // the built-in effect, its value field set) and the effect property.
  std::vector<ParamRecord> values;
  std::string effectPath;
  // The streaming side's, from start to stop.
  std::unique_ptr<huevane::runtime::EffectLibrary> library;
  std::optional<Effect> loaded;
  std::unique_ptr<Renderer> renderer;
  Layout layout = Layout::kRGBA;
  bool started = false;
  // The values a frame renders with, copied from `values` under the object
  // lock: kept from frame to frame, so that the copy reuses its storage.
  std::vector<ParamRecord> frameValues;
};

}  // namespace

extern "C" {

typedef struct _GstHuevane {
  GstVideoFilter parent;
  State* state;
} GstHuevane;

typedef struct _GstHuevaneClass {
  GstVideoFilterClass parent_class;
} GstHuevaneClass;

GType gst_huevane_get_type(void);

}  // extern "C"

G_DEFINE_TYPE(GstHuevane, gst_huevane, GST_TYPE_VIDEO_FILTER)

namespace {

GstHuevane* Self(gpointer object) { return reinterpret_cast<GstHuevane*>(object); }

// "change-by" -> "ChangeBy", for the names of the choices' enum types.
std::string CamelCase(const std::string& word) {
  std::string name;
  bool upper = true;
  for (char c : word) {
    if (c == '-') {
      upper = true;
      continue;
    }
    name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return name;
}

// The enum type of a popup: its values the choices' numbers (from 1, as the
// effect counts them), their nicks the command line's choice words.
GType ChoiceType(const Control& control) {
  const std::string name = "GstHuevane" + CamelCase(control.word);
  if (const GType known = g_type_from_name(name.c_str())) return known;
  const int count = huevane::controls::ChoiceCount(control);
  // The values live as long as the type: for the life of the process.
  auto* values = g_new0(GEnumValue, static_cast<gsize>(count) + 1);
  for (int i = 0; i < count; ++i) {
    const std::string& word = control.choiceWords[static_cast<std::size_t>(i)];
    const std::string text = huevane::controls::ChoiceText(control, i + 1);
    values[i].value = i + 1;
    values[i].value_name = g_intern_string(text.empty() ? word.c_str() : text.c_str());
    values[i].value_nick = g_intern_string(word.c_str());
  }
  return g_enum_register_static(g_intern_string(name.c_str()), values);
}

GParamSpec* ControlSpec(const Control& control) {
  const auto flags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_CONTROLLABLE);
  const std::string caption = control.caption.empty() ? control.word : control.caption;
  const char* name = g_intern_string(control.word.c_str());
  const char* nick = g_intern_string((control.group.empty() ? caption : control.group + " / " + caption).c_str());
  std::string accepts = huevane::controls::Accepts(control);
  if (control.kind == Kind::kCheckbox) accepts = "on or off";
  const char* blurb = g_intern_string((accepts + "; default " + huevane::controls::DefaultText(control)).c_str());
  const ParamRecord& record = control.definition;
  switch (control.kind) {
    case Kind::kColour:
      return g_param_spec_string(name, nick, blurb, huevane::controls::HexColour(record.u.color.defaultValue).c_str(),
                                 flags);
    case Kind::kSlider: {
      const huevane::controls::SliderUnits units = huevane::controls::SliderUnitsOf(control);
      return g_param_spec_double(name, nick, blurb, units.min, units.max, units.defaultValue, flags);
    }
    case Kind::kChoice:
      return g_param_spec_enum(name, nick, blurb, ChoiceType(control), huevane::controls::DefaultChoice(control),
                               flags);
    case Kind::kCheckbox:
      return g_param_spec_boolean(name, nick, blurb, record.u.checkbox.defaultValue != 0, flags);
  }
  return nullptr;
}

// The control a property id names; null for another property.
const Control* ControlOf(guint id) {
  const Effect* effect = BuiltInEffect();
  if (effect == nullptr || id < kPropFirstControl) return nullptr;
  const std::size_t index = id - kPropFirstControl;
  return index < effect->controls.size() ? &effect->controls[index] : nullptr;
}

void SetProperty(GObject* object, guint id, const GValue* value, GParamSpec* spec) {
  GstHuevane* self = Self(object);
  State& state = *self->state;
  if (id == kPropEffect) {
    const gchar* path = g_value_get_string(value);
    GST_OBJECT_LOCK(self);
    state.effectPath = path ? path : "";
    GST_OBJECT_UNLOCK(self);
    return;
  }
  const Control* control = ControlOf(id);
  if (control == nullptr) {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
    return;
  }
  const std::size_t index = id - kPropFirstControl;
  ParamRecord record = control->definition;
  switch (control->kind) {
    case Kind::kColour: {
      const gchar* text = g_value_get_string(value);
      try {
        record = huevane::controls::ParseValue(*control, text ? text : "",
                                               control->word + " \"" + huevane::controls::ShownText(text ? text : "") + "\"");
      } catch (const std::exception& error) {
        GST_OBJECT_LOCK(self);
        const std::string kept = huevane::controls::ControlValueText(*control, state.values[index]);
        GST_OBJECT_UNLOCK(self);
        g_warning("%s: property %s", GST_OBJECT_NAME(self),
                  (std::string(error.what()) + "; " + control->word + " stays " + kept).c_str());
        return;
      }
      break;
    }
    case Kind::kSlider: record.u.slider.value = huevane::controls::NearestFixed(g_value_get_double(value)); break;
    case Kind::kChoice: record.u.popup.value = g_value_get_enum(value); break;
    case Kind::kCheckbox: record.u.checkbox.value = g_value_get_boolean(value) ? 1 : 0; break;
  }
  GST_OBJECT_LOCK(self);
  huevane::controls::CopyValue(record, state.values[index]);
  GST_OBJECT_UNLOCK(self);
}

void GetProperty(GObject* object, guint id, GValue* value, GParamSpec* spec) {
  GstHuevane* self = Self(object);
  State& state = *self->state;
  if (id == kPropEffect) {
    GST_OBJECT_LOCK(self);
    g_value_set_string(value, state.effectPath.c_str());
    GST_OBJECT_UNLOCK(self);
    return;
  }
  const Control* control = ControlOf(id);
  if (control == nullptr) {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
    return;
  }
  GST_OBJECT_LOCK(self);
  const ParamRecord record = state.values[id - kPropFirstControl];
  GST_OBJECT_UNLOCK(self);
  switch (control->kind) {
    case Kind::kColour: g_value_set_string(value, huevane::controls::HexColour(record.u.color.value).c_str()); break;
    case Kind::kSlider: g_value_set_double(value, huevane::controls::ToUnits(record.u.slider.value)); break;
    case Kind::kChoice: g_value_set_enum(value, record.u.popup.value); break;
    case Kind::kCheckbox: g_value_set_boolean(value, record.u.checkbox.value != 0); break;
  }
}

void Finalize(GObject* object) {
  delete Self(object)->state;
  G_OBJECT_CLASS(gst_huevane_parent_class)->finalize(object);
}

// Loads the effect (the built-in one, or the library the effect property
// names) and starts this element's renderer; an element error saying where
// it looked when there is none.
gboolean Start(GstBaseTransform* transform) {
  GstHuevane* self = Self(transform);
  State& state = *self->state;
  GST_OBJECT_LOCK(self);
  const std::string path = state.effectPath;
  GST_OBJECT_UNLOCK(self);
  const Effect* builtIn = BuiltInEffect();
  const Effect* effect = builtIn;
  try {
    if (!path.empty()) {
      std::string error;
      state.library = huevane::runtime::EffectLibrary::Load(path, &error);
      if (!state.library) {
        GST_ELEMENT_ERROR(self, RESOURCE, NOT_FOUND, ("No effect found: %s", error.c_str()),
                          ("looked for the effect library at %s, which the effect property names; leave the "
                           "property empty for the effect built into the element",
                           path.c_str()));
        return FALSE;
      }
      state.loaded = huevane::gstreamer::ReadEffect(state.library->entry(), &error);
      if (!state.loaded) {
        GST_ELEMENT_ERROR(self, LIBRARY, INIT, ("The effect library %s did not start: %s", path.c_str(), error.c_str()),
                          (nullptr));
        state.library.reset();
        return FALSE;
      }
      const std::string differs = huevane::gstreamer::SameControls(*builtIn, *state.loaded);
      if (!differs.empty()) {
        GST_ELEMENT_ERROR(self, LIBRARY, INIT,
                          ("The effect library %s has other controls than the element: %s", path.c_str(),
                           differs.c_str()),
                          (nullptr));
        state.loaded.reset();
        state.library.reset();
        return FALSE;
      }
      effect = &*state.loaded;
    }
    state.renderer = std::make_unique<Renderer>(*effect);
  } catch (const std::exception& error) {
    GST_ELEMENT_ERROR(self, LIBRARY, INIT, ("The effect did not start: %s", error.what()), (nullptr));
    state.renderer.reset();
    state.loaded.reset();
    state.library.reset();
    return FALSE;
  }
  state.started = true;
  gStarted.fetch_add(1);
  return TRUE;
}

gboolean Stop(GstBaseTransform* transform) {
  State& state = *Self(transform)->state;
  state.renderer.reset();
  state.loaded.reset();
  state.library.reset();
  if (state.started) gStarted.fetch_sub(1);
  state.started = false;
  return TRUE;
}

// Controlled properties take their values at the buffer's stream time.
void BeforeTransform(GstBaseTransform* transform, GstBuffer* buffer) {
  const GstClockTime time =
      gst_segment_to_stream_time(&transform->segment, GST_FORMAT_TIME, GST_BUFFER_TIMESTAMP(buffer));
  if (GST_CLOCK_TIME_IS_VALID(time)) gst_object_sync_values(GST_OBJECT(transform), time);
}

// The formats the element takes (a table: a switch would have to name
// every one of GStreamer's formats).
struct FormatLayout {
  GstVideoFormat format;
  Layout layout;
};
constexpr FormatLayout kFormats[] = {
    {GST_VIDEO_FORMAT_RGBA, Layout::kRGBA}, {GST_VIDEO_FORMAT_BGRA, Layout::kBGRA},
    {GST_VIDEO_FORMAT_ARGB, Layout::kARGB}, {GST_VIDEO_FORMAT_ABGR, Layout::kABGR},
    {GST_VIDEO_FORMAT_RGBx, Layout::kRGBx}, {GST_VIDEO_FORMAT_BGRx, Layout::kBGRx},
    {GST_VIDEO_FORMAT_xRGB, Layout::kxRGB}, {GST_VIDEO_FORMAT_xBGR, Layout::kxBGR},
    {GST_VIDEO_FORMAT_ARGB64, Layout::kARGB64},
};

std::optional<Layout> LayoutOf(GstVideoFormat format) {
  for (const FormatLayout& entry : kFormats)
    if (entry.format == format) return entry.layout;
  return std::nullopt;
}

gboolean SetInfo(GstVideoFilter* filter, GstCaps* /*incaps*/, GstVideoInfo* in, GstCaps* /*outcaps*/,
                 GstVideoInfo* out) {
  const std::optional<Layout> layout = LayoutOf(GST_VIDEO_INFO_FORMAT(in));
  const int width = GST_VIDEO_INFO_WIDTH(in), height = GST_VIDEO_INFO_HEIGHT(in);
  if (!layout || GST_VIDEO_INFO_FORMAT(out) != GST_VIDEO_INFO_FORMAT(in) || GST_VIDEO_INFO_WIDTH(out) != width ||
      GST_VIDEO_INFO_HEIGHT(out) != height)
    return FALSE;
  if (width < 1 || height < 1 || width > huevane::gstreamer::kMaxSide || height > huevane::gstreamer::kMaxSide ||
      uint64_t(width) * uint64_t(height) > huevane::gstreamer::kMaxPixels) {
    GST_WARNING_OBJECT(filter, "refusing a frame of %dx%d: at most %d pixels on a side and 2^28 in all", width, height,
                       huevane::gstreamer::kMaxSide);
    return FALSE;
  }
  Self(filter)->state->layout = *layout;
  return TRUE;
}

// A frame's pixels rendered from `in` to `out`, which may be the same
// pixels (a buffer transformed in place): the renderer reads each band
// before it writes it.
GstFlowReturn RenderFrame(GstHuevane* self, const GstVideoFrame* in, GstVideoFrame* out) {
  State& state = *self->state;
  GST_OBJECT_LOCK(self);
  try {
    state.frameValues = state.values;
  } catch (...) {
    GST_OBJECT_UNLOCK(self);
    GST_ELEMENT_ERROR(self, RESOURCE, FAILED, ("Out of memory."), (nullptr));
    return GST_FLOW_ERROR;
  }
  GST_OBJECT_UNLOCK(self);
  const huevane::gstreamer::Plane plane{
      static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(in, 0)), GST_VIDEO_FRAME_PLANE_STRIDE(in, 0),
      static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(out, 0)), GST_VIDEO_FRAME_PLANE_STRIDE(out, 0)};
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const int threads = std::max(1, cores / std::max(1, gStarted.load()));
  const int32_t code = state.renderer->Render(state.frameValues, state.layout, GST_VIDEO_FRAME_WIDTH(in),
                                              GST_VIDEO_FRAME_HEIGHT(in), plane, threads);
  if (code != kErrNone) {
    GST_ELEMENT_ERROR(self, STREAM, FAILED, ("The effect could not render a frame (code %d).", static_cast<int>(code)),
                      (nullptr));
    return GST_FLOW_ERROR;
  }
  return GST_FLOW_OK;
}

// A buffer no one else holds, whose memory no other buffer shares, is
// rendered in place: no output buffer is taken from the pool, and each band
// is written back where it was read, while it is in the core's cache. Any
// other buffer gets an output buffer of its own as usual, so that a buffer
// shared with other branches of a pipeline (a tee) is never changed.
GstFlowReturn PrepareOutputBuffer(GstBaseTransform* transform, GstBuffer* input, GstBuffer** output) {
  if (!gst_base_transform_is_passthrough(transform) && gst_buffer_is_writable(input) &&
      gst_buffer_is_all_memory_writable(input)) {
    *output = input;
    return GST_FLOW_OK;
  }
  return GST_BASE_TRANSFORM_CLASS(gst_huevane_parent_class)->prepare_output_buffer(transform, input, output);
}

GstFlowReturn TransformFrame(GstVideoFilter* filter, GstVideoFrame* in, GstVideoFrame* out) {
  GstHuevane* self = Self(filter);
  if (!self->state->renderer) return GST_FLOW_NOT_NEGOTIATED;
  return RenderFrame(self, in, out);
}

GstCaps* TemplateCaps() {
  return gst_caps_from_string(
      "video/x-raw, format = (string) { RGBA, BGRA, ARGB, ABGR, RGBx, BGRx, xRGB, xBGR, ARGB64 }, "
      "width = (int) [ 1, 32768 ], height = (int) [ 1, 32768 ], framerate = (fraction) [ 0/1, MAX ]");
}

}  // namespace

static void gst_huevane_class_init(GstHuevaneClass* klass) {
  GObjectClass* object = G_OBJECT_CLASS(klass);
  GstElementClass* element = GST_ELEMENT_CLASS(klass);
  GstBaseTransformClass* transform = GST_BASE_TRANSFORM_CLASS(klass);
  GstVideoFilterClass* filter = GST_VIDEO_FILTER_CLASS(klass);
  object->set_property = SetProperty;
  object->get_property = GetProperty;
  object->finalize = Finalize;

  g_object_class_install_property(
      object, kPropEffect,
      g_param_spec_string("effect", "Effect library",
                          "The effect library to load, as huevane --effect takes it (default: the effect built into "
                          "the element)",
                          "", static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY)));
  if (const Effect* effect = BuiltInEffect()) {
    guint id = kPropFirstControl;
    for (const Control& control : effect->controls) g_object_class_install_property(object, id++, ControlSpec(control));
  }

  gst_element_class_set_static_metadata(element, "Huevane colour replacement", "Filter/Effect/Video",
                                        "Replaces one colour with another by hue, lightness and saturation",
                                        "The Huevane developers");
  GstCaps* caps = TemplateCaps();
  gst_element_class_add_pad_template(element, gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, caps));
  gst_element_class_add_pad_template(element, gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS, caps));
  gst_caps_unref(caps);

  transform->start = Start;
  transform->stop = Stop;
  transform->before_transform = BeforeTransform;
  transform->prepare_output_buffer = PrepareOutputBuffer;
  filter->set_info = SetInfo;
  filter->transform_frame = TransformFrame;
}

static void gst_huevane_init(GstHuevane* self) {
  self->state = new State();
  if (const Effect* effect = BuiltInEffect()) {
    for (const Control& control : effect->controls) {
      ParamRecord record = control.definition;
      huevane::controls::SetControlDefault(record);
      self->state->values.push_back(record);
    }
  }
}

static gboolean plugin_init(GstPlugin* plugin) {
  GST_DEBUG_CATEGORY_INIT(huevane_debug, "huevane", 0, "Huevane colour replacement");
  if (BuiltInEffect() == nullptr) return FALSE;
  return gst_element_register(plugin, "huevane", GST_RANK_NONE, gst_huevane_get_type());
}

// GST_PLUGIN_DEFINE names the package by this macro.
#define PACKAGE "huevane"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, huevane, "Huevane colour replacement", plugin_init,
                  HUEVANE_PLUGIN_VERSION, GST_LICENSE_UNKNOWN, "Huevane", "Huevane")
