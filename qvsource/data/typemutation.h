// Mutation of older types: TDs and type maps saved by older versions of the
// engine are rewritten in place into the current layout when they are
// loaded, and into an older layout when a TD goes to an older peer. Each
// change of layout has a version threshold; a predicate per threshold says
// whether a TD written by a given packed version needs it. The loader sets
// the version of what it loads as the current mutation version (one global:
// loading runs on the main thread only) and resets it afterwards.
#pragma once
#include "qvsource/data/datatype.h"

// The engine's own packed version, 0x06108004.
extern "C" const uint32_t gQVRTVersion;

// The current mutation version; Set returns the previous one, Reset stores
// the engine's own version.
uint32_t SetMutationVersion(uint32_t version);
void ResetMutationVersion();
uint32_t GetMutationVersion();

// True when a TD written by version v needs the change.
inline bool VersionBefore4502004(uint32_t v) { return v < 0x04502004u; }
inline bool VersionBefore4502005(uint32_t v) { return v < 0x04502005u; }  // string TDs without a length word
inline bool VersionBefore4502008(uint32_t v) { return v < 0x04502008u; }
inline bool VersionNeedsTDFixup(uint32_t v) { return v < 0x05106016u || (v >= 0x06002001u && v < 0x06002022u); }
inline bool VersionBefore6002000(uint32_t v) { return v < 0x06002000u; }
inline bool VersionBefore6002055(uint32_t v) { return v < 0x06002055u; }
inline bool VersionBefore6002069(uint32_t v) { return v < 0x06002069u; }
inline bool VersionBefore6004023(uint32_t v) { return v < 0x06004023u; }
inline bool VersionBefore6006012(uint32_t v) { return v < 0x06006012u; }  // DAQChannel TDs without a channel class
inline bool VersionBefore6102001(uint32_t v) { return v < 0x06102001u; }
inline bool VersionBefore6102025(uint32_t v) { return v < 0x06102025u; }

// Direction: 0 towards the current layout, non-zero towards the older one.
// Converts the type map (a TD in an AZ handle) as a whole; version 0 means
// the current mutation version. 0, 1 for a null handle or a map that runs
// past its handle, or the error of the size, the handle or the mutator.
MgErr MutateTypeMapEx(UHandle h, int32_t direction, int32_t topLevel, uint32_t version, Bool32* changed);
MgErr MutateTypeMap(UHandle h, int32_t direction, int32_t topLevel);

// The per-TD mutator: write 0 only measures (changed, the total size change
// and the largest running growth); write 1 rewrites in place, moving the
// bytes after a change up to *end and moving *end. 0; 1 for a null
// argument, a TD beyond *end, a refnum kind above 19 or a TD whose fields
// do not hold together for the change; 2 for a TD that would grow past
// 65534 bytes below the top level.
MgErr MutateTD(TD* td, uint8_t** end, int32_t direction, int32_t write, int32_t topLevel, uint32_t version,
               Bool32* changed, int32_t* sizeChange, int32_t* largestGrowth);

// The class data of a kind-7 class refnum between the current form and the
// previous one (12 bytes shorter); 0, or 1.
MgErr MutateAutomationRefNum(TD* td, uint8_t** end, int32_t direction);
// The class string of a kind-15 refnum between the current form (a short
// string holding the class name as a short string and a zero byte) and the
// previous one (the plain class name); sizeChange is what the size pass
// computed. 0, or 1.
MgErr MutateIviComRefNum(TD* td, uint8_t** end, int32_t direction, int32_t sizeChange);
