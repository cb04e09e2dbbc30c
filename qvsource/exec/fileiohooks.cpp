// The path-only stand-in for the file primitives that the format and scan
// slots use (fileiohooks.h).
#include "qvsource/exec/fileiohooks.h"

#include "mgsource/fileinfo.h"
#include "mgsource/filemgr.h"
#include "mgsource/pathmgr.h"

namespace {
constexpr int32_t kNewFilePermissions = 0666;
}  // namespace

MgErr FileHookOpenPath(Path path, int32_t operation, int32_t access, FileRefnum* fd) {
    if (!fd) return mgArgErr;
    *fd = nullptr;
    if (!FIsAPath(path) || access < openReadWrite || access > openWriteOnlyTruncate ||
        (operation != kFileOpOpen && operation != kFileOpOpenOrCreate))
        return mgArgErr;
    MgErr err = FMOpen(fd, path, access, denyNeither);
    if (err != fNotFound || operation == kFileOpOpen) return err;
    int32_t perm = static_cast<int32_t>(FGetDefPerm(kNewFilePermissions));
    err = FCreate(fd, path, perm, access, denyNeither, nullptr);
    // Made by someone else in the meantime: it exists now, so open it.
    if (err == fDupPath) err = FMOpen(fd, path, access, denyNeither);
    return err;
}

Bool32 FileHookHandsBackRefnums() { return 0; }

MgErr FileHookRefNumToFD(uint32_t refnum, FileRefnum* fd) {
    (void)refnum;
    if (fd) *fd = nullptr;
    return mgArgErr;
}

MgErr FileHookClose(FileRefnum fd) { return FMClose(fd); }
