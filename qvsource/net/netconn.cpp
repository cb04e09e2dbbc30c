// Network connections (see netconn.h).
#include "qvsource/net/netconn.h"

#include <cstdio>

#include "qvsource/standincalls.h"

// ---- Stand-in until network connections exist ----
// No address resolves.

MgErr NCResolveName(ConstPStr name, uint32_t* address) {
    StandInCall("NCResolveName", StandInWord(name));
    if (address) *address = 0;
    return fNotFound;
}

void NCIPToStr2(uint32_t address, char* text, int32_t flag) {
    StandInCall("NCIPToStr2", address, static_cast<uint32_t>(flag));
    snprintf(text, 16, "%u.%u.%u.%u", address >> 24, (address >> 16) & 255, (address >> 8) & 255, address & 255);
}
