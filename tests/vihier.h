// VI hierarchies from the files of the independent writer of VI files
// (tools/vifile), for the tests of the links between VIs: one VI a file at
// C:\<name>, its subVI links naming each subVI's file by absolute path; a
// top VI loaded as a link of no owner loads it ("VI* " from "NONE"); the
// host notices 1170 counted per VI; the engine resource file installed for
// its texts and file extensions.
#pragma once
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "mgsource/eventq.h"
#include "mgsource/memory.h"
#include "mgsource/pathmgr.h"
#include "mgsource/resource.h"
#include "qvsource/data/qvvariant.h"
#include "qvsource/host/panelhooks_seam.h"
#include "qvsource/loader/initlink.h"
#include "qvsource/loader/instr.h"
#include "qvsource/loader/linker.h"
#include "qvsource/loader/linkvi.h"
#include "qvsource/loader/load.h"
#include "qvsource/loader/loaderhooks.h"
#include "qvsource/loader/qvinit.h"
#include "tests/testsupport.h"

namespace vihier {

inline std::vector<uint8_t> P(const std::string& s) {
    std::vector<uint8_t> b(s.size() + 1);
    b[0] = static_cast<uint8_t>(s.size());
    memcpy(b.data() + 1, s.data(), s.size());
    return b;
}
inline std::string Text(ConstPStr s) { return s ? std::string(reinterpret_cast<const char*>(s + 1), s[0]) : ""; }
inline std::string NameOf(VIHandle vi) {
    return vi && *vi && (*vi)->linkName ? Text(static_cast<LinkName*>((*vi)->linkName)->name) : "";
}

// One subVI link of a VI.
struct Link {
    std::string name;
    std::string cls = "QVIN";
    std::string td = R"({"code": "ConPane"})";  // null: no type
    std::string places = "[312]";
};

// The description of a VI file holding one VI.
inline std::string VIFile(const std::string& name, const std::vector<Link>& links, const std::string& extra = "",
                          int kind = 2) {
    std::ostringstream o;
    o << R"({"type": ")" << (kind == 6 ? "QVCC" : "QVIN") << R"(", "creator": "QUEN", "vis": [{"name": ")" << name
      << R"(", "kind": )" << kind << R"(, "exec_system": 1, "code": {"c": ")" << RTCORE_TESTS_DIR << R"(/vis/sum.c"},
      "dataspace": {"elements": [{"name": "a", "td": "I32", "default": 40}, {"name": "b", "td": "I32", "default": 2},
                                 {"name": "sum", "td": "I32"}]},
      "links": {"vi": {"entries": [)";
    for (size_t i = 0; i < links.size(); ++i) {
        const Link& l = links[i];
        o << (i ? ", " : "") << R"({"class": ")" << l.cls << R"(", "name": ")" << l.name << R"(", "places": )"
          << l.places << R"(, "td": )" << l.td << R"(, "path": {"type": 0, "names": ["C", ")" << l.name << R"("]}})";
    }
    o << R"(]}, "ds": {"entries": []}})" << extra << "}]}";
    return o.str();
}

// Host notices seen, by opcode and VI.
inline std::map<std::pair<int32_t, VIHandle>, int>& Notices() {
    static std::map<std::pair<int32_t, VIHandle>, int> m;
    return m;
}
inline void RecordNotice(int32_t opcode, VIDataSpace* ds, uint32_t, uint32_t) {
    ++Notices()[{opcode, ds ? ds->vi : nullptr}];
}

class Hierarchy : public BoardFolderTest {
  protected:
    void SetUp() override {
        BoardFolderTest::SetUp();
        ASSERT_EQ(RInit(), noErr);
        InitQvVariants();
        LinkerPreAlloc(1);
        ASSERT_EQ(LinkerInit(), noErr);
        ASSERT_EQ(WEventQInit(1), noErr);
        PutEngineFile();
        RsrcRefnum file = 0;
        int32_t opened = 0;
        ASSERT_EQ(OpenEngineResourceFile(&file, &opened), noErr);
        InstallExtensionTables();
        fake_.hostNotice = RecordNotice;
        PanelHooksSetFake(&fake_);
        Notices().clear();
    }
    void TearDown() override {
        CloseAll();
        const char* why = nullptr;
        EXPECT_EQ(LinkCheck(&why), 0) << (why ? why : "");
        EXPECT_EQ(LoadedVIListHead(), nullptr);
        PanelHooksSetFake(nullptr);
        CloseEngineResourceFiles();
        WEventQInit(0);
        LinkerExit();
        LinkerPreAlloc(0);
        ExitQvVariants();
        RExit();
        BoardFolderTest::TearDown();
    }
    // Writes the VI file C:\<name>; false when the writer refused it.
    bool Write(const std::string& name, const std::string& desc) {
        std::string d = tmp_.Path() + "/desc.json";
        std::ofstream(d) << desc;
        return RunVifile("vi", d, root_ + "/" + name);
    }
    static Path CPath(const std::string& name) {
        std::string text = "C:\\" + name;
        Path p = nullptr;
        FTextToPath(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int32_t>(text.size()), &p);
        return p;
    }
    // Loads the VI of C:\<name> as a top-level load does: its verdict, and
    // the VI (null when none) in *vi.
    static int32_t Open(const std::string& name, VIHandle* vi, uint32_t fileClass = MemTag("VI* ")) {
        Path ref = CPath(name);
        std::vector<uint8_t> n = P(name);
        int32_t r = LoadLinkedVI(n.data(), nullptr, fileClass, ref, kLinkNoneCode, nullptr, 0);
        if (ref) FDisposePath(ref);
        *vi = LinkFindVI(n.data());
        return r;
    }
    static VIHandle Find(const std::string& name) {
        std::vector<uint8_t> n = P(name);
        return LinkFindVI(n.data());
    }
    // Closes every loaded VI, callers first, and disposes what stays.
    static void CloseAll() {
        for (int rounds = 0; rounds < 50 && LoadedVIListHead(); ++rounds) {
            for (VIHandle v = LoadedVIListHead(); v; v = (*v)->nextLoaded) (*v)->execState = ((*v)->execState & ~15u) | 1;
            CloseAllVIs();
            PurgeUnusedVIs(0);
        }
        // VIs calling each other each have a caller: none closes.
        while (VIHandle v = LoadedVIListHead()) DisposeInstrument(v, 1);
        WEventQFlushCode(kEvDeferredRequest);
    }
    // A hierarchy list's VIs, by name.
    static std::vector<std::string> Names(UHandle list) {
        std::vector<std::string> out;
        int32_t n = 0;
        if (list && *list) memcpy(&n, *list, 4);
        for (int32_t i = 0; i < n; ++i) {
            VIHandle v;
            memcpy(&v, *list + 4 + 4 * i, 4);
            out.push_back(NameOf(v));
        }
        return out;
    }
    static std::vector<std::string> Loaded() {
        std::vector<std::string> out;
        for (VIHandle v = LoadedVIListHead(); v; v = (*v)->nextLoaded) out.push_back(NameOf(v));
        return out;
    }
    static uint32_t EState(VIHandle vi) { return (*vi)->execState & 15; }
    static int Broken(VIHandle vi) { return Notices()[{1170, vi}]; }
    // The deferred requests 5 queued, taken out of the queue.
    static int HierarchyRequests() {
        int n = 0;
        WEventRec e;
        while (WEventQTakeAny(&e)) n += e.code == kEvDeferredRequest && e.data[0] == 5;
        return n;
    }

    PanelHooksFake fake_{};
};

}  // namespace vihier
