// The compatibility export table against the list another author wrote
// from the table's description (tests/compatlist.txt), a library that gets
// the table through _PatchQVRTGlobal@4 and calls slots by number (the stub
// of slot 11, the port space, the wizard placeholders).
#include "qvsource/loader/compatexport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "mgsource/extcode.h"
#include "mgsource/mgerrors.h"
#include "platform/loader.h"
#include "qvsource/exec/gencodecallbacks.h"
#include "tests/testsupport.h"

namespace {

// The listed routines: slot -> name.
std::map<int32_t, std::string> ReadList() {
    std::map<int32_t, std::string> out;
    std::ifstream in(std::string(RTCORE_TESTS_DIR) + "/compatlist.txt");
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        int32_t slot;
        std::string name;
        words >> slot >> name;
        out[slot] = name;
    }
    return out;
}

// Routines the table names that the engine does not have yet: their slots
// hold the stub.
const std::set<std::string> kAbsent = {"GPIBCloseDevOrUnit", "IGetQVPictBits", "QVSetDefaultPrinter",
                                       "SesnToCookie", "VGetAllOpenSessions"};

TEST(CompatExport, TableAgainstTheList) {
    auto list = ReadList();
    ASSERT_EQ(list.size(), 329u);
    auto** table = static_cast<const void**>(CompatExportTable());
    const void* stub = reinterpret_cast<const void*>(CompatStub);
    int32_t routines = 0;
    for (int32_t slot = 0; slot < kCompatSlots; ++slot) {
        SCOPED_TRACE(slot);
        auto it = list.find(slot);
        std::string want = it == list.end() || kAbsent.count(it->second) ? "CompatStub" : it->second;
        EXPECT_EQ(CompatSlotRoutine(slot), want);
        if (want == "CompatStub") {
            EXPECT_EQ(table[slot], stub);
            continue;
        }
        ++routines;
        EXPECT_NE(table[slot], stub);
        EXPECT_NE(table[slot], nullptr);
        // An exported routine is the address a library would bind by name.
        if (const void* exported = EngineExportLookup(want.c_str())) {
            EXPECT_EQ(table[slot], exported) << want;
        }
    }
    EXPECT_EQ(routines, 329 - 2 - static_cast<int32_t>(kAbsent.size()));
    EXPECT_EQ(CompatSlotRoutine(-1), nullptr);
    EXPECT_EQ(CompatSlotRoutine(kCompatSlots), nullptr);
}

class CompatLibrary : public BoardFolderTest {
  protected:
    void SetUp() override {
        BoardFolderTest::SetUp();
        InitGenCodeCallbacks();  // publishes the table
        Put("tb-rt/system/oldapi.dll", ReadHostFile(std::string(RTCORE_TEST_LIBS) + "/oldapi.dll"));
        ASSERT_EQ(LoadExternalLib("oldapi.dll", &module_, nullptr), noErr);
        void* fn = nullptr;
        ASSERT_EQ(LoadExternalFunc("CompatCall", &module_, &fn), noErr);  // hands over the table
        call_ = reinterpret_cast<int32_t (*)(int32_t, int32_t, int32_t)>(fn);
    }
    void TearDown() override {
        UnloadExternalLib(module_);
        ExtCodeSetCompatTable(nullptr);
        BoardFolderTest::TearDown();
    }
    HMODULE module_ = nullptr;
    int32_t (*call_)(int32_t, int32_t, int32_t) = nullptr;
};

TEST_F(CompatLibrary, StubPortsAndPlaceholdersBySlot) {
    {
        ReportRecorder rec;
        EXPECT_EQ(call_(11, 0, 0), 0);  // between IsUpper and CPStrSize
        EXPECT_TRUE(rec.Saw("Called a routine not in the compatibility QVRT table!!!"));
        EXPECT_TRUE(rec.Saw("\"compatexport\""));
    }
    EXPECT_EQ(call_(6, 3, 9), 9);  // Max
    // 868 _outp, 866 _inp, 869 _outpw, 867 _inpw: one port space.
    EXPECT_EQ(call_(868, 0x3F8, 0x1A5), 0x1A5);
    EXPECT_EQ(call_(866, 0x3F8, 0), 0xA5);
    EXPECT_EQ(call_(869, 0xFFFF, 0xBEEF), 0xBEEF);
    EXPECT_EQ(call_(866, 0xFFFF, 0), 0xEF);
    EXPECT_EQ(call_(866, 0, 0), 0xBE);  // the high byte wrapped to port 0
    EXPECT_EQ(call_(867, 0xFFFF, 0), 0xBEEF);
    for (int32_t slot : {1612, 1613, 1614, 1615}) EXPECT_EQ(call_(slot, 0, 0), mgNotSupported) << slot;
}

}  // namespace
