// Configuration values: typed reads of the preferences in the configuration
// file's "qvrt" section.
#pragma once
#include "mgsource/mgtypes.h"

enum CfgType : int32_t {
    kCfgColor = 0,
    kCfgRect = 1,
    kCfgPStr = 2,
    kCfgBool = 3,
    kCfgLong = 4,
    kCfgPath = 5,
    kCfgPathList = 6,
    kCfgFont = 7,
    kCfgStrList = 8,
    kCfgFloat = 9,
    kCfgLongList = 10,
};

extern "C" MgErr CfgGetDefault(int32_t type, ConstPStr key, void* value);

// A boolean or i32 preference named by C text (cut at 255 bytes); the
// default when the key is missing or its text does not read.
inline int32_t CfgGetInt(int32_t type, const char* key, int32_t dflt) {
    uint8_t pkey[256];
    size_t n = 0;
    while (key[n] && n < 255) {
        pkey[n + 1] = static_cast<uint8_t>(key[n]);
        ++n;
    }
    pkey[0] = static_cast<uint8_t>(n);
    int32_t v = dflt;
    if (CfgGetDefault(type, pkey, &v) != noErr) v = dflt;
    return v;
}
