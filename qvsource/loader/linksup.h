// Data-space links and reentrant clones: the class methods of "VIDS" (a
// caller's data-space slot gets the callee's data space, or for a reentrant
// callee with code a clone of its own), making and disposing clones, and
// switching a loaded VI between shared and reentrant.
#pragma once
#include <vector>

#include "mgsource/mgtypes.h"
#include "qvsource/exec/execlayout.h"

// The places a VIDS reference may have in its owner's data space: the
// proxy caller's slot, or from the end of the fixed header to size - 4.
constexpr int32_t kProxyCalleeSlot = 204;

void DSPatchMethod(int32_t pub, int32_t ref, int32_t entry);
void DSUnpatchMethod(int32_t ref, int32_t entry);
// A clone of the VI's first data space with every link of the VI's data
// space, or 0 (nothing made).
DSHandle CloneVIDataSpace(VIHandle vi, int32_t pub);
// Does nothing unless the data space is in the public's clone list.
void DisposeClonedDataSpace(DSHandle ds, int32_t pub);
void LinkSetReentrant(VIHandle vi, int32_t reentrant);
// The data spaces that the VIDS links of the data space's VI placed in the
// data space's slots (the callee's shared data space or, for a reentrant
// callee, the clone made for that slot), in link and place order, each
// once; an empty slot or one holding what is not the callee's is passed
// over, and a fixed data space (which no link writes) yields none. False,
// with nothing added, when the VI has no data-space public or the linker
// does not run. Main thread only: the linker takes no lock.
bool LinkCalleeDataSpaces(const VIDataSpace* ds, std::vector<VIDataSpace*>* out);
inline void RelinkReferrers(VIHandle vi, int32_t reentrant) { LinkSetReentrant(vi, reentrant); }
// The longest a clone waits for the data space it copies to be let go.
constexpr int32_t kCloneRightsWaitMs = 3000;
