#include "params/param_set.h"

#include <cstring>

#include "host/global_data.h"

namespace huevane {
namespace {

// Copies a parameter name with the host's CopyText, cut to the 31 characters
// the field holds: a localised name can be longer. The cut never splits a
// UTF-8 sequence.
void CopyName(const HostInBlock* in, char (&field)[32], const char* text) {
  constexpr std::size_t kMax = sizeof field - 1;
  std::size_t length = std::strlen(text);
  if (length <= kMax) {
    in->utilities->copyText(field, text);
    return;
  }
  length = kMax;
  while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
  char cut[sizeof field];
  std::memcpy(cut, text, length);
  cut[length] = '\0';
  in->utilities->copyText(field, cut);
}

// Sets what the parameter's type carries; every other byte of the record
// keeps what the earlier parameters left.
void SetTypeFields(const HostInBlock* in, void* table, const ParamDefinition& def,
                   ParamRecord& record) {
  switch (def.type) {
    case kParamColor:
      record.u.color.value = def.colour;
      record.u.color.defaultValue = def.colour;
      break;
    case kParamPopup:
      record.u.popup.value = def.defaultValue;
      record.u.popup.choiceCount = def.choiceCount;
      record.u.popup.defaultValue = static_cast<int16_t>(def.defaultValue);
      record.u.popup.choices = in->getString(table, def.text, 0, 0);
      break;
    case kParamFixedPointSlider: {
      SliderFields& slider = record.u.slider;
      slider.value = def.defaultValue;
      slider.text1[0] = '\0';
      slider.text2[0] = '\0';
      slider.outerMin = def.outerMin;
      slider.outerMax = def.outerMax;
      slider.innerMin = def.innerMin;
      slider.innerMax = def.innerMax;
      slider.defaultValue = def.defaultValue;
      slider.displayA = def.displayA;
      slider.displayB = def.displayB;
      break;
    }
    case kParamCheckbox:
      record.u.checkbox.value = def.defaultValue;
      record.u.checkbox.defaultValue = static_cast<uint8_t>(def.defaultValue);
      std::memset(record.u.checkbox.zero, 0, sizeof record.u.checkbox.zero);
      record.u.checkbox.label = in->getString(table, def.text, 0, 0);
      break;
    default:  // group opening and closing carry nothing of their own
      break;
  }
}

}  // namespace

int32_t DefineParams(HostInBlock* in, HostOutBlock* out) {
  void* table = StringTableHandle(in);
  ParamRecord record;
  for (const ParamDefinition& def : kParamDefinitions) {
    if (def.clearBefore) std::memset(&record, 0, sizeof record);
    record.id = def.id;
    record.type = def.type;
    record.flags = def.flags;
    if (def.name != kNoString) CopyName(in, record.name, in->getString(table, def.name, 0, 0));
    SetTypeFields(in, table, def, record);
    if (int32_t error = in->addParam(in->effectRef, kParamIndexAppend, &record)) return error;
  }
  out->paramCount = kParamCount;
  return kErrNone;
}

}  // namespace huevane
