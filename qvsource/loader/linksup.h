// Data-space links and reentrant clones: the class methods of "VIDS" (a
// caller's data-space slot gets the callee's data space, or for a reentrant
// callee with code a clone of its own), making and disposing clones, and
// switching a loaded VI between shared and reentrant. And the links to code
// resources ("QVSB", started and stopped here when they are code interface
// nodes), to generic resources of the VI's file ("GENH") and to script
// servers ("SFTB").
#pragma once
#include <vector>

#include "mgsource/extcode.h"
#include "mgsource/mgtypes.h"
#include "mgsource/resource.h"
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

// ---- code resources, generic resources and script servers ----
// The class methods of "QVSB", "GENH" and "SFTB" are declared in
// linkmethods.h; these are the steps they share with the VI loader.

constexpr uint32_t kCINKind = MemTag("CIN ");  // word 2 of a code interface node
// A code object's words (the ExtCodeHeader as this side reads it).
enum : int32_t {
    kCodeUnitAcc = 0,   // the unit-access object that serialises calls into a CIN, or 0
    kCodeKind = 2,
    kCodeVersion = 3,
    kCodeEntry = 4,     // versions 1-3: the entry point; 4 and above: the entry table
    kCodeTempId = 5,
    kCodeFrame = 11,    // versions 1-3: the call frame, three words
};
// The entry table's slots; the frame's selectors.
enum : int32_t { kCINInitSlot = 4, kCINDisposeSlot = 6, kCINQuerySlot = 7 };
constexpr uint32_t kCINInitSelector = 16, kCINDisposeSelector = 24;
// The smallest place a link from a code resource may patch: below it lie
// the code object's own words.
constexpr int32_t kCodeFirstPlace = 56;
// The engine's string list of code-resource alerts.
constexpr int32_t kCodeAlertList = 14545;

// Starts a CIN whose own links are all bound: its unit-access object (when
// its query allows one) and its init entry with the file.
void InitCIN(ConstPStr name, int32_t id, ExtCodeHeader* code, RsrcRefnum file);
// The query's out value for versions 4 and up when it answers 0, else 0;
// *err (may be null) gets the query's answer.
int32_t CINQuery(ExtCodeHeader* code, int32_t* err);
// Reads the code resource `name` of the open file ("PLAT", "QVSB", "LIsb"),
// loads it and makes its public (or reads its own links). In mode 1 only a
// CIN is taken. The file is closed (*file 0) unless the code is a CIN or
// the file is the one being loaded. 0, or 15 and the loader's errors.
MgErr LoadSubroutineCode(RsrcRefnum* file, Path path, ConstPStr name, ExtCodeHeader** code, int32_t* info,
                         int32_t* verdict, Bool32 mode);
// What becomes of an idle public: stopped, unloaded and unlinked.
void SubrDispose(int32_t pub);
void ScriptDispose(int32_t pub);
