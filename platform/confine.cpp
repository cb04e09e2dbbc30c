// The confined walk of drive paths: the drive folder's descriptor, the
// parsing of DOS text, the step into each folder and through each link, the
// last steps of the file calls, listings, and the names remembered for
// opening again.
#include "platform/confine.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "platform/confine_seam.h"

struct ConfineRoot {
    int fd = -1;       // O_PATH | O_DIRECTORY
    std::string path;  // real path, no final slash
    ~ConfineRoot() {
        if (fd >= 0) close(fd);
    }
};

namespace {

// A chain of links longer than this is refused, as the host refuses one.
constexpr int kMaxLinks = 40;
constexpr size_t kRememberMax = 256;

struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view v) const { return std::hash<std::string_view>{}(v); }
};

std::mutex gLock;  // guards gRoot and gRemembered
std::shared_ptr<ConfineRoot> gRoot;
// Drive names opened before and the places beneath the root they led to.
std::unordered_map<std::string, std::string, NameHash, std::equal_to<>> gRemembered;
// Counts every change of gRoot and gRemembered (written under gLock).
std::atomic<uint64_t> gRememberedVersion{0};

// The last name each thread opened again, as gRemembered had it at a
// version: while nothing changed since, it is answered without the lock.
struct LastRemembered {
    uint64_t version = 0;
    std::string dos, rel;
    std::shared_ptr<ConfineRoot> root;
};
thread_local LastRemembered tLast;

void ChangedLocked() { gRememberedVersion.store(gRememberedVersion.load(std::memory_order_relaxed) + 1); }

std::atomic<ConfineStepHook> gStepHook{nullptr};
std::atomic<void*> gStepArg{nullptr};

bool IsSep(char c) { return c == '\\' || c == '/'; }

// Opens the chosen folder; the caller holds gLock.
bool InstallRootLocked(const char* folder) {
    const char* f = folder;
    if (!f) f = getenv("RTCORE_ROOT");
    if (!f || !*f) f = "board";
    if (mkdir(f, 0755) != 0 && errno != EEXIST) return false;
    auto root = std::make_shared<ConfineRoot>();
    root->fd = open(f, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root->fd < 0) return false;
    // The real path of what was opened, so that absolute link targets can
    // be told inside or outside.
    char self[32], real[PATH_MAX];
    snprintf(self, sizeof self, "/proc/self/fd/%d", root->fd);
    ssize_t n = readlink(self, real, sizeof real - 1);
    if (n > 0 && real[0] == '/') {
        real[n] = 0;
    } else if (!realpath(f, real)) {
        return false;
    }
    root->path = real;
    if (root->path.size() > 1 && root->path.back() == '/') root->path.pop_back();
    gRoot = std::move(root);
    gRemembered.clear();
    ChangedLocked();
    return true;
}

std::shared_ptr<ConfineRoot> TakeRoot() {
    std::lock_guard<std::mutex> g(gLock);
    if (!gRoot) InstallRootLocked(nullptr);
    return gRoot;
}

DWORD HostError(int e) {
    switch (e) {
        case EACCES:
        case EPERM: return ERROR_ACCESS_DENIED;
        case EMFILE:
        case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
        case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
        case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
        default: return ERROR_PATH_NOT_FOUND;
    }
}

// The components of a DOS path with "." and ".." settled, or a last error.
DWORD ParseDos(const char* dos, std::vector<std::string>* parts) {
    if (!dos) return ERROR_INVALID_PARAMETER;
    if (strlen(dos) > kDriveMaxPath) return ERROR_FILENAME_EXCED_RANGE;
    const char* p = dos;
    if (p[0] && p[1] == ':') {
        if (p[0] != 'C' && p[0] != 'c') return ERROR_PATH_NOT_FOUND;
        p += 2;
    } else if (IsSep(p[0]) && IsSep(p[1])) {  // a server name: no network drives here
        return ERROR_PATH_NOT_FOUND;
    }
    while (*p) {
        while (IsSep(*p)) ++p;
        const char* start = p;
        while (*p && !IsSep(*p)) {
            unsigned char c = static_cast<unsigned char>(*p);
            if (c < 0x20 || c == ':') return ERROR_INVALID_NAME;
            ++p;
        }
        std::string part(start, static_cast<size_t>(p - start));
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts->empty()) parts->pop_back();
            continue;
        }
        parts->push_back(std::move(part));
    }
    return ERROR_SUCCESS;
}

// A listing of the folder open as fd (which it takes); null with errno.
DIR* ListingOf(int fd) {
    if (fd < 0) return nullptr;
    DIR* d = fdopendir(fd);
    if (!d) {
        int e = errno;
        close(fd);
        errno = e;
    }
    return d;
}

// The entry of folder dir called name: its spelling on disk (the name itself
// when it is there as given, else with fold the first entry in byte order
// equal to it ignoring case) and its own status. 0 or an errno value.
int Lookup(int dir, const std::string& name, bool fold, std::string* spelling, struct stat* st) {
    if (fstatat(dir, name.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0) {
        *spelling = name;
        return 0;
    }
    if (errno != ENOENT || !fold) return errno;
    DIR* d = ListingOf(openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!d) return errno;
    std::string best;
    while (struct dirent* e = readdir(d)) {
        if (strcasecmp(e->d_name, name.c_str()) != 0) continue;
        if (best.empty() || strcmp(e->d_name, best.c_str()) < 0) best = e->d_name;
    }
    closedir(d);
    if (best.empty()) return ENOENT;
    if (fstatat(dir, best.c_str(), st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    *spelling = best;
    return 0;
}

// Why a walk stopped, before it is told in the caller's terms.
enum WalkError : DWORD { kLeaves = 0xFFFF0001u };

// The walk over a ConfineName's levels.
class Walker {
  public:
    explicit Walker(ConfineName* n) : n_(n) {}

    // Steps into the folder comp of the current one, through a link there.
    DWORD Enter(const std::string& comp, bool fold) {
        // A folder of exactly that name, the common case, costs one call; a
        // link there or another spelling is looked up. O_NOFOLLOW: a link is
        // never entered by the host itself.
        int fd = openat(Cur(), comp.c_str(), kFolderFlags);
        if (fd >= 0) return Push(fd, comp);
        if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) return HostError(errno);
        std::string spelling;
        struct stat st;
        int e = Lookup(Cur(), comp, fold, &spelling, &st);
        if (e) return e == ENOENT || e == ENOTDIR ? ERROR_PATH_NOT_FOUND : HostError(e);
        if (S_ISLNK(st.st_mode)) return FollowInto(spelling);
        if (!S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
        fd = openat(Cur(), spelling.c_str(), kFolderFlags);
        if (fd < 0) return errno == ENOENT || errno == ENOTDIR || errno == ELOOP ? ERROR_PATH_NOT_FOUND : HostError(errno);
        return Push(fd, spelling);
    }

    // Settles the last component: its spelling, status, and with follow the
    // place a link there leads to.
    DWORD Last(std::string name, bool fold, bool follow) {
        bool first = true;
        for (;;) {
            std::string spelling;
            int e = Lookup(Cur(), name, fold, &spelling, &n_->st);
            if (e == ENOENT) {
                n_->name = name;
                if (first) n_->entry = name;
                n_->exists = false;
                return ERROR_SUCCESS;
            }
            if (e) return e == ENOTDIR ? ERROR_PATH_NOT_FOUND : HostError(e);
            if (first) n_->entry = spelling;
            first = false;
            if (!follow || !S_ISLNK(n_->st.st_mode)) {
                n_->name = spelling;
                n_->exists = true;
                return ERROR_SUCCESS;
            }
            std::string target;
            DWORD err = ReadTarget(spelling, &target);
            if (err) return err;
            // The target's folders are walked; its last name is settled
            // in the loop, as given on the host.
            std::vector<std::string> comps = Split(target);
            bool folderOnly = comps.empty() || comps.back() == "." || comps.back() == ".." || target.back() == '/';
            std::string last;
            if (!folderOnly) {
                last = comps.back();
                comps.pop_back();
            }
            if ((err = WalkTarget(target[0] == '/', comps)) != ERROR_SUCCESS) return err;
            if (folderOnly) {
                if (n_->levels.size() == 1) return SettleRoot();
                last = n_->levels.back().name;
                Pop();
            }
            name = last;
            fold = false;
        }
    }

    DWORD SettleRoot() {
        n_->name.clear();
        n_->exists = true;
        if (fstat(Cur(), &n_->st) != 0) return HostError(errno);
        return ERROR_SUCCESS;
    }

  private:
    static constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

    int Cur() const { return n_->levels.back().fd; }

    DWORD Push(int fd, const std::string& name) {
        n_->levels.push_back(ConfineLevel{fd, true, name});
        if (ConfineStepHook hook = gStepHook.load()) hook(gStepArg.load(), name.c_str());
        return ERROR_SUCCESS;
    }

    bool Pop() {
        if (n_->levels.size() == 1) return false;
        if (n_->levels.back().owned) close(n_->levels.back().fd);
        n_->levels.pop_back();
        return true;
    }

    static std::vector<std::string> Split(const std::string& target) {
        std::vector<std::string> comps;
        size_t i = 0;
        while (i < target.size()) {
            size_t j = target.find('/', i);
            if (j == std::string::npos) j = target.size();
            if (j > i) comps.emplace_back(target, i, j - i);
            i = j + 1;
        }
        return comps;
    }

    // Reads the target of the link name in the current folder, counting it.
    DWORD ReadTarget(const std::string& name, std::string* target) {
        if (++links_ > kMaxLinks) return ERROR_PATH_NOT_FOUND;
        n_->sawLink = true;
        char buf[PATH_MAX];
        ssize_t len = readlinkat(Cur(), name.c_str(), buf, sizeof buf);
        if (len <= 0 || static_cast<size_t>(len) >= sizeof buf) return ERROR_PATH_NOT_FOUND;
        target->assign(buf, static_cast<size_t>(len));
        if ((*target)[0] == '/') {
            // An absolute target is followed only into the drive's folder.
            const std::string& root = n_->root->path;
            if (root != "/") {
                if (target->compare(0, root.size(), root) != 0 ||
                    (target->size() > root.size() && (*target)[root.size()] != '/'))
                    return kLeaves;
                target->erase(0, root.size());
                if (target->empty()) target->push_back('/');
            }
        }
        return ERROR_SUCCESS;
    }

    // Walks a link's target folder by folder from the root (absolute) or the
    // link's folder; ".." never above the root.
    DWORD WalkTarget(bool absolute, const std::vector<std::string>& comps) {
        if (absolute)
            while (Pop()) {
            }
        for (const std::string& c : comps) {
            if (c == ".") continue;
            if (c == "..") {
                if (!Pop()) return kLeaves;
                continue;
            }
            DWORD err = Enter(c, false);
            if (err) return err;
        }
        return ERROR_SUCCESS;
    }

    DWORD FollowInto(const std::string& link) {
        std::string target;
        DWORD err = ReadTarget(link, &target);
        if (err) return err;
        return WalkTarget(target[0] == '/', Split(target));
    }

    ConfineName* n_;
    int links_ = 0;
};

std::string RelPath(const ConfineName& at) {
    std::string rel;
    for (size_t i = 1; i < at.levels.size(); ++i) {
        rel += at.levels[i].name;
        rel += '/';
    }
    rel += at.name;
    return rel;
}

// Whether rel is names of entries only (no "", "." or "..", not absolute):
// with no link allowed on the way, such a path can only descend from the root.
bool PlainNames(const std::string& rel) {
    size_t i = 0;
    for (;;) {
        size_t j = rel.find('/', i);
        if (j == std::string::npos) j = rel.size();
        std::string_view c(rel.data() + i, j - i);
        if (c.empty() || c == "." || c == "..") return false;
        if (j == rel.size()) return true;
        i = j + 1;
    }
}

const char* NameOrDot(const ConfineName& at) { return at.IsRoot() ? "." : at.name.c_str(); }

// An O_PATH descriptor of the name's object itself; -1 with errno, ELOOP for a link.
int OpenObject(const ConfineName& at) {
    int fd = openat(at.Dir(), NameOrDot(at), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || S_ISLNK(st.st_mode)) {
        int e = S_ISLNK(st.st_mode) ? ELOOP : errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// The object behind an O_PATH descriptor, by the descriptor's own name: the
// host resolves it to that very object, never to whatever has its name now.
std::string ByDescriptor(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

void ConfineSetStepHook(ConfineStepHook hook, void* arg) {
    gStepArg.store(arg);
    gStepHook.store(hook);
}

ConfineName::~ConfineName() {
    for (const ConfineLevel& l : levels)
        if (l.owned) close(l.fd);
}

bool ConfineSetRoot(const char* folder) {
    std::lock_guard<std::mutex> g(gLock);
    return InstallRootLocked(folder);
}

std::string ConfineRootPath() {
    std::shared_ptr<ConfineRoot> root = TakeRoot();
    return root ? root->path : std::string();
}

bool ConfineResolve(const char* dos, ConfineLast last, ConfineName* out) {
    std::vector<std::string> parts;
    DWORD err = ParseDos(dos, &parts);
    if (err) {
        SetLastError(err);
        return false;
    }
    out->root = TakeRoot();
    if (!out->root) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    out->levels.push_back(ConfineLevel{out->root->fd, false, std::string()});
    Walker w(out);
    if (parts.empty()) {
        err = w.SettleRoot();
    } else {
        for (size_t i = 0; i + 1 < parts.size() && !err; ++i) err = w.Enter(parts[i], true);
        if (err == kLeaves) err = ERROR_PATH_NOT_FOUND;
        if (!err) err = w.Last(parts.back(), true, last == kConfineFollow);
        if (err == kLeaves) err = ERROR_FILE_NOT_FOUND;
    }
    if (err) {
        SetLastError(err);
        return false;
    }
    return true;
}

int ConfineOpen(const ConfineName& at, int flags, mode_t mode) {
    return openat(at.Dir(), NameOrDot(at), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode);
}

int ConfineStat(const ConfineName& at, struct stat* st) {
    return fstatat(at.Dir(), NameOrDot(at), st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

int ConfineMkdir(const ConfineName& at, mode_t mode) {
    if (at.IsRoot()) return EEXIST;
    return mkdirat(at.Dir(), at.name.c_str(), mode) == 0 ? 0 : errno;
}

int ConfineRemove(const ConfineName& at, bool folder) {
    if (at.IsRoot()) return EBUSY;
    return unlinkat(at.Dir(), at.name.c_str(), folder ? AT_REMOVEDIR : 0) == 0 ? 0 : errno;
}

int ConfineRename(const ConfineName& from, const ConfineName& to, bool replace) {
    if (from.IsRoot() || to.IsRoot()) return EBUSY;
    const char* a = from.name.c_str();
    const char* b = to.name.c_str();
    if (replace) return renameat(from.Dir(), a, to.Dir(), b) == 0 ? 0 : errno;
    if (renameat2(from.Dir(), a, to.Dir(), b, RENAME_NOREPLACE) == 0) return 0;
    int e = errno;
    if (e != EINVAL) return e;
    // Not every file system offers RENAME_NOREPLACE.
    struct stat st;
    if (fstatat(to.Dir(), b, &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    return renameat(from.Dir(), a, to.Dir(), b) == 0 ? 0 : errno;
}

int ConfineFlushFolder(const ConfineName& at) {
    int fd = openat(at.Dir(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    int e = fsync(fd) == 0 ? 0 : errno;
    close(fd);
    return e;
}

int ConfineChmod(const ConfineName& at, mode_t mode) {
    int fd = OpenObject(at);
    if (fd < 0) return errno;
    int e = chmod(ByDescriptor(fd).c_str(), mode) == 0 ? 0 : errno;
    close(fd);
    return e;
}

int ConfineSetTimes(const ConfineName& at, const struct timespec times[2]) {
    int fd = OpenObject(at);
    if (fd < 0) return errno;
    int e = utimensat(AT_FDCWD, ByDescriptor(fd).c_str(), times, 0) == 0 ? 0 : errno;
    close(fd);
    return e;
}

int ConfineVolume(struct statvfs* sv) {
    std::shared_ptr<ConfineRoot> root = TakeRoot();
    if (!root) return ENOENT;
    return fstatvfs(root->fd, sv) == 0 ? 0 : errno;
}

int ConfineList(const ConfineName& folder, std::vector<ConfineEntry>* out) {
    DIR* d = ListingOf(ConfineOpen(folder, O_RDONLY | O_DIRECTORY, 0));
    if (!d) return errno;
    // The listed folder as a level of its own, for the links in it.
    ConfineName inside;
    inside.root = folder.root;
    for (const ConfineLevel& l : folder.levels) inside.levels.push_back(ConfineLevel{l.fd, false, l.name});
    if (!folder.IsRoot()) inside.levels.push_back(ConfineLevel{dirfd(d), false, folder.name});
    bool atRoot = inside.levels.size() == 1;
    while (struct dirent* e = readdir(d)) {
        bool dot = !strcmp(e->d_name, ".") || !strcmp(e->d_name, "..");
        if (dot && atRoot) continue;  // the drive's root has no "." and ".."
        ConfineEntry en;
        en.name = e->d_name;
        if (fstatat(dirfd(d), e->d_name, &en.st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISLNK(en.st.st_mode)) {
            // Followed by the confined walk from this folder, on a copy of its levels.
            ConfineName target;
            target.root = inside.root;
            for (const ConfineLevel& l : inside.levels) target.levels.push_back(ConfineLevel{l.fd, false, l.name});
            Walker w(&target);
            if (w.Last(en.name, false, true) != ERROR_SUCCESS || !target.exists) continue;
            en.st = target.st;
        }
        out->push_back(std::move(en));
    }
    closedir(d);
    return 0;
}

void ConfineRemember(const char* dos, const ConfineName& at) {
    if (at.sawLink || !at.exists || at.IsRoot()) return;
    std::string rel = RelPath(at);
    if (!PlainNames(rel)) return;
    std::lock_guard<std::mutex> g(gLock);
    if (gRoot != at.root) return;  // another folder stands for "C:" now
    if (gRemembered.size() >= kRememberMax) gRemembered.clear();
    gRemembered[dos] = std::move(rel);
    ChangedLocked();
}

int ConfineOpenRemembered(const char* dos, int flags) {
    LastRemembered& last = tLast;
    uint64_t version = gRememberedVersion.load(std::memory_order_acquire);
    if (last.version != version || !last.root || last.dos != dos) {
        std::lock_guard<std::mutex> g(gLock);
        auto it = gRemembered.find(std::string_view(dos));
        if (it == gRemembered.end()) return -1;
        last.version = gRememberedVersion.load(std::memory_order_relaxed);
        last.dos = dos;
        last.rel = it->second;
        last.root = gRoot;
    }
    struct open_how how;
    memset(&how, 0, sizeof how);
    how.flags = static_cast<uint64_t>(flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    // No link at all on the way (magic ones included), and a path of plain
    // names: it cannot leave the root, so RESOLVE_BENEATH's checks on ".."
    // would only cost time.
    how.resolve = RESOLVE_NO_SYMLINKS;
    int fd = static_cast<int>(syscall(SYS_openat2, last.root->fd, last.rel.c_str(), &how, sizeof how));
    if (fd < 0) {
        int e = errno;
        std::lock_guard<std::mutex> g(gLock);
        auto it = gRemembered.find(std::string_view(dos));
        if (it != gRemembered.end() && gRoot == last.root) {
            gRemembered.erase(it);
            ChangedLocked();
        }
        last.root.reset();
        errno = e;
    }
    return fd;
}

std::string ConfineHostPath(const ConfineName& at) {
    std::string rel = RelPath(at);
    if (rel.empty()) return at.root->path;
    return at.root->path + "/" + rel;
}

FILE* ConfineOpenStream(const char* dos, bool append) {
    ConfineName at;
    if (!ConfineResolve(dos, kConfineFollow, &at)) {
        errno = ENOENT;
        return nullptr;
    }
    if (at.IsRoot() || (at.exists && !S_ISREG(at.st.st_mode))) {
        errno = EISDIR;
        return nullptr;
    }
    int flags = O_WRONLY | (append ? O_APPEND : O_TRUNC);
    int fd = ConfineOpen(at, at.exists ? flags : flags | O_CREAT | O_EXCL, 0666);
    if (fd < 0) return nullptr;
    // Regular files ignore O_NONBLOCK; the stream need not see it.
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    FILE* f = fdopen(fd, append ? "a" : "w");
    if (!f) {
        int e = errno;
        close(fd);
        errno = e;
    }
    return f;
}
