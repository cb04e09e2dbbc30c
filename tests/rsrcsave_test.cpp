// Saving resource files: the bytes a write-back writes, for a table of
// files and edits, are those of the files in tests/rsrcgold (written by the
// write-back that compacted files in place, before saves went through a new
// file beside the old one), and the independent reader reads them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "mgsource/memory.h"
#include "mgsource/resource.h"
#include "tests/rsrcfixture.h"
#include "tests/testsupport.h"

namespace {

using namespace rsrctest;

class RsrcSaveTest : public ResourceTest {
  protected:
    RsrcRefnum OpenRW(const std::string& rel) {
        RsrcRefnum r = 0;
        EXPECT_EQ(ROpenFile(P(rel), kRsrcReadWrite, &r, nullptr, nullptr), noErr);
        return r;
    }
    UHandle Get1(RsrcRefnum r, const char* type, int32_t id) {
        UHandle h = nullptr;
        EXPECT_EQ(RGet(r, FourCC(type), id, &h), noErr);
        return h;
    }
    void Remove(RsrcRefnum r, const char* type, int32_t id) {
        UHandle h = Get1(r, type, id);
        ASSERT_EQ(RRemove(h, r), noErr);
        AZDisposeHandle(h);
    }
    void Change(RsrcRefnum r, const char* type, int32_t id, char c) {
        UHandle h = Get1(r, type, id);
        ASSERT_GT(AZGetHandleSize(h), 0);
        (*h)[0] = static_cast<uint8_t>(c);
        ASSERT_EQ(RChanged(h), noErr);
    }
};

// A file of several sizes and two types, one name, one block over 4096 bytes.
std::vector<Res> Mixed() {
    return {
        {"AAAA", 1, true, "first", 0, std::string(37, 'a')},
        {"AAAA", 2, false, "", 0, std::string(200, 'b')},
        {"BBBB", -3, false, "", 0, ""},
        {"AAAA", 9, true, "nine", 0x40, std::string(5001, 'c')},
        {"BBBB", 40, false, "", 0, std::string(3, 'd')},
        {"CCCC", 7, false, "", 0, std::string(64, 'e')},
    };
}

// The map's refnum word and each reference's handle slot hold what they
// held in memory (the file's refnum, a loaded handle's address), which
// depends on what else ran: they are left out of the comparison.
std::string WithoutMemoryWords(std::string b) {
    if (b.size() < 32) return b;
    uint32_t map = BE(b, 16), size = BE(b, 20);
    if (size < 52 || map + size > b.size()) return b;
    SetBE(b, map + 36, 0);
    uint32_t tl = map + BE(b, map + 44);
    for (uint32_t t = 0; t <= BE(b, tl); ++t) {
        uint32_t e = tl + 4 + 12 * t, list = tl + BE(b, e + 8);
        for (uint32_t k = 0; k <= BE(b, e + 4); ++k) SetBE(b, list + 20 * k + 16, 0);
    }
    return b;
}

TEST_F(RsrcSaveTest, WriteBackBytesAreThoseOfTheInPlaceWriter) {
    if (!HavePython()) GTEST_SKIP() << "python3 is not installed";
    std::vector<Res> shared = Mixed();
    shared.push_back({"DDDD", 1, false, "", 0, std::string(200, 'b'), 1});
    shared.push_back({"DDDD", 2, false, "", 0, std::string(64, 'e'), 5});
    struct Case {
        const char* name;
        int version;
        std::vector<Res> file;  // empty: a new file of RCreateFile
        std::function<void(RsrcRefnum)> edit;
    } cases[] = {
        {"new", 3, {},
         [&](RsrcRefnum r) {
             for (const Res& x : Mixed())
                 ASSERT_EQ(RAdd(NewData(x.data), r, FourCC(x.type.c_str()), x.id, x.named ? PName(x.name).b : nullptr),
                           noErr);
         }},
        {"first_grows", 3, Mixed(),
         [&](RsrcRefnum r) {
             Remove(r, "AAAA", 1);
             ASSERT_EQ(RAdd(NewData(std::string(300, 'A')), r, FourCC("AAAA"), 1, PName("first").b), noErr);
         }},
        {"middle_removed", 3, Mixed(), [&](RsrcRefnum r) { Remove(r, "BBBB", -3); }},
        {"first_removed_unloaded", 3, Mixed(), [&](RsrcRefnum r) { Remove(r, "AAAA", 1); }},
        {"first_removed_loaded", 3, Mixed(),
         [&](RsrcRefnum r) {
             for (const Res& x : Mixed()) Get1(r, x.type.c_str(), x.id);
             Remove(r, "AAAA", 1);
         }},
        {"last_changed", 3, Mixed(), [&](RsrcRefnum r) { Change(r, "CCCC", 7, 'E'); }},
        {"big_changed", 3, Mixed(), [&](RsrcRefnum r) { Change(r, "AAAA", 9, 'C'); }},
        {"attrs_only", 3, Mixed(),
         [&](RsrcRefnum r) { ASSERT_EQ(RSetAttrs(Get1(r, "BBBB", 40), 0x40), noErr); }},
        {"written_at_once", 3, Mixed(),
         [&](RsrcRefnum r) {
             Change(r, "AAAA", 2, 'B');
             ASSERT_EQ(RWrite(Get1(r, "AAAA", 2)), noErr);
             ASSERT_EQ(RAdd(NewData("tail"), r, FourCC("EEEE"), 1, nullptr), noErr);
         }},
        {"shared_owner_removed", 3, shared, [&](RsrcRefnum r) { Remove(r, "AAAA", 2); }},
        {"shared_sharer_changed", 3, shared, [&](RsrcRefnum r) { Change(r, "DDDD", 2, 'x'); }},
        {"version2_added", 2, Mixed(),
         [&](RsrcRefnum r) { ASSERT_EQ(RAdd(NewData("v3 now"), r, FourCC("AAAA"), 5, nullptr), noErr); }},
        {"updated_then_edited", 3, Mixed(),
         [&](RsrcRefnum r) {
             Remove(r, "AAAA", 2);
             ASSERT_EQ(RUpdateFile(r), noErr);
             Change(r, "AAAA", 1, 'Z');
             Remove(r, "CCCC", 7);
         }},
        {"all_removed", 3, Mixed(),
         [&](RsrcRefnum r) {
             for (const Res& x : Mixed()) Remove(r, x.type.c_str(), x.id);
         }},
    };
    const char* regenerate = getenv("RSRC_GOLDEN_WRITE");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.file.empty()) {
            ASSERT_EQ(RCreateFile(P("gold.rsc"), 1, FourCC("QUEN"), FourCC("QVRS"), 0), noErr);
        } else {
            PyWrite(Describe(c.version, "QVRS", "QUEN", 0, c.file), "gold.rsc");
        }
        RsrcRefnum r = OpenRW("gold.rsc");
        c.edit(r);
        ASSERT_EQ(RCloseFile(r), noErr);
        std::string got = WithoutMemoryWords(Get("gold.rsc"));
        std::string gold = std::string(RSRC_GOLDEN_DIR "/") + c.name + ".rsc";
        if (regenerate) std::ofstream(gold, std::ios::binary) << got;
        std::ifstream in(gold, std::ios::binary);
        ASSERT_TRUE(in) << gold;
        EXPECT_EQ(Hex(got), Hex(std::string(std::istreambuf_iterator<char>(in), {})));
        EXPECT_NE(PyRead("gold.rsc").at(0), "ERROR");
    }
}

}  // namespace
