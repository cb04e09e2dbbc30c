// The VI record's life: the loaded-VI list and its order (a VI stands after
// every subVI of it in the list), the purge counter that keeps a VI loaded,
// the set-up and disposal of a VI's data spaces, proxy VI records, and
// closing, purging and disposing VIs. Closing, purging and disposing run on
// the main thread; the purge counter may be changed from any thread.
#pragma once
#include "mgsource/mgtypes.h"
#include "qvsource/exec/execlayout.h"

// VI kinds.
constexpr int16_t kVIKindLinkless = 1;  // no links of its own, never listed
constexpr int16_t kVIKindVI = 2;
constexpr int16_t kVIKindControl = 6;
constexpr int16_t kVIKindCallerProxy = 8;
constexpr int16_t kVIKindCalleeProxy = 9;

// Bits of the record's flag words that other parts of the loader test.
constexpr uint32_t kVIBrokenMask = 0x8041001F;  // while any is set the VI does not become idle
constexpr uint32_t kVIRunWhenOpened = 0x4000;
constexpr uint32_t kVI2Disposed = 0x10;
constexpr uint32_t kVI2Template = 0x20;
constexpr uint32_t kVIStateDeferredClose = 0x800000;
constexpr uint32_t kVIStateVisited = 0x40000000;
constexpr uint32_t kVIStateDebugCapable = 0x200;

inline int32_t VIEState(const Instrument* v) { return static_cast<int32_t>(v->execState & 15); }

// ---- the loaded-VI list ----
// Inserts the VI after the last of its subVIs in the list (at the front
// when it has none there); callers that would stand before it are moved
// behind it. A VI already listed is an internal error.
void AddToLoadedVIList(VIHandle vi);
inline void InsertLoadedVI(VIHandle vi) { AddToLoadedVIList(vi); }
Bool32 RemoveFromLoadedVIList(VIHandle vi);
Bool32 IsLoadedVI(VIHandle handle);
// Whether data is the VI's first data space or one of its clones.
Bool32 VIHasDataSpace(VIHandle vi, const void* data);
// Sets the visited bit of the VI and of every subVI below it not yet
// marked; the number newly marked.
int32_t MarkVIHierarchy(VIHandle vi);

// ---- the purge counter ----
// TRUE lowers the counter, FALSE raises it; a counter driven below its
// floor (0, or 1 for FALSE) is reported and put back. The new value.
int32_t SetPurgeability(VIHandle vi, Bool32 purgeable);
Bool32 IsVIPurgeable(VIHandle vi);

// ---- closing ----
// Not a caller-side proxy, no VI refnums, purgeable, and no other loaded VI
// refers to it.
Bool32 CanDisposeVI(VIHandle vi);
// Disposes the VI when nothing holds it, else leaves it loaded and marked
// for closing. Always 0. (The last two words are the callers' forms.)
MgErr CloseInstrument(VIHandle vi, int32_t force, int32_t a3 = 1, int32_t a4 = 0);
// Closes every loaded VI it can: 1 when one stayed loaded, else 0.
int32_t CloseAllVIs(int32_t flag = 0);
// Closes, from the list's end, every VI that can be disposed.
void PurgeUnusedVIs(int32_t flag);
inline void CloseDisposableVIs(int32_t flag) { PurgeUnusedVIs(flag); }
// From any thread: the purge, or the close of one VI, on the main thread.
void PostPurgeUnusedVIs();
void PostCloseVIIfUnused(VIHandle vi);

// ---- making and disposing ----
// A proxy VI record of kind 8 or 9, registered under its name and listed;
// null on failure.
VIHandle NewVICore(int32_t kind, ConstPStr name, int32_t flag);
// The fixed 312-byte data space of a VI without a type map of its own.
MgErr NewVIDataSpace(VIHandle vi);
// A data space holding the type's default data; 2 when out of memory.
MgErr AllocDataSpaceFromTD(UHandle td, DSHandle* out);
// Sets the data space up as one of its VI's: a clone is chained after the
// VI's first data space and shares its procedure table.
void InitVIDataSpace(DSHandle ds);
// Frees the data space (unchained from its VI, its data's handles freed);
// unlink also removes the VI's data-space public.
void DisposeVIDataSpace(DSHandle ds, int32_t unlink);
// Frees the record with everything it holds; unlink also removes its
// publics.
void DisposeInstrument(VIHandle vi, int32_t unlink);

// 1 when another loaded VI links the VI (its "QVIN" public, "QVCC" for a
// control file).
Bool32 LinkVIHasCallers(VIHandle vi);
// The loaded VI whose link name is name (ignoring case), or null.
VIHandle FindLoadedVIByName(ConstPStr name);

MgErr SetVIWindowTitle(VIHandle vi, ConstPStr title, int32_t* changed);

// ---- panel hooks: no panel is shown on the board ----
int32_t OpenVIFrontPanel(void* window, VIHandle vi, int32_t state);
void ShowVIPanelWindow(VIHandle vi, int32_t show);
void VIPanelChanged(VIHandle vi);
void VIAttributesChanged(VIHandle vi);
// 1 when a VI other than the current one has its panel open: never here.
Bool32 AnyVIPanelOpen();
