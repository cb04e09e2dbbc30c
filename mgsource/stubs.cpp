// TEMPORARY stand-ins; see stubs.h. Replaced piece by piece as the managers
// they belong to land.
#include "mgsource/stubs.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <map>
#include <mutex>
#include <string>

#include "mgsource/config.h"
#include "mgsource/diag.h"
#include "mgsource/mainloop.h"
#include "mgsource/memory.h"
#include "mgsource/printf.h"
#include "mgsource/threads.h"
#include "qvsource/placeholders.h"

// ---- configuration ----

namespace {
// Held by StubCfgSet and CfgGetDefault for their whole use of the map, as the latter reads a
// stored text by reference while parsing it.
std::mutex gCfgLock;
std::map<std::string, std::string>& CfgValues() {
    // Made on first use and never deleted, so calls during static construction or destruction
    // still find a live map.
    static auto* m = new std::map<std::string, std::string>;
    return *m;
}
}  // namespace

void StubCfgSet(const char* key, const char* text) {
    std::lock_guard<std::mutex> g(gCfgLock);
    if (text)
        CfgValues()[key] = text;
    else
        CfgValues().erase(key);
}

extern "C" MgErr CfgGetDefault(int32_t type, ConstPStr key, void* value) {
    if (type < 0 || type > 10) return cfgBadType;
    if (!key || !value) return cfgMissing;
    // The key's first byte is its length: "\x12useLocaleDecimalPt" yields the 18 characters after
    // it.
    std::string k(reinterpret_cast<const char*>(key + 1), key[0]);
    k = k.c_str();  // keys are C text up to the first NUL
    std::lock_guard<std::mutex> g(gCfgLock);
    auto it = CfgValues().find(k);
    // A key set to empty text answers the same as one never set.
    if (it == CfgValues().end() || it->second.empty()) return cfgMissing;
    const std::string& t = it->second;
    if (type == kCfgLong) {
        char* end;
        long v = strtol(t.c_str(), &end, 10);
        // Only text without a leading number fails: "12ab" gives 12, "abc" gives cfgBadValue and
        // leaves the value untouched.
        if (end == t.c_str()) return cfgBadValue;
        *static_cast<int32_t*>(value) = static_cast<int32_t>(v);
        return noErr;
    }
    // Case is ignored, but digits are not accepted: "1" gives cfgBadValue.
    if (type == kCfgBool) {
        if (!strcasecmp(t.c_str(), "true") || !strcasecmp(t.c_str(), "yes") || !strcasecmp(t.c_str(), "on"))
            *static_cast<int32_t*>(value) = 1;
        else if (!strcasecmp(t.c_str(), "false") || !strcasecmp(t.c_str(), "no") || !strcasecmp(t.c_str(), "off"))
            *static_cast<int32_t*>(value) = 0;
        else
            return cfgBadValue;
        return noErr;
    }
    // Other types within 0 to 10 end here even when the key has text.
    return cfgMissing;
}

// ---- event logging ----


BOOL EngineSetThreadPriority(HANDLE thread, int priority) { return SetThreadPriority(thread, priority); }
