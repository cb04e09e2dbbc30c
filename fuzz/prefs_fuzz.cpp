// A host's preference set over arbitrary bytes, on a temporary board with
// the engine resource file (the key names of the write-back): each input is
// read by UnflattenPrefs and applied by ApplyHostPrefs, each time from the
// settings of an empty configuration file. Either the set is taken (the
// bytes consumed, within the input) or it is refused (the input's length
// plus 1) with nothing changed; a set taken flattens again to one that
// reads back whole. No internal check may fire.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/fuzzsupport.h"
#include "mgsource/config.h"
#include "mgsource/resource.h"
#include "platform/drive.h"
#include "platform/env.h"
#include "qvsource/loader/apprecord.h"
#include "qvsource/loader/pref.h"
#include "qvsource/loader/prefcomm.h"
#include "qvsource/loader/qvinit.h"

const char* const kFuzzModel = "prefs";

namespace {

std::string gFolder;

void RemoveFolder() {
    std::error_code ec;
    std::filesystem::remove_all(gFolder, ec);
}

void OnCheckFired(const char* report) {
    fprintf(stderr, "%s\n", report);
    Fail("an internal check fired");
}

// The settings as start-up leaves them over an empty configuration file.
void Fresh() {
    DisposeConfigValues();
    FILE* f = fopen((gFolder + "/tb-rt.ini").c_str(), "w");
    if (f) {
        fputs("[qvrt]\n", f);
        fclose(f);
    }
    CopyDefaultSettings();
    ReadConfiguration();
}

std::vector<uint8_t> Flat() {
    std::vector<uint8_t> b(static_cast<size_t>(PrefsFlatSize()));
    Expect(FlattenPrefs(b.data()) == static_cast<int32_t>(b.size()), "FlattenPrefs wrote its size");
    return b;
}

void Check(int32_t (*read)(const uint8_t*, int32_t), const uint8_t* data, int32_t size) {
    Fresh();
    std::vector<uint8_t> before = Flat();
    int32_t used = read(data, size);
    if (used == size + 1) {
        Expect(Flat() == before, "a refused set changed nothing");
        return;
    }
    Expect(used >= 4 && used <= size, "a set taken is within the input");
    std::vector<uint8_t> after = Flat();
    Expect(UnflattenPrefs(after.data(), static_cast<int32_t>(after.size())) == static_cast<int32_t>(after.size()),
           "a flattened set reads back whole");
    Expect(Flat() == after, "reading a flattened set back changes nothing");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzStartEngine(OnCheckFired);
    char tmpl[] = "/tmp/prefs_fuzz.XXXXXX";
    if (!mkdtemp(tmpl) || !DriveSetRoot(tmpl)) Fail("no board folder");
    gFolder = tmpl;
    atexit(RemoveFolder);
    std::filesystem::create_directories(gFolder + "/tb-rt/system");
    std::filesystem::create_directories(gFolder + "/temp");
    std::error_code ec;
    std::filesystem::copy_file(RTCORE_QVAPP, gFolder + "/tb-rt/system/qvapp.rsc", ec);
    SetEnvironmentVariableA("TMPDIR", "C:\\temp");
    if (RInit() != noErr) Fail("no resource manager");
    AppSetup(&gAppRecord, "rtcore");
    Fresh();
    CfgSetupPrefFile();
    RsrcRefnum file = 0;
    int32_t opened = 0;
    OpenEngineResourceFile(&file, &opened);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    int32_t n = static_cast<int32_t>(size);
    Check(UnflattenPrefs, data, n);
    Check(ApplyHostPrefs, data, n);
    return 0;
}
