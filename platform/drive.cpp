// Drive "C:" over a host folder. A drive path is taken apart into its
// components first, "." and ".." are settled in the text (".." at the root
// stays at the root), and only then is each component looked up, ignoring
// case, in the folder it names; so no text can reach outside the folder.
#include "platform/drive.h"

#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

std::mutex gRootLock;
std::string gRoot;  // empty until chosen

bool IsSep(char c) { return c == '\\' || c == '/'; }

bool ChooseRoot(const char* folder) {
    const char* f = folder;
    if (!f) f = getenv("RTCORE_ROOT");
    if (!f || !*f) f = "board";
    if (mkdir(f, 0755) != 0 && errno != EEXIST) return false;
    char real[PATH_MAX];
    if (!realpath(f, real)) return false;
    struct stat st;
    if (stat(real, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    gRoot = real;
    if (gRoot.size() > 1 && gRoot.back() == '/') gRoot.pop_back();
    return true;
}

std::string Root() {
    std::lock_guard<std::mutex> g(gRootLock);
    if (gRoot.empty()) ChooseRoot(nullptr);
    return gRoot;
}

// The spelling of name inside folder: the name itself when it is there as
// given, else the first entry (in byte order) equal to it ignoring case;
// empty when there is none.
std::string FindComponent(const std::string& folder, const std::string& name) {
    std::string exact = folder + "/" + name;
    struct stat st;
    if (lstat(exact.c_str(), &st) == 0) return name;
    DIR* d = opendir(folder.c_str());
    if (!d) return std::string();
    std::string best;
    while (struct dirent* e = readdir(d)) {
        if (strcasecmp(e->d_name, name.c_str()) != 0) continue;
        if (best.empty() || strcmp(e->d_name, best.c_str()) < 0) best = e->d_name;
    }
    closedir(d);
    return best;
}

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

bool DriveSetRoot(const char* folder) {
    std::lock_guard<std::mutex> g(gRootLock);
    std::string before = gRoot;
    if (ChooseRoot(folder)) return true;
    gRoot = before;
    return false;
}

const char* DriveRoot() {
    static thread_local std::string copy;
    copy = Root();
    return copy.c_str();
}

bool DriveMapPath(const char* dosPath, char* out, size_t size) {
    if (!dosPath || !out || size == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (strlen(dosPath) > kDriveMaxPath) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    const char* p = dosPath;
    if (p[0] && p[1] == ':') {
        if (p[0] != 'C' && p[0] != 'c') {
            SetLastError(ERROR_PATH_NOT_FOUND);
            return false;
        }
        p += 2;
    } else if (IsSep(p[0]) && IsSep(p[1])) {  // a server name: no network drives here
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    // The engine's current folder is the root, so relative names start there.
    std::vector<std::string> parts;
    while (*p) {
        while (IsSep(*p)) ++p;
        const char* start = p;
        while (*p && !IsSep(*p)) {
            unsigned char c = static_cast<unsigned char>(*p);
            if (c < 0x20 || c == ':') {
                SetLastError(ERROR_INVALID_NAME);
                return false;
            }
            ++p;
        }
        std::string part(start, static_cast<size_t>(p - start));
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string real = Root();
    if (real.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    bool found = true;  // the folder so far exists, so lookups make sense
    for (const std::string& part : parts) {
        std::string name;
        if (found) name = FindComponent(real, part);
        if (name.empty()) {
            found = false;
            name = part;
        }
        real += "/";
        real += name;
    }
    if (real.size() + 1 > size) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    memcpy(out, real.c_str(), real.size() + 1);
    return true;
}

extern "C" BOOL WINAPI CreateDirectoryA(LPCSTR path, void* security) {
    (void)security;
    char real[PATH_MAX];
    if (!DriveMapPath(path, real, sizeof real)) return FALSE;
    if (strcmp(real, Root().c_str()) == 0) {  // the drive's root
        SetLastError(ERROR_ALREADY_EXISTS);
        return FALSE;
    }
    if (mkdir(real, 0755) != 0) {
        SetLastError(ErrorFromErrno(errno));
        return FALSE;
    }
    return TRUE;
}
