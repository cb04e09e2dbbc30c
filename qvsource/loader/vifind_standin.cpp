// Stand-in until vifind lands.
// The searches try only the folder of the given path: no application
// archive, no library form, no search path, no control-library folder, no
// user.
#include "qvsource/loader/vifind.h"

#include "mgsource/mgstring.h"
#include "mgsource/pathmgr.h"

namespace {

// The candidate is built in a scratch path, so the caller's path is written only once a file of
// the wanted type is open.
int32_t TryFolderOf(Path path, ConstPStr name, ResType type, int32_t openMode, RsrcRefnum* file) {
    if (file) *file = 0;
    if (!path || !name || !name[0] || !file) return kFileNotFound;
    Path folder = FEmptyPath(nullptr);
    if (!folder) return kFileNotFound;
    int32_t verdict = kFileNotFound;
    // The last name of path is swapped for name: a path ending in lib, Main.vi with the name
    // Sub.vi gives lib, Sub.vi.
    if (FDirName(path, folder) == noErr && FIsAnAbsPath(folder) && FAppendName(folder, name) == noErr) {
        ResType got = 0, creator = 0;
        RsrcRefnum r = 0;
        if (ROpenFile(folder, openMode == 1 ? kRsrcReadOnly : kRsrcReadWrite, &r, &got, &creator) == noErr) {
            bool wanted = got == type || (type == MemTag("VI* ") && (got == MemTag("QVIN") || got == MemTag("QVCC")));
            // The file is handed over only after path holds its name; on a wrong type or a failed
            // copy it is closed here and *file stays 0.
            if (wanted && FPathCpy(path, folder) == noErr) {
                *file = r;
                verdict = kFileFoundAtPath;
            } else {
                RCloseFile(r);
            }
        }
    }
    FDisposePath(folder);
    return verdict;
}

}  // namespace

// The verdict is either kFileFoundAtPath or kFileNotFound, never kFileFound.
int32_t FindVIFile(Path path, ConstPStr name, ResType type, int32_t openMode, RsrcRefnum* file,
                   int32_t* fromAppArchive) {
    if (fromAppArchive) *fromAppArchive = 0;
    return TryFolderOf(path, name, type, openMode, file);
}

Bool32 FindControlFile(Path path, ConstPStr name, ResType type, int32_t openMode, RsrcRefnum* file) {
    return TryFolderOf(path, name, type, openMode, file) == kFileFoundAtPath;
}
