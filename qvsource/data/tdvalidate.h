// The check of a TD that comes from a file, a peer or a library, run before
// any walker, standardisation or mutation sees it (those trust their TD).
// The TD is read in the given byte order and in the layout of the version
// that wrote it (no length words in string TDs before 0x04502005, no
// channel class in DAQChannel TDs before 0x06006012). It holds together
// when:
// - every size is even and at least 4 and lies inside its parent and the
//   buffer (a top-level cluster may say 0xFFFF when its elements fit);
// - every fixed field, count, dimension word, item and unit list, name and
//   flagged label lies inside its TD, and every code is a type code;
// - refnum kinds are below 20 and OleVariant kinds 1-3; block counts are
//   not negative and an opaque block's alignment is at least 1;
// - the data it describes is below 2^31 bytes (in 64 bits), the nesting is
//   at most 128 levels deep, and a waveform is of kind 1-4 with an inner
//   cluster equal, labels aside, to that kind's built-in one;
// - with the data flag, no value is described by a connector pane, a
//   CodeF2 or an OleVariant of a kind other than 1.
// It tolerates empty labels, bytes after a TD's fields or label, and an
// empty kind-7 class string.
#pragma once
#include "qvsource/data/datatype.h"

enum : int32_t { kTDNativeOrder = 0, kTDStandardOrder = 1 };
constexpr int32_t kTDMaxDepth = 128;

// 0 when it holds together; 1 when not; 2 when the memory for converting a
// standard-order TD to native order for the last checks is not there.
MgErr TDValidate(const uint8_t* bytes, int64_t length, int32_t order, uint32_t version, Bool32 data);

// The check of a record type that a version-3 datalog file stores, on the
// type in native order and the current layout: non-zero when it (deep: or
// any type inside it) is a variant (0x53, 0x84), whose flattened form
// changed after that version, or a refnum, which names nothing after the
// run that wrote it; 0 when its records can be read.
int32_t TDVersion3Check(const TD* td, Bool32 deep);
