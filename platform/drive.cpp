// Drive "C:" over a host folder: the folder's choice and the one folder call
// that lives beside it. Names are resolved by the confined walk of
// platform/confine.cpp.
#include "platform/drive.h"

#include <errno.h>

#include <cstring>
#include <string>

namespace {

DWORD ErrorFromErrno(int e) {
    switch (e) {
        case EEXIST: return ERROR_ALREADY_EXISTS;
        case ENOENT:
        case ENOTDIR: return ERROR_PATH_NOT_FOUND;
        case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
        case ENOSPC: return 112u;  // ERROR_DISK_FULL
        default: return ERROR_ACCESS_DENIED;
    }
}

}  // namespace

bool DriveSetRoot(const char* folder) { return ConfineSetRoot(folder); }

const char* DriveRoot() {
    static thread_local std::string copy;
    copy = ConfineRootPath();
    return copy.c_str();
}

bool DriveMapPath(const char* dosPath, char* out, size_t size) {
    if (!out || size == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    ConfineName at;
    if (!ConfineResolve(dosPath, kConfineNoFollow, &at)) return false;
    std::string host = ConfineHostPath(at);
    if (host.size() + 1 > size) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    memcpy(out, host.c_str(), host.size() + 1);
    return true;
}

bool DriveResolveLinks(const char* dosPath, char* out, size_t size) {
    if (!out || size == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    ConfineName at;
    if (!ConfineResolve(dosPath, kConfineFollow, &at)) return false;
    std::string dos = "C:\\";
    for (size_t i = 1; i < at.levels.size(); ++i) dos += at.levels[i].name + "\\";
    dos += at.name;  // empty for the root
    if (dos.size() + 1 > size) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    memcpy(out, dos.c_str(), dos.size() + 1);
    return true;
}

extern "C" BOOL WINAPI CreateDirectoryA(LPCSTR path, void* security) {
    (void)security;
    ConfineName at;
    if (!ConfineResolve(path, kConfineNoFollow, &at)) return FALSE;
    // mkdirat does not follow a link in the last place: a dangling one is "already exists".
    int e = at.exists ? EEXIST : ConfineMkdir(at, 0755);
    if (e) {
        SetLastError(ErrorFromErrno(e));
        return FALSE;
    }
    return TRUE;
}
