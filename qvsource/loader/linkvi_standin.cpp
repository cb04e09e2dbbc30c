// Stand-in until linkvi lands
// A linked VI is the file the VI search finds for it, loaded without its
// subVIs' own searches being told apart; a loaded VI is found by name;
// untitled instances keep their names and publics are not brought up to
// date.
#include "qvsource/loader/linkvi.h"

#include "mgsource/pathmgr.h"
#include "qvsource/loader/instr.h"
#include "qvsource/loader/load.h"
#include "qvsource/loader/vifind.h"

int32_t LoadLinkedVI(ConstPStr name, Path base, uint32_t fileClass, Path refPath, uint32_t, const TD*, int32_t flags) {
    Path path = refPath ? refPath : base;
    if (!path) return 0;
    Path own = path;
    if (FPathToPath(&own) != noErr) return 0;
    RsrcRefnum file = 0;
    int32_t fromArchive = 0;
    int32_t found = FindVIFile(own, name, fileClass, kRsrcReadOnly, &file, &fromArchive);
    if (found != kFileFound && found != kFileFoundAtPath) {
        FDisposePath(own);
        return found;
    }
    VIHandle vi = nullptr;
    int32_t r = LoadInstrument(own, static_cast<uint32_t>(flags), name, file, &vi, fromArchive);
    return r == kFileFoundAtPath ? found : r;
}

VIHandle LinkFindVI(ConstPStr name) { return name ? FindLoadedVIByName(name) : nullptr; }
void LinkUpdateVI(VIHandle) {}
void NameUntitledInstances() {}
