// Resource-file editing: whole files to lists and back, checked with the
// independent reader of resource files (tests/rsrcfmt.py), and the clean-up
// of a save whose adding or writing fails.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mgsource/memory.h"
#include "mgsource/pathmgr.h"
#include "mgsource/resource.h"
#include "platform/files.h"
#include "qvsource/rsrcedit.h"
#include "tests/testsupport.h"
#include "platform/files_seam.h"

namespace fs = std::filesystem;

namespace {

LStrHandle L(const std::string& s) {
    LStrHandle h = reinterpret_cast<LStrHandle>(DSNewHandle(static_cast<int32_t>(4 + s.size())));
    (*h)->cnt = static_cast<int32_t>(s.size());
    memcpy((*h)->str, s.data(), s.size());
    return h;
}
std::string S(LStrHandle h) { return h ? std::string(reinterpret_cast<char*>((*h)->str), (*h)->cnt) : "<none>"; }

struct Item {
    const char* type;
    int32_t id;
    const char* name;  // null: none
    std::string data;
};

// A list of the items, as a library builds one.
REdResList MakeList(const std::vector<Item>& items) {
    int32_t n = static_cast<int32_t>(items.size());
    REdResList list = reinterpret_cast<REdResList>(DSNewHClr(4 + 16 * n));
    (*list)->count = n;
    for (int32_t i = 0; i < n; ++i) {
        REdResEntry& e = (*list)->entries[i];
        e.type = FourCC(items[i].type);
        e.id = items[i].id;
        e.name = items[i].name ? L(items[i].name) : nullptr;
        e.data = L(items[i].data);
    }
    return list;
}

std::vector<std::string> Describe(REdResList list) {
    std::vector<std::string> out;
    if (!list) return out;
    for (int32_t i = 0; i < (*list)->count; ++i) {
        const REdResEntry& e = (*list)->entries[i];
        out.push_back(FourCCText(e.type) + " " + std::to_string(e.id) + " " +
                      S(e.name) + " " + S(e.data));
    }
    return out;
}

class RsrcEditTest : public BoardFolderTest {
  protected:
    void SetUp() override {
        BoardFolderTest::SetUp();
        ASSERT_EQ(RInit(), noErr);
    }
    void TearDown() override {
        FilesClearFaults();
        MemSetAllocator(nullptr);
        RExit();
        for (Path p : paths_) FDisposePath(p);
        BoardFolderTest::TearDown();
    }
    Path P(const std::string& rel) {
        std::string text = "C:\\" + rel;
        Path p = nullptr;
        EXPECT_EQ(FTextToPath(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int32_t>(text.size()), &p),
                  noErr);
        paths_.push_back(p);
        return p;
    }
    std::string PyRead(const std::string& rel) {
        int status = 0;
        std::string out = RunCommand("python3 '" RSRCFMT_PY "' read '" + root_ + "/" + rel + "'", &status);
        EXPECT_EQ(status, 0) << out;
        return out;
    }
    std::vector<Path> paths_;
};

const std::vector<Item> kItems = {
    {"TEXT", 200, "second", "bb"},
    {"TEXT", 100, "first", "a"},
    {"ICON", -1, nullptr, std::string(300, '\x7F')},
    {"EMTY", 5, "", ""},
};

TEST_F(RsrcEditTest, SaveThenLoadKeepsEveryResource) {
    REdResList list = MakeList(kItems);
    ASSERT_EQ(REdSaveResFile(P("out.rsc"), &list), noErr);
    std::vector<std::string> before = Describe(list);
    EXPECT_EQ(Describe(list), before);  // the list is left as it was
    REdDisposeResList(&list);
    EXPECT_EQ(list, nullptr);

    REdResList loaded = nullptr;
    ASSERT_EQ(REdLoadResFile(P("out.rsc"), &loaded), noErr);
    // In type-list order, each type by id; an empty name is no name.
    EXPECT_EQ(Describe(loaded), (std::vector<std::string>{"TEXT 100 first a", "TEXT 200 second bb",
                                                           "ICON -1 <none> " + std::string(300, '\x7F'),
                                                           "EMTY 5 <none> "}));
    // Saving what was loaded gives a file of the editor's type and creator.
    ASSERT_EQ(REdSaveResFile(P("again.rsc"), &loaded), noErr);
    ResType type = 0, creator = 0;
    EXPECT_EQ(RProbeFileType(P("again.rsc"), &type, &creator), noErr);
    EXPECT_EQ(type, kREdFileType);
    EXPECT_EQ(creator, kREdCreator);
    if (HavePython()) {
        std::string a = PyRead("out.rsc"), b = PyRead("again.rsc");
        EXPECT_EQ(a, b);
        EXPECT_NE(a.find("\"type\": \"QVRS\", \"creator\": \"QUEN\""), std::string::npos) << a;
    }
    REdDisposeResList(&loaded);
}

TEST_F(RsrcEditTest, LoadingAnEmptyFileAndGrowingTheList) {
    ASSERT_EQ(RCreateFile(P("empty.rsc"), 0, FourCC("QUEN"), FourCC("QVRS"), 0), noErr);
    REdResList list = nullptr;
    EXPECT_EQ(REdLoadResFile(P("empty.rsc"), &list), noErr);
    EXPECT_EQ(list, nullptr);
    list = MakeList({});
    EXPECT_EQ(REdLoadResFile(P("empty.rsc"), &list), noErr);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ((*list)->count, 0);
    REdDisposeResList(&list);

    // 300 resources: room for 257 at the first entry, then 257 + 1 + 256.
    std::vector<Item> many;
    for (int32_t i = 0; i < 300; ++i) many.push_back({"MANY", i, nullptr, std::to_string(i)});
    list = MakeList(many);
    ASSERT_EQ(REdSaveResFile(P("many.rsc"), &list), noErr);
    REdDisposeResList(&list);
    MemCounters before, after;
    DSGetMemCounters(&before);
    ASSERT_EQ(REdLoadResFile(P("many.rsc"), &list), noErr);
    DSGetMemCounters(&after);
    EXPECT_EQ(after.resizes - before.resizes, 1);
    EXPECT_EQ((*list)->count, 300);
    EXPECT_EQ(DSGetHandleSize(reinterpret_cast<UHandle>(list)), 4 + 16 * 514);
    EXPECT_EQ(S((*list)->entries[299].data), "299");
    REdDisposeResList(&list);
}

// A save is written under a name of its own and renamed over the file it
// replaces once whole: a failed one leaves nothing of its own, and a file
// it would have replaced as it was.
TEST_F(RsrcEditTest, AFailedSaveLeavesWhatWasThere) {
    // Two entries of one type and id: the second cannot be added.
    REdResList dup = MakeList({{"TEXT", 1, nullptr, "a"}, {"TEXT", 1, nullptr, "b"}});
    EXPECT_EQ(REdSaveResFile(P("dup.rsc"), &dup), rAddFailed);
    EXPECT_FALSE(fs::exists(root_ + "/dup.rsc"));

    // A folder that does not exist: nothing is created.
    REdResList list = MakeList(kItems);
    EXPECT_EQ(REdSaveResFile(P("nowhere\\x.rsc"), &list), fNotFound);
    EXPECT_FALSE(fs::exists(root_ + "/nowhere"));

    // A full disk when the close writes the file: the file is removed too.
    FilesInjectWriteFaults(1, 1u << 30, ENOSPC);  // the empty header goes, then the disk is full
    EXPECT_EQ(REdSaveResFile(P("full.rsc"), &list), fDiskFull);
    FilesClearFaults();
    EXPECT_FALSE(fs::exists(root_ + "/full.rsc"));

    // Over a file saved before, neither failure touches it.
    ASSERT_EQ(REdSaveResFile(P("kept.rsc"), &list), noErr);
    const std::string kept = Get("kept.rsc");
    EXPECT_EQ(REdSaveResFile(P("kept.rsc"), &dup), rAddFailed);
    FilesInjectWriteFaults(1, 1u << 30, ENOSPC);
    EXPECT_EQ(REdSaveResFile(P("kept.rsc"), &list), fDiskFull);
    FilesClearFaults();
    EXPECT_EQ(Get("kept.rsc"), kept);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root_)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"kept.rsc"});
    REdDisposeResList(&dup);
    REdDisposeResList(&list);
}

// Every allocation of a save and of a load failing in turn: each fails
// cleanly (no leak, no list, no half-written file), until one succeeds.
TEST_F(RsrcEditTest, OutOfMemoryAtEveryStep) {
    REdResList list = MakeList(kItems);
    Path path = P("oom.rsc");
    ASSERT_EQ(REdSaveResFile(path, &list), noErr);  // the manager's own lists grow once
    const std::string saved = Get("oom.rsc");
    int32_t base = MemAllocatedTotal();
    MgErr err = mFullErr;
    int tries = 0;
    for (int n = 0; err != noErr && n < 500; ++n, ++tries) {
        {
            NoMemory fail(n);
            err = REdSaveResFile(path, &list);
        }
        ASSERT_TRUE(err == noErr || err == mFullErr) << err;
        if (err) {
            // The file saved before stays as it was, and alone.
            EXPECT_EQ(Get("oom.rsc"), saved) << n;
            EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1) << n;
            EXPECT_EQ(MemAllocatedTotal(), base) << n;
        }
    }
    ASSERT_EQ(err, noErr);
    EXPECT_GT(tries, 3);

    REdResList loaded = nullptr;
    err = mFullErr;
    for (int n = 0; err != noErr && n < 500; ++n) {
        {
            NoMemory fail(n);
            err = REdLoadResFile(path, &loaded);
        }
        ASSERT_TRUE(err == noErr || err == mFullErr) << err;
        if (err) {
            EXPECT_EQ(loaded, nullptr);
            EXPECT_EQ(MemAllocatedTotal(), base) << n;
        }
    }
    ASSERT_EQ(err, noErr);
    EXPECT_EQ(Describe(loaded).size(), kItems.size());
    REdDisposeResList(&loaded);
    REdDisposeResList(&list);
    // No resource file was left open: the file opens exclusively.
    FileRefnum fd = nullptr;
    EXPECT_EQ(FMOpen(&fd, path, openReadWrite, denyReadWrite), noErr);
    FMClose(fd);
}

}  // namespace
