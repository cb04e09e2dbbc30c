// Confinement of drive paths. Drive "C:" is a host folder, and every drive
// name that the file layer is given is resolved here, component by
// component, beneath a descriptor of that folder that is held open: each
// step is an *at call relative to the folder reached so far, with
// O_NOFOLLOW, so that no text, symbolic link or rename on the way can lead
// outside. A link inside the folder is followed by this walk itself: a
// relative target from the link's folder, an absolute one only when it names
// a place inside the drive's folder, and ".." of a target never above the
// root; a link that leads anywhere else is refused. The last step of every
// call (open, create, mkdir, remove, rename, chmod, times, listing) is made
// here too, relative to the descriptor of the folder that holds the name.
//
// Names are found ignoring case, as on the board's FAT volume: the name as
// given when it is there, else the first entry (in byte order) equal to it
// ignoring case. "." and ".." of the drive path are settled in its text
// first, and ".." at the root stays at the root.
#pragma once
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/win32.h"

#define ERROR_INVALID_NAME 123u
#define ERROR_FILENAME_EXCED_RANGE 206u

// Longest drive path the board's kernel accepts, without the NUL.
constexpr size_t kDriveMaxPath = 259;

// Picks the folder that stands for "C:": the given one, or with null
// RTCORE_ROOT (default "board" in the current folder), created when
// missing. False (the drive stays as it was) when it cannot be had. The
// first resolve does this itself when nobody did.
bool ConfineSetRoot(const char* folder);
// The real host path of the drive's folder (without a final slash).
std::string ConfineRootPath();

struct ConfineRoot;  // the drive's folder: its descriptor and real path

// Where a drive path leads: the folders walked from the root (each held
// open), and the last component in the last of them.
struct ConfineLevel {
    int fd;            // an O_PATH descriptor of the folder
    bool owned;        // closed with the record
    std::string name;  // its name on disk in the folder above ("" for the root)
};

struct ConfineName {
    std::shared_ptr<ConfineRoot> root;
    std::vector<ConfineLevel> levels;  // levels[0] is the root
    std::string name;   // the last component: its name on disk, as given when missing; "" for the root
    std::string entry;  // the drive path's own last component as found on disk (a followed link's name)
    bool exists = false;
    bool sawLink = false;  // a symbolic link was followed on the way
    struct stat st {};     // the last component's status (its own, not a link's target) when it exists

    ConfineName() = default;
    ConfineName(const ConfineName&) = delete;
    ConfineName& operator=(const ConfineName&) = delete;
    ~ConfineName();
    bool IsRoot() const { return name.empty(); }
    int Dir() const { return levels.back().fd; }
};

enum ConfineLast { kConfineNoFollow, kConfineFollow };

// Resolves a drive path ("C:\a\b", "C:/a", "\a" from the root of the drive,
// "a" relative to the root, which is the engine's current folder). With
// kConfineFollow a link in the last place is followed too (to what it leads
// to, which may be missing); with kConfineNoFollow the link itself is the
// result. False with the last error set: ERROR_PATH_NOT_FOUND for another
// drive, a server name, or a folder on the way that is missing, is not a
// folder or leads outside; ERROR_FILE_NOT_FOUND when the followed last link
// leads outside; ERROR_INVALID_NAME for a control character or ':' in a
// name; ERROR_FILENAME_EXCED_RANGE when too long; ERROR_ACCESS_DENIED,
// ERROR_TOO_MANY_OPEN_FILES or ERROR_NOT_ENOUGH_MEMORY from the host.
bool ConfineResolve(const char* dos, ConfineLast last, ConfineName* out);

// The last steps, each relative to the folder that holds the name and never
// following a link there; each answers 0 or an errno value (the open ones a
// descriptor, or -1 with errno).
//
// Opens the name (O_NOFOLLOW, O_NONBLOCK so that a pipe put there cannot
// hold the caller, O_CLOEXEC, O_NOCTTY added; ELOOP when it turned into a
// link since it was resolved). The root opens as ".".
int ConfineOpen(const ConfineName& at, int flags, mode_t mode);
// The name's status as it is now (its own, not a link's target).
int ConfineStat(const ConfineName& at, struct stat* st);
int ConfineMkdir(const ConfineName& at, mode_t mode);
int ConfineRemove(const ConfineName& at, bool folder);
// With replace false an existing destination gives EEXIST.
int ConfineRename(const ConfineName& from, const ConfineName& to, bool replace);
// chmod and the times of the object itself (a link there is refused with
// ELOOP), the root included.
int ConfineChmod(const ConfineName& at, mode_t mode);
// Flushes the folder that holds the name to disk (fsync), so that an entry
// made or renamed in it lasts through a power cut.
int ConfineFlushFolder(const ConfineName& at);
int ConfineSetTimes(const ConfineName& at, const struct timespec times[2]);
int ConfineVolume(struct statvfs* sv);

// One entry of a listed folder and the status of what it is.
struct ConfineEntry {
    std::string name;
    struct stat st;
};
// The entries of a resolved folder in the order the host gives them, "."
// and ".." included except at the root. A link is listed with the status of
// what it leads to, and left out when that is outside the drive or missing.
int ConfineList(const ConfineName& folder, std::vector<ConfineEntry>* out);

// Names opened before, so that an open of the same name again costs one
// host call: ConfineRemember keeps where a name led (a path of plain names
// below the root) when no link was on the way, and ConfineOpenRemembered
// opens that place again from the root's descriptor with no link allowed
// anywhere on the way (so a hit cannot lead outside); -1 when the name is
// not remembered or no longer opens there (it is then forgotten and the
// caller resolves it afresh). A folder or file renamed, removed or swapped
// for a link since is therefore seen; an exact-case twin that another
// program creates beside a remembered name is not (the board's FAT volume
// cannot hold one, and nothing on the drive can make one).
void ConfineRemember(const char* dos, const ConfineName& at);
int ConfineOpenRemembered(const char* dos, int flags);

// The host path of a resolved name, for messages and tests only: the
// confined calls above are the way to reach it.
std::string ConfineHostPath(const ConfineName& at);

// A whole open for the layers that write a file through the C library (the
// failure log), as fopen "a" or "w" would: follows a link in the last place
// as ConfineResolve does, creates a missing file (O_EXCL, 0666) and opens an
// existing regular one at its end (append) or emptied. Null with errno.
FILE* ConfineOpenStream(const char* dos, bool append);
