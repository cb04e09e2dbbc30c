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

// What a value of each type is (value points at it): kCfgColor u32 (a 24-bit
// colour, or kCfgTransparent); kCfgRect Rect; kCfgPStr an AZ handle holding a
// short string (resized); kCfgBool and kCfgLong i32; kCfgPath a Path filled
// in place; kCfgPathList an object list of Paths; kCfgFont an i32 font
// number; kCfgStrList an AZ handle holding a CPStr (resized); kCfgFloat f32;
// kCfgLongList an object list of i32.
constexpr uint32_t kCfgTransparent = 0x1000000;
// The preference file's path holds at most this many bytes with its NUL.
constexpr int32_t kCfgPrefPathSize = 260;


extern "C" {
// The preference-file set-up that start-up runs before the first read:
// the host link names the file and runs the boot-time download chain.
void CfgSetupPrefFile(void);
// 19 for a type outside 0..10, 20 when the key is missing or empty, 21 when
// its text does not read as the type, 22 when memory for the value runs out.
MgErr CfgGetDefault(int32_t type, ConstPStr key, void* value);
// 6 when the file cannot be written (or the text cannot stand in it), 8 when
// writing was refused with access denied.
MgErr CfgWrite(int32_t type, ConstPStr key, const void* value);
MgErr CfgRemove(int32_t type, ConstPStr key);  // always 0
MgErr CfgGetPrefFilePath(Path* path);
MgErr CfgGetPrefSectionName(LStrHandle* handle);
}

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
