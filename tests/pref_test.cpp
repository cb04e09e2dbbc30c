// The configuration read: every row of the key table, read over an INI
// written from this test's own transcription of the table (the key names
// taken from qvsource/loader/qvapp.json, which the built engine resource
// file holds), each default, the rows with rules of their own, and the
// read without the engine resource file.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "mgsource/fileinfo.h"
#include "mgsource/memory.h"
#include "mgsource/mgstring.h"
#include "mgsource/pathmgr.h"
#include "mgsource/resource.h"
#include "mgsource/timedate.h"
#include "qvsource/loader/apprecord.h"
#include "qvsource/loader/path.h"
#include "qvsource/loader/pref.h"
#include "qvsource/loader/qvinit.h"
#include "qvsource/net/visa.h"
#include "tests/testsupport.h"

namespace {

// The key list of the engine's description: number -> name.
std::map<int, std::string> KeyNames() {
    // The key names are cut out of the JSON as plain text, from the word "keys" to the next
    // closing brace. This holds as long as the object is flat and no key name contains a brace.
    std::string json = ReadHostFile(SourceDir() + "/qvsource/loader/qvapp.json");
    size_t from = json.find("\"keys\"");
    size_t to = json.find('}', from);
    std::string keys = json.substr(from, to - from);
    std::map<int, std::string> out;
    // Group 1 is the number and group 2 the name. The pattern wants exactly one space after the
    // colon and no quote inside the name; an entry written otherwise is skipped here and shows up
    // later, when Key() looks for its number.
    std::regex entry("\"([0-9]+)\": \"([^\"]*)\"");
    for (auto it = std::sregex_iterator(keys.begin(), keys.end(), entry); it != std::sregex_iterator(); ++it)
        out[std::stoi((*it)[1])] = (*it)[2];
    return out;
}

// A scalar row of the key table: its key (number or literal), type, where
// the value goes (S a settings word, M a manager word), the default and a
// value that is not the default, as INI text and as the word it gives.
struct Row {
    // 0 in the rows that have a literal name. Key() looks at the literal first, so the 0 is not
    // looked up.
    int key;
    const char* literal;
    char type;  // B bool, L long, F float, C colour
    char dest;
    // An index into gSettingsBlock or PrefRecord, whichever dest selects. The same number in the
    // two blocks means two unrelated words.
    int word;
    // Held as the raw 32-bit word whatever the type is, so one integer comparison serves all four.
    // A float row compares bits: the text "1.5" must give 0x3FC00000.
    int32_t dflt;
    const char* text;
    int32_t value;
};
constexpr int32_t kOneAndAHalf = 0x3FC00000;  // the bits of 1.5f
// Keys 115 and 114 hold character codes: the defaults 58 and 47 are ':' and '/', and the values 46
// and 45 are '.' and '-'. Colour texts are hexadecimal without a prefix, so "00ff00" gives
// 0x00FF00. A new row needs a value different from its default, or EveryRowReadsItsKey would pass
// without the key being read.
const Row kRows[] = {
    {35, nullptr, 'B', 'S', 228, 0, "True", 1},
    {63, nullptr, 'B', 'M', 13, 0, "True", 1},
    {230, nullptr, 'L', 'M', 42, 0, "24", 24},
    {75, nullptr, 'B', 'M', 15, 0, "True", 1},
    {76, nullptr, 'B', 'M', 16, 1, "False", 0},
    {169, nullptr, 'B', 'M', 18, 0, "True", 1},
    {170, nullptr, 'B', 'M', 19, 1, "False", 0},
    {171, nullptr, 'F', 'M', 20, 0, "1.5", kOneAndAHalf},
    {172, nullptr, 'F', 'M', 21, 0, "1.5", kOneAndAHalf},
    {173, nullptr, 'F', 'M', 22, 0, "1.5", kOneAndAHalf},
    {174, nullptr, 'F', 'M', 23, 0, "1.5", kOneAndAHalf},
    {77, nullptr, 'B', 'M', 17, 1, "False", 0},
    {64, nullptr, 'B', 'M', 14, 0, "True", 1},
    {37, nullptr, 'B', 'M', 12, 0, "True", 1},
    {65, nullptr, 'B', 'S', 102, 0, "True", 1},
    {29, nullptr, 'B', 'S', 101, 1, "False", 0},
    {83, nullptr, 'B', 'M', 31, 1, "False", 0},
    {132, nullptr, 'B', 'S', 191, 1, "False", 0},
    {165, nullptr, 'B', 'S', 199, 0, "True", 1},
    {166, nullptr, 'B', 'S', 200, 0, "True", 1},
    {116, nullptr, 'B', 'M', 34, 1, "False", 0},
    {117, nullptr, 'B', 'M', 35, 1, "False", 0},
    {111, nullptr, 'B', 'M', 36, 0, "True", 1},
    {112, nullptr, 'B', 'M', 37, 0, "True", 1},
    {113, nullptr, 'B', 'M', 38, 0, "True", 1},
    {115, nullptr, 'L', 'M', 39, 58, "46", 46},
    {114, nullptr, 'L', 'M', 40, 47, "45", 45},
    {105, nullptr, 'L', 'S', 182, 1000, "250", 250},
    {106, nullptr, 'C', 'S', 180, 0xFFFF00, "00ff00", 0x00FF00},
    {107, nullptr, 'C', 'S', 181, 0xFF0000, "0000ff", 0x0000FF},
    {109, nullptr, 'B', 'S', 187, 1, "False", 0},
    {255, nullptr, 'B', 'S', 188, 1, "False", 0},
    {281, nullptr, 'B', 'M', 49, 1, "False", 0},
    {285, nullptr, 'L', 'M', 50, 100, "50", 50},
    {251, nullptr, 'B', 'S', 194, 0, "True", 1},
    {252, nullptr, 'B', 'S', 195, 1, "False", 0},
    {253, nullptr, 'B', 'S', 196, 1, "False", 0},
    {254, nullptr, 'B', 'S', 197, 0, "True", 1},
    {168, nullptr, 'L', 'S', 204, 0, "7", 7},
    {177, nullptr, 'B', 'S', 206, 1, "False", 0},
    {0, "server.tcp.enabled", 'B', 'S', 207, 1, "False", 0},
    {0, "server.tcp.port", 'L', 'S', 208, 3363, "4000", 4000},
    {0, "server.tcp.paranoid", 'B', 'S', 209, 1, "False", 0},
    {193, nullptr, 'B', 'S', 225, 0, "True", 1},
    {283, nullptr, 'B', 'S', 226, 0, "True", 1},
    {197, nullptr, 'B', 'S', 227, 1, "False", 0},
    {282, nullptr, 'B', 'M', 45, 1, "False", 0},
    {183, nullptr, 'B', 'S', 214, 1, "False", 0},
    {184, nullptr, 'B', 'S', 215, 1, "False", 0},
    {185, nullptr, 'B', 'S', 216, 1, "False", 0},
    {186, nullptr, 'B', 'S', 238, 1, "False", 0},
    {187, nullptr, 'B', 'S', 217, 1, "False", 0},
    {189, nullptr, 'B', 'S', 218, 1, "False", 0},
    {243, nullptr, 'B', 'S', 253, 0, "True", 1},
    {245, nullptr, 'B', 'S', 255, 0, "True", 1},
    {19, nullptr, 'B', 'S', 16, 1, "False", 0},
    {0, "superPrivateScriptingFeatureVisible", 'B', 'S', 247, 0, "True", 1},
    {103, nullptr, 'B', 'S', 185, 1, "False", 0},
    {138, nullptr, 'B', 'S', 193, 0, "True", 1},
    {232, nullptr, 'B', 'S', 235, 0, "True", 1},
    {233, nullptr, 'B', 'S', 236, 0, "True", 1},
    {0, "FancyFPTerms", 'B', 'S', 260, 0, "True", 1},
    {0, "FancyFPTermsShowType", 'B', 'S', 261, 0, "True", 1},
    {0, "smartProbesEnabled", 'B', 'S', 262, 0, "True", 1},
    {0, "closeConfVIOnBDClose", 'B', 'S', 263, 1, "False", 0},
    {0, "drawFPTermArrow", 'B', 'S', 264, 1, "False", 0},
    {0, "showConfVIFrontPanel", 'B', 'S', 265, 0, "True", 1},
    {0, "allowNoLockingForEvents", 'B', 'S', 266, 1, "False", 0},
};

std::string ListText(UHandle h) {
    if (!h || !*h) return "<none>";
    CPStrHandle l = reinterpret_cast<CPStrHandle>(h);
    std::string out;
    for (int32_t i = 0; i < (*l)->cnt; ++i) {
        // The entries are Pascal strings: byte 0 is the length and the characters start at byte 1,
        // with no terminator to rely on.
        ConstPStr s = CPStrIndex(l, i);
        if (i) out += ";";
        out.append(reinterpret_cast<const char*>(s + 1), s[0]);
    }
    return out;
}

// Sets up the runtime, an engine resource file and an empty INI for each test. The settings block,
// the manager record and the date preferences are globals, so a test changes them through Read(),
// and TearDown() puts back what would reach the next test.
class ConfigRead : public BoardFolderTest {
  protected:
    void SetUp() override {
        BoardFolderTest::SetUp();
        ASSERT_EQ(RInit(), noErr);
        names_ = KeyNames();
        // The engine file has to be written before OpenFile() can open it.
        PutEngineFile();
        PutPrefs("");
        ASSERT_EQ(OpenFile(), noErr);
        AppSetup(&gAppRecord, "rtcore");
        // RowsWithRulesOfTheirOwn changes this default, so it is set to a known value here, before
        // the reset brings the record back to its defaults.
        PrefRecordSetDefault(kPrefWordOldOS, 0);
        PrefRecordReset();
        CopyDefaultSettings();
    }
    void TearDown() override {
        DisposeConfigValues();
        CloseEngineResourceFiles();
        RExit();
        // EveryRowReadsItsKey turns memory checking on through key 31 and changes the date
        // preferences. Both are process-wide, so they are put back here.
        MemSetChecking(0);
        DateTimePrefs dt = {0, 0, ':', '/'};
        SetDateTimePrefs(&dt);
        BoardFolderTest::TearDown();
    }
    // The file number and the opened flag are dropped, since CloseEngineResourceFiles() closes
    // without them.
    MgErr OpenFile() {
        RsrcRefnum file = 0;
        int32_t opened = 0;
        return OpenEngineResourceFile(&file, &opened);
    }
    // at() throws for a number the JSON does not list, so a wrong row fails loudly instead of
    // writing an INI line with an empty key.
    std::string Key(const Row& r) { return r.literal ? r.literal : names_.at(r.key); }
    std::string Key(int n) { return names_.at(n); }
    // The INI, then a fresh read.
    void Read(const std::string& lines) {
        // The values of the last read are disposed of before the defaults are copied over the
        // block that holds their handles. Both blocks are back at their defaults before the new
        // INI is read, so a key missing from it shows its default and not the value of an earlier
        // Read().
        DisposeConfigValues();
        CopyDefaultSettings();
        PrefRecordReset();
        PutPrefs(lines);
        ReadConfiguration();
    }
    static int32_t Value(const Row& r) { return r.dest == 'S' ? gSettingsBlock[r.word] : PrefRecord[r.word]; }
    std::map<int, std::string> names_;
};

TEST_F(ConfigRead, EveryRowKeepsItsDefaultWithoutItsKey) {
    Read("");
    for (const Row& r : kRows) EXPECT_EQ(Value(r), r.dflt) << Key(r);
    // The same defaults stand in the default block and the manager's record.
    for (const Row& r : kRows) {
        if (r.dest == 'S')
            EXPECT_EQ(gDefaultBlock[r.word], r.dflt) << Key(r);
        else
            EXPECT_EQ(PrefRecordDefault(r.word), r.dflt) << Key(r);
    }
    EXPECT_EQ(gVisaSelectionIndex, 1);
    EXPECT_FALSE(MemChecking());
    // Two 16-bit choices share words with other values: one is the low half of word 14, the other
    // the high half of word 15. The cast to unsigned keeps the shift from carrying a sign bit
    // down.
    EXPECT_EQ(static_cast<uint32_t>(gSettingsBlock[14]) & 0xFFFF, 1u);
    EXPECT_EQ(static_cast<uint32_t>(gSettingsBlock[15]) >> 16, 10u);
    // The access lists: no address of the board resolves, so the TCP list
    // is empty; VI names and hosts are open to all.
    EXPECT_EQ(ListText(SettingsHandle(gSettingsBlock, kSetTcpAccess)), "");
    EXPECT_EQ(ListText(SettingsHandle(gSettingsBlock, kSetViAccess)), "+*");
    EXPECT_EQ(ListText(SettingsHandle(gSettingsBlock, kSetHostAccess)), "+*");
    EXPECT_EQ(ListText(SettingsHandle(gSettingsBlock, kSetHostAccessLive)), "+*");
    EXPECT_EQ(ListText(SettingsHandle(gSettingsBlock, kSetNewPassword)), "");
    EXPECT_EQ(ListText(SettingsHandle(gSettingsBlock, kSetOldPassword)), "");
    EXPECT_TRUE(FIsEmptyPath(SettingsPath(gSettingsBlock, kSetAppPath)));
    EXPECT_TRUE(FIsEmptyPath(SettingsPath(gSettingsBlock, kSetAppPath2)));
    // The default VI search path.
    UHandle list = SettingsHandle(gSettingsBlock, kSetSearchPath);
    ASSERT_NE(list, nullptr);
    std::vector<std::string> entries;
    // The list block is a 32-bit count followed by 32-bit path values, so entry 2 lies at byte 4 +
    // 4 * 2 = 12.
    for (int32_t i = 0; i < *reinterpret_cast<int32_t*>(*list); ++i) {
        uint32_t item;
        memcpy(&item, *list + 4 + 4 * i, 4);
        Path p = reinterpret_cast<Path>(static_cast<uintptr_t>(item));
        std::string e;
        for (int32_t k = 0; k < FDepth(p); ++k) {
            // Room for the longest Pascal string: a length byte and 255 characters.
            uint8_t n[256];
            FNthName(p, k, n);
            if (k) e += '/';
            e.append(reinterpret_cast<char*>(n + 1), n[0]);
        }
        entries.push_back(e);
    }
    EXPECT_EQ(entries, (std::vector<std::string>{"<topvi>/*", "<foundvi>", "<vilib>/*", "<userlib>/*", "<instrlib>/*"}));
    // Positions count from 0, so the second of the five entries is 1. It has no "*" below it and
    // is therefore not recursive.
    EXPECT_EQ(FoundVIPosition(), 1);
    EXPECT_FALSE(FoundVIRecursive());
}

TEST_F(ConfigRead, EveryRowReadsItsKey) {
    std::string ini;
    for (const Row& r : kRows) ini += Key(r) + "=" + r.text + "\n";
    // These two settings have no row in the table because their values land outside both blocks.
    ini += "VisaSelectionIndex=3\n" + Key(31) + "=True\n";
    Read(ini);
    for (const Row& r : kRows) EXPECT_EQ(Value(r), r.value) << Key(r);
    EXPECT_EQ(gVisaSelectionIndex, 3);
    EXPECT_TRUE(MemChecking());
    // The date and time preferences follow manager words 37-40.
    DateTimePrefs dt;
    GetDateTimePrefs(&dt);
    EXPECT_EQ(dt.dayFirst, 1);
    EXPECT_EQ(dt.yearFirst, 1);
    // Word 39 was read as 46, the code of '.', and word 40 as 45, the code of '-'.
    EXPECT_EQ(dt.timeSep, '.');
    EXPECT_EQ(dt.dateSep, '-');
}

TEST_F(ConfigRead, RowsWithRulesOfTheirOwn) {
    // Key 230: only -1, 0, 8 and 24 stand.
    for (auto [text, want] : std::vector<std::pair<const char*, int32_t>>{{"16", 0}, {"-1", -1}, {"8", 8}, {"3", 0}}) {
        Read(Key(230) + "=" + text + "\n");
        // 16 and 3 are refused and leave the default 0, while -1 and 8 are taken as they are.
        EXPECT_EQ(PrefRecord[42], want) << text;
    }
    // Key 285: above 0 only, raised to 10.
    for (auto [text, want] :
         std::vector<std::pair<const char*, int32_t>>{{"3", 10}, {"0", 100}, {"-5", 100}, {"10", 10}, {"x", 100}}) {
        Read(Key(285) + "=" + text + "\n");
        // 3 is above 0 but too small and becomes 10. 0, -5 and the unreadable "x" leave the
        // default 100.
        EXPECT_EQ(PrefRecord[50], want) << text;
    }
    // Key 279 keeps the manager layer's own default of word 44.
    PrefRecordSetDefault(kPrefWordOldOS, 1);
    Read("");
    EXPECT_EQ(PrefRecord[44], 1);
    Read(Key(279) + "=False\n");
    EXPECT_EQ(PrefRecord[44], 0);
    PrefRecordSetDefault(kPrefWordOldOS, 0);
    // A value that does not read keeps the default.
    Read(Key(105) + "=lots\n" + Key(35) + "=maybe\n");
    EXPECT_EQ(gSettingsBlock[182], 1000);
    EXPECT_EQ(gSettingsBlock[228], 0);
}

TEST_F(ConfigRead, ListsAndPaths) {
    Read("server.tcp.access=+10.0.0.1;-*\n" + Key(182) + "=+a.vi;-*\n" + Key(240) + "=+10.0.0.2\n" + Key(242) +
         "=C:\\app\\app.rsc\n" + Key(244) + "=C:\\other\n");
    EXPECT_EQ(ListText(SettingsHandle(gSettingsBlock, kSetTcpAccess)), "+10.0.0.1;-*");
    EXPECT_EQ(ListText(SettingsHandle(gSettingsBlock, kSetViAccess)), "+a.vi;-*");
    EXPECT_EQ(ListText(SettingsHandle(gSettingsBlock, kSetHostAccess)), "+10.0.0.2");
    // The one key, 240, fills both host lists.
    EXPECT_EQ(ListText(SettingsHandle(gSettingsBlock, kSetHostAccessLive)), "+10.0.0.2");
    EXPECT_EQ(TestPathText(SettingsPath(gSettingsBlock, kSetAppPath)), "C:\\app\\app.rsc");
    EXPECT_EQ(TestPathText(SettingsPath(gSettingsBlock, kSetAppPath2)), "C:\\other");
    // The defaults stay as they were.
    EXPECT_EQ(ListText(SettingsHandle(gDefaultBlock, kSetViAccess)), "+*");
    // Reading must replace handles in the settings block alone. If the two blocks shared a path or
    // a list, the next Read() would start from changed defaults.
    EXPECT_TRUE(FIsEmptyPath(SettingsPath(gDefaultBlock, kSetAppPath)));
}

TEST_F(ConfigRead, FoundVIPositions) {
    // The position is the index of the entry that counts, or -1 for none. In the third case the
    // entry at 1 decides, and the recursive one at 2 changes nothing. In the last, a name below
    // the "*" keeps the entry from counting at all.
    const struct {
        const char* text;
        int32_t position;
        bool recursive;
    } kCases[] = {
        {"C:\\a;<foundvi>;C:\\b", 1, false},
        {"<foundvi>\\*;C:\\b", 0, true},
        {"C:\\a;<foundvi>\\x;<foundvi>\\*", 1, false},
        {"C:\\a\\*;C:\\b", -1, false},
        {"C:\\a;<foundvi>\\*\\deeper", -1, false},
    };
    for (auto& c : kCases) {
        Read(Key(3) + "=" + c.text + "\n");
        EXPECT_EQ(FoundVIPosition(), c.position) << c.text;
        EXPECT_EQ(FoundVIRecursive() != 0, c.recursive) << c.text;
    }
}

TEST_F(ConfigRead, ChoicesMatchStringList11200) {
    // Key 18 sets the low half of word 14 to 0, 1 or 2 for application, system and dialog font, in
    // any letter case. Key 20 sets the high half of word 15 to 9 for application font and 11 for
    // dialog font, around its default 10. An unknown name leaves the default, as "other font" does
    // with 1.
    const struct {
        int key;
        const char* text;
        uint32_t low, high;
    } kCases[] = {
        {18, "application font", 0, 10}, {18, "System Font", 1, 10}, {18, "DIALOG FONT", 2, 10},
        {18, "other font", 1, 10},       {20, "application font", 1, 9}, {20, "dialog font", 1, 11},
    };
    for (auto& c : kCases) {
        Read(Key(c.key) + "=" + c.text + "\n");
        EXPECT_EQ(static_cast<uint32_t>(gSettingsBlock[14]) & 0xFFFF, c.low) << c.text;
        EXPECT_EQ(static_cast<uint32_t>(gSettingsBlock[15]) >> 16, c.high) << c.text;
        // The other halves stay.
        EXPECT_EQ(static_cast<uint32_t>(gSettingsBlock[14]) >> 16, 4u);
        // The keys must write half a word and not the whole of it: "dialog font" under key 18
        // makes word 14 0x00040002, and under key 20 it makes word 15 0x000B0004.
        EXPECT_EQ(static_cast<uint32_t>(gSettingsBlock[15]) & 0xFFFF, 4u);
    }
}

TEST_F(ConfigRead, WithoutTheFileOnlyLiteralKeysAreRead) {
    // Numbered keys get their names from the engine file, so with it closed key 105 stays at 1000
    // although the INI names it, while server.tcp.port still becomes 4000. The INI itself is
    // complete, because Key() takes its names from the JSON.
    CloseEngineResourceFiles();
    std::string ini;
    for (const Row& r : kRows) ini += Key(r) + "=" + r.text + "\n";
    Read(ini);
    for (const Row& r : kRows) EXPECT_EQ(Value(r), r.literal ? r.value : r.dflt) << Key(r);
}

TEST_F(ConfigRead, TheValuesGoAtExitAndFailedAllocationsAreReported) {
    // Values allocated during SetUp() go before the counting starts, so that the count covers just
    // what this test allocates. Read() disposes once more at its start, so disposing twice in a
    // row has to work.
    DisposeConfigValues();
    {
        CountedMemory counted;
        Read(Key(182) + "=+a\n" + Key(3) + "=C:\\a;C:\\b\n");
        DisposeConfigValues();
        EXPECT_EQ(counted.Live(), 0);
    }
    // Each round moves the point of failure one allocation further on. Wherever it falls, the read
    // must come back and leave nothing allocated after disposal.
    for (int succeed = 0; succeed < 400; ++succeed) {
        ReportRecorder rec;
        CountedMemory counted(succeed);
        Read(Key(182) + "=+a\n" + Key(3) + "=C:\\a;C:\\b\n");
        DisposeConfigValues();
        EXPECT_EQ(counted.Live(), 0) << succeed;
        for (const std::string& t : rec.ReportTexts())
            EXPECT_TRUE(t.find("\"qvinit\"") != std::string::npos || t.find("\"path\"") != std::string::npos) << t;
        // A round without reports means that no allocation failed any more, so all the failure
        // points have been tried. The 400 is just an upper bound.
        if (rec.Reports() == 0) break;
    }
}

}  // namespace
