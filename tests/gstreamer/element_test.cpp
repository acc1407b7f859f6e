// The GStreamer element `huevane`, loaded from its build folder into this
// process and driven as applications drive it: its properties against the
// effect's controls, caps, frames of every format it takes against
// `huevane render` of the same pixels written as PNG, a controlled property
// changing over a stream, several elements at once, and an element that
// finds no effect. gst-launch-1.0 runs it as a process too.
#include <gst/check/gstharness.h>
#include <gst/controller/gstdirectcontrolbinding.h>
#include <gst/controller/gsttriggercontrolsource.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <OpenImageIO/imageio.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "controls/controls.h"
#include "runtime/host.h"
#include "tests/support/run_program.h"

namespace {

namespace fs = std::filesystem;
using huevane::controls::Control;
using huevane::controls::Kind;
using huevane::test_support::ProgramRun;
using huevane::test_support::RunProgram;

// Settings as (option word, value): properties of the element, options of
// `huevane render`.
using Settings = std::vector<std::pair<std::string, std::string>>;

const Settings kSettings = {{"from", "#ffa500"}, {"to", "#2040ff"},        {"change", "all"},
                            {"by", "transforming"}, {"hue-tolerance", "0.3"}, {"softness", "0.25"}};

// The effect's controls, read from the effect library through EffectMain.
std::vector<Control> EffectControls() {
  std::string error;
  auto library = huevane::runtime::EffectLibrary::Load(HUEVANE_EFFECT_MODULE, &error);
  EXPECT_TRUE(library) << error;
  if (!library) return {};
  huevane::runtime::Host host(library->entry());
  EXPECT_EQ(host.GlobalInit(), 0);
  EXPECT_EQ(host.DefineParams(), 0);
  std::vector<Control> controls = huevane::controls::ControlsOf(host.definitions());
  host.GlobalRelease();
  return controls;
}

// One of the element's formats, and how a PNG holds the same pixels.
struct Format {
  const char* name;
  int bytes;     // per pixel
  int red, green, blue, alpha;  // byte offsets (8-bit) or word indexes (ARGB64); alpha -1: none (x)
  bool wide;     // ARGB64: 16-bit words, native-endian
};

const Format kFormats[] = {
    {"RGBA", 4, 0, 1, 2, 3, false},  {"BGRA", 4, 2, 1, 0, 3, false},  {"ARGB", 4, 1, 2, 3, 0, false},
    {"ABGR", 4, 3, 2, 1, 0, false},  {"RGBx", 4, 0, 1, 2, -1, false}, {"BGRx", 4, 2, 1, 0, -1, false},
    {"xRGB", 4, 1, 2, 3, -1, false}, {"xBGR", 4, 3, 2, 1, -1, false}, {"ARGB64", 8, 1, 2, 3, 0, true},
};

// Pixels as a PNG holds them: channels (3 or 4) samples a pixel, 8 or 16 bits.
struct Picture {
  int width = 0, height = 0, channels = 4;
  bool wide = false;
  std::vector<uint16_t> samples;
};

void WritePng(const fs::path& path, const Picture& picture) {
  auto out = OIIO::ImageOutput::create(path.string());
  ASSERT_TRUE(out);
  const OIIO::TypeDesc type = picture.wide ? OIIO::TypeDesc::UINT16 : OIIO::TypeDesc::UINT8;
  OIIO::ImageSpec spec(picture.width, picture.height, picture.channels, type);
  // The samples as they are: PNG's alpha is straight.
  spec.attribute("oiio:UnassociatedAlpha", 1);
  ASSERT_TRUE(out->open(path.string(), spec));
  std::vector<uint8_t> narrow(picture.samples.begin(), picture.samples.end());
  ASSERT_TRUE(out->write_image(type, picture.wide ? static_cast<const void*>(picture.samples.data())
                                                  : static_cast<const void*>(narrow.data())));
  ASSERT_TRUE(out->close());
}

Picture ReadPng(const fs::path& path) {
  Picture picture;
  OIIO::ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);
  auto in = OIIO::ImageInput::open(path.string(), &config);
  EXPECT_TRUE(in) << path;
  if (!in) return picture;
  const OIIO::ImageSpec& spec = in->spec();
  picture.width = spec.width;
  picture.height = spec.height;
  picture.channels = spec.nchannels;
  picture.wide = spec.format == OIIO::TypeDesc::UINT16;
  picture.samples.resize(static_cast<std::size_t>(spec.width) * spec.height * spec.nchannels);
  EXPECT_TRUE(in->read_image(0, 0, 0, spec.nchannels, OIIO::TypeDesc::UINT16, picture.samples.data()));
  if (!picture.wide)
    for (uint16_t& s : picture.samples) s = static_cast<uint16_t>(s / 257);
  return picture;
}

// A frame's bytes in `format` from a picture, and the picture a frame's
// bytes hold (x bytes left out).
std::vector<uint8_t> FrameOf(const Format& format, const Picture& picture) {
  const std::size_t pixels = static_cast<std::size_t>(picture.width) * picture.height;
  std::vector<uint8_t> frame(pixels * static_cast<std::size_t>(format.bytes), 0x5a);
  for (std::size_t i = 0; i < pixels; ++i) {
    const uint16_t* s = picture.samples.data() + i * static_cast<std::size_t>(picture.channels);
    uint8_t* p = frame.data() + i * static_cast<std::size_t>(format.bytes);
    const int offsets[4] = {format.red, format.green, format.blue, format.alpha};
    for (int c = 0; c < picture.channels; ++c) {
      if (offsets[c] < 0) continue;
      if (format.wide) {
        std::memcpy(p + 2 * offsets[c], &s[c], 2);
      } else {
        p[offsets[c]] = static_cast<uint8_t>(s[c]);
      }
    }
  }
  return frame;
}

Picture PictureOf(const Format& format, const uint8_t* frame, int width, int height) {
  Picture picture{width, height, format.alpha < 0 ? 3 : 4, format.wide, {}};
  const std::size_t pixels = static_cast<std::size_t>(width) * height;
  const int offsets[4] = {format.red, format.green, format.blue, format.alpha};
  for (std::size_t i = 0; i < pixels; ++i) {
    const uint8_t* p = frame + i * static_cast<std::size_t>(format.bytes);
    for (int c = 0; c < picture.channels; ++c) {
      uint16_t v = p[offsets[c]];
      if (format.wide) std::memcpy(&v, p + 2 * offsets[c], 2);
      picture.samples.push_back(v);
    }
  }
  return picture;
}

// Random pixels, a third of them near the From colour so that the effect
// changes them; alpha varied.
Picture RandomPicture(int width, int height, int channels, bool wide, unsigned seed) {
  std::mt19937 random(seed);
  const int top = wide ? 65535 : 255;
  std::uniform_int_distribution<int> any(0, top), near(-top / 10, top / 10);
  Picture picture{width, height, channels, wide, {}};
  const int orange[3] = {top, top * 165 / 255, 0};
  for (int i = 0; i < width * height; ++i) {
    const bool close = i % 3 == 0;
    for (int c = 0; c < 3; ++c)
      picture.samples.push_back(
          static_cast<uint16_t>(close ? std::clamp(orange[c] + near(random), 0, top) : any(random)));
    if (channels == 4) picture.samples.push_back(static_cast<uint16_t>(i % 5 == 0 ? top : any(random)));
  }
  return picture;
}

void ExpectSamePicture(const Picture& rendered, const Picture& element, const std::string& what) {
  ASSERT_EQ(rendered.width, element.width) << what;
  ASSERT_EQ(rendered.height, element.height) << what;
  ASSERT_EQ(rendered.channels, element.channels) << what;
  ASSERT_EQ(rendered.wide, element.wide) << what;
  std::size_t differ = 0, first = 0;
  for (std::size_t i = rendered.samples.size(); i-- > 0;)
    if (rendered.samples[i] != element.samples[i]) ++differ, first = i;
  EXPECT_EQ(differ, 0u) << what << ": first at sample " << first << ": render " << rendered.samples[first]
                        << ", element " << element.samples[first];
}

void SetProperties(GstElement* element, const Settings& settings) {
  for (const auto& [word, value] : settings) gst_util_set_object_arg(G_OBJECT(element), word.c_str(), value.c_str());
}

class GstElementTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The plug-in is found in its build folder; GStreamer keeps this
    // registry apart from the user's.
    static const std::string registry =
        (fs::temp_directory_path() / ("huevane-gst-registry-" + std::to_string(getpid()) + ".bin")).string();
    setenv("GST_REGISTRY", registry.c_str(), 1);
    setenv("GST_PLUGIN_PATH", HUEVANE_GST_PLUGIN_DIR, 1);
#ifdef HUEVANE_SANITIZED
    // Plug-ins are scanned in this process, not in GStreamer's scanner: a
    // sanitizer build's plug-in loads only where the sanitizer's runtime is.
    // Only the system plug-ins the tests use are scanned, so that the
    // sanitizer sees no other library's threads or memory.
    setenv("GST_REGISTRY_FORK", "no", 1);
    static const fs::path system = fs::temp_directory_path() / ("huevane-gst-system-" + std::to_string(getpid()));
    fs::create_directories(system);
    for (const char* name : {"libgstcoreelements.so", "libgstapp.so", "libgstvideotestsrc.so", "libgstpng.so"}) {
      const fs::path from = fs::path(HUEVANE_GST_SYSTEM_PLUGINS) / name;
      std::error_code ignored;
      if (fs::exists(from) && !fs::exists(system / name)) fs::create_symlink(from, system / name, ignored);
    }
    setenv("GST_PLUGIN_SYSTEM_PATH", system.c_str(), 1);
#endif
    gst_init(nullptr, nullptr);
  }

  void SetUp() override {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(test->test_suite_name()) + "-" + test->name();
    for (char& c : name)
      if (c == '/') c = '-';
    folder_ = fs::temp_directory_path() / ("huevane-gst-" + std::to_string(getpid()) + "-" + name);
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(folder_);
  }

  // `huevane render` of a picture with settings: the picture it writes.
  Picture Render(const Picture& picture, const Settings& settings) {
    const fs::path in = folder_ / ("in" + std::to_string(renders_) + ".png");
    const fs::path out = folder_ / ("out" + std::to_string(renders_++) + ".png");
    WritePng(in, picture);
    std::vector<std::string> args = {"render", "-q", in.string(), out.string()};
    for (const auto& [word, value] : settings) args.push_back("--" + word + "=" + value);
    const ProgramRun run = RunProgram(HUEVANE_PROGRAM, args, folder_);
    EXPECT_TRUE(run.exited && run.code == 0) << run.err;
    return ReadPng(out);
  }

  // The element's output for one frame of `format` through the harness.
  Picture ThroughElement(GstHarness* harness, const Format& format, const Picture& picture, GstClockTime pts) {
    std::vector<uint8_t> bytes = FrameOf(format, picture);
    GstBuffer* buffer = gst_buffer_new_memdup(bytes.data(), bytes.size());
    GST_BUFFER_PTS(buffer) = pts;
    GST_BUFFER_DURATION(buffer) = GST_SECOND / 25;
    EXPECT_EQ(gst_harness_push(harness, buffer), GST_FLOW_OK);
    GstBuffer* result = gst_harness_pull(harness);
    EXPECT_NE(result, nullptr);
    if (result == nullptr) return {};
    GstMapInfo map;
    EXPECT_TRUE(gst_buffer_map(result, &map, GST_MAP_READ));
    EXPECT_EQ(map.size, bytes.size());
    Picture out = PictureOf(format, map.data, picture.width, picture.height);
    gst_buffer_unmap(result, &map);
    gst_buffer_unref(result);
    return out;
  }

  static std::string Caps(const Format& format, int width, int height) {
    return std::string("video/x-raw,format=") + format.name + ",width=" + std::to_string(width) +
           ",height=" + std::to_string(height) + ",framerate=25/1";
  }

  fs::path folder_;
  int renders_ = 0;
};

TEST_F(GstElementTest, FactoryIsAVideoEffect) {
  GstElementFactory* factory = gst_element_factory_find("huevane");
  ASSERT_NE(factory, nullptr) << "the plug-in in " << HUEVANE_GST_PLUGIN_DIR << " was not registered";
  EXPECT_STREQ(gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS), "Filter/Effect/Video");
  gst_object_unref(factory);
}

// Every control is a controllable property named by its option word, of
// its kind, with the effect's own range, default and choice words.
TEST_F(GstElementTest, PropertiesAreTheEffectsControls) {
  GstElement* element = gst_element_factory_make("huevane", nullptr);
  ASSERT_NE(element, nullptr);
  const std::vector<Control> controls = EffectControls();
  std::vector<std::string> words;
  for (const Control& control : controls) {
    words.push_back(control.word);
    GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(element), control.word.c_str());
    ASSERT_NE(spec, nullptr) << control.word;
    EXPECT_TRUE(spec->flags & GST_PARAM_CONTROLLABLE) << control.word;
    EXPECT_TRUE((spec->flags & G_PARAM_READWRITE) == G_PARAM_READWRITE) << control.word;
    switch (control.kind) {
      case Kind::kColour:
        ASSERT_TRUE(G_IS_PARAM_SPEC_STRING(spec)) << control.word;
        EXPECT_EQ(G_PARAM_SPEC_STRING(spec)->default_value,
                  huevane::controls::HexColour(control.definition.u.color.defaultValue));
        break;
      case Kind::kSlider: {
        ASSERT_TRUE(G_IS_PARAM_SPEC_DOUBLE(spec)) << control.word;
        const auto units = huevane::controls::SliderUnitsOf(control);
        EXPECT_EQ(G_PARAM_SPEC_DOUBLE(spec)->minimum, units.min) << control.word;
        EXPECT_EQ(G_PARAM_SPEC_DOUBLE(spec)->maximum, units.max) << control.word;
        EXPECT_EQ(G_PARAM_SPEC_DOUBLE(spec)->default_value, units.defaultValue) << control.word;
        break;
      }
      case Kind::kChoice: {
        ASSERT_TRUE(G_IS_PARAM_SPEC_ENUM(spec)) << control.word;
        GEnumClass* enums = G_PARAM_SPEC_ENUM(spec)->enum_class;
        ASSERT_EQ(enums->n_values, control.choiceWords.size()) << control.word;
        for (guint i = 0; i < enums->n_values; ++i) {
          EXPECT_EQ(enums->values[i].value_nick, control.choiceWords[i]) << control.word;
          EXPECT_EQ(enums->values[i].value, static_cast<int>(i) + 1) << control.word;
        }
        EXPECT_EQ(G_PARAM_SPEC_ENUM(spec)->default_value, huevane::controls::DefaultChoice(control));
        break;
      }
      case Kind::kCheckbox:
        ASSERT_TRUE(G_IS_PARAM_SPEC_BOOLEAN(spec)) << control.word;
        EXPECT_EQ(G_PARAM_SPEC_BOOLEAN(spec)->default_value, control.definition.u.checkbox.defaultValue != 0);
        break;
    }
  }
  // The command line's option words.
  EXPECT_EQ(words, (std::vector<std::string>{"from", "to", "change", "by", "hue-tolerance", "lightness-tolerance",
                                             "saturation-tolerance", "softness", "matte"}));
  gst_object_unref(element);
}

struct Warnings {
  std::vector<std::string> texts;
  static void Handler(const gchar*, GLogLevelFlags, const gchar* message, gpointer data) {
    static_cast<Warnings*>(data)->texts.emplace_back(message);
  }
};

// Colours in any form the command line takes; a bad one is a warning
// naming the property and the value, and the old value stays.
TEST_F(GstElementTest, ColoursAreReadAsTheCommandLineReadsThem) {
  GstElement* element = gst_element_factory_make("huevane", nullptr);
  ASSERT_NE(element, nullptr);
  const std::pair<const char*, const char*> good[] = {
      {"orange", "#ffa500"}, {"#2040FF", "#2040ff"}, {"rgb(255, 128, 0)", "#ff8000"}, {"hsl(120, 100%, 50%)", "#00ff00"},
      {"10,20,30", "#0a141e"}};
  for (const auto& [text, hex] : good) {
    g_object_set(element, "to", text, nullptr);
    gchar* value = nullptr;
    g_object_get(element, "to", &value, nullptr);
    EXPECT_STREQ(value, hex) << text;
    g_free(value);
  }
  g_object_set(element, "from", "#123456", nullptr);
  Warnings warnings;
  const guint handler = g_log_set_handler(nullptr, G_LOG_LEVEL_WARNING, &Warnings::Handler, &warnings);
  g_object_set(element, "from", "oragne", nullptr);
  g_object_set(element, "from", "rgba(1, 2, 3, 0.5)", nullptr);
  g_log_remove_handler(nullptr, handler);
  gchar* value = nullptr;
  g_object_get(element, "from", &value, nullptr);
  EXPECT_STREQ(value, "#123456");
  g_free(value);
  ASSERT_EQ(warnings.texts.size(), 2u);
  EXPECT_NE(warnings.texts[0].find("from \"oragne\""), std::string::npos) << warnings.texts[0];
  EXPECT_NE(warnings.texts[0].find("did you mean orange?"), std::string::npos) << warnings.texts[0];
  EXPECT_NE(warnings.texts[0].find("#123456"), std::string::npos) << warnings.texts[0];
  EXPECT_NE(warnings.texts[1].find("from \"rgba(1, 2, 3, 0.5)\""), std::string::npos) << warnings.texts[1];
  gst_object_unref(element);
}

// Its formats are accepted on both pads, others refused.
TEST_F(GstElementTest, CapsAreThePackedRgbFormats) {
  GstElement* element = gst_element_factory_make("huevane", nullptr);
  ASSERT_NE(element, nullptr);
  GstPad* sink = gst_element_get_static_pad(element, "sink");
  GstPad* src = gst_element_get_static_pad(element, "src");
  for (const char* format : {"RGBA", "BGRA", "ARGB", "ABGR", "RGBx", "BGRx", "xRGB", "xBGR", "ARGB64", "I420",
                             "RGB", "RGBA64_LE", "NV12", "GRAY8"}) {
    const bool taken = std::string(format).size() == 4 ? std::strcmp(format, "I420") != 0 && std::strcmp(format, "NV12") != 0
                                                       : std::strcmp(format, "ARGB64") == 0;
    GstCaps* caps = gst_caps_from_string(
        (std::string("video/x-raw,format=") + format + ",width=64,height=48,framerate=25/1").c_str());
    EXPECT_EQ(gst_pad_query_accept_caps(sink, caps) != FALSE, taken) << format;
    EXPECT_EQ(gst_pad_query_accept_caps(src, caps) != FALSE, taken) << format;
    gst_caps_unref(caps);
  }
  gst_object_unref(sink);
  gst_object_unref(src);
  gst_object_unref(element);

  // A format it does not take fails to negotiate in a pipeline.
  GError* error = nullptr;
  GstElement* pipeline =
      gst_parse_launch("videotestsrc num-buffers=1 ! video/x-raw,format=I420 ! huevane ! fakesink", &error);
  ASSERT_NE(pipeline, nullptr) << (error ? error->message : "");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(pipeline);
  GstMessage* message = gst_bus_timed_pop_filtered(bus, 10 * GST_SECOND,
                                                   static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_EOS));
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(GST_MESSAGE_TYPE(message), GST_MESSAGE_ERROR);
  gst_message_unref(message);
  gst_object_unref(bus);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
}

// Every format's frames are `huevane render` of the same pixels, at 8 bits,
// and at 16 for ARGB64: a frame small enough to render on one thread and
// one that renders in bands on the worker pool, with the built-in effect
// and with the effect library the effect property names.
class GstFormatTest : public GstElementTest, public ::testing::WithParamInterface<Format> {};

TEST_P(GstFormatTest, FramesAreTheRendersOfTheirPixels) {
  const Format& format = GetParam();
  const std::pair<int, int> sizes[] = {{37, 23}, {301, 131}};
  for (const bool loaded : {false, true}) {
    for (const auto& [width, height] : sizes) {
      GstHarness* harness = gst_harness_new("huevane");
      SetProperties(harness->element, kSettings);
      if (loaded) g_object_set(harness->element, "effect", HUEVANE_EFFECT_MODULE, nullptr);
      const std::string caps = Caps(format, width, height);
      gst_harness_set_caps_str(harness, caps.c_str(), caps.c_str());
      const Picture picture =
          RandomPicture(width, height, format.alpha < 0 ? 3 : 4, format.wide, static_cast<unsigned>(width));
      const Picture element = ThroughElement(harness, format, picture, 0);
      ExpectSamePicture(Render(picture, kSettings), element,
                        std::string(format.name) + " " + std::to_string(width) + "x" + std::to_string(height) +
                            (loaded ? " (effect property)" : ""));
      gst_harness_teardown(harness);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, GstFormatTest, ::testing::ValuesIn(kFormats),
                         [](const ::testing::TestParamInfo<Format>& info) { return std::string(info.param.name); });

// A property keyframed with a trigger control source: the frames before the
// change are renders with the first value, those after with the second.
TEST_F(GstElementTest, ControlledPropertyChangesAtItsTimestamp) {
  const Format& format = kFormats[0];
  const int width = 64, height = 40;
  GstHarness* harness = gst_harness_new("huevane");
  SetProperties(harness->element, kSettings);
  GstControlSource* source = gst_trigger_control_source_new();
  const GstClockTime frame = GST_SECOND / 25;
  gst_timed_value_control_source_set(GST_TIMED_VALUE_CONTROL_SOURCE(source), 0, 0.05);
  gst_timed_value_control_source_set(GST_TIMED_VALUE_CONTROL_SOURCE(source), 2 * frame, 0.7);
  ASSERT_TRUE(gst_object_add_control_binding(
      GST_OBJECT(harness->element),
      gst_direct_control_binding_new_absolute(GST_OBJECT(harness->element), "hue-tolerance", source)));
  const std::string caps = Caps(format, width, height);
  gst_harness_set_caps_str(harness, caps.c_str(), caps.c_str());
  const Picture picture = RandomPicture(width, height, 4, false, 7);
  Settings before = kSettings, after = kSettings;
  for (auto& [word, value] : before)
    if (word == "hue-tolerance") value = "0.05";
  for (auto& [word, value] : after)
    if (word == "hue-tolerance") value = "0.7";
  const Picture first = Render(picture, before), second = Render(picture, after);
  ASSERT_NE(first.samples, second.samples) << "the fixture must tell the two values apart";
  for (int i = 0; i < 4; ++i)
    ExpectSamePicture(i < 2 ? first : second, ThroughElement(harness, format, picture, i * frame),
                      "frame " + std::to_string(i));
  gst_object_unref(source);
  gst_harness_teardown(harness);
}

// A frame the element alone holds is rendered in its own buffer, with no
// buffer taken for the output; a frame whose memory another buffer shares
// (as the branches of a tee share it) is rendered into a new buffer, and
// the shared pixels stay as they were. Each is the render of its pixels.
TEST_F(GstElementTest, FramesItAloneHoldsAreRenderedInPlace) {
  const Format& format = kFormats[0];
  const int width = 301, height = 131;  // rendered on several threads
  GstHarness* harness = gst_harness_new("huevane");
  SetProperties(harness->element, kSettings);
  const std::string caps = Caps(format, width, height);
  gst_harness_set_caps_str(harness, caps.c_str(), caps.c_str());
  const Picture picture = RandomPicture(width, height, 4, false, 11);
  const Picture rendered = Render(picture, kSettings);
  const std::vector<uint8_t> bytes = FrameOf(format, picture);
  for (const bool shared : {false, true}) {
    const std::string what = shared ? "shared memory" : "its own memory";
    GstBuffer* buffer = gst_buffer_new_memdup(bytes.data(), bytes.size());
    GstBuffer* other = shared ? gst_buffer_copy(buffer) : nullptr;  // the same memory
    ASSERT_EQ(gst_harness_push(harness, buffer), GST_FLOW_OK) << what;
    GstBuffer* result = gst_harness_pull(harness);
    ASSERT_NE(result, nullptr) << what;
    // The pushed buffer lived until its output was made, so a new output
    // buffer cannot have its address.
    EXPECT_EQ(result == buffer, !shared) << what;
    GstMapInfo map;
    ASSERT_TRUE(gst_buffer_map(result, &map, GST_MAP_READ));
    ExpectSamePicture(rendered, PictureOf(format, map.data, width, height), what);
    gst_buffer_unmap(result, &map);
    gst_buffer_unref(result);
    if (other != nullptr) {
      ASSERT_TRUE(gst_buffer_map(other, &map, GST_MAP_READ));
      EXPECT_TRUE(map.size == bytes.size() && std::memcmp(map.data, bytes.data(), bytes.size()) == 0)
          << "the shared pixels changed";
      gst_buffer_unmap(other, &map);
      gst_buffer_unref(other);
    }
  }
  gst_harness_teardown(harness);
}

// Two elements with their own settings in one pipeline, each on its own
// streaming thread: each frame is its own element's render.
TEST_F(GstElementTest, SeveralElementsRenderAtOnce) {
#ifdef HUEVANE_THREAD_SANITIZER
  // GLib's locks are futexes the race checker does not see, so every buffer
  // a pipeline's queue hands from one thread to the next looks unguarded.
  GTEST_SKIP() << "a pipeline of queues hands buffers between threads through GLib's futex locks, which the race "
                  "checker cannot see";
#endif
  const int width = 320, height = 120, frames = 4;
  GError* error = nullptr;
  const std::string caps = "video/x-raw,format=RGBA,width=" + std::to_string(width) +
                           ",height=" + std::to_string(height) + ",framerate=25/1";
  GstElement* pipeline = gst_parse_launch(
      ("videotestsrc pattern=smpte num-buffers=" + std::to_string(frames) + " ! " + caps +
       " ! tee name=t t. ! queue ! huevane name=a ! appsink name=outa sync=false "
       "t. ! queue ! huevane name=b ! appsink name=outb sync=false t. ! queue ! appsink name=original sync=false")
          .c_str(),
      &error);
  ASSERT_NE(pipeline, nullptr) << (error ? error->message : "");
  GstElement* a = gst_bin_get_by_name(GST_BIN(pipeline), "a");
  GstElement* b = gst_bin_get_by_name(GST_BIN(pipeline), "b");
  const Settings settingsA = {{"from", "#ff0000"}, {"to", "#00ff00"}, {"hue-tolerance", "0.2"}};
  const Settings settingsB = {{"from", "#0000ff"}, {"to", "yellow"}, {"change", "all"}, {"softness", "0"}};
  SetProperties(a, settingsA);
  SetProperties(b, settingsB);
  std::map<std::string, std::vector<Picture>> pulled;
  ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  for (const char* name : {"original", "outa", "outb"}) {
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), name);
    for (int i = 0; i < frames; ++i) {
      GstSample* sample = nullptr;
      g_signal_emit_by_name(sink, "pull-sample", &sample);
      ASSERT_NE(sample, nullptr) << name << " frame " << i;
      GstMapInfo map;
      ASSERT_TRUE(gst_buffer_map(gst_sample_get_buffer(sample), &map, GST_MAP_READ));
      pulled[name].push_back(PictureOf(kFormats[0], map.data, width, height));
      gst_buffer_unmap(gst_sample_get_buffer(sample), &map);
      gst_sample_unref(sample);
    }
    gst_object_unref(sink);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  for (int i = 0; i < frames; ++i) {
    const Picture& original = pulled["original"][static_cast<std::size_t>(i)];
    ExpectSamePicture(Render(original, settingsA), pulled["outa"][static_cast<std::size_t>(i)], "a");
    ExpectSamePicture(Render(original, settingsB), pulled["outb"][static_cast<std::size_t>(i)], "b");
  }
  gst_object_unref(a);
  gst_object_unref(b);
  gst_object_unref(pipeline);
}

// An element whose effect library is not there fails to start, with an
// error naming where it looked; so does gst-launch-1.0.
TEST_F(GstElementTest, NoEffectFoundFailsTheStateChange) {
  const std::string missing = (folder_ / "nowhere" / "huevane.so").string();
  GstElement* pipeline = gst_pipeline_new(nullptr);
  GstElement* source = gst_element_factory_make("videotestsrc", nullptr);
  GstElement* element = gst_element_factory_make("huevane", nullptr);
  GstElement* sink = gst_element_factory_make("fakesink", nullptr);
  ASSERT_TRUE(source && element && sink);
  g_object_set(element, "effect", missing.c_str(), nullptr);
  gst_bin_add_many(GST_BIN(pipeline), source, element, sink, nullptr);
  ASSERT_TRUE(gst_element_link_many(source, element, sink, nullptr));
  EXPECT_EQ(gst_element_set_state(pipeline, GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
  GstBus* bus = gst_element_get_bus(pipeline);
  GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
  ASSERT_NE(message, nullptr);
  GError* error = nullptr;
  gchar* debug = nullptr;
  gst_message_parse_error(message, &error, &debug);
  EXPECT_EQ(GST_MESSAGE_SRC(message), GST_OBJECT(element));
  EXPECT_NE(std::string(error->message).find(missing), std::string::npos) << error->message;
  EXPECT_NE(std::string(error->message).find("No effect found"), std::string::npos) << error->message;
  g_error_free(error);
  g_free(debug);
  gst_message_unref(message);
  gst_object_unref(bus);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);

#ifdef HUEVANE_SANITIZED
  return;  // gst-launch-1.0 cannot load a sanitizer build's plug-in
#endif
  const ProgramRun run = RunProgram(
      HUEVANE_GST_LAUNCH, {"-q", "videotestsrc", "num-buffers=1", "!", "huevane", "effect=" + missing, "!", "fakesink"},
      folder_);
  EXPECT_TRUE(run.exited && run.code != 0);
  EXPECT_NE((run.out + run.err).find("No effect found: " + missing), std::string::npos) << run.out << run.err;
}

// gst-launch-1.0 with the element between a PNG decoder and encoder writes
// what `huevane render` writes, its properties given as on the command line.
TEST_F(GstElementTest, GstLaunchWritesTheRender) {
#ifdef HUEVANE_SANITIZED
  GTEST_SKIP() << "a sanitizer build's plug-in loads only into programs built with its runtime";
#endif
  const Picture picture = RandomPicture(97, 61, 4, false, 3);
  WritePng(folder_ / "launch-in.png", picture);
  std::vector<std::string> args = {"-q", "filesrc", "location=" + (folder_ / "launch-in.png").string(), "!", "pngdec",
                                   "!", "huevane"};
  for (const auto& [word, value] : kSettings) args.push_back(word + "=" + value);
  args.insert(args.end(), {"!", "pngenc", "!", "filesink", "location=" + (folder_ / "launch-out.png").string()});
  const ProgramRun run = RunProgram(HUEVANE_GST_LAUNCH, args, folder_);
  ASSERT_TRUE(run.exited && run.code == 0) << run.out << run.err;
  ExpectSamePicture(Render(picture, kSettings), ReadPng(folder_ / "launch-out.png"), "gst-launch-1.0");
}

}  // namespace
