// The standard folders that start-up determines.
#include "qvsource/loader/stddirs.h"

#include <mutex>
#include <string>

#include "mgsource/pathmgr.h"
#include "qvsource/loader/stddirs_seam.h"

// ---- Stand-in until start-up, loading and linking exists ----
// Start-up determines none of these folders yet: every kind is not
// available, unless a test has named a folder for it.

namespace {
std::mutex gLock;
std::string gFolders[3];  // kinds 4, 8, 14

std::string* Slot(int32_t kind) {
    switch (kind) {
        case kStdDirProject: return &gFolders[0];
        case kStdDirUserLib: return &gFolders[1];
        case kStdDirStartup: return &gFolders[2];
        default: return nullptr;
    }
}
}  // namespace

void StdDirSetForTest(int32_t kind, const char* dosPath) {
    std::lock_guard<std::mutex> g(gLock);
    if (std::string* s = Slot(kind)) *s = dosPath ? dosPath : "";
}

MgErr GetStandardDir(int32_t kind, Path path) {
    if (!path) return mgArgErr;
    std::string text;
    {
        std::lock_guard<std::mutex> g(gLock);
        if (std::string* s = Slot(kind)) text = *s;
    }
    if (text.empty()) {
        FNotAPath(path);
        return fNotFound;
    }
    Path var = path;  // parsed into the given handle itself
    MgErr err = FTextToPath(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int32_t>(text.size()), &var);
    if (err) FNotAPath(path);
    return err;
}
