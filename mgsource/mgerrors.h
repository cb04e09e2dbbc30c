// Manager error numbers: the one table of codes that every manager returns.
#pragma once
#include <cstdint>

typedef int32_t MgErr;

enum : MgErr {
    noErr = 0,
    mgArgErr = 1,          // bad argument: null, negative size, index out of range, stale cookie
    mFullErr = 2,          // out of memory, or a size that cannot be represented
    mZoneErr = 3,          // invalid handle, pointer or zone
    fEOF = 4,              // end of file or of the data
    fIOErr = 6,            // other input/output failure
    fNotFound = 7,         // file or folder not found; library did not load
    fNoPerm = 8,           // permission denied, file in use or read-only
    fDiskFull = 9,
    fDupPath = 10,         // already exists
    fTMFOpen = 11,         // too many files open
    rFNotFound = 13,       // not a resource file, or a bad resource-file refnum
    rAddFailed = 14,       // resource cannot be added
    rNotFound = 15,        // resource not found; function not found in a library
    cfgBadType = 19,       // configuration value type outside 0..10
    cfgMissing = 20,       // configuration key missing or empty
    cfgBadValue = 21,      // configuration text does not read as its type
    cfgNoMem = 22,         // no memory for a configuration value
    cdLoadErr = 23,        // a library-form code resource did not load, or has no code header
    cdBadImage = 24,       // a relocatable code image does not hold together
    wBadWindow = 26,       // unresolvable window reference
    wWindowInUse = 27,     // window freed while current or in use
    dvNotOpen = 36,        // device not open
    dvOpenErr = 37,        // driver could not be loaded, opened or closed
    dvBadPB = 38,          // null device parameter block
    mgNotAFolder = 42,     // a file stands where a folder was asked for; unreadable variant data
    cancelError = 43,
    ohCorrupt = 46,        // object heap corrupt
    mgNotSupported = 53,   // not supported on this platform
    mgNoHost = 64,         // no host connected
    occStale = 69,         // the occurrence no longer exists
    occBufferFull = 70,    // interrupt-safe occurrence buffer full
    mgCorrupt = 74,        // memory zone corrupt; stored data out of range
    cdOldVersion = 76,     // relocatable code of a version below 2
    fmtTypeMismatch = 81,  // a conversion or unit label does not fit its argument's type
    fmtBadConversion = 82, // a conversion letter the format grammar does not know
    fmtTooFewSpecs = 83,   // fewer specifiers than arguments
    fmtTooManySpecs = 84,  // more specifiers than arguments
    scanNoMatch = 85,      // scanning: a literal or conversion found no matching input
    cdNewVersion = 86,     // code of a version above 4
    vaNoAttribute = 90,    // no such variant attribute
    vaBadType = 91,        // variant value cannot be read as the requested type
    mechTypeMismatch = 1094,      // a queue or notifier of that name holds another element type
    cdProcessorException = 1097,  // a processor exception inside external code
    mechNameNotFound = 1100,      // no queue or notifier of that name, and none was to be made
    xmlNullText = 1102,
    xmlNoTypeElement = 1103,  // no type element where one must start
    xmlNoClosingTag = 1104,   // a closing tag missing or not where it must be
    xmlNoInnerElement = 1105, // Name, Val, NumElts, Dimsize or Choice missing or replaced
    xmlTypeMismatch = 1106,   // the type element does not fit the TD
    xmlChoiceMismatch = 1107, // an enum item text differs from the TD's
    xmlBadValue = 1108,       // a value text that cannot be read
    xmlNoReading = 1109,      // a type with no XML reading
    vaWrongAccessor = 8383,
    // What the slots of the stdcall object interfaces answer in place of
    // manager errors.
    comFailure = static_cast<MgErr>(0x80004005u),
    comNotImplemented = static_cast<MgErr>(0x80004001u),
};
