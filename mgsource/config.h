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
