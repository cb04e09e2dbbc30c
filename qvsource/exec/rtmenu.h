// Run-time menus. The board shows no menus, so only the bookkeeping is
// kept: a VI's menu record (four words from the application zone: menu
// data, always 0 here; a concatenated short-string list; a 4-byte block;
// the menu refnum, a cookie of the menu jar carrying the VI), the menu
// file path a VI property sets, and the menu primitives of compiled code,
// which report that the operation is not available.
#pragma once
#include "qvsource/exec/execlayout.h"

// Menu flag word (the VI's menu options): bits 0 and 1 the menu kind.
constexpr uint32_t kMenuKindMask = 3;
constexpr uint32_t kMenuKindPath = 2;
constexpr uint32_t kMenuKindBits = 0xB;  // bits 0, 1 and 3: a menu is made
constexpr uint32_t kMenuStateKeep = 4;   // bit 2: the state bits are left alone
constexpr uint32_t kMenuStateMade = 3u << 16;

struct RTMenuRecord {
    uint32_t menuData;
    UHandle strings;
    UHandle block;
    uint32_t refnum;
};
static_assert(sizeof(RTMenuRecord) == 16 && offsetof(RTMenuRecord, strings) == 4 &&
              offsetof(RTMenuRecord, block) == 8 && offsetof(RTMenuRecord, refnum) == 12);

// When the VI starts running or is reserved: 0, 2 when memory or a cookie
// runs out (nothing half made), 1 for a null VI.
MgErr RTMenuCreate(VIHandle vi);
// Releases the record's contents; the record itself stays.
void RTMenuDispose(VIHandle vi);
// The VI property that sets the menu file path (a relative path is joined
// to the application folder); 0 or 2.
MgErr RTMenuSetPath(VIHandle vi, Path path);
// 1 for a live cookie of the menu jar.
Bool32 RTMenuIsRefnum(uint32_t refnum);
// Engine exit: the menu data block and the jar go.
void RTMenuExit();

extern "C" {
// Callback slots 599-607; their arguments are ignored, except 599's error
// cluster.
MgErr RTMenuPrimError(void* errorCluster, int32_t primitive, VIDataSpace* ds);
int32_t RTMenuPrimNotAvailable(void);
int32_t RTMenuPrimNothing(void);
}
