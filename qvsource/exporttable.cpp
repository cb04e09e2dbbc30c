// rtcore's export table, gathered from the sections of both layers.
#include "qvsource/exporttable.h"

#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "mgsource/evlog.h"
#include "mgsource/exports.h"
#include "mgsource/winstring.h"
#include "platform/loader.h"
#include "qvsource/data/arrayresize.h"
#include "qvsource/data/dataops.h"
#include "qvsource/data/datatype.h"
#include "qvsource/data/standard.h"
#include "qvsource/data/wdtobject.h"
#include "qvsource/desktopcalls.h"
#include "qvsource/errcodes.h"
#include "qvsource/exec/exec.h"
#include "qvsource/exec/fileio.h"
#include "qvsource/host/hostlink.h"
#include "qvsource/loader/qvmain.h"
#include "qvsource/rsrcedit.h"
#include "qvsource/win32stubs.h"

// Sections declared only where they are defined.
extern const ExportSection kFlattenExports;
extern const ExportSection kVIFlexDataExports;
extern const ExportSection kCallChainExports;
extern const ExportSection kTagExports;

// Every section of the table; a component's section is added here.
extern const ExportSection* const kExportSections[] = {
    &kManagerExports,
    &kWin32Exports,
    &kTypeDescExports,
    &kStandardExports,
    &kExecExports,
    &kDesktopCallExports,
    &kWin32StubExports,
    &kEventLogExports,
    &kDataOpsExports,
    &kArrayResizeExports,
    &kFlattenExports,
    &kWDTObjectExports,
    &kVIFlexDataExports,
    &kWinStringExports,
    &kHostLinkExports,
    &kRsrcEditExports,
    &kErrCodesExports,
    &kQVMainExports,
    &kCallChainExports,
    &kFileIOExports,
    &kTagExports,
};
// The count follows from the array's size, so a section added to the list above needs no second
// edit.
extern const int32_t kExportSectionCount = static_cast<int32_t>(sizeof kExportSections / sizeof kExportSections[0]);

namespace {
// Built once; a name listed twice keeps its first entry.
const std::unordered_map<std::string_view, const void*>& ExportMap() {
    // The map is allocated once and not deleted here, so a lookup made while static objects are
    // being destroyed at exit still finds it.
    static std::unordered_map<std::string_view, const void*>* map = nullptr;
    static std::once_flag once;
    // Threads that race on the first lookup wait here until the map is full. After that it is only
    // read, so lookups take no lock.
    std::call_once(once, [] {
        map = new std::unordered_map<std::string_view, const void*>;
        // List order decides between duplicates, because emplace leaves an existing key alone: a
        // name in both kManagerExports and kExecExports resolves to the manager's address. The
        // keys are views of the entries' own characters, so those names must stay in place and
        // unchanged for as long as the map is used.
        for (const ExportSection* s : kExportSections)
            for (int32_t i = 0; i < s->count; ++i) map->emplace(s->entries[i].name, s->entries[i].address);
    });
    return *map;
}
}  // namespace

// Matching is case-sensitive over the whole name. Null answers both a null name and one that no
// section lists.
const void* EngineExportLookup(const char* name) {
    if (!name) return nullptr;
    const auto& map = ExportMap();
    auto it = map.find(std::string_view(name, strlen(name)));
    return it == map.end() ? nullptr : it->second;
}
