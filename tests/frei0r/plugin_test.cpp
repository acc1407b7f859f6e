// The frei0r plug-in loaded from its built file, as a frei0r application
// loads it, and driven through its f0r_* functions: its parameters, the
// values it hands the effect, its frames against the standalone host's
// render of the effect library with the same settings, and the ways
// applications call it from several threads.
#include <dlfcn.h>

extern "C" {
#include <frei0r.h>
}

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/host_interface.h"
#include "runtime/host.h"
#include "tests/support/random.h"

namespace {

using huevane::runtime::Depth;
using huevane::runtime::EffectLibrary;
using huevane::runtime::Host;
using huevane::runtime::Image;

// The plug-in's functions, from the built module.
struct Plugin {
  void* module = nullptr;
  int (*init)();
  void (*deinit)();
  void (*pluginInfo)(f0r_plugin_info_t*);
  void (*paramInfo)(f0r_param_info_t*, int);
  f0r_instance_t (*construct)(unsigned, unsigned);
  void (*destruct)(f0r_instance_t);
  void (*setParam)(f0r_instance_t, f0r_param_t, int);
  void (*getParam)(f0r_instance_t, f0r_param_t, int);
  void (*update)(f0r_instance_t, double, const uint32_t*, uint32_t*);
};

template <typename F>
void Find(void* module, const char* name, F*& function) {
  function = reinterpret_cast<F*>(dlsym(module, name));
  ASSERT_NE(function, nullptr) << name;
}

const Plugin& LoadedPlugin() {
  static Plugin plugin = [] {
    Plugin p;
    p.module = dlopen(HUEVANE_FREI0R_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(p.module, nullptr) << dlerror();
    if (p.module == nullptr) return p;
    Find(p.module, "f0r_init", p.init);
    Find(p.module, "f0r_deinit", p.deinit);
    Find(p.module, "f0r_get_plugin_info", p.pluginInfo);
    Find(p.module, "f0r_get_param_info", p.paramInfo);
    Find(p.module, "f0r_construct", p.construct);
    Find(p.module, "f0r_destruct", p.destruct);
    Find(p.module, "f0r_set_param_value", p.setParam);
    Find(p.module, "f0r_get_param_value", p.getParam);
    Find(p.module, "f0r_update", p.update);
    EXPECT_EQ(p.init(), 1);
    return p;
  }();
  return plugin;
}

// Frei0r parameter indices, in the effect's order.
enum { kFrom, kTo, kChange, kChangeBy, kHue, kLightness, kSaturation, kSoftness, kMatte, kCount };

// Settings as frei0r values, every double from 0 to 1: a choice of n is
// round(x (n - 1)), a tolerance 2 x and the softness x in the effect's
// units. The defaults: every component, a hue tolerance of 0.5.
struct Settings {
  f0r_param_color_t from{1, 0.25f, 0}, to{0, 0.4f, 1};
  double change = 1, changeBy = 0, hue = 0.25, lightness = 0.5, saturation = 0.5, softness = 0.5;
  bool matte = false;
};

void Apply(const Plugin& plugin, f0r_instance_t instance, Settings s) {
  double matte = s.matte ? 1.0 : 0.0;
  plugin.setParam(instance, &s.from, kFrom);
  plugin.setParam(instance, &s.to, kTo);
  plugin.setParam(instance, &s.change, kChange);
  plugin.setParam(instance, &s.changeBy, kChangeBy);
  plugin.setParam(instance, &s.hue, kHue);
  plugin.setParam(instance, &s.lightness, kLightness);
  plugin.setParam(instance, &s.saturation, kSaturation);
  plugin.setParam(instance, &s.softness, kSoftness);
  plugin.setParam(instance, &matte, kMatte);
}

uint8_t Byte(float component) { return static_cast<uint8_t>(std::lround(component * 255.0)); }
Fixed ToFixed(double units) { return static_cast<Fixed>(std::llround(units * 65536.0)); }

// Rows of RGBA8888 pixels: colours from the whole cube and every alpha.
std::vector<uint32_t> Frame(unsigned width, unsigned height, uint32_t seed) {
  huevane::test_support::Lcg random{seed};
  std::vector<uint32_t> frame(std::size_t{width} * height);
  for (uint32_t& pixel : frame) pixel = random.Next() | (random.Next() << 24);
  return frame;
}

// The effect library rendering the same frame through the standalone host
// on one thread, as `huevane render` does: the reference for every frame.
std::vector<uint32_t> Reference(const std::vector<uint32_t>& rgba, unsigned width, unsigned height,
                                const Settings& s) {
  static std::unique_ptr<EffectLibrary> library = [] {
    std::string error;
    auto loaded = EffectLibrary::Load(HUEVANE_EFFECT_MODULE, &error);
    EXPECT_NE(loaded, nullptr) << error;
    return loaded;
  }();
  Host host(library->entry());
  EXPECT_EQ(host.GlobalInit(), 0);
  EXPECT_EQ(host.DefineParams(), 0);
  host.SetThreads(1);
  host.ParamById(1)->u.color.value = {255, Byte(s.from.r), Byte(s.from.g), Byte(s.from.b)};
  host.ParamById(2)->u.color.value = {255, Byte(s.to.r), Byte(s.to.g), Byte(s.to.b)};
  host.ParamById(3)->u.popup.value = static_cast<int32_t>(std::lround(s.change * 3)) + 1;
  host.ParamById(4)->u.popup.value = static_cast<int32_t>(std::lround(s.changeBy)) + 1;
  host.ParamById(5)->u.slider.value = ToFixed(2 * s.hue);
  host.ParamById(6)->u.slider.value = ToFixed(2 * s.lightness);
  host.ParamById(7)->u.slider.value = ToFixed(2 * s.saturation);
  host.ParamById(8)->u.slider.value = ToFixed(s.softness);
  host.ParamById(9)->u.checkbox.value = s.matte ? 1 : 0;
  Image input(static_cast<int>(width), static_cast<int>(height), Depth::k8);
  Image output(static_cast<int>(width), static_cast<int>(height), Depth::k8);
  const auto* bytes = reinterpret_cast<const uint8_t*>(rgba.data());
  for (unsigned y = 0; y < height; ++y)
    for (unsigned x = 0; x < width; ++x) {
      const uint8_t* p = bytes + (std::size_t{y} * width + x) * 4;
      input.At8(static_cast<int>(x), static_cast<int>(y)) = {p[3], p[0], p[1], p[2]};
    }
  EXPECT_EQ(host.RenderFrame(input, output), 0);
  std::vector<uint32_t> result(rgba.size());
  auto* out = reinterpret_cast<uint8_t*>(result.data());
  for (unsigned y = 0; y < height; ++y)
    for (unsigned x = 0; x < width; ++x) {
      const Pixel8 p = output.At8(static_cast<int>(x), static_cast<int>(y));
      uint8_t* o = out + (std::size_t{y} * width + x) * 4;
      o[0] = p.red, o[1] = p.green, o[2] = p.blue, o[3] = p.alpha;
    }
  host.GlobalRelease();
  return result;
}

TEST(Frei0rPlugin, DescribesTheEffectsControlsInTheEffectsOrder) {
  const Plugin& plugin = LoadedPlugin();
  f0r_plugin_info_t info{};
  plugin.pluginInfo(&info);
  EXPECT_STREQ(info.name, "Huevane");
  EXPECT_EQ(info.plugin_type, F0R_PLUGIN_TYPE_FILTER);
  EXPECT_EQ(info.color_model, F0R_COLOR_MODEL_RGBA8888);
  EXPECT_EQ(info.major_version, 1);
  EXPECT_EQ(info.minor_version, 0);
  ASSERT_EQ(info.num_params, kCount);

  struct Expected {
    const char* name;
    int type;
    const char* explained;  // a part of the explanation
  } const expected[] = {
      {"From", F0R_PARAM_COLOR, "default #ffffff"},
      {"To", F0R_PARAM_COLOR, "default #ffffff"},
      {"Change", F0R_PARAM_DOUBLE,
       "picks the choice round(x * 3): 0 = Hue, 0.333333 = Hue & Lightness, 0.666667 = Hue & Saturation, "
       "1 = Hue, Lightness & Saturation; default 0"},
      {"Change By", F0R_PARAM_DOUBLE, "round(x * 1): 0 = Setting To Color, 1 = Transforming To Color"},
      {"Hue", F0R_PARAM_DOUBLE,
       "Tolerance / Hue: x from 0 to 1 sets the slider to x * 2, from 0 to 2 (usually 0 to 1: x from 0 to 0.5); "
       "default 0.05 (0.1 on the slider)"},
      {"Lightness", F0R_PARAM_DOUBLE, "x * 2, from 0 to 2 (usually 0 to 1: x from 0 to 0.5); default 0.5 (1 on"},
      {"Saturation", F0R_PARAM_DOUBLE, "x * 2, from 0 to 2 (usually 0 to 1: x from 0 to 0.5); default 0.5 (1 on"},
      {"Softness", F0R_PARAM_DOUBLE, "sets the slider to x, from 0 to 1; default 0.5"},
      {"View Correction Matte", F0R_PARAM_BOOL, "default off"},
  };
  for (int i = 0; i < kCount; ++i) {
    f0r_param_info_t param{};
    plugin.paramInfo(&param, i);
    EXPECT_STREQ(param.name, expected[i].name) << i;
    EXPECT_EQ(param.type, expected[i].type) << i;
    ASSERT_NE(param.explanation, nullptr);
    EXPECT_NE(std::string(param.explanation).find(expected[i].explained), std::string::npos)
        << i << ": " << param.explanation;
  }
}

std::string ReadText(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return "";
  std::string text;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
  std::fclose(file);
  return text;
}

// The descriptions the build writes for the editors' user interfaces: every
// parameter under its frei0r name, with the widget and range it needs. The
// plug-in takes doubles from 0 to 1: Kdenlive shows a slider in the effect's
// units by its factor, a list's texts stand for the doubles of the choices,
// and MLT's metadata has the range 0 to 1 with the decimals of a step of
// 0.001 in the effect's units.
TEST(Frei0rPlugin, EditorDescriptionsGiveEveryParameterItsWidget) {
  const Plugin& plugin = LoadedPlugin();
  const std::string xml = ReadText(std::string(HUEVANE_FREI0R_DESCRIPTIONS) + "/frei0r_huevane.xml");
  const std::string yml = ReadText(std::string(HUEVANE_FREI0R_DESCRIPTIONS) + "/filter_frei0r.huevane.yml");
  ASSERT_FALSE(xml.empty());
  ASSERT_FALSE(yml.empty());
  EXPECT_NE(xml.find("<effect tag=\"frei0r.huevane\""), std::string::npos);
  for (int i = 0; i < kCount; ++i) {
    f0r_param_info_t info{};
    plugin.paramInfo(&info, i);
    EXPECT_NE(xml.find("name=\"" + std::string(info.name) + "\""), std::string::npos) << info.name;
    EXPECT_NE(yml.find("identifier: \"" + std::string(info.name) + "\""), std::string::npos) << info.name;
  }
  const char* const widgets[] = {
      R"(<parameter type="color" name="From" default="#ffffff">)",
      R"(<parameter type="list" name="Change" default="0" paramlist="0;0.333333;0.666667;1">)",
      // The list's texts are comma-separated: a comma inside one is dropped.
      "<paramlistdisplay>Hue,Hue &amp; Lightness,Hue &amp; Saturation,Hue Lightness &amp; Saturation</paramlistdisplay>",
      R"(<parameter type="list" name="Change By" default="0" paramlist="0;1">)",
      R"(<parameter type="animated" name="Hue" default="0.1" min="0" max="2" factor="2" decimals="3">)",
      R"(<parameter type="animated" name="Softness" default="0.5" min="0" max="1" factor="1" decimals="3">)",
      R"(<parameter type="bool" name="View Correction Matte" default="0">)",
  };
  for (const char* widget : widgets) EXPECT_NE(xml.find(widget), std::string::npos) << widget;
  EXPECT_EQ(xml.find("offset="), std::string::npos) << "every slider starts at 0";
  const char* const fields[] = {
      "  - identifier: \"Change\"\n",
      "    type: float\n    widget: combo\n    scale: 6\n    minimum: 0\n    maximum: 1\n    default: 0\n"
      "    values:\n      - \"0\"\n      - \"0.333333\"\n      - \"0.666667\"\n      - \"1\"\n",
      "0.666667 = Hue & Saturation, 1 = Hue, Lightness & Saturation",
      "  - identifier: \"Hue\"\n",
      "    scale: 4\n    minimum: 0\n    maximum: 1\n    default: 0.05\n",
      "    scale: 3\n    minimum: 0\n    maximum: 1\n    default: 0.5\n",  // Softness
  };
  for (const char* field : fields) EXPECT_NE(yml.find(field), std::string::npos) << field;
}

TEST(Frei0rPlugin, KeepsValuesAsTheEffectTakesThem) {
  const Plugin& plugin = LoadedPlugin();
  f0r_instance_t instance = plugin.construct(8, 8);
  ASSERT_NE(instance, nullptr);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A double parameter: the value given and the value read back.
  struct Row {
    const char* what;
    int index;
    double given, kept;
  } const rows[] = {
      {"slider, 2 x to the nearest 16.16 value", kHue, 0.05, 6554 / 131072.0},
      {"slider above 1: its maximum", kHue, 5, 1},
      {"slider below 0: its minimum", kSoftness, -1, 0},
      {"slider NaN: its minimum", kLightness, nan, 0},
      {"slider at the top of its outer range", kSaturation, 1, 1},
      {"choice of four at x", kChange, 2 / 3.0, 2 / 3.0},
      {"choice between two: the nearer", kChange, 0.9, 1},
      {"choice past 1: the last", kChangeBy, 7, 1},
      {"choice below 0: the first", kChange, -3, 0},
      {"checkbox just below one half: off", kMatte, 0.49, 0},
      {"checkbox from one half: on", kMatte, 0.5, 1},
  };
  for (const Row& row : rows) {
    double value = row.given, kept = -100;
    plugin.setParam(instance, &value, row.index);
    plugin.getParam(instance, &kept, row.index);
    EXPECT_EQ(kept, row.kept) << row.what;
  }
  // Colours: each component to the nearest 8-bit value, clamped to 0..1.
  f0r_param_color_t colour{0.5f, 1.7f, -0.2f}, kept{};
  plugin.setParam(instance, &colour, kTo);
  plugin.getParam(instance, &kept, kTo);
  EXPECT_EQ(kept.r, 128 / 255.0f);
  EXPECT_EQ(kept.g, 1.0f);
  EXPECT_EQ(kept.b, 0.0f);
  plugin.destruct(instance);
}

TEST(Frei0rPlugin, FramesAreTheStandaloneHostsRender) {
  const Plugin& plugin = LoadedPlugin();
  Settings changeAll;
  Settings transform;
  transform.changeBy = 1;
  transform.change = 0.4;  // round(1.2): Hue & Lightness
  Settings matte;
  matte.matte = true;
  Settings untouched;  // a hue tolerance of 0: the input copied
  untouched.hue = 0;
  Settings clamped;  // doubles above 1 render as 1, the sliders' maxima
  clamped.hue = 9, clamped.softness = 3, clamped.change = 4;
  Settings clampedUsed = clamped;
  clampedUsed.hue = 1, clampedUsed.softness = 1, clampedUsed.change = 1;
  struct Row {
    const char* what;
    unsigned width, height;
    Settings given, rendered;
  } const rows[] = {
      {"one pixel", 1, 1, changeAll, changeAll},
      {"odd size, all components set", 321, 241, changeAll, changeAll},
      {"transforming hue and lightness", 64, 48, transform, transform},
      {"correction matte", 33, 17, matte, matte},
      {"tolerance 0", 16, 16, untouched, untouched},
      {"sliders clamped to their ranges", 40, 30, clamped, clampedUsed},
  };
  for (const Row& row : rows) {
    const std::vector<uint32_t> in = Frame(row.width, row.height, row.width * 7 + row.height);
    std::vector<uint32_t> out(in.size(), 0xDEADBEEF);
    f0r_instance_t instance = plugin.construct(row.width, row.height);
    ASSERT_NE(instance, nullptr) << row.what;
    Apply(plugin, instance, row.given);
    plugin.update(instance, 0.0, in.data(), out.data());
    plugin.destruct(instance);
    EXPECT_EQ(out, Reference(in, row.width, row.height, row.rendered)) << row.what;
  }
}

// MLT's slice threading: one instance as tall as a slice, its f0r_update
// called at once from a thread per slice, each with its own rows. Under
// ThreadSanitizer this is also the race check. Settings change between
// frames, as applications set every parameter before each frame.
TEST(Frei0rPlugin, SlicesOnManyThreadsAtOnceEqualOneWholeFrame) {
  const Plugin& plugin = LoadedPlugin();
  // Slices large enough that the first to arrive may take the worker pool
  // while the others render on their own threads.
  constexpr unsigned kWidth = 384, kSliceRows = 96, kSlices = 6, kHeight = kSliceRows * kSlices;
  f0r_instance_t instance = plugin.construct(kWidth, kSliceRows);
  ASSERT_NE(instance, nullptr);
  for (int frame = 0; frame < 3; ++frame) {
    Settings settings;
    settings.hue = 0.1 + 0.15 * frame;
    settings.change = frame / 3.0;
    Apply(plugin, instance, settings);
    const std::vector<uint32_t> in = Frame(kWidth, kHeight, 100 + frame);
    std::vector<uint32_t> out(in.size());
    std::vector<std::thread> threads;
    for (unsigned slice = 0; slice < kSlices; ++slice) {
      const std::size_t offset = std::size_t{slice} * kSliceRows * kWidth;
      threads.emplace_back([&, offset] { plugin.update(instance, frame, in.data() + offset, out.data() + offset); });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(out, Reference(in, kWidth, kHeight, settings)) << "frame " << frame;
  }
  plugin.destruct(instance);
}

// MLT's real_time=-N and several editors' previews: an instance per thread,
// all rendering whole frames at once.
TEST(Frei0rPlugin, InstancesOnManyThreadsEqualOneRender) {
  const Plugin& plugin = LoadedPlugin();
  constexpr unsigned kWidth = 256, kHeight = 160;  // large enough for the pool's threads
  const std::vector<uint32_t> in = Frame(kWidth, kHeight, 5);
  const Settings settings;
  const std::vector<uint32_t> expected = Reference(in, kWidth, kHeight, settings);
  std::vector<std::vector<uint32_t>> outs(4, std::vector<uint32_t>(in.size()));
  std::vector<std::thread> threads;
  for (auto& out : outs) {
    threads.emplace_back([&] {
      f0r_instance_t instance = plugin.construct(kWidth, kHeight);
      Apply(plugin, instance, settings);
      for (int frame = 0; frame < 2; ++frame) plugin.update(instance, frame, in.data(), out.data());
      plugin.destruct(instance);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const auto& out : outs) EXPECT_EQ(out, expected);
}

TEST(Frei0rPlugin, CarelessCallsDoNothing) {
  const Plugin& plugin = LoadedPlugin();
  // A frame of no pixels: an instance that renders nothing.
  for (auto [width, height] : {std::pair{0u, 0u}, std::pair{0u, 5u}, std::pair{5u, 0u}}) {
    f0r_instance_t empty = plugin.construct(width, height);
    ASSERT_NE(empty, nullptr);
    uint32_t in = 0x11223344, out = 0x55667788;
    plugin.update(empty, 0, &in, &out);
    EXPECT_EQ(out, 0x55667788u);
    plugin.destruct(empty);
  }
  // Frames larger than any the plug-in renders are refused.
  EXPECT_EQ(plugin.construct(40000, 8), nullptr);
  EXPECT_EQ(plugin.construct(20000, 20000), nullptr);

  f0r_instance_t instance = plugin.construct(4, 4);
  ASSERT_NE(instance, nullptr);
  // Unknown parameter indices: nothing set, nothing read, info untouched.
  for (int index : {-1, int{kCount}, 1000}) {
    double value = 0.75, read = -5;
    plugin.setParam(instance, &value, index);
    plugin.getParam(instance, &read, index);
    EXPECT_EQ(read, -5) << index;
    f0r_param_info_t info{"untouched", 42, nullptr};
    plugin.paramInfo(&info, index);
    EXPECT_STREQ(info.name, "untouched");
    EXPECT_EQ(info.type, 42);
  }
  // Null values, instances and frames.
  double before = 0;
  plugin.getParam(instance, &before, kHue);
  plugin.setParam(instance, nullptr, kHue);
  plugin.getParam(instance, nullptr, kHue);
  double after = -1;
  plugin.getParam(instance, &after, kHue);
  EXPECT_EQ(after, before);
  double value = 0.5;
  plugin.setParam(nullptr, &value, kHue);
  plugin.getParam(nullptr, &value, kHue);
  plugin.update(nullptr, 0, nullptr, nullptr);
  std::vector<uint32_t> frame(16, 0x01020304);
  plugin.update(instance, 0, nullptr, frame.data());
  plugin.update(instance, 0, frame.data(), nullptr);
  EXPECT_EQ(frame, std::vector<uint32_t>(16, 0x01020304));
  plugin.pluginInfo(nullptr);
  plugin.paramInfo(nullptr, 0);
  // Values set while no frame renders are the ones the next frame uses.
  Settings settings;
  settings.matte = true;
  Apply(plugin, instance, settings);
  settings.matte = false;
  Apply(plugin, instance, settings);
  const std::vector<uint32_t> in = Frame(4, 4, 9);
  std::vector<uint32_t> out(in.size());
  plugin.update(instance, 0, in.data(), out.data());
  EXPECT_EQ(out, Reference(in, 4, 4, settings));
  plugin.destruct(instance);
  plugin.destruct(nullptr);
}

}  // namespace
