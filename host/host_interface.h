// The host's interface as the effect sees it: plain C records at the x86-64
// offsets the host fixes, and the function tables the host fills. Nothing
// but the records lives here (and, for C++, the pixel traits' way to their
// iterate utility); every field the effect relies on is pinned with a
// static_assert below.
//
// Bytes marked "host's own" are never read or written by the effect. The
// standalone host gives some of them a meaning of its own (image geometry),
// which is why they have names rather than anonymous padding.
#ifndef HUEVANE_HOST_HOST_INTERFACE_H
#define HUEVANE_HOST_HOST_INTERFACE_H

#include <stddef.h>
#include <stdint.h>

#include "host/pixel_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------------------
// Scalars

// Signed 16.16 fixed point, 65536 = 1.0: the value type of the sliders.
typedef int32_t Fixed;

// Error codes: 0 = success. Codes returned by host callbacks are passed
// back to the host unchanged.
//
// kErrBadParameter is the effect's own refusal of a call that no host
// following the interface makes: a null pointer where a record is needed
// (the in-block, its utilities, the parameter array or a record the command
// reads, the output image), or an input layer whose depth differs from the
// output's. The effect then calls no host operation and writes nothing.
// Negative, so that it cannot be taken for out of memory or for a host's
// own positive codes, and apart from the standalone host's refusals (-50 to
// -52), so that a caller can tell which side refused.
enum {
  kErrNone = 0,
  kErrOutOfMemory = 4,
  kErrBadParameter = -2,
};

// Commands the host sends to EffectMain. Every other value is answered with
// 0 and touches nothing.
typedef int32_t HostCommand;
enum {
  kCmdAbout = 0,
  kCmdGlobalInit = 1,
  kCmdGlobalRelease = 3,
  kCmdDefineParams = 4,
  kCmdRenderFrame = 11,
};

// Out-flags bit: set exactly when a failure message is in the message buffer.
enum { kOutFlagErrorMessage = 0x100 };

// AddParam's index argument: append, so that the n-th call fills slot n of
// the parameter array.
enum { kParamIndexAppend = -1 };

// Slot 0 of the parameter array is the input layer, a record the host makes
// itself; the effect's own parameters follow from slot 1 in the order they
// were added.
enum { kParamSlotInputLayer = 0 };

// Identifier the host's string service knows an effect's string table by.
enum { kStringTableId = 4163 };

// Sizes of the host's records on x86-64.
enum {
  kImageBufferBytes = 0x40,
  kParamRecordBytes = 176,
  kParamValueBytes = 120,
  kParamNameBytes = 32,
  kStringEntryBytes = 32,
  kStringTableDescriptorBytes = 32,
  kHostUtilitiesBytes = 0x200,
  kHostInBlockBytes = 0x140,
  kHostOutBlockBytes = 0x198,
};

// Rectangle: left, top, right (exclusive), bottom (exclusive).
typedef struct Rect {
  int32_t left;
  int32_t top;
  int32_t right;
  int32_t bottom;
} Rect;

// A host handle: a pointer to a pointer to a block of memory.
typedef void** Handle;

// ---------------------------------------------------------------------------
// Image buffer. The effect reads only the flags word (bit 0 = 16-bit pixels)
// and the extent rectangle, and hands the record back to host utilities.

enum { kImageFlag16Bit = 0x1 };

typedef struct ImageBuffer {
  void* hostPixels;         // +0x00 host's own: first pixel of row 0
  int64_t hostRowBytes;     // +0x08 host's own: bytes from one row to the next
  uint32_t flags;           // +0x10 bit 0 set: Pixel16, else Pixel8
  int32_t hostWidth;        // +0x14 host's own
  int32_t hostHeight;       // +0x18 host's own
  uint8_t hostReserved[16]; // +0x1C host's own
  Rect extent;              // +0x2C area of the image that holds pixels
  uint8_t hostReserved2[4]; // +0x3C host's own
} ImageBuffer;

// ---------------------------------------------------------------------------
// Parameter definition record (176 bytes). The effect fills one at a time and
// hands it to AddParam; at RenderFrame the host passes the values back in the
// same layout.

typedef int32_t ParamType;
enum {
  kParamFixedPointSlider = 2,
  kParamCheckbox = 4,
  kParamColor = 5,
  kParamPopup = 7,
  kParamGroupOpen = 13,
  kParamGroupClose = 14,
};

typedef struct SliderFields {
  Fixed value;           // +56
  char text1[32];        // +60
  char text2[32];        // +92
  Fixed outerMin;        // +124
  Fixed outerMax;        // +128
  Fixed innerMin;        // +132
  Fixed innerMax;        // +136
  Fixed defaultValue;    // +140
  int16_t displayA;      // +144
  int16_t displayB;      // +146
} SliderFields;

typedef struct CheckboxFields {
  int32_t value;         // +56 non-zero low byte = on
  uint8_t defaultValue;  // +60
  uint8_t zero[3];       // +61
  const char* label;     // +64
} CheckboxFields;

typedef struct ColorFields {
  Pixel8 value;          // +56
  Pixel8 defaultValue;   // +60
} ColorFields;

typedef struct PopupFields {
  int32_t value;         // +56 choices counted from 1
  int16_t choiceCount;   // +60
  int16_t defaultValue;  // +62
  const char* choices;   // +64 choices separated by '|'
} PopupFields;

typedef union ParamValue {
  ImageBuffer layer;     // slot 0: the input layer, supplied by the host
  SliderFields slider;
  CheckboxFields checkbox;
  ColorFields color;
  PopupFields popup;
  uint8_t bytes[kParamValueBytes];
} ParamValue;

typedef struct ParamRecord {
  int32_t id;            // +0
  uint8_t zero1[8];      // +4 host fields the effect leaves at 0
  ParamType type;        // +12
  char name[kParamNameBytes]; // +16 NUL-terminated
  int32_t flags;         // +48
  uint8_t zero2[4];      // +52
  ParamValue u;          // +56
} ParamRecord;

// ---------------------------------------------------------------------------
// Localised string table, as handed to the host's string service. Each
// entry is four 64-bit words: the text ("key=default text"), then three
// words that start at 0 and belong to the string service. The entries are
// writable memory for that reason.

typedef struct StringEntry {
  const char* text;
  uint64_t hostWords[3];
} StringEntry;

typedef struct StringTableDescriptor {
  const char* moduleTag;
  uint64_t entryCount;   // the terminator entry included
  StringEntry* entries;
  uint64_t reserved;     // 0
} StringTableDescriptor;

// ---------------------------------------------------------------------------
// Host callbacks and utilities.

struct HostInBlock;

typedef int32_t (*AddParamFunc)(void* effectRef, int32_t index,
                                ParamRecord* record);
// table: a variable that holds the descriptor's address on entry and the
// table handle on a successful return.
typedef int32_t (*OpenStringTableFunc)(void** table, int32_t tableId);
// Never returns null. The last two arguments are always 0.
typedef const char* (*GetStringFunc)(void* table, int32_t stringId,
                                     intptr_t reserved1, intptr_t reserved2);
typedef void (*CloseStringTableFunc)(void** table);

typedef int32_t (*CopyImageFunc)(void* effectRef, ImageBuffer* source,
                                 ImageBuffer* destination,
                                 const Rect* sourceRect,
                                 const Rect* destinationRect);
typedef int32_t (*FillImageFunc)(void* effectRef, const Pixel8* colour,
                                 const Rect* rect, ImageBuffer* destination);
typedef int32_t (*Iterate8Func)(struct HostInBlock* in, int32_t progressStart,
                                int32_t progressEnd, ImageBuffer* source,
                                const Rect* area, void* context,
                                PixelFunc8 pixelFunc,
                                ImageBuffer* destination);
typedef int32_t (*Iterate16Func)(struct HostInBlock* in, int32_t progressStart,
                                 int32_t progressEnd, ImageBuffer* source,
                                 const Rect* area, void* context,
                                 PixelFunc16 pixelFunc,
                                 ImageBuffer* destination);
typedef Handle (*NewHandleFunc)(size_t size);
typedef void (*DisposeHandleFunc)(Handle handle);
// printf-style; a value printed with %ld is passed as long.
typedef void (*FormatTextFunc)(char* destination, const char* format, ...);
typedef void (*CopyTextFunc)(char* destination, const char* source);

typedef struct HostUtilities {
  uint8_t hostReserved0[0x40];         // +0x000
  CopyImageFunc copyImage;             // +0x040
  FillImageFunc fillImage;             // +0x048
  void* hostReserved1;                 // +0x050
  Iterate8Func iterate8;               // +0x058
  uint8_t hostReserved2[0x40];         // +0x060
  NewHandleFunc newHandle;             // +0x0A0
  uint8_t hostReserved3[0x10];         // +0x0A8
  DisposeHandleFunc disposeHandle;     // +0x0B8
  uint8_t hostReserved4[0x88];         // +0x0C0
  FormatTextFunc formatText;           // +0x148
  CopyTextFunc copyText;               // +0x150
  uint8_t hostReserved5[0xA0];         // +0x158
  Iterate16Func iterate16;             // +0x1F8
} HostUtilities;

typedef struct HostInBlock {
  uint8_t hostReserved0[0x10];             // +0x000
  AddParamFunc addParam;                   // +0x010
  uint8_t hostReserved1[0x48];             // +0x018
  OpenStringTableFunc openStringTable;     // +0x060
  GetStringFunc getString;                 // +0x068
  CloseStringTableFunc closeStringTable;   // +0x070
  uint8_t hostReserved2[0x38];             // +0x078
  HostUtilities* utilities;                // +0x0B0
  void* effectRef;                         // +0x0B8 opaque, passed back as is
  uint8_t hostReserved3[0x78];             // +0x0C0
  Handle globalData;                       // +0x138
} HostInBlock;

enum { kMessageBufferSize = 256 };

typedef struct HostOutBlock {
  uint32_t version;                        // +0x000
  uint8_t hostReserved0[0x24];             // +0x004
  Handle globalData;                       // +0x028
  int32_t paramCount;                      // +0x030
  uint8_t hostReserved1[0x2C];             // +0x034
  uint32_t outFlags;                       // +0x060
  char message[kMessageBufferSize];        // +0x064
  uint8_t hostReserved2[0x2C];             // +0x164
  uint32_t outFlags2;                      // +0x190
  uint8_t hostReserved3[4];                // +0x194
} HostOutBlock;

// The one export: (command, in-block, out-block, parameter array, output
// image, an argument the effect never reads). Returns an error code.
typedef int32_t (*EffectMainFunc)(HostCommand command, HostInBlock* in,
                                  HostOutBlock* out, ParamRecord** params,
                                  ImageBuffer* output, void* extra);

#ifdef __cplusplus
}  // extern "C"
#endif

// ---------------------------------------------------------------------------
// Layout pins: these offsets are fixed by the host on x86-64.
#ifdef __cplusplus
#define HUEVANE_PIN(type, field, offset) \
  static_assert(offsetof(type, field) == (offset), #type "." #field)

static_assert(sizeof(Fixed) == 4, "Fixed");
static_assert(sizeof(Rect) == 16, "Rect");
HUEVANE_PIN(Rect, left, 0);
HUEVANE_PIN(Rect, top, 4);
HUEVANE_PIN(Rect, right, 8);
HUEVANE_PIN(Rect, bottom, 12);

static_assert(sizeof(ImageBuffer) == kImageBufferBytes, "ImageBuffer");
HUEVANE_PIN(ImageBuffer, flags, 0x10);
HUEVANE_PIN(ImageBuffer, extent, 0x2C);

static_assert(sizeof(ParamRecord) == kParamRecordBytes, "ParamRecord");
static_assert(sizeof(ParamValue) == kParamValueBytes, "ParamValue");
HUEVANE_PIN(ParamRecord, id, 0);
HUEVANE_PIN(ParamRecord, zero1, 4);
HUEVANE_PIN(ParamRecord, type, 12);
HUEVANE_PIN(ParamRecord, name, 16);
HUEVANE_PIN(ParamRecord, flags, 48);
HUEVANE_PIN(ParamRecord, zero2, 52);
HUEVANE_PIN(ParamRecord, u, 56);
HUEVANE_PIN(ParamRecord, u.layer, 56);
HUEVANE_PIN(ParamRecord, u.slider.value, 56);
HUEVANE_PIN(ParamRecord, u.slider.text1, 60);
HUEVANE_PIN(ParamRecord, u.slider.text2, 92);
HUEVANE_PIN(ParamRecord, u.slider.outerMin, 124);
HUEVANE_PIN(ParamRecord, u.slider.outerMax, 128);
HUEVANE_PIN(ParamRecord, u.slider.innerMin, 132);
HUEVANE_PIN(ParamRecord, u.slider.innerMax, 136);
HUEVANE_PIN(ParamRecord, u.slider.defaultValue, 140);
HUEVANE_PIN(ParamRecord, u.slider.displayA, 144);
HUEVANE_PIN(ParamRecord, u.slider.displayB, 146);
HUEVANE_PIN(ParamRecord, u.checkbox.value, 56);
HUEVANE_PIN(ParamRecord, u.checkbox.defaultValue, 60);
HUEVANE_PIN(ParamRecord, u.checkbox.zero, 61);
HUEVANE_PIN(ParamRecord, u.checkbox.label, 64);
HUEVANE_PIN(ParamRecord, u.color.value, 56);
HUEVANE_PIN(ParamRecord, u.color.defaultValue, 60);
HUEVANE_PIN(ParamRecord, u.popup.value, 56);
HUEVANE_PIN(ParamRecord, u.popup.choiceCount, 60);
HUEVANE_PIN(ParamRecord, u.popup.defaultValue, 62);
HUEVANE_PIN(ParamRecord, u.popup.choices, 64);

static_assert(sizeof(StringEntry) == kStringEntryBytes, "StringEntry");
HUEVANE_PIN(StringEntry, text, 0);
HUEVANE_PIN(StringEntry, hostWords, 8);
static_assert(sizeof(StringTableDescriptor) == kStringTableDescriptorBytes, "StringTableDescriptor");
HUEVANE_PIN(StringTableDescriptor, moduleTag, 0);
HUEVANE_PIN(StringTableDescriptor, entryCount, 8);
HUEVANE_PIN(StringTableDescriptor, entries, 16);
HUEVANE_PIN(StringTableDescriptor, reserved, 24);

static_assert(sizeof(HostUtilities) == kHostUtilitiesBytes, "HostUtilities");
HUEVANE_PIN(HostUtilities, copyImage, 0x40);
HUEVANE_PIN(HostUtilities, fillImage, 0x48);
HUEVANE_PIN(HostUtilities, iterate8, 0x58);
HUEVANE_PIN(HostUtilities, newHandle, 0xA0);
HUEVANE_PIN(HostUtilities, disposeHandle, 0xB8);
HUEVANE_PIN(HostUtilities, formatText, 0x148);
HUEVANE_PIN(HostUtilities, copyText, 0x150);
HUEVANE_PIN(HostUtilities, iterate16, 0x1F8);

static_assert(sizeof(HostInBlock) == kHostInBlockBytes, "HostInBlock");
HUEVANE_PIN(HostInBlock, addParam, 0x10);
HUEVANE_PIN(HostInBlock, openStringTable, 0x60);
HUEVANE_PIN(HostInBlock, getString, 0x68);
HUEVANE_PIN(HostInBlock, closeStringTable, 0x70);
HUEVANE_PIN(HostInBlock, utilities, 0xB0);
HUEVANE_PIN(HostInBlock, effectRef, 0xB8);
HUEVANE_PIN(HostInBlock, globalData, 0x138);

static_assert(sizeof(HostOutBlock) == kHostOutBlockBytes, "HostOutBlock");
HUEVANE_PIN(HostOutBlock, version, 0x00);
HUEVANE_PIN(HostOutBlock, globalData, 0x28);
HUEVANE_PIN(HostOutBlock, paramCount, 0x30);
HUEVANE_PIN(HostOutBlock, outFlags, 0x60);
HUEVANE_PIN(HostOutBlock, message, 0x64);
HUEVANE_PIN(HostOutBlock, outFlags2, 0x190);

#undef HUEVANE_PIN

// The host's iterate utility for each depth, as the pixel traits give it.
namespace huevane {
inline auto PixelTraits<Pixel8>::Iterate(const HostUtilities& utilities) noexcept {
  return utilities.iterate8;
}
inline auto PixelTraits<Pixel16>::Iterate(const HostUtilities& utilities) noexcept {
  return utilities.iterate16;
}
}  // namespace huevane
#endif  // __cplusplus

#endif  // HUEVANE_HOST_HOST_INTERFACE_H
