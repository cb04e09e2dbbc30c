// Error-code files: the folders, the walk over ".err" files in
// "C:\tb-rt\system\errors" and the other folders, the parser of one file
// (each report it makes), the copy of the host's lists, and what happens to
// the lists a caller hands in.
#include <cstdio>
#include <filesystem>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "mgsource/memory.h"
#include "mgsource/pathmgr.h"
#include "platform/drive.h"
#include "qvsource/errcodes.h"
#include "qvsource/errcodes_seam.h"
#include "qvsource/host/hostlink_seam.h"
#include "qvsource/loader/path.h"
#include "qvsource/loader/path_seam.h"
#include "qvsource/loader/pref.h"
#include "mgsource/resource.h"
#include "qvsource/host/hostlink.h"
#include "qvsource/loader/qvinit.h"
#include "qvsource/loader/qvinit_seam.h"
#include "tests/testsupport.h"

namespace {

// Kept in list order and with repeats, so comparing two Entries also checks the order in which
// codes were first met and that no code is listed twice.
typedef std::vector<std::pair<int32_t, std::string>> Entries;

const char kHeader[] = "<?XML Version=\"1.0\">\r\n";
// A path below the board's root in host form, with forward slashes and a closing one, so that a
// file name can simply be appended. The code under test sees the same folder as
// "C:\tb-rt\system\errors".
const char kErrors[] = "tb-rt/system/errors/";
const char kEnglish[] = "tb-rt/system/errors/English/";

// The text has to bring its own closing line feed. Tags count only at the start of a line, so
// without it "</tberror>" would end up at the end of the last text line and not close the error.
std::string Error(int32_t code, const std::string& text) {
    return "<tberror code=\"" + std::to_string(code) + "\">\n" + text + "</tberror>\n";
}
// A whole file: header, document and these lines.
std::string File(const std::string& body) { return kHeader + std::string("<tbdocument>\n") + body + "</tbdocument>\n"; }

// Turns the two parallel lists into pairs without freeing them; that stays with the caller,
// through FreeLists. A null list is a test failure but not a crash, and gives an empty result.
Entries Read(ErrorCodeListHandle codes, ErrorTextListHandle texts) {
    Entries out;
    EXPECT_NE(codes, nullptr);
    EXPECT_NE(texts, nullptr);
    if (!codes || !texts) return out;
    EXPECT_EQ((*codes)->count, (*texts)->count);
    for (int32_t i = 0; i < (*codes)->count; ++i) {
        // The texts are counted strings without a terminator, so the length comes from cnt; a
        // count of 0 gives "".
        LStrHandle t = (*texts)->texts[i];
        out.emplace_back((*codes)->codes[i], std::string(reinterpret_cast<const char*>((*t)->str), (*t)->cnt));
    }
    return out;
}

// Goes by the count in the texts list, so that count must match the handles really stored there.
// Codes also calls it with both lists null after a failed GetErrorCodes.
void FreeLists(ErrorCodeListHandle codes, ErrorTextListHandle texts) {
    if (texts)
        for (int32_t i = 0; i < (*texts)->count; ++i) DSDisposeHandle(reinterpret_cast<UHandle>((*texts)->texts[i]));
    // The list itself goes after its texts, since their handles are read out of it.
    DSDisposeHandle(reinterpret_cast<UHandle>(texts));
    DSDisposeHandle(reinterpret_cast<UHandle>(codes));
}

// Files given as texts, parsed as one walk reads them.
struct Parsed {
    // One result per file, in the order the files were handed in, while the entries are those of
    // all files together: a code found in two files appears once, with joined texts.
    std::vector<MgErr> results;
    Entries entries;
};
Parsed ParseTexts(const std::vector<std::string>& files) {
    std::vector<ErrorTextPiece> pieces;
    // A piece only borrows the string's bytes, so the strings must outlive the parse; here they
    // belong to the caller's vector.
    for (auto& f : files) pieces.push_back({f.data(), static_cast<int32_t>(f.size())});
    Parsed p;
    // Preset to -1, a value no test expects, so that a result the parser fails to write shows up
    // as a mismatch.
    p.results.assign(files.size(), -1);
    ErrorCodeListHandle codes = nullptr;
    ErrorTextListHandle texts = nullptr;
    EXPECT_EQ(ErrorTextsParse(pieces.data(), static_cast<int32_t>(pieces.size()), p.results.data(), &codes, &texts),
              noErr);
    p.entries = Read(codes, texts);
    FreeLists(codes, texts);
    return p;
}

// The number is part of the report's text and is compared literally, so the reporting code must
// keep giving these numbers. The folder functions report under the same quoted name.
std::string DevAssertLine(int line, const std::string& text) {
    return "DevAssert \"ErrorCodeParse\" line " + std::to_string(line) + ": " + text;
}

// A path that can't be converted gives "", which callers notice because they compare with a full
// path. The string handle is disposed of on both ways out.
std::string Text(Path p) {
    LStrHandle s = nullptr;
    std::string out;
    if (FPathToDSString(p, &s) == noErr && s) out.assign(reinterpret_cast<char*>((*s)->str), (*s)->cnt);
    DSDisposeHandle(reinterpret_cast<UHandle>(s));
    return out;
}

// The engine resource file with 'vers' 5 of a region, written by the
// test-file writer once per region.
std::string RegionFile(int16_t region) {
    // Static, so the folder lasts for the whole test program and a region asked for again is
    // served from the file already there.
    static TempDir dir;
    std::string out = dir.Path() + "/qvapp-" + std::to_string(region) + ".rsc";
    if (std::filesystem::exists(out)) return out;
    std::string json = ReadHostFile(SourceDir() + "/qvsource/loader/qvapp.json");
    // First finds the entry "5", then the first region field after it, so that the region of an
    // entry standing earlier in the description is not the one changed. For region 14 the field
    // becomes "region": 14.
    size_t at = json.find("\"5\": {");
    size_t field = json.find("\"region\": 0", at);
    EXPECT_NE(field, std::string::npos);
    json.replace(field, strlen("\"region\": 0"), "\"region\": " + std::to_string(region));
    std::string desc = dir.Path() + "/qvapp-" + std::to_string(region) + ".json";
    FILE* f = fopen(desc.c_str(), "w");
    fputs(json.c_str(), f);
    fclose(f);
    EXPECT_TRUE(RunVifile("qvapp", desc, out));
    return out;
}

// A DS list of i32 count and the words.
template <typename T>
T** MakeList(int32_t count, const std::vector<int32_t>& words) {
    // The size follows from the words alone and the count is written as given, so a test can build
    // a list whose count its handle can't hold. MakeList(2, {0}) is 8 bytes, though two elements
    // would need 4 + 4 * 2 = 12.
    UHandle h = DSNewHandle(static_cast<int32_t>(4 + 4 * words.size()));
    memcpy(*h, &count, 4);
    if (!words.empty()) memcpy(*h + 4, words.data(), 4 * words.size());
    return reinterpret_cast<T**>(h);
}

// Four bytes of count and then the characters, with no terminator; an empty string gives a 4-byte
// handle.
LStrHandle MakeText(const std::string& s) {
    auto t = reinterpret_cast<LStrHandle>(DSNewHandle(static_cast<int32_t>(4 + s.size())));
    (*t)->cnt = static_cast<int32_t>(s.size());
    memcpy((*t)->str, s.data(), s.size());
    return t;
}

// The standard folders as start-up builds them on a temporary board, and
// the engine resource file of a region when a test asks for one.
class ErrorCodesTest : public BoardFolderTest {
  protected:
    void SetUp() override {
        BoardFolderTest::SetUp();
        ASSERT_EQ(RInit(), noErr);
        RQVInitTempDir();
        ASSERT_EQ(QVInitFolderSteps(), noErr);
    }
    // Runs even when an ASSERT ended the test early, so the host's lists are cleared here as well;
    // otherwise the next test could still find lists registered by the failed one. The base class
    // goes last, after everything that was set up on top of it.
    void TearDown() override {
        CloseEngineResourceFiles();
        RExit();
        DisposeFolderCaches();
        DisposeStandardFolders();
        HostSetErrorLists(nullptr, nullptr);
        BoardFolderTest::TearDown();
    }
    // 'vers' 5 of the region, read from the engine resource file of the
    // board "C:" is now.
    void SetRegion(int16_t region) {
        // The file of the previous region is closed before it is overwritten and opened again
        // below.
        CloseEngineResourceFiles();
        std::filesystem::create_directories(std::string(DriveRoot()) + "/tb-rt/system");
        // The target is built from DriveRoot() and not from root_, because the generator test
        // moves "C:" to another folder for each case. Overwriting is needed since one test sets
        // several regions on the same board.
        std::filesystem::copy_file(RegionFile(region), std::string(DriveRoot()) + "/tb-rt/system/qvapp.rsc",
                                   std::filesystem::copy_options::overwrite_existing);
        RsrcRefnum file = 0;
        int32_t opened = 0;
        ASSERT_EQ(OpenEngineResourceFile(&file, &opened), noErr);
        ReadRegionRsrc();
    }
    // The folder start-up stores in settings word 28 (kind 14).
    void SetStartupFolder(const char* dos) {
        // FTextToPath gets the address of the handle and may change it, so the handle is stored
        // back into the settings afterwards.
        Path p = SettingsPath(gSettingsBlock, kSetEmptyPath);
        ASSERT_EQ(FTextToPath(reinterpret_cast<const uint8_t*>(dos), static_cast<int32_t>(strlen(dos)), &p), noErr);
        SetSettingsHandle(gSettingsBlock, kSetEmptyPath, p);
    }
    // GetErrorCodes into fresh variables; the lists are read and freed.
    MgErr Codes(Entries* out) {
        // Both lists start out null, so there are no old lists to free in this call. On failure
        // *out keeps what it held and both lists must still be null.
        ErrorCodeListHandle codes = nullptr;
        ErrorTextListHandle texts = nullptr;
        MgErr err = GetErrorCodes(&codes, &texts);
        if (err == noErr) {
            *out = Read(codes, texts);
        } else {
            EXPECT_EQ(codes, nullptr);
            EXPECT_EQ(texts, nullptr);
        }
        FreeLists(codes, texts);
        return err;
    }
    // Gives the folders in slot order, with a marker for a slot that holds no path. Each path is
    // disposed of after it is read, and the array only after all of them.
    std::vector<std::string> Folders() {
        PathArrayHandle a = nullptr;
        EXPECT_EQ(GetErrorPaths(&a), noErr);
        std::vector<std::string> out;
        if (!a) return out;
        EXPECT_EQ((*a)->dimSize, kErrorFolderCount);
        for (int32_t i = 0; i < (*a)->dimSize; ++i) {
            Path p = (*a)->paths[i];
            out.push_back(FIsAPath(p) ? Text(p) : "<not a path>");
            FDisposePath(p);
        }
        DSDisposeHandle(reinterpret_cast<UHandle>(a));
        return out;
    }
};

// ---- the folder walk ----

TEST_F(ErrorCodesTest, WalkJoinsDuplicatesSkipsBadFilesAndKeepsSlotOrder) {
    // The upper-case extension shows that the match ignores case. Code 5 stands in this file, in
    // b.err and in English\z.err, which is what makes the walk join texts across files and
    // folders.
    Put(std::string(kErrors) + "a.ERR", File(Error(5, "first\n") + Error(7, "seven\r\nlines\r\n")));
    Put(std::string(kErrors) + "b.err", File(Error(5, "second\n")));
    // The rest of a file after an error without its closing line is lost;
    // what came before stays.
    Put(std::string(kErrors) + "c.err", File(Error(11, "kept\n") + "<tberror code=\"12\">\nrunning on\n"));
    Put(std::string(kErrors) + "d.err", "<tbdocument>\n" + Error(9, "no header\n") + "</tbdocument>\n");
    Put(std::string(kErrors) + "e.txt", File(Error(20, "not an error file\n")));
    Put(std::string(kErrors) + ".err", File(Error(21, "name too short\n")));
    Put(std::string(kErrors) + "sub.err/x.err", File(Error(22, "a folder\n")));
    Put(std::string(kEnglish) + "z.err", File(Error(13, "english\n") + Error(5, "third\n")));

    ReportRecorder rec;
    Entries got;
    // The call succeeds although c.err and d.err are reported as bad: a bad file costs only its
    // own errors.
    ASSERT_EQ(Codes(&got), noErr);
    // Code 5 keeps the place of its first sighting, ahead of 7, and each later text is added after
    // a line "or". Code 13 comes last because the English folder is slot 1, read after slot 0.
    // Codes 9, 12, 20, 21 and 22 must be absent.
    EXPECT_EQ(got, (Entries{{5, "first\nor\nsecond\nor\nthird\n"}, {7, "seven\nlines\n"}, {11, "kept\n"}, {13, "english\n"}}));
    EXPECT_TRUE(rec.Saw("Parsing error code files on disk..."));
    EXPECT_TRUE(rec.Saw(DevAssertLine(439, "XML unparseable (missing close error tag/text2)")));
    EXPECT_TRUE(rec.Saw(DevAssertLine(509, "Not a valid XML file. (missing header)")));
    // Slots 2-7 are not paths until start-up determines their folders.
    EXPECT_TRUE(rec.Saw("Error listing directory in error code parsing."));
    EXPECT_FALSE(rec.Saw("No Errors Found on disk"));
}

TEST_F(ErrorCodesTest, NothingAnywhereIs53AndNullLists) {
    // One file without a byte and one complete file without an error: neither gives a code, so the
    // search goes on to the host's lists, and none are set here.
    Put(std::string(kErrors) + "empty.err", "");
    Put(std::string(kErrors) + "only.err", File(""));
    ReportRecorder rec;
    // Both variables start with real handles, so the null checks below show that the call cleared
    // them and did not merely leave them alone.
    ErrorCodeListHandle codes = MakeList<ErrorCodeList>(-1, {0});
    ErrorTextListHandle texts = MakeList<ErrorTextList>(-1, {0});
    EXPECT_EQ(GetErrorCodes(&codes, &texts), mgNotSupported);
    EXPECT_EQ(codes, nullptr);
    EXPECT_EQ(texts, nullptr);
    EXPECT_TRUE(rec.Saw("No Errors Found on disk; Checking for pre-parsed errors from memory"));
    EXPECT_TRUE(rec.Saw("No Errors Found in memory."));
    EXPECT_EQ(GetErrorCodes(nullptr, &texts), mgArgErr);
}

// ---- the host's lists and the lists a caller hands in ----

TEST_F(ErrorCodesTest, HostListsAreCopiedWhenNoFileGivesACode) {
    auto hostCodes = MakeList<ErrorCodeList>(2, {-7, 42});
    auto hostTexts = MakeList<ErrorTextList>(2, {0, 0});
    (*hostTexts)->texts[0] = MakeText("minus seven");
    (*hostTexts)->texts[1] = MakeText("");
    HostSetErrorLists(reinterpret_cast<UHandle>(hostCodes), reinterpret_cast<UHandle>(hostTexts));
    // A file is present but its only error is never closed, so the disk gives no code and the
    // host's lists are used.
    Put(std::string(kErrors) + "bad.err", kHeader + std::string("<tberror code=\"1\">\nunfinished\n"));

    ReportRecorder rec;
    ErrorCodeListHandle codes = nullptr;
    ErrorTextListHandle texts = nullptr;
    ASSERT_EQ(GetErrorCodes(&codes, &texts), noErr);
    EXPECT_TRUE(rec.Saw("No Errors Found on disk; Checking for pre-parsed errors from memory"));
    EXPECT_TRUE(rec.Saw("Copying Errors Found in memory..."));
    EXPECT_EQ(Read(codes, texts), (Entries{{-7, "minus seven"}, {42, ""}}));
    // The copy must be deep, with new lists and new texts. FreeLists on the result would otherwise
    // free the host's own texts, which the rest of this test still uses.
    EXPECT_NE(codes, hostCodes);
    EXPECT_NE((*texts)->texts[0], (*hostTexts)->texts[0]);
    FreeLists(codes, texts);

    // Files that give a code win over the host's lists.
    Put(std::string(kErrors) + "good.err", File(Error(3, "on disk\n")));
    Entries got;
    ASSERT_EQ(Codes(&got), noErr);
    // The host's codes -7 and 42 are missing here: the two sources are never merged.
    EXPECT_EQ(got, (Entries{{3, "on disk\n"}}));

    // Only lists whose count their handle holds are the host's.
    std::filesystem::remove(root_ + "/" + kErrors + "good.err");
    // The handle holds two codes, so 3 is more than it has room for and -1 is no count at all. The
    // file bad.err is still on the disk but gives no code.
    for (int32_t count : {-1, 3}) {
        (*hostCodes)->count = count;
        EXPECT_EQ(Codes(&got), mgNotSupported) << count;
    }
    (*hostCodes)->count = 2;
    // The count is back at 2, so the missing texts list is the one reason left for the refusal.
    HostSetErrorLists(reinterpret_cast<UHandle>(hostCodes), nullptr);
    EXPECT_EQ(Codes(&got), mgNotSupported);
    // The lists are taken from the host link before they are freed, so it never holds disposed
    // handles.
    HostSetErrorLists(nullptr, nullptr);
    FreeLists(hostCodes, hostTexts);
}

TEST_F(ErrorCodesTest, HandedListsAreFreedTheirTextsOnlyForACountTheyHold) {
    Put(std::string(kErrors) + "a.err", File(Error(1, "one\n")));
    // The host protocol's fresh 8-byte handles with count -1.
    for (int32_t count : {-1, 0}) {
        int32_t caches = FolderCacheCount();
        // Counting starts after the variables above and covers the lists made below, so Live() is
        // what this round leaves behind. The folder caches may grow during the call and stay,
        // which is why their change is the expected rest and not 0.
        CountedMemory counted;
        auto codes = MakeList<ErrorCodeList>(count, {0});
        auto texts = MakeList<ErrorTextList>(count, {0});
        ASSERT_EQ(DSGetHandleSize(reinterpret_cast<UHandle>(texts)), 8);
        ASSERT_EQ(GetErrorCodes(&codes, &texts), noErr);
        EXPECT_EQ(Read(codes, texts), (Entries{{1, "one\n"}}));
        FreeLists(codes, texts);
        EXPECT_EQ(counted.Live(), FolderCacheCount() - caches) << count;
    }
    // Lists of an earlier call go with their texts.
    {
        int32_t caches = FolderCacheCount();
        CountedMemory counted;
        ErrorCodeListHandle codes = nullptr;
        ErrorTextListHandle texts = nullptr;
        ASSERT_EQ(GetErrorCodes(&codes, &texts), noErr);
        // The second call gets the first one's result. It has to free two lists and the one text
        // in them, or three blocks would be left over in the count.
        ASSERT_EQ(GetErrorCodes(&codes, &texts), noErr);
        FreeLists(codes, texts);
        EXPECT_EQ(counted.Live(), FolderCacheCount() - caches);
    }
    // A count past what the handle holds leaves the texts alone.
    LStrHandle kept = MakeText("kept");
    auto codes = MakeList<ErrorCodeList>(1, {1});
    // The count says 2 but the 8-byte handle has room for one element, so the call may free the
    // list but must not follow its elements.
    auto texts = MakeList<ErrorTextList>(2, {0});
    (*texts)->texts[0] = kept;
    ASSERT_EQ(GetErrorCodes(&codes, &texts), noErr);
    // Reading the text after the call, and then freeing it once here, shows that the test still
    // owns it.
    EXPECT_EQ(std::string(reinterpret_cast<char*>((*kept)->str), (*kept)->cnt), "kept");
    DSDisposeHandle(reinterpret_cast<UHandle>(kept));
    FreeLists(codes, texts);
}

TEST_F(ErrorCodesTest, FailingMemoryGivesTwoOrTheWholeResultAndLeavesNothing) {
    // Code 5 stands in two files, so the failing allocations also hit the joining of texts and the
    // reading of a second folder.
    Put(std::string(kErrors) + "a.err", File(Error(5, "a\n") + Error(6, "b\n")));
    Put(std::string(kEnglish) + "b.err", File(Error(5, "c\n")));
    auto hostCodes = MakeList<ErrorCodeList>(1, {9});
    auto hostTexts = MakeList<ErrorTextList>(1, {0});
    (*hostTexts)->texts[0] = MakeText("host");
    const Entries fromDisk = {{5, "a\nor\nc\n"}, {6, "b\n"}};
    for (bool disk : {true, false}) {
        if (!disk) {
            // Removes the system and English folders together. The second pass then finds nothing
            // on the disk and runs the same failures through the copying of the host's lists.
            std::filesystem::remove_all(root_ + "/tb-rt");
            HostSetErrorLists(reinterpret_cast<UHandle>(hostCodes), reinterpret_cast<UHandle>(hostTexts));
        }
        // Each round lets the memory go one step further, so every point of failure is met in turn
        // until a call brings the whole result.
        for (int succeed = 0;; ++succeed) {
            // The standard folders' caches come and go with the memory: a
            // failure frees a cache, a success makes it again.
            int32_t caches = FolderCacheCount();
            CountedMemory counted(succeed);
            ErrorCodeListHandle codes = nullptr;
            ErrorTextListHandle texts = nullptr;
            MgErr err = GetErrorCodes(&codes, &texts);
            if (err == mFullErr) {
                EXPECT_EQ(codes, nullptr);
                EXPECT_EQ(texts, nullptr);
                // Even a call that failed halfway must have freed all it made, apart from the
                // change in the folder caches.
                EXPECT_EQ(counted.Live(), FolderCacheCount() - caches) << disk << " " << succeed;
                continue;
            }
            ASSERT_EQ(err, noErr) << disk << " " << succeed;
            Entries got = Read(codes, texts);
            FreeLists(codes, texts);
            EXPECT_EQ(counted.Live(), FolderCacheCount() - caches) << disk << " " << succeed;
            // Out of memory on the disk's side falls back to the host.
            if (disk)
                EXPECT_EQ(got, fromDisk) << succeed;
            else
                EXPECT_EQ(got, (Entries{{9, "host"}})) << succeed;
            if (got == (disk ? fromDisk : Entries{{9, "host"}})) break;
            ASSERT_LT(succeed, 1000);
        }
    }
    HostSetErrorLists(nullptr, nullptr);
    FreeLists(hostCodes, hostTexts);
}

// ---- the folders ----

TEST_F(ErrorCodesTest, FoldersFollowTheRegionAndTheStandardFolders) {
    const std::string sys = "C:\\tb-rt\\system\\errors";
    const std::string none = "<not a path>";
    ReportRecorder rec;
    // Without the engine resource file the language is English.
    std::vector<std::string> first = Folders();
    // The slots come in pairs: an even slot is a folder and the odd one after it is its language
    // subfolder.
    ASSERT_EQ(first.size(), 8u);
    EXPECT_EQ(first[0], sys);
    EXPECT_EQ(first[1], sys + "\\English");
    EXPECT_EQ(first[4], "C:\\project\\errors");
    EXPECT_EQ(first[6], "C:\\user.lib\\errors");
    (void)none;

    SetStartupFolder("C:\\start");
    // Region 7 stands for one the code has no language for: it falls back to English and makes a
    // report. Region 0 gives English too, but as a known region and so without the report.
    const struct {
        int16_t region;
        const char* language;
    } kRegions[] = {{0, "English"}, {1, "French"}, {3, "German"}, {14, "Japanese"}, {7, "English"}};
    for (auto& r : kRegions) {
        SetRegion(r.region);
        // Drops the reports of the row before, so the check below sees only those of this region.
        rec.Clear();
        std::string l = std::string("\\") + r.language;
        EXPECT_EQ(Folders(), (std::vector<std::string>{sys, sys + l, "C:\\start", "C:\\start" + l,
                                                       "C:\\project\\errors", "C:\\project\\errors" + l,
                                                       "C:\\user.lib\\errors", "C:\\user.lib\\errors" + l}))
            << r.region;
        EXPECT_EQ(rec.Saw(DevAssertLine(49, "We must have added a language we don't know about yet. See function "
                                            "description for more info.")),
                  r.region == 7)
            << r.region;
    }

    // Region 3: every German folder is read, in slot order.
    SetRegion(3);
    // Each code equals the number of the slot its folder belongs to, so reading in slot order
    // gives ascending codes. The files are written in a different order on purpose of that check.
    Put("start/German/s.err", File(Error(3, "start german\n")));
    Put("start/s.err", File(Error(2, "start\n")));
    Put("project/errors/German/p.err", File(Error(5, "project german\n")));
    Put("user.lib/errors/German/u.err", File(Error(7, "user german\n")));
    // Shares code 1 with the German file, so reading the English folder by mistake would show as a
    // joined text under code 1.
    Put(std::string(kEnglish) + "e.err", File(Error(1, "not read\n")));
    Put("tb-rt/system/errors/German/g.err", File(Error(1, "german\n")));
    Entries got;
    ASSERT_EQ(Codes(&got), noErr);
    EXPECT_EQ(got, (Entries{{1, "german\n"}, {2, "start\n"}, {3, "start german\n"}, {5, "project german\n"},
                            {7, "user german\n"}}));
}

TEST_F(ErrorCodesTest, FolderPathsChecksItsArguments) {
    ReportRecorder rec;
    EXPECT_EQ(GetErrorFolderPaths(nullptr, kErrorFolderCount), mgArgErr);
    EXPECT_TRUE(rec.Saw(DevAssertLine(91, "Hey - how can I return anything if you don't give me a pointer?")));
    // The array is filled with empty paths first, so the call finds a valid path in each element.
    // The call with size 7 is refused, and the same array then serves the good call.
    Path paths[kErrorFolderCount];
    for (Path& p : paths) p = FEmptyPath(nullptr);
    EXPECT_EQ(GetErrorFolderPaths(paths, 7), mgArgErr);
    EXPECT_TRUE(rec.Saw(DevAssertLine(96, "Array size doesn't match expected. Fix the code and fix Packwright.")));
    EXPECT_EQ(GetErrorFolderPaths(paths, kErrorFolderCount), noErr);
    EXPECT_EQ(Text(paths[1]), "C:\\tb-rt\\system\\errors\\English");
    // Kind 14 is the empty path start-up stored.
    EXPECT_TRUE(FIsEmptyPath(paths[2]));
    // The caller owns the paths, including the empty one, and disposes of them.
    for (Path p : paths) FDisposePath(p);
    EXPECT_EQ(GetErrorPaths(nullptr), mgArgErr);
}

TEST_F(ErrorCodesTest, PathsReplaceTheOldArrayAndLeaveNothingWhenMemoryFails) {
    for (int succeed = 0;; ++succeed) {
        // An old array of two paths, which goes in every case: the blocks
        // counted below end three short.
        auto a = reinterpret_cast<PathArrayHandle>(DSNewHandle(12));
        (*a)->dimSize = 2;
        (*a)->paths[0] = FEmptyPath(nullptr);
        (*a)->paths[1] = FEmptyPath(nullptr);
        int32_t caches = FolderCacheCount();
        // The old array was allocated before counting began. Freeing it and its two paths
        // therefore takes the balance to -3, whether or not the call succeeds.
        CountedMemory counted(succeed);
        MgErr err = GetErrorPaths(&a);
        if (err == noErr) {
            ASSERT_NE(a, nullptr);
            EXPECT_EQ((*a)->dimSize, kErrorFolderCount);
            // The new paths and their array are freed before the balance is read, so only the
            // three old blocks and the change in caches remain in it.
            for (int32_t i = 0; i < kErrorFolderCount; ++i) FDisposePath((*a)->paths[i]);
            DSDisposeHandle(reinterpret_cast<UHandle>(a));
            EXPECT_EQ(counted.Live(), -3 + FolderCacheCount() - caches);
            break;
        }
        EXPECT_EQ(err, mFullErr) << succeed;
        EXPECT_EQ(a, nullptr) << succeed;
        EXPECT_EQ(counted.Live(), -3 + FolderCacheCount() - caches) << succeed;
    }
}

// ---- against the independent generator of error-code files ----

// A text as the generator's expected lists write it.
std::string Escaped(const std::string& text) {
    std::string out;
    // The character must be unsigned: as a negative char a byte such as 0xE9 would be caught by c
    // < 0x20 and printed with leading f digits instead of as \xe9.
    for (unsigned char c : text) {
        // The backslash is doubled so that a backslash followed by n in a text can't be mistaken
        // for an escaped line feed.
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c >= 0x7F) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

TEST_F(ErrorCodesTest, MatchesTheIndependentGenerator) {
    if (!HavePython()) GTEST_SKIP() << "no python3";
    TempDir out;
    int status = -1;
    RunCommand("python3 '" ERRFILES_PY "' '" + out.Path() + "/cases'", &status);
    ASSERT_EQ(status, 0);
    int cases = 0;
    for (auto& entry : std::filesystem::directory_iterator(out.Path() + "/cases")) {
        std::string c = entry.path().string();
        std::string region = ReadHostFile(c + "/region.txt");
        // Each case folder becomes the whole "C:" drive. This has to come before SetRegion, which
        // copies the resource file to the current root.
        ASSERT_TRUE(DriveSetRoot(c.c_str()));
        if (region.empty()) {
            // A case without a region must not go on using the resource file that the case before
            // it opened.
            CloseEngineResourceFiles();
        } else {
            SetRegion(static_cast<int16_t>(std::stoi(region)));
        }
        ErrorCodeListHandle codes = nullptr;
        ErrorTextListHandle texts = nullptr;
        MgErr err = GetErrorCodes(&codes, &texts);
        // Builds the layout of expected.txt: a result line, then on success one line per code with
        // a tab before the escaped text. On an error the result line stands alone.
        std::string got = "result " + std::to_string(err) + "\n";
        if (err == noErr)
            for (auto& e : Read(codes, texts)) got += std::to_string(e.first) + "\t" + Escaped(e.second) + "\n";
        FreeLists(codes, texts);
        EXPECT_EQ(got, ReadHostFile(c + "/expected.txt")) << entry.path().filename();
        ++cases;
    }
    // An empty output folder would otherwise pass without comparing anything.
    EXPECT_GT(cases, 0);
}

// ---- one file ----

TEST(ErrorTextParse, EachReportAndWhatAFileKeeps) {
    const std::string open = "<tberror code=\"4\">\n";
    // The result is 0 for a file read up to "</tbdocument>" and also for one without a header,
    // which only makes a report. It is 1 when the file ends too early or an error can't be parsed;
    // the errors completed before that point are kept.
    const struct {
        const char* name;
        std::string file;
        MgErr result;
        int line;  // the report, 0 for none
        const char* report;
        Entries entries;
    } kCases[] = {
        {"empty", "", 1, 0, "", {}},
        {"blank lines only", "\r\n\n\r", 1, 0, "", {}},
        {"no header", "<tbdocument>\n" + Error(1, "x\n") + "</tbdocument>\n", 0, 509,
         "Not a valid XML file. (missing header)", {}},
        {"header only", kHeader, 1, 0, "", {}},
        {"no document end", kHeader + Error(1, "x\n"), 1, 0, "", {{1, "x\n"}}},
        {"no code", File("<tberror code=\"x\">\n</tberror>\n"), 1, 424, "XML unparseable (missing error code)", {}},
        {"ends after the error line", kHeader + Error(1, "x\n") + open, 1, 430,
         "XML unparseable (missing close error tag/text)", {{1, "x\n"}}},
        {"ends in the text", kHeader + open + "a\n</tbdocument>\n", 1, 439,
         "XML unparseable (missing close error tag/text2)", {}},
        {"ends in a comment", kHeader + Error(2, "y\n") + "<tbcomment>\n" + Error(3, "z\n"), 1, 488,
         "XML Error Codes unparseable (missing close tbcomment)", {{2, "y\n"}}},
        // Tags are matched by their leading characters only; a comment ends
        // on a later line only; blank lines vanish, even inside a text.
        {"tags and line ends",
         std::string(kHeader) + "<tbdocument> trailing\r" + "<tbcomment> one line </tbcomment>\n" + Error(8, "c\n") +
             "</tbcomment> then\n" + "stray line\n" + "<tberror code=\" -1074\" other=\"2\">tail\r\n" + "a\r\n\r\n" +
             "  b\r" + "</tberror>x\n" + "<tberror code=\"+12\">\n</tberror>\n" +
             "<tberror code=\"99999999999\">\n</tberror>\n" + "</tbdocument>\n" + Error(6, "after the end\n"),
         0, 0, "", {{-1074, "a\n  b\n"}, {12, ""}, {2147483647, ""}}},
        {"header must begin the line", " " + File(Error(1, "x\n")), 0, 509, "Not a valid XML file. (missing header)", {}},
    };
    for (auto& c : kCases) {
        ReportRecorder rec;
        Parsed p = ParseTexts({c.file});
        EXPECT_EQ(p.results[0], c.result) << c.name;
        // In the case "tags and line ends" code 8 stays hidden, because a comment closed on its
        // own first line is still open. The space before -1074 and the plus before 12 are
        // accepted, and 99999999999 is held at 2147483647.
        EXPECT_EQ(p.entries, c.entries) << c.name;
        if (c.line)
            EXPECT_TRUE(rec.Saw(DevAssertLine(c.line, c.report))) << c.name;
        else
            EXPECT_FALSE(rec.Saw("DevAssert")) << c.name;
    }
}

TEST(ErrorTextParse, LongLinesAreCutAndTextsStayBelowTheLineBuffer) {
    // A 2,800-character line is cut at 2,699 and its rest dropped: the close
    // tag in its rest never starts a line.
    std::string cutClose = std::string(2699, 'x') + "</tberror>" + std::string(91, 'y');
    ASSERT_EQ(cutClose.size(), 2800u);
    // The cut falls far behind the code attribute, so 77 is still read from a line that loses its
    // end.
    std::string cutCode = "<tberror code=\"77\">" + std::string(2781, 'z');
    ASSERT_EQ(cutCode.size(), 2800u);
    std::string fits(2698, 'f');  // with its line feed, 2,699 characters
    std::string k1000(999, 'k');
    // For code 2 two lines of 1,000 characters fit, the third would make 3,000 and is left out,
    // and "last" still fits at 2,005. For code 3 the only line is 2,699 characters plus its line
    // feed, just 2,700, so the code is kept with an empty text.
    Parsed p = ParseTexts({File("<tberror code=\"1\">\nshort\n" + cutClose + "\nafter\n</tberror>\n" + cutCode + "\n" +
                                fits + "\n</tberror>\n" + Error(2, k1000 + "\n" + k1000 + "\n" + k1000 + "\nlast\n") +
                                Error(3, std::string(2699, 'w') + "\n"))});
    EXPECT_EQ(p.results[0], noErr);
    // A line that would take the text to 2,700 characters is left out; a
    // shorter one after it still goes in.
    EXPECT_EQ(p.entries, (Entries{{1, "short\nafter\n"},
                                  {77, fits + "\n"},
                                  {2, k1000 + "\n" + k1000 + "\nlast\n"},
                                  {3, ""}}));
    // A header line may run long; its leading characters decide.
    p = ParseTexts({std::string(kHeader).substr(0, 19) + std::string(5000, '>') + "\n" + Error(4, "x\n") +
                    "</tbdocument>\n"});
    EXPECT_EQ(p.results[0], noErr);
    EXPECT_EQ(p.entries, (Entries{{4, "x\n"}}));
}

// The text of the i-th error of a long file.
std::string Numbered(int32_t i) {
    std::string t = std::to_string(i);
    t += '\n';
    return t;
}

TEST(ErrorTextParse, ManyCodesGrowBothListsAndAFileStopsAtItsFirstNul) {
    std::string body;
    // 2,701 errors are one more than 2,500 + 200, so both lists have to grow twice, which gives
    // the room for 2,900 checked below.
    for (int32_t i = 0; i < 2701; ++i) body += Error(i * 3, Numbered(i));
    std::string file = File(body);
    std::vector<ErrorTextPiece> pieces = {{file.data(), static_cast<int32_t>(file.size())}};
    // Code 3 is already the second code of the first file, so its text is joined there. Code 4 is
    // no multiple of 3, so if anything after the NUL were read, it would make a 2,702nd entry.
    std::string nul = kHeader + Error(3, "again\n") + std::string(1, '\0') + Error(4, "hidden\n") + "</tbdocument>\n";
    pieces.push_back({nul.data(), static_cast<int32_t>(nul.size())});
    ErrorCodeListHandle codes = nullptr;
    ErrorTextListHandle texts = nullptr;
    MgErr results[2];
    ASSERT_EQ(ErrorTextsParse(pieces.data(), 2, results, &codes, &texts), noErr);
    EXPECT_EQ(results[0], noErr);
    EXPECT_EQ(results[1], mgArgErr);  // it ends before "</tbdocument>"
    Entries got = Read(codes, texts);
    ASSERT_EQ(got.size(), 2701u);
    for (int32_t i = 0; i < 2701; ++i) {
        EXPECT_EQ(got[i].first, i * 3);
        EXPECT_EQ(got[i].second, i == 1 ? Numbered(i).append("or\nagain\n") : Numbered(i));
    }
    // 2,500 entries, then 200 more at a time; not trimmed.
    EXPECT_EQ(DSGetHandleSize(reinterpret_cast<UHandle>(codes)), 4 + 4 * 2900);
    EXPECT_EQ(DSGetHandleSize(reinterpret_cast<UHandle>(texts)), 4 + 4 * 2900);
    FreeLists(codes, texts);
}

// Hostile files: 300,000 codes, one code a hundred thousand times, an 8 MB
// line. Each is read in time and memory in step with its size (the
// limits only catch a blow-up).
TEST(ErrorTextParse, HostileFilesStayWithinTimeAndMemory) {
    std::string many = kHeader;
    // The step of 7 makes all codes different, from -1000000 to 1099993, so none can be joined and
    // a slow search for duplicates would show in the time.
    for (int32_t i = 0; i < 300000; ++i) many += "<tberror code=\"" + std::to_string(i * 7 - 1000000) + "\">\n</tberror>\n";
    many += "</tbdocument>\n";
    std::string repeated = kHeader;
    for (int32_t i = 0; i < 100000; ++i) repeated += "<tberror code=\"5\">\nabc\n</tberror>\n";
    repeated += "</tbdocument>\n";
    std::string line = std::string(kHeader) + Error(1, "x\n") + std::string(8 << 20, '<') + "\n</tbdocument>\n";

    for (const std::string* file : {&many, &repeated, &line}) {
        // Processor time of this thread, so that a busy machine does not fail the test.
        double start = ThreadCpuSeconds();
        ErrorTextPiece piece = {file->data(), static_cast<int32_t>(file->size())};
        ErrorCodeListHandle codes = nullptr;
        ErrorTextListHandle texts = nullptr;
        MgErr result = -1;
        ASSERT_EQ(ErrorTextsParse(&piece, 1, &result, &codes, &texts), noErr);
        EXPECT_EQ(result, noErr);
        EXPECT_LT(ThreadCpuSeconds() - start, 20.0);
        int32_t count = (*codes)->count;
        int64_t bytes = DSGetHandleSize(reinterpret_cast<UHandle>(codes)) +
                        int64_t{DSGetHandleSize(reinterpret_cast<UHandle>(texts))};
        for (int32_t i = 0; i < count; ++i) bytes += DSGetHandleSize(reinterpret_cast<UHandle>((*texts)->texts[i]));
        // The first part is the room both lists start with, 2,500 elements of 4 bytes each; beyond
        // that the result may take at most twice the size of the file.
        EXPECT_LT(bytes, 8 * int64_t{2500} + 2 * static_cast<int64_t>(file->size()));
        if (file == &many) {
            EXPECT_EQ(count, 300000);
        }
        if (file == &repeated) {
            ASSERT_EQ(count, 1);
            // The first text is "abc" and a line feed, 4 characters; each of the 99,999 repeats
            // adds "or" and "abc" with their line feeds, 7 more. The total of 699,997 shows that
            // the limit of one error's text does not apply to joined texts.
            EXPECT_EQ((**(*texts)->texts[0]).cnt, 4 + 99999 * 7);
        }
        FreeLists(codes, texts);
    }
}

// Random files against a map of code to joined text, in first-seen order.
TEST(ErrorTextParse, RandomFilesMatchAPlainModel) {
    // A fixed seed gives the same files in every run, so the round number in a failure message is
    // enough to find the case again.
    std::mt19937 rng(1126);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    // The last one puts a blank line after each line. The parser drops those, so the model adds a
    // single line feed whichever ending was picked.
    const char* kEnds[] = {"\n", "\r\n", "\r", "\n\n"};
    for (int round = 0; round < 300; ++round) {
        std::map<int32_t, std::string> model;
        // The map sorts by code while the parser lists codes as first seen, so that order is
        // recorded separately.
        std::vector<int32_t> order;
        std::vector<std::string> files;
        for (int f = pick(4) + 1; f > 0; --f) {
            std::string file = std::string(kHeader) + "<tbdocument>\n";
            for (int e = pick(12); e > 0; --e) {
                std::string end = kEnds[pick(4)];
                int kind = pick(6);
                if (kind == 0) {
                    file += "<tbcomment>" + end + Error(pick(5), "hidden\n") + "</tbcomment>" + end;
                } else if (kind == 1) {
                    // An error tag that does not begin its line is plain noise outside an error,
                    // so nothing is added to the model and no closing tag is needed.
                    file += "noise <tberror code=\"1\">" + end;
                } else {
                    // Codes run from -5 to 34, few enough to repeat within a file and between
                    // files.
                    int32_t code = pick(40) - 5;
                    std::string text;
                    file += "<tberror code=\"" + std::to_string(code) + "\">" + end;
                    for (int l = pick(4); l > 0; --l) {
                        // At least one character, because an empty line would vanish in the
                        // parser. Three lines of at most 30 characters stay far below the text
                        // limit, so the model needs no rule for it.
                        std::string line(static_cast<size_t>(pick(30) + 1), 'a');
                        for (char& ch : line) ch = " <>/abcXYZ019\"="[pick(15)];
                        // A text line must not begin like a tag; a "<" further along is harmless,
                        // since only the start of a line is matched.
                        if (line[0] == '<') line[0] = '.';
                        file += line + end;
                        text += line + "\n";
                    }
                    file += "</tberror>" + end;
                    auto it = model.find(code);
                    if (it == model.end()) {
                        model[code] = text;
                        order.push_back(code);
                    } else {
                        it->second += "or\n" + text;
                    }
                }
            }
            files.push_back(file + "</tbdocument>\n");
        }
        Entries want;
        for (int32_t code : order) want.emplace_back(code, model[code]);
        Parsed p = ParseTexts(files);
        EXPECT_EQ(p.entries, want) << round;
        for (MgErr r : p.results) EXPECT_EQ(r, noErr) << round;
        // One failing round is enough to look into, so the rest are not run.
        if (HasFailure()) break;
    }
}

}  // namespace
