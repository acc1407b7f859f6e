// RenderFrame under a host that breaks the interface's promises: records
// missing, an input layer of the other depth, an input smaller than the
// output's extent. The effect refuses the first two with kErrBadParameter
// before calling anything, and renders the third only where both images
// hold pixels, so that even a host that checks nothing (the trusting
// iterate below) is never made to read outside the input.
#include <cstring>

#include "tests/effect/effect_fixture.h"

// Rect is the host's plain C record: comparing and printing it for the
// checks here is found through its own (global) namespace.
static bool operator==(const Rect& a, const Rect& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}
[[maybe_unused]] static void PrintTo(const Rect& r, std::ostream* os) {
  *os << "{" << r.left << ", " << r.top << ", " << r.right << ", " << r.bottom << "}";
}

namespace huevane::test {
namespace {

// --- Utilities that record what the effect asked for --------------------------

struct UtilityCall {
  const char* utility;
  Rect area;
};
std::vector<UtilityCall> gCalls;
// The host's own utilities, which the recording ones hand on to.
HostUtilities gForward;

int32_t RecordCopy(void* ref, ImageBuffer* source, ImageBuffer* destination, const Rect* sourceRect,
                   const Rect* destinationRect) {
  gCalls.push_back({"copy", *sourceRect});
  EXPECT_EQ(*sourceRect, *destinationRect);
  return gForward.copyImage(ref, source, destination, sourceRect, destinationRect);
}
int32_t RecordFill(void* ref, const Pixel8* colour, const Rect* rect, ImageBuffer* destination) {
  gCalls.push_back({"fill", *rect});
  return gForward.fillImage(ref, colour, rect, destination);
}
int32_t RecordIterate8(HostInBlock* in, int32_t start, int32_t end, ImageBuffer* source, const Rect* area,
                       void* context, PixelFunc8 function, ImageBuffer* destination) {
  gCalls.push_back({"iterate8", *area});
  return gForward.iterate8(in, start, end, source, area, context, function, destination);
}
int32_t RecordIterate16(HostInBlock* in, int32_t start, int32_t end, ImageBuffer* source, const Rect* area,
                        void* context, PixelFunc16 function, ImageBuffer* destination) {
  gCalls.push_back({"iterate16", *area});
  return gForward.iterate16(in, start, end, source, area, context, function, destination);
}

// An iterate that checks nothing: it walks the area it is given over both
// images at the pixel size of the depth it was called for. Under
// AddressSanitizer, any area that is not inside the input is a finding.
template <typename Pixel>
int32_t TrustingIterate(HostInBlock*, int32_t, int32_t, ImageBuffer* source, const Rect* area,
                        void* context, typename PixelTraits<Pixel>::PixelFunc function,
                        ImageBuffer* destination) {
  gCalls.push_back({"trusting", *area});
  for (int32_t y = area->top; y < area->bottom; ++y) {
    auto* sourceRow = reinterpret_cast<Pixel*>(static_cast<char*>(source->hostPixels) + y * source->hostRowBytes);
    auto* destinationRow =
        reinterpret_cast<Pixel*>(static_cast<char*>(destination->hostPixels) + y * destination->hostRowBytes);
    for (int32_t x = area->left; x < area->right; ++x) {
      if (int32_t code = function(context, x, y, &sourceRow[x], &destinationRow[x])) return code;
    }
  }
  return kErrNone;
}

// --- Settings that pick each utility ------------------------------------------

enum class Path { kIterate, kCopy, kFill };

void Choose(Host& h, Path path) {
  SetColour(h, kSlotFrom, {255, 255, 0, 0});
  SetColour(h, kSlotTo, {255, 0, 0, 255});
  SetFixed(h, kSlotHueTolerance, path == Path::kIterate ? 6554 : 0);
  SetMatte(h, path == Path::kFill);
}

const char* PathName(Path path) {
  switch (path) {
    case Path::kIterate: return "iterate";
    case Path::kCopy: return "copy";
    case Path::kFill: return "fill";
  }
  return "?";
}

// Reddish pixels everywhere, so that a render changes them.
Image Filled(int width, int height, Depth depth) {
  Image image(width, height, depth);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      if (depth == Depth::k16) {
        image.At16(x, y) = {32768, 30000, static_cast<uint16_t>(3000 + 100 * x), 2000};
      } else {
        image.At8(x, y) = {255, 240, static_cast<uint8_t>(30 + 10 * x), 20};
      }
    }
  return image;
}

bool SameBytes(const Image& a, const Image& b) {
  return a.bytes().size() == b.bytes().size() &&
         std::memcmp(a.bytes().data(), b.bytes().data(), a.bytes().size()) == 0;
}

class CarelessHostTest : public EffectTest {
 protected:
  void SetUp() override {
    EffectTest::SetUp();
    Ready();
    gCalls.clear();
    table_ = host().in().utilities;
    gForward = *table_;
  }
  void TearDown() override {
    host().in().utilities = table_;
    *table_ = gForward;
    EffectTest::TearDown();
  }
  // The Host's own utilities table, which a test may rewire.
  HostUtilities& table() { return *table_; }
  void Record() {
    table().copyImage = RecordCopy;
    table().fillImage = RecordFill;
    table().iterate8 = RecordIterate8;
    table().iterate16 = RecordIterate16;
  }
  void Trust() {
    table().iterate8 = TrustingIterate<Pixel8>;
    table().iterate16 = TrustingIterate<Pixel16>;
  }
  int UtilityCalls() {
    const runtime::CallCounts& c = host().calls();
    return c.copyImage + c.fillImage + c.iterate8 + c.iterate16;
  }

 private:
  HostUtilities* table_ = nullptr;
};

// --- Images of two depths -------------------------------------------------------

TEST_F(CarelessHostTest, ImagesOfTwoDepthsAreRefusedBeforeAnyUtility) {
  struct Case {
    Depth input, output;
  };
  for (const Case c : {Case{Depth::k8, Depth::k16}, Case{Depth::k16, Depth::k8}}) {
    for (Path path : {Path::kIterate, Path::kCopy, Path::kFill}) {
      SCOPED_TRACE(::testing::Message() << static_cast<int>(c.input) << "-bit input, "
                                        << static_cast<int>(c.output) << "-bit output, " << PathName(path));
      Choose(host(), path);
      const Image input = Filled(6, 4, c.input);
      Image output(6, 4, c.output);
      const Image before = output;
      const int callsBefore = UtilityCalls();
      EXPECT_EQ(host().RenderFrame(input, output), kErrBadParameter);
      EXPECT_EQ(UtilityCalls(), callsBefore) << "a host utility was called";
      EXPECT_TRUE(SameBytes(output, before)) << "the output was written";
    }
  }
}

// --- Missing records --------------------------------------------------------------

// Which record of a well-formed RenderFrame call is taken away.
struct Missing {
  const char* name;
  int slot;            // a parameter slot whose record is null, or -1
  bool params = false; // the parameter array itself
  bool output = false;
  bool in = false;
  bool utilities = false;
};

TEST_F(CarelessHostTest, MissingRecordsAreRefusedBeforeAnyUtility) {
  const Missing cases[] = {
      {"no parameter array", -1, true},
      {"no output image", -1, false, true},
      {"no in-block", -1, false, false, true},
      {"no utilities table", -1, false, false, false, true},
      {"no input layer record", kSlotInput},
      {"no From record", kSlotFrom},
      {"no To record", kSlotTo},
      {"no Change record", kSlotChange},
      {"no Change By record", kSlotChangeBy},
      {"no hue tolerance record", kSlotHueTolerance},
      {"no lightness tolerance record", kSlotLightnessTolerance},
      {"no saturation tolerance record", kSlotSaturationTolerance},
      {"no softness record", kSlotSoftness},
      {"no matte view record", kSlotViewMatte},
  };
  const runtime::CallCounts& counts = host().calls();
  for (Path path : {Path::kIterate, Path::kCopy, Path::kFill}) {
    for (const Missing& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << ", " << PathName(path));
      Choose(host(), path);
      const Image input = Filled(5, 3, Depth::k8);
      Image output(5, 3, Depth::k8);
      const Image before = output;
      ParamRecord layer{};
      layer.u.layer = *input.buffer();
      std::vector<ParamRecord*> array = host().Values();
      array[kSlotInput] = &layer;
      if (c.slot >= 0) array[static_cast<std::size_t>(c.slot)] = nullptr;
      const int callsBefore = TotalCalls(counts);
      if (c.utilities) host().in().utilities = nullptr;
      const int32_t result =
          LoadedEffect()->entry()(kCmdRenderFrame, c.in ? nullptr : &host().in(), &host().out(),
                                  c.params ? nullptr : array.data(), c.output ? nullptr : output.buffer(),
                                  nullptr);
      host().in().utilities = &table();
      EXPECT_EQ(result, kErrBadParameter);
      EXPECT_EQ(TotalCalls(counts), callsBefore) << "a host operation was called";
      EXPECT_TRUE(SameBytes(output, before)) << "the output was written";
    }
  }
}

TEST_F(CarelessHostTest, AMissingUtilityIsRefused) {
  struct Case {
    Path path;
    Depth depth;
    void (*clear)(HostUtilities&);
  };
  const Case cases[] = {
      {Path::kIterate, Depth::k8, [](HostUtilities& u) { u.iterate8 = nullptr; }},
      {Path::kIterate, Depth::k16, [](HostUtilities& u) { u.iterate16 = nullptr; }},
      {Path::kCopy, Depth::k8, [](HostUtilities& u) { u.copyImage = nullptr; }},
      {Path::kFill, Depth::k16, [](HostUtilities& u) { u.fillImage = nullptr; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << PathName(c.path) << ", " << static_cast<int>(c.depth) << "-bit");
    table() = gForward;
    c.clear(table());
    Choose(host(), c.path);
    const Image input = Filled(5, 3, c.depth);
    Image output(5, 3, c.depth);
    const Image before = output;
    EXPECT_EQ(host().RenderFrame(input, output), kErrBadParameter);
    EXPECT_TRUE(SameBytes(output, before)) << "the output was written";
  }
}

// The global commands read the in-block and its utilities and write the
// out-block (About formats its text into out->message). Without one of them
// each is refused as RenderFrame is, before any host operation, and the
// effect's state is kept: the release at the end still finds it.
TEST_F(CarelessHostTest, GlobalCommandsWithoutTheirBlocksAreRefused) {
  struct Case {
    const char* name;
    bool in = false;
    bool out = false;
    bool utilities = false;
  };
  const Case cases[] = {{"no in-block", true}, {"no out-block", false, true}, {"no utilities table", false, false, true}};
  const std::pair<HostCommand, const char*> commands[] = {{kCmdAbout, "About"},
                                                          {kCmdGlobalInit, "GlobalInit"},
                                                          {kCmdDefineParams, "DefineParams"},
                                                          {kCmdGlobalRelease, "GlobalRelease"}};
  const runtime::CallCounts& counts = host().calls();
  for (const auto& [command, commandName] : commands) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << commandName << ", " << c.name);
      const int callsBefore = TotalCalls(counts);
      if (c.utilities) host().in().utilities = nullptr;
      const int32_t result = LoadedEffect()->entry()(command, c.in ? nullptr : &host().in(),
                                                     c.out ? nullptr : &host().out(), nullptr, nullptr, nullptr);
      host().in().utilities = &table();
      EXPECT_EQ(result, kErrBadParameter);
      EXPECT_EQ(TotalCalls(counts), callsBefore) << "a host operation was called";
    }
  }
  EXPECT_EQ(host().About(), kErrNone);
  EXPECT_NE(host().message(), "");
}

// The group records carry no value: a host may leave them out.
TEST_F(CarelessHostTest, GroupRecordsAreNotRead) {
  Choose(host(), Path::kIterate);
  const Image input = Filled(5, 3, Depth::k8);
  Image expected(5, 3, Depth::k8), output(5, 3, Depth::k8);
  ASSERT_EQ(host().RenderFrame(input, expected), kErrNone);
  ParamRecord layer{};
  layer.u.layer = *input.buffer();
  std::vector<ParamRecord*> array = host().Values();
  array[kSlotInput] = &layer;
  array[kSlotToleranceGroup] = nullptr;
  array[kSlotToleranceGroupEnd] = nullptr;
  EXPECT_EQ(host().Send(kCmdRenderFrame, array.data(), output.buffer()), kErrNone);
  EXPECT_TRUE(SameBytes(output, expected));
}

// --- Extents that disagree ------------------------------------------------------------

struct ExtentCase {
  const char* name;
  Rect inputExtent;   // of an 8x6 input image
  Rect outputExtent;  // of an 8x6 output image
  bool called;        // whether a utility runs
  Rect area;          // the area it is given
};

// Every utility is given the output's extent cut to the input's; where they
// share no pixel nothing is called and the render succeeds.
TEST_F(CarelessHostTest, OnlyTheAreaBothImagesHoldIsRendered) {
  const ExtentCase cases[] = {
      {"input covers the output: the output's extent", {0, 0, 8, 6}, {1, 1, 7, 5}, true, {1, 1, 7, 5}},
      {"same extents", {2, 1, 6, 5}, {2, 1, 6, 5}, true, {2, 1, 6, 5}},
      {"input inside the output", {2, 1, 6, 5}, {0, 0, 8, 6}, true, {2, 1, 6, 5}},
      {"overlapping corners", {3, 2, 8, 6}, {0, 0, 5, 4}, true, {3, 2, 5, 4}},
      {"side by side: nothing shared", {0, 0, 4, 6}, {4, 0, 8, 6}, false, {}},
      {"input extent empty", {3, 3, 3, 3}, {0, 0, 8, 6}, false, {}},
      {"empty output extent inside the input: passed on as it is", {0, 0, 8, 6}, {2, 2, 2, 5}, true,
       {2, 2, 2, 5}},
  };
  Record();
  for (Path path : {Path::kIterate, Path::kCopy, Path::kFill}) {
    for (Depth depth : {Depth::k8, Depth::k16}) {
      for (const ExtentCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.name << ", " << PathName(path) << ", "
                                          << static_cast<int>(depth) << "-bit");
        Choose(host(), path);
        Image input = Filled(8, 6, depth);
        input.SetExtent(c.inputExtent);
        Image output(8, 6, depth);
        output.SetExtent(c.outputExtent);
        gCalls.clear();
        EXPECT_EQ(host().RenderFrame(input, output), kErrNone);
        ASSERT_EQ(gCalls.size(), c.called ? 1u : 0u);
        if (c.called) {
          EXPECT_EQ(gCalls[0].area, c.area);
        }

        // The pixels of the area are those of a render of matching images
        // with that extent; every other output pixel is untouched.
        Image whole = Filled(8, 6, depth);
        whole.SetExtent(c.area);
        Image expected(8, 6, depth);
        expected.SetExtent(c.area);
        if (c.called) {
          ASSERT_EQ(host().RenderFrame(whole, expected), kErrNone);
        }
        EXPECT_TRUE(SameBytes(output, expected));
      }
    }
  }
}

// A host that checks nothing and trusts the area: with an input smaller
// than the output's extent, or of the other depth, the effect never makes
// it read outside the input.
TEST_F(CarelessHostTest, AHostThatChecksNothingReadsOnlyTheInput) {
  Trust();
  Choose(host(), Path::kIterate);
  for (Depth depth : {Depth::k8, Depth::k16}) {
    SCOPED_TRACE(static_cast<int>(depth));
    const Image input = Filled(4, 3, depth);
    Image output(9, 7, depth);
    gCalls.clear();
    EXPECT_EQ(host().RenderFrame(input, output), kErrNone);
    ASSERT_EQ(gCalls.size(), 1u);
    EXPECT_EQ(gCalls[0].area, (Rect{0, 0, 4, 3}));
  }
  const Image small = Filled(8, 6, Depth::k8);
  Image deep(8, 6, Depth::k16);
  gCalls.clear();
  EXPECT_EQ(host().RenderFrame(small, deep), kErrBadParameter);
  EXPECT_TRUE(gCalls.empty());
}

}  // namespace
}  // namespace huevane::test
