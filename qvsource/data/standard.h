// Type standardisation: converts a TD in place between native order (as it
// lies in memory) and standard order (every multi-byte field big-endian, as
// TDs travel in files and on the wire), field by field, for the layout of
// the version that wrote it (string TDs of versions before 0x04502005 have
// no length word). Names, labels and item lists are bytes and stay as they
// are. Direction 0 converts from standard to native, any other value from
// native to standard.
#pragma once
#include "mgsource/exporttab.h"
#include "qvsource/data/datatype.h"

// For the engine's own version.
extern "C" void TDStandardize(TD* td, int32_t direction);
// For the current mutation version; warns when that version's string layout
// or fix-up predicate differs from what the caller says, and converts anyway.
void TDStandardizeMutate(TD* td, int32_t direction, int32_t olderStrings, int32_t needsFixup);
// The worker.
void TDStandardizeEx(TD* td, int32_t direction, uint32_t version);

// The exported entries.
extern const ExportSection kStandardExports;
