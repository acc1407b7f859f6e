// The DefineParams command: the records AddParam receives, byte for byte
// where it matters, and how a failing AddParam ends it.
#include <cstring>

#include "tests/effect/effect_fixture.h"

namespace huevane::test {
namespace {

// Runs DefineParams and inspects the records the host collected from AddParam, in slot order,
// together with paramCount and the return code. GlobalInit has to come first, either directly or
// through Ready(). Slot() reads the definitions as the effect passed them, while ParamBySlot and
// ParamById look up the host's parameters by position or by ID. Injected faults cover a refused
// AddParam and over-long localised names.
class ParametersTest : public EffectTest {
 protected:
  // Slots count from 1 and the list from 0, so slot 9 is element 8. A slot past the end, or slot 0
  // whose index wraps to a huge value, throws from at() and fails the test.
  const ParamRecord& Slot(int slot) { return host().definitions().at(static_cast<std::size_t>(slot) - 1); }
};

TEST_F(ParametersTest, ElevenRecordsWithIdsOutOfSlotOrderAndCountTwelve) {
  ASSERT_EQ(host().GlobalInit(), kErrNone);
  // An impossible count beforehand, so the 12 can only come from this call.
  host().out().paramCount = -7;
  ASSERT_EQ(host().DefineParams(), kErrNone);
  EXPECT_EQ(host().out().paramCount, 12);
  ASSERT_EQ(host().definitions().size(), 11u);

  std::vector<int32_t> ids, types;
  for (const ParamRecord& record : host().definitions()) {
    ids.push_back(record.id);
    types.push_back(record.type);
    // Must be at least as long as the longer of the two zero fields, because memcmp reads the
    // field's size from it.
    const uint8_t zeros[8] = {};
    EXPECT_EQ(std::memcmp(record.zero1, zeros, sizeof record.zero1), 0) << "id " << record.id;
    EXPECT_EQ(std::memcmp(record.zero2, zeros, sizeof record.zero2), 0) << "id " << record.id;
  }
  // Slot 9 (the group closing) has ID 11, slot 11 (the checkbox) ID 9.
  EXPECT_EQ(ids, (std::vector<int32_t>{1, 2, 3, 4, 10, 5, 6, 7, 11, 8, 9}));
  EXPECT_EQ(types, (std::vector<int32_t>{5, 5, 7, 7, 13, 2, 2, 2, 14, 2, 4}));
  // Compares addresses: both lookups must reach the same record, not two with equal contents.
  EXPECT_EQ(host().ParamById(11), host().ParamBySlot(9));
  EXPECT_EQ(host().ParamById(9), host().ParamBySlot(11));
}

TEST_F(ParametersTest, SlidersCarryTheirDefaultsRangesAndFlags) {
  Ready();
  struct Row {
    int slot;
    const char* name;
    // Values are 16.16 fixed point: 65536 is 1.0, 131072 is 2.0, 32768 is 0.5 and 6554 is about
    // 0.1.
    Fixed value;
    Fixed outerMax;
    int32_t flags;
  };
  const Row rows[] = {
      {6, "Hue", 6554, 131072, 0},
      {7, "Lightness", 65536, 131072, 32},
      {8, "Saturation", 65536, 131072, 32},
      {10, "Softness", 32768, 65536, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ParamRecord& r = Slot(row.slot);
    EXPECT_STREQ(r.name, row.name);
    EXPECT_EQ(r.flags, row.flags);
    const SliderFields& s = r.u.slider;
    EXPECT_EQ(s.value, row.value);
    EXPECT_EQ(s.defaultValue, row.value);
    EXPECT_EQ(s.outerMin, 0);
    EXPECT_EQ(s.outerMax, row.outerMax);
    EXPECT_EQ(s.innerMin, 0);
    // The inner range ends at 1.0 for all four sliders, even where the outer range goes on to 2.0.
    EXPECT_EQ(s.innerMax, 65536);
    EXPECT_EQ(s.displayA, 1);
    EXPECT_EQ(s.displayB, 1);
    EXPECT_EQ(s.text1[0], '\0');
    EXPECT_EQ(s.text2[0], '\0');
  }
}

TEST_F(ParametersTest, GroupClosingKeepsWhatSaturationLeft) {
  Ready();
  const ParamRecord& close = Slot(9);
  const ParamRecord& saturation = Slot(8);
  // Saturation itself has flags 32, so 0 here shows that the flags are set anew while the name and
  // the value bytes carry over.
  EXPECT_EQ(close.flags, 0);
  EXPECT_STREQ(close.name, "Saturation");
  EXPECT_EQ(std::memcmp(close.u.bytes, saturation.u.bytes, sizeof close.u.bytes), 0);
  // The group opening kept what Change By left, its name aside.
  EXPECT_STREQ(Slot(5).name, "Tolerance");
  EXPECT_EQ(std::memcmp(Slot(5).u.bytes, Slot(4).u.bytes, sizeof Slot(5).u.bytes), 0);
}

TEST_F(ParametersTest, ChoiceLabelAndColourRecords) {
  Ready();
  const Pixel8 white = {255, 255, 255, 255};
  for (int slot : {1, 2}) {
    // Compares whole pixels, so alpha must be 255 too.
    EXPECT_EQ(Slot(slot).u.color.value, white);
    EXPECT_EQ(Slot(slot).u.color.defaultValue, white);
  }
  EXPECT_STREQ(Slot(1).name, "From");
  EXPECT_STREQ(Slot(2).name, "To");

  const PopupFields& change = Slot(3).u.popup;
  EXPECT_STREQ(Slot(3).name, "Change");
  EXPECT_EQ(change.value, 1);
  EXPECT_EQ(change.defaultValue, 1);
  EXPECT_EQ(change.choiceCount, 4);
  // The bars separate the choices, so three bars make the four counted above; the comma in the
  // last label does not split it.
  EXPECT_STREQ(change.choices, "Hue|Hue & Lightness|Hue & Saturation|Hue, Lightness & Saturation");
  const PopupFields& changeBy = Slot(4).u.popup;
  EXPECT_STREQ(Slot(4).name, "Change By");
  EXPECT_EQ(changeBy.value, 1);
  EXPECT_EQ(changeBy.defaultValue, 1);
  EXPECT_EQ(changeBy.choiceCount, 2);
  EXPECT_STREQ(changeBy.choices, "Setting To Color|Transforming To Color");

  const ParamRecord& matte = Slot(11);
  // The name is a single space, not empty; the visible wording sits in the checkbox's own label
  // field.
  EXPECT_STREQ(matte.name, " ");
  EXPECT_EQ(matte.u.checkbox.value, 0);
  EXPECT_EQ(matte.u.checkbox.defaultValue, 0);
  EXPECT_STREQ(matte.u.checkbox.label, "View Correction Matte");
}

TEST_F(ParametersTest, FailingAddParamEndsDefineParamsWithItsCode) {
  ASSERT_EQ(host().GlobalInit(), kErrNone);
  // Counted from 1: the first two calls succeed and are recorded, the third returns the error and
  // leaves no record.
  host().faults().addParamFailsAt = 3;
  host().faults().addParamError = -33;
  host().out().paramCount = 5;

  EXPECT_EQ(host().DefineParams(), -33);

  EXPECT_EQ(host().calls().addParam.load(), 3) << "AddParam called after it failed";
  ASSERT_EQ(host().definitions().size(), 2u);
  EXPECT_EQ(host().definitions()[1].id, 2);
  // Still the seeded 5, so the count is written only once the records have all been accepted.
  EXPECT_EQ(host().out().paramCount, 5);
}

// A localised name longer than the 32-byte name field is cut to fit: 31
// bytes and the terminator, never into the flags that follow it, never in
// the middle of a UTF-8 sequence.
TEST_F(ParametersTest, LongLocalisedNamesAreCutToTheNameField) {
  struct Row {
    const char* what;
    std::string name;
    std::string kept;
  };
  const std::string ascii40(40, 'L');
  // 30 ASCII bytes, then a two-byte character across the 31st byte.
  const std::string utf8 = std::string(30, 'e') + "\xC3\xA9" + "tail";
  // The last row is 30 + 2 + 4 = 36 bytes. A plain cut at 31 would keep the first byte of the
  // two-byte character alone, so the cut moves back to 30. The middle row fills the field exactly
  // and loses nothing.
  const Row rows[] = {
      {"ascii", ascii40, ascii40.substr(0, 31)},
      {"exactly 31", std::string(31, 'x'), std::string(31, 'x')},
      {"utf-8 across the cut", utf8, utf8.substr(0, 30)},
  };
  ASSERT_EQ(host().GlobalInit(), kErrNone);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Lightness carries flags 32, right after the name field.
    host().faults().stringOverride = [&](int32_t id, const char*) {
      return id == 10 ? row.name.c_str() : nullptr;
    };
    // Runs again for each row on one GlobalInit, and Slot(7) must then show the newest name, so
    // the definitions have to start afresh with every run.
    ASSERT_EQ(host().DefineParams(), kErrNone);
    const ParamRecord& lightness = Slot(7);
    EXPECT_EQ(std::string(lightness.name), row.kept);
    EXPECT_EQ(lightness.flags, 32);
    // The value lies beyond the name as well, so it must also come through a long name unchanged.
    EXPECT_EQ(lightness.u.slider.value, 65536);
  }
}

}  // namespace
}  // namespace huevane::test
