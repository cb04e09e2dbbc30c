// Driver files for the device tests and benchmarks: a resource file of the
// given file type holding the driver's code as a "QVSB" resource named
// after the driver, written through the resource manager (which must be
// started).
#pragma once
#include <cstring>
#include <string>

#include "mgsource/memory.h"
#include "mgsource/mgstring.h"
#include "mgsource/pathmgr.h"
#include "mgsource/resource.h"

// boardPath is a drive path ("C:\tb-rt\system\drv"); false when any step fails.
inline bool WriteDriverFile(const std::string& boardPath, const char* fileType, const std::string& driverName,
                            const std::string& code) {
    Path path = nullptr;
    if (FTextToPath(reinterpret_cast<const uint8_t*>(boardPath.data()), static_cast<int32_t>(boardPath.size()),
                    &path) != noErr)
        return false;
    ResType type;
    memcpy(&type, fileType, 4);
    RsrcRefnum r = 0;
    bool ok = RCreateFile(path, 1, MemTag("QVRT"), type, 0) == noErr &&
              ROpenFile(path, kRsrcReadWrite, &r, nullptr, nullptr) == noErr;
    if (ok) {
        UHandle h = AZNewHandle(static_cast<int32_t>(code.size()));
        uint8_t name[256];
        CToPStr(driverName.c_str(), name);
        ok = h && (memcpy(*h, code.data(), code.size()), RAdd(h, r, MemTag("QVSB"), 128, name) == noErr);
        if (!ok && h) AZDisposeHandle(h);
        ok = RCloseFile(r) == noErr && ok;
    }
    FDisposePath(path);
    return ok;
}
