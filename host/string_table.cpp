#include "host/string_table.h"

namespace huevane {
namespace {

// Each text is "key=default text". The markers #{cr}, #{copy} and
// {{*CopyYear*}} are the host's to expand; the effect passes them through.
#define HUEVANE_KEY "$$$/QX/Huevane/LStr/"

// Entries and descriptor are writable: the string service may keep its own
// words in each entry.
StringEntry gEntries[kStringCount + 1] = {
    {HUEVANE_KEY "0000=Huevane, v%ld.%ld#{cr}#{cr}"
                 "#{copy} 2026-{{*CopyYear*}} The Huevane developers. All rights reserved."
                 "#{cr}#{cr}Change color using HLS interpolation.", {0, 0, 0}},
    {HUEVANE_KEY "0001=View Correction Matte", {0, 0, 0}},
    {HUEVANE_KEY "0002=Hue|Hue & Lightness|Hue & Saturation|Hue, Lightness & Saturation", {0, 0, 0}},
    {HUEVANE_KEY "0003=Setting To Color|Transforming To Color", {0, 0, 0}},
    {HUEVANE_KEY "0004=From", {0, 0, 0}},
    {HUEVANE_KEY "0005=To", {0, 0, 0}},
    {HUEVANE_KEY "0006=Change", {0, 0, 0}},
    {HUEVANE_KEY "0007=Change By", {0, 0, 0}},
    {HUEVANE_KEY "0008=Tolerance", {0, 0, 0}},
    {HUEVANE_KEY "0009=Hue", {0, 0, 0}},
    {HUEVANE_KEY "0010=Lightness", {0, 0, 0}},
    {HUEVANE_KEY "0011=Saturation", {0, 0, 0}},
    {HUEVANE_KEY "0012=Softness", {0, 0, 0}},
    {HUEVANE_KEY "0013= ", {0, 0, 0}},
    // Terminator.
    {nullptr, {~uint64_t{0}, ~uint64_t{0}, 0}},
};

#undef HUEVANE_KEY

StringTableDescriptor gDescriptor = {"FX", kStringCount + 1, gEntries, 0};

}  // namespace

StringTableDescriptor* const kStringTableDescriptor = &gDescriptor;

}  // namespace huevane
