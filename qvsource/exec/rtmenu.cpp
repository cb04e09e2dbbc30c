// Run-time menus (see rtmenu.h).
#include "qvsource/exec/rtmenu.h"

#include "mgsource/cookie.h"
#include "mgsource/diag.h"
#include "mgsource/fileinfo.h"
#include "mgsource/memory.h"
#include "mgsource/pathmgr.h"
#include "qvsource/desktopcalls.h"
#include "qvsource/exec/callchain.h"
#include "qvsource/exec/exec.h"
#include "qvsource/exec/exechooks.h"
#include "qvsource/exec/runstate.h"

namespace {

// Keeps a VI's menu record, its refnum and its menu file path in step with the VI's menu options.
// RTMenuCreate fills the record that hangs off the VI, and RTMenuDispose empties it but leaves it
// in place. The refnums come from one jar, made on first need and torn down by RTMenuExit, after
// which no refnum counts as live. The primitives at the end touch none of this state.
constexpr char kSrc[] = "rtmenu";
constexpr MgErr kMenuNotAvailable = 88;
constexpr int32_t kNotAvailableResult = 9;
constexpr uint32_t kMenuModMask = 0x10000100;

// Main thread only.
CookieJar gJar = nullptr;
UHandle gMenuData = nullptr;  // never made on the board

RTMenuRecord* RecordOf(VIHandle vi) { return static_cast<RTMenuRecord*>((*vi)->runTimeMenu); }

}  // namespace

MgErr RTMenuCreate(VIHandle vi) {
    if (!vi || !*vi) {
        DevAssertSite site(kSrc, __LINE__, kEmptyCtx, 0);
        DevAssert(&site, "RTMenuCreate: no VI");
        return mgArgErr;
    }
    uint32_t flags = (*vi)->menuOptions;
    if (!(flags & kMenuKindBits)) {
        // A VI whose menu kind bits are clear gives up what an earlier create made, and the call
        // still succeeds.
        if (RecordOf(vi) && gJar) RTMenuDispose(vi);
        return noErr;
    }
    if (!gJar && !(gJar = MCNewBigJar(sizeof(VIHandle)))) return mFullErr;
    // The old contents go first, so that a repeated create neither leaks the two handles nor
    // leaves the former refnum live.
    RTMenuDispose(vi);
    RTMenuRecord* r = RecordOf(vi);
    bool madeRecord = false;
    if (!r) {
        r = reinterpret_cast<RTMenuRecord*>(AZNewPClr(sizeof(RTMenuRecord)));
        if (!r) return mFullErr;
        (*vi)->runTimeMenu = r;
        madeRecord = true;
    }
    // After the dispose both handles are gone: an empty list and a zeroed
    // block, made together or not at all.
    UHandle strings = AZNewHClr(0);
    UHandle block = strings ? AZNewHClr(4) : nullptr;
    // The cookie's data is the VI handle itself, the size the jar was made for. Each step is tried
    // only if the one before worked, so a zero cookie stands for a failure of any of the three.
    uint32_t cookie = block ? MCNewCookie(gJar, &vi) : 0;
    if (!cookie) {
        if (block) AZDisposeHandle(block);
        if (strings) AZDisposeHandle(strings);
        // A record that existed before the call stays, already emptied by the dispose. Only one
        // made here is taken back.
        if (madeRecord) {
            AZDisposePtr(r);
            (*vi)->runTimeMenu = nullptr;
        }
        return mFullErr;
    }
    r->strings = strings;
    r->block = block;
    r->refnum = cookie;
    // The upper half is built anew: options 0x2 become 0x30002, while 0x6, with bit 2 set, stays
    // 0x6.
    flags &= 0xFFFF;
    if (!(flags & kMenuStateKeep)) flags |= kMenuStateMade;
    (*vi)->menuOptions = flags;
    return noErr;
}

// May be called repeatedly: each field is cleared once released, so a second call finds nothing to
// free.
void RTMenuDispose(VIHandle vi) {
    if (!vi || !*vi) return;
    RTMenuRecord* r = RecordOf(vi);
    if (!r) return;
    r->menuData = 0;
    if (r->strings) AZDisposeHandle(r->strings);
    r->strings = nullptr;
    if (r->block) AZDisposeHandle(r->block);
    r->block = nullptr;
    if (r->refnum && gJar) MCDisposeCookie(gJar, r->refnum, nullptr);
    r->refnum = 0;
}

MgErr RTMenuSetPath(VIHandle vi, Path path) {
    if (!vi || !*vi) {
        DevAssertSite site(kSrc, __LINE__, kEmptyCtx, 0);
        DevAssert(&site, "RTMenuSetPath: no VI");
        return mgArgErr;
    }
    uint32_t kind = FIsAPath(path) ? kMenuKindPath : 0;
    if (((*vi)->menuOptions & kMenuKindMask) != kind) (*vi)->menuOptions = ((*vi)->menuOptions & ~kMenuKindMask) | kind;
    MgErr err = noErr;
    if (kind == 0) {
        if ((*vi)->runTimeMenuPath) FDisposePath((*vi)->runTimeMenuPath);
        (*vi)->runTimeMenuPath = nullptr;
    } else {
        // A relative path is joined into a copy: the caller's path stays.
        Path joined = nullptr;
        Path source = path;
        if (!FIsAnAbsPath(path)) {
            joined = FEmptyPath(nullptr);
            Path app = FEmptyPath(nullptr);
            bool ok = joined && app && FAppPath(app) == noErr && FAddPath(app, path, joined) == noErr;
            source = ok ? joined : nullptr;
            if (app) FDisposePath(app);
        }
        if (source) {
            // The VI owns its path and reuses it for later settings. The contents are copied, so
            // the joined path can be disposed afterwards.
            if (!(*vi)->runTimeMenuPath) (*vi)->runTimeMenuPath = FEmptyPath(nullptr);
            if (!(*vi)->runTimeMenuPath || FPathCpy((*vi)->runTimeMenuPath, source) != noErr) err = mFullErr;
        }
        if (joined) FDisposePath(joined);
    }
    NoteDocModified(vi, nullptr, kMenuModMask);
    if ((EStateOf(vi) & (kEStateTopLevelBit | kEStateSubVIBit)) && (*vi)->panelWindow) {
        if (RTMenuRecord* r = RecordOf(vi)) r->menuData = 0;
        WMenuBarChanged((*vi)->panelWindow);
    }
    return err;
}

Bool32 RTMenuIsRefnum(uint32_t refnum) { return gJar && refnum && MCIsACookie(gJar, refnum) ? 1 : 0; }

void RTMenuExit() {
    if (gMenuData) AZDisposeHandle(gMenuData);
    gMenuData = nullptr;
    if (gJar) MCDisposeJar(gJar);
    gJar = nullptr;
}

// The failure travels in the error cluster alone: the return value is noErr even then.
extern "C" MgErr RTMenuPrimError(void* errorCluster, int32_t primitive, VIDataSpace* ds) {
    if (errorCluster) SetPrimError(errorCluster, 1, kMenuNotAvailable, primitive, ds);
    return noErr;
}
extern "C" int32_t RTMenuPrimNotAvailable(void) { return kNotAvailableResult; }
extern "C" int32_t RTMenuPrimNothing(void) { return 0; }
