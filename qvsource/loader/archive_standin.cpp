// Stand-in until archive lands
// An archive opens as any read-only resource file of type "QVAR", and holds
// no entry: every entry lookup and extraction answers not found, so a VI
// library is never searched into.
#include "qvsource/loader/archive.h"

#include "mgsource/mgerrors.h"

MgErr OpenArchive(Path path, RsrcRefnum* file, int32_t mode, ResType* type, ResType* creator) {
    if (file) *file = 0;
    if (mode != kRsrcReadOnly) return mgNotSupported;
    ResType t = 0, c = 0;
    MgErr err = ROpenFile(path, kRsrcReadOnly, file, &t, &c);
    if (err) return err;
    if (t != MemTag("QVAR")) {
        RCloseFile(*file);
        *file = 0;
        return mgArgErr;
    }
    if (type) *type = t;
    if (creator) *creator = c;
    return noErr;
}

void CloseArchive(RsrcRefnum file) {
    if (file) RCloseFile(file);
}

void HoldArchiveCache() {}
void ReleaseArchiveCache() {}

MgErr FindArchiveEntry(RsrcRefnum, ConstPStr, ResType*, int32_t*, uint32_t*) { return fNotFound; }

MgErr ExtractArchiveEntry(RsrcRefnum, ConstPStr, Path, RsrcRefnum* file, ResType) {
    if (file) *file = 0;
    return rNotFound;
}

MgErr OpenArchivedVIFile(Path, Path, RsrcRefnum* file, ResType*, Point* position) {
    if (file) *file = 0;
    if (position) *position = Point{-1, -1};
    return fNotFound;
}

MgErr GetArchivedEntryType(Path, ConstPStr, ResType*) { return fNotFound; }
