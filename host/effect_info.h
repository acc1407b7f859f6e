// The effect's identity as the host sees it: the version and capability
// flags that GlobalInit declares and that the descriptor resource repeats.
// Plain macros so that the resource compiler's preprocessor reads the same
// values as the C++ code; the L suffix makes them 32-bit words in resource
// data and changes nothing in C++.
#ifndef HUEVANE_HOST_EFFECT_INFO_H
#define HUEVANE_HOST_EFFECT_INFO_H

// Effect version word: shown to users as 1.0.
#define HUEVANE_EFFECT_VERSION 0x00080E00L
// Out flags OR-ed in at a successful GlobalInit.
#define HUEVANE_OUT_FLAGS 0x02000440L
// Second out-flags word OR-ed in at a successful GlobalInit.
#define HUEVANE_OUT_FLAGS2 0x00000048L

// The version as the about text prints it (major.minor).
#define HUEVANE_VERSION_MAJOR 1
#define HUEVANE_VERSION_MINOR 0

#endif  // HUEVANE_HOST_EFFECT_INFO_H
