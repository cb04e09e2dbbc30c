// The file system and path primitives over a temporary board folder: folders
// made, listed, copied, moved and deleted (links included), information
// against the host's own answers, paths taken apart and built, dates.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <cstring>
#include <string>
#include <vector>

#include "mgsource/fileinfo.h"
#include "mgsource/filemgr.h"
#include "mgsource/memory.h"
#include "mgsource/pathmgr.h"
#include "mgsource/resource.h"
#include "mgsource/timedate.h"
#include "qvsource/data/arrayresize.h"
#include "qvsource/data/builtintd.h"
#include "qvsource/data/dataops.h"
#include "qvsource/exec/fileio.h"
#include "qvsource/exec/fileiosys.h"
#include "tests/slotchunk.h"
#include "tests/testsupport.h"

namespace {

// 1904 to 1970 is 66 years with 17 leap days: 66 * 365 + 17 = 24107 days, times 86400 gives
// 2082844800. Added to a Unix time, it gives the 1904-based seconds that the file information
// reports.
constexpr uint32_t kSecs1904To1970 = 2082844800u;

// A null handle, a null block and a zero count all read as "", so tests that care about the
// difference compare the handle with nullptr themselves. The length comes from cnt, so zero bytes
// inside the text survive.
std::string Text(LStrHandle h) { return h && *h ? std::string(reinterpret_cast<char*>((*h)->str), (*h)->cnt) : ""; }

// The conversion allocates the string handle, so the text is copied out before the handle is
// disposed. A failed conversion yields "<error>", which matches none of the paths expected here.
std::string PathText(Path p) {
    LStrHandle s = nullptr;
    if (FPathToDSString(p, &s) != noErr) return "<error>";
    std::string t = Text(s);
    DSDisposeHandle(reinterpret_cast<UHandle>(s));
    return t;
}

// Reads a one-dimensional array of string handles: dimSize[0] is the count and the elements begin
// right behind it, at the address of dimSize[1]. The texts are copied, so the result outlives the
// array; a missing array counts as empty.
std::vector<std::string> Names(ArrayHandle a) {
    std::vector<std::string> out;
    if (!a || !*a) return out;
    LStrHandle* e = reinterpret_cast<LStrHandle*>(&(*a)->dimSize[1]);
    for (int32_t i = 0; i < (*a)->dimSize[0]; ++i) out.push_back(Text(e[i]));
    return out;
}

// File I/O is started once for the whole suite, while paths and arrays belong to a single test.
// The helpers register what they hand out, so a test can build paths inside an argument list and
// leave the disposal to TearDown.
class FileSysTest : public BoardFolderTest {
  protected:
    static void SetUpTestSuite() { ASSERT_EQ(InitFileIO(), noErr); }
    static void TearDownTestSuite() { ExitFileIO(); }
    void TearDown() override {
        for (Path p : paths_) FDisposePath(p);
        // DisposeData takes a begin and an end address, so the pair &a, &a + 1 covers exactly one
        // array handle. The strings inside go with it, because the descriptor describes the
        // elements as well.
        for (ArrayHandle a : arrays_) DisposeData(BuiltinTDs[25], &a, &a + 1);
        BoardFolderTest::TearDown();
    }
    // The text is passed with an explicit length and needs no terminator. The new path is owned by
    // paths_, so a test must not dispose it.
    Path P(const std::string& dos) {
        Path p = nullptr;
        FTextToPath(reinterpret_cast<const uint8_t*>(dos.data()), static_cast<int32_t>(dos.size()), &p);
        paths_.push_back(p);
        return p;
    }
    // The drive's root is the host folder root_, so C("x\\y") and root_ + "/x/y" name the same
    // item. Paths given here use backslashes; Dir, Exists, Put and Get take the host form with
    // slashes.
    Path C(const std::string& rel) { return P("C:\\" + rel); }
    // Nodes that return a path through a plain Path argument write into an existing handle, so one
    // has to be made first. It starts as an empty path, which differs from the not-a-path value
    // expected after errors.
    Path Out() {
        Path p = FEmptyPath(nullptr);
        paths_.push_back(p);
        return p;
    }
    // Tests hold several of these addresses at once. A deque keeps its elements in place on
    // push_back; a vector could move them and leave the first pointer dangling when the second
    // array is requested.
    ArrayHandle* Arr() {
        arrays_.push_back(nullptr);
        return &arrays_.back();
    }
    // A fatal assertion returns only from this helper, not from the calling test, so a folder that
    // could not be made also shows up in the checks that follow.
    void Dir(const std::string& rel) { ASSERT_EQ(mkdir((root_ + "/" + rel).c_str(), 0777), 0) << rel; }
    bool Exists(const std::string& rel) {
        struct stat st;
        // lstat looks at the entry itself, so a link counts as present even when its target is
        // gone.
        return lstat((root_ + "/" + rel).c_str(), &st) == 0;
    }
    std::vector<Path> paths_;
    std::deque<ArrayHandle> arrays_;  // stable addresses
};

TEST_F(FileSysTest, NewFolderAndList) {
    EXPECT_EQ(NewFolderNode(C("f"), nullptr, nullptr), noErr);
    EXPECT_EQ(NewFolderNode(C("f"), nullptr, nullptr), fDupPath);
    // 256 characters is one more than a length byte can express. The call must fail and leave no
    // folder g behind.
    LStrHandle longName = NewTestLStr(std::string(256, 'g'));
    EXPECT_EQ(NewFolderNode(C("g"), &longName, nullptr), mgArgErr);
    DSDisposeHandle(reinterpret_cast<UHandle>(longName));
    EXPECT_FALSE(Exists("g"));
    Put("f/a.txt", "1");
    Put("f/b.dat", "2");
    Put("f/c.txt", "3");
    // A folder named like a text file shows that entries are sorted into the two arrays by what
    // they are, not by their names, and that the pattern applies to folders too.
    Dir("f/sub.txt");
    Dir("f/other");
    ArrayHandle* files = Arr();
    ArrayHandle* folders = Arr();
    ASSERT_EQ(ListFolderNode(C("f"), nullptr, nullptr, 0, files, folders), noErr);
    // The host returns directory entries in no promised order, so listings with several names are
    // sorted before they are compared.
    auto sorted = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    EXPECT_EQ(sorted(Names(*files)), (std::vector<std::string>{"a.txt", "b.dat", "c.txt"}));
    EXPECT_EQ(sorted(Names(*folders)), (std::vector<std::string>{"other", "sub.txt"}));
    LStrHandle pat = NewTestLStr("*.txt");
    ASSERT_EQ(ListFolderNode(C("f"), &pat, nullptr, 0, files, folders), noErr);
    EXPECT_EQ(sorted(Names(*files)), (std::vector<std::string>{"a.txt", "c.txt"}));
    EXPECT_EQ(Names(*folders), (std::vector<std::string>{"sub.txt"}));
    // Only folders asked for.
    ASSERT_EQ(ListFolderNode(C("f"), &pat, nullptr, 0, nullptr, folders), noErr);
    EXPECT_EQ(Names(*folders), (std::vector<std::string>{"sub.txt"}));
    DSDisposeHandle(reinterpret_cast<UHandle>(pat));
    // Both arrays still hold names from the calls above, so finding them empty shows that a failed
    // listing clears its outputs rather than leaving old results.
    EXPECT_EQ(ListFolderNode(C("none"), nullptr, nullptr, 0, files, folders), fNotFound);
    EXPECT_TRUE(Names(*files).empty() && Names(*folders).empty());
}

// A VI library file lists the VIs inside it as files, by name, through the
// same pattern; a file that is no library lists nothing and says why.
TEST_F(FileSysTest, AVILibraryListsItsVIsAsFiles) {
    std::string desc = tmp_.Path() + "/lib.json";
    std::ofstream(desc) << R"({"entries": [
        {"name": "b.vi", "id": 1, "top_level": true, "vi": {"vis": [{"name": "b.vi"}]}},
        {"name": "a.vi", "id": 2, "stored": true, "vi": {"vis": [{"name": "a.vi"}]}},
        {"name": "c.ctl", "id": 3, "type": "QVCC", "data": {"text": "c"}}]})";
    ASSERT_TRUE(RunVifile("archive", desc, root_ + "/lib.qvar"));
    // Reading the library's contents needs the resource manager, which the suite's set-up does not
    // start; RExit at the end is its counterpart.
    ASSERT_EQ(RInit(), noErr);
    ArrayHandle* files = Arr();
    ArrayHandle* folders = Arr();
    ASSERT_EQ(ListFolderNode(C("lib.qvar"), nullptr, nullptr, 0, files, folders), noErr);
    // The description gives the entries as b, a, c, so this unsorted comparison shows that the
    // listing itself orders them by name.
    EXPECT_EQ(Names(*files), (std::vector<std::string>{"a.vi", "b.vi", "c.ctl"}));
    EXPECT_TRUE(Names(*folders).empty());
    LStrHandle pat = NewTestLStr("*.vi");
    ASSERT_EQ(ListFolderNode(C("lib.qvar"), &pat, nullptr, 0, files, nullptr), noErr);
    EXPECT_EQ(Names(*files), (std::vector<std::string>{"a.vi", "b.vi"}));
    DSDisposeHandle(reinterpret_cast<UHandle>(pat));
    Put("plain.txt", "not a library");
    // The arrays are non-null here and files holds two names from the previous call, so the check
    // below shows that they are emptied on this error too.
    EXPECT_NE(ListFolderNode(C("plain.txt"), nullptr, nullptr, 0, files, folders), noErr);
    EXPECT_TRUE(Names(*files).empty() && Names(*folders).empty());
    RExit();
}

// Copy and move, one table: (source, target, move) -> error, result, and
// what is where afterwards.
TEST_F(FileSysTest, CopyAndMove) {
    // The rows share one folder tree and run in order, each starting from what the earlier ones
    // left, so a row cannot be moved or removed alone. Null in present or absent skips that check.
    struct Row {
        const char* source;
        const char* target;
        bool move;
        MgErr err;
        const char* result;  // relative to C:, or null for not-a-path
        const char* present;
        const char* absent;
    };
    // An existing folder as target receives the source under its own name: file to into gives
    // into\file, and the same row again finds that name taken. The fourth row renames file to new,
    // so later rows start from new. A folder may not go into itself or below itself, whether moved
    // or copied.
    const Row rows[] = {
        {"file", "into", false, noErr, "into\\file", "into/file", nullptr},
        {"file", "into", false, fDupPath, nullptr, nullptr, nullptr},
        {"file", "other", false, fDupPath, nullptr, nullptr, nullptr},
        {"file", "new", true, noErr, "new", "new", "file"},
        {"new", "missing\\x", false, mgArgErr, nullptr, "new", "missing"},
        {"new", "other\\x", false, mgArgErr, nullptr, nullptr, nullptr},
        {"new", "new", false, fDupPath, nullptr, "new", nullptr},
        {"tree", "tree", true, mgArgErr, nullptr, "tree/sub/leaf", "tree/tree"},
        {"tree", "tree\\sub", true, mgArgErr, nullptr, "tree/sub/leaf", "tree/sub/tree"},
        {"tree", "tree\\sub\\deeper", false, mgArgErr, nullptr, "tree/sub/leaf", "tree/sub/deeper"},
        {"tree", "copy", false, noErr, "copy", "copy/sub/leaf", nullptr},
        {"tree", "into", true, noErr, "into\\tree", "into/tree/sub/leaf", "tree"},
        {"gone", "into", false, fNotFound, nullptr, nullptr, nullptr},
    };
    Put("file", "bytes");
    Put("other", "x");
    Dir("into");
    Dir("tree");
    Dir("tree/sub");
    Put("tree/sub/leaf", "leaf");
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.source << " -> " << r.target << (r.move ? " move" : " copy"));
        Path result = Out();
        // Both nodes have the same signature, so the flag simply picks the function. C: paths are
        // made anew for each row, and the result path is a fresh one, so nothing carries over
        // except the files.
        MgErr err = (r.move ? MoveNode : CopyNode)(C(r.source), C(r.target), result);
        EXPECT_EQ(err, r.err);
        if (r.result) {
            EXPECT_EQ(FPathCmp(result, C(r.result)), 0) << PathText(result);
        } else {
            // The result went in as an empty path, so this also shows that a refused call actively
            // sets it to not-a-path.
            EXPECT_FALSE(FIsAPath(result));
        }
        if (r.present) {
            EXPECT_TRUE(Exists(r.present));
        }
        if (r.absent) {
            EXPECT_FALSE(Exists(r.absent));
        }
    }
    // into/file was the target of a refused second copy and must still hold its bytes. The copy of
    // tree was made before tree itself was moved away, so its leaf has to stand on its own.
    EXPECT_EQ(Get("into/file"), "bytes");
    EXPECT_EQ(Get("copy/sub/leaf"), "leaf");
    EXPECT_EQ(CopyNode(FNotAPath(Out()), C("x"), nullptr), mgArgErr);
}

TEST_F(FileSysTest, Delete) {
    Put("a", "1");
    Dir("empty");
    Dir("full");
    Put("full/x", "1");
    EXPECT_EQ(DeleteNode(C("a")), noErr);
    EXPECT_EQ(DeleteNode(C("empty")), noErr);
    // A folder with something in it is refused rather than emptied; its file is still there
    // afterwards. Removing whole trees is the job of DeleteTree.
    EXPECT_EQ(DeleteNode(C("full")), fIOErr);
    EXPECT_TRUE(Exists("full/x"));
    EXPECT_EQ(DeleteNode(C("a")), fNotFound);
    EXPECT_EQ(DeleteNode(FNotAPath(Out())), mgArgErr);
    EXPECT_FALSE(Exists("a") || Exists("empty"));
}

// Links inside a tree: to an ancestor, to a sibling, to outside the drive.
// The walkers never go through one: a copy meeting a folder link stops with
// 1, a recursive delete removes the link itself, and nothing outside the
// tree changes.
TEST_F(FileSysTest, LinksAreNotFollowed) {
    Dir("t");
    Dir("t/s");
    Put("t/s/f", "f");
    Put("keep", "k");
    TempDir outside;
    std::string outFile = outside.Path() + "/o";
    FILE* fp = fopen(outFile.c_str(), "w");
    ASSERT_TRUE(fp);
    fputs("o", fp);
    fclose(fp);
    // The links hold absolute host paths: up leads back to t, which would make a following walker
    // loop, sib leads to a file beside t, and out leads to a folder that the drive does not cover.
    ASSERT_EQ(symlink((root_ + "/t").c_str(), (root_ + "/t/s/up").c_str()), 0);
    ASSERT_EQ(symlink((root_ + "/keep").c_str(), (root_ + "/t/s/sib").c_str()), 0);
    ASSERT_EQ(symlink(outside.Path().c_str(), (root_ + "/t/out").c_str()), 0);
    EXPECT_TRUE(FIsLink(C("t\\s\\up")));
    EXPECT_FALSE(FIsLink(C("t\\s")));
    EXPECT_NE(CopyNode(C("t"), C("c"), nullptr), noErr);
    // lstat still resolves links in the leading parts of a path, so this would be true if up had
    // been copied as a folder and also if it had been recreated as a link to t.
    EXPECT_FALSE(Exists("c/s/up/s"));
    // The drive's listing never shows the link that leads outside, so the
    // folder holding it cannot be emptied; everything inside goes.
    EXPECT_NE(DeleteTree(C("t"), true), noErr);
    EXPECT_FALSE(Exists("t/s"));
    ASSERT_EQ(unlink((root_ + "/t/out").c_str()), 0);
    // With the outward link removed by the host, the same call succeeds, which shows that this
    // link was all that kept t from being deleted.
    EXPECT_EQ(DeleteTree(C("t"), true), noErr);
    EXPECT_FALSE(Exists("t"));
    EXPECT_EQ(Get("keep"), "k");
    EXPECT_EQ(ReadHostFile(outFile), "o");
}

// Information against the host's own: stat and statvfs.
TEST_F(FileSysTest, InformationAgainstTheHost) {
    Put("i", "12345");
    Dir("d");
    struct stat st;
    ASSERT_EQ(stat((root_ + "/i").c_str(), &st), 0);
    // 9 is neither of the two expected answers, so a call that left the variable alone would be
    // noticed.
    uint8_t folder = 9;
    int32_t size = 0;
    uint32_t date = 0;
    EXPECT_EQ(FileInfoNode(C("i"), &folder, &size, &date), noErr);
    EXPECT_EQ(folder, 0);
    EXPECT_EQ(size, 5);
    EXPECT_EQ(date, static_cast<uint32_t>(st.st_mtime) + kSecs1904To1970);
    EXPECT_EQ(FileInfoNode(C("d"), &folder, nullptr, nullptr), noErr);
    EXPECT_EQ(folder, 1);
    EXPECT_EQ(FileInfoNode(C("none"), &folder, &size, &date), fNotFound);
    // folder was 1 and size 5 before the call, so a sum of zero means that the outputs are cleared
    // when the item is missing.
    EXPECT_EQ(folder + size + date, 0u);
    // Volume: the drive's folder as the host counts it.
    struct statvfs vfs;
    ASSERT_EQ(statvfs(root_.c_str(), &vfs), 0);
    double total = 0, used = 0, free = 0;
    Path p = C("d");
    // The path is an output as well: C:\d comes back cut down to its volume, C:\.
    EXPECT_EQ(VolumeInfoNode(p, &total, &used, &free), noErr);
    EXPECT_EQ(PathText(p), "C:\\");
    EXPECT_DOUBLE_EQ(total, static_cast<double>(vfs.f_blocks) * vfs.f_frsize);
    // Other processes may write to the disk between the two measurements, so the free space gets a
    // tolerance of 64 MB, while the total must match exactly. f_bfree includes the blocks reserved
    // for root, unlike f_bavail.
    EXPECT_NEAR(free, static_cast<double>(vfs.f_bfree) * vfs.f_frsize, 64.0 * 1024 * 1024);
    EXPECT_DOUBLE_EQ(used, total - free);
    Path bad = FNotAPath(Out());
    EXPECT_EQ(VolumeInfoNode(bad, &total, &used, &free), mgArgErr);
    EXPECT_EQ(total + used + free, 0.0);
    // Type and creator: read, never changed.
    LStrHandle type = nullptr, creator = nullptr;
    EXPECT_EQ(TypeCreatorNode(C("i"), nullptr, nullptr, &type, &creator), noErr);
    EXPECT_EQ(Text(type).size(), 4u);
    EXPECT_EQ(Text(creator), "????");
    LStrHandle four = NewTestLStr("TEXT"), three = NewTestLStr("abc");
    // A well-formed four-character type gets 12, and both output strings, filled by the call
    // before, come back null. A creator of three characters gives mgArgErr instead.
    EXPECT_EQ(TypeCreatorNode(C("i"), &four, nullptr, &type, &creator), 12);
    EXPECT_EQ(type, nullptr);
    EXPECT_EQ(creator, nullptr);
    EXPECT_EQ(TypeCreatorNode(C("i"), nullptr, &three, &type, nullptr), mgArgErr);
    // Permissions set, then read back as the drive keeps them (a
    // read-only attribute only).
    uint16_t perm = 0444, got = 0;
    EXPECT_EQ(AccessRightsNode(C("i"), nullptr, nullptr, &perm, nullptr, nullptr, &got), noErr);
    EXPECT_EQ(got, 0444);
    ASSERT_EQ(stat((root_ + "/i").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0222, 0u);
    perm = 0644;
    EXPECT_EQ(AccessRightsNode(C("i"), nullptr, nullptr, &perm, nullptr, nullptr, &got), noErr);
    // 0644 contains a write bit, so the read-only attribute is cleared, and that reads back as
    // writable for everyone, 0666. Setting 0444 set the attribute and read back unchanged.
    EXPECT_EQ(got, 0666);
    LStrHandle owner = NewTestLStr("x"), ownerOut = NewTestLStr("old");
    (*three)->cnt = -1;
    // The string's count is now -1, which must be refused before it is used as a length. The
    // outputs are reset even so: the handle that held "old" becomes null and the rights become 0.
    EXPECT_EQ(AccessRightsNode(C("i"), &three, nullptr, nullptr, &ownerOut, nullptr, &got), mgArgErr);
    EXPECT_EQ(ownerOut, nullptr);
    EXPECT_EQ(got, 0);
    for (LStrHandle h : {four, three, owner}) DSDisposeHandle(reinterpret_cast<UHandle>(h));
}

// ---- paths ----

TEST_F(FileSysTest, BuildStripAndType) {
    Path base = C("a");
    Path r = Out();
    LStrHandle s = NewTestLStr("b\\c");
    const TD* strTD = BuiltinTDs[15];
    // The second argument is only an address; the descriptor says what lies there. A string
    // handle, a path and a string slice are accepted in turn below, and the text b\c adds two
    // levels at once.
    BuildPathNode(base, &s, strTD, r);
    EXPECT_EQ(PathText(r), "C:\\a\\b\\c");
    Path rel = P("d");
    uint8_t pathTD[] = {4, 0, tc::Path, 0};
    BuildPathNode(base, &rel, pathTD, r);
    EXPECT_EQ(PathText(r), "C:\\a\\d");
    StrSlice sl{reinterpret_cast<const uint8_t*>("e"), 1, 1};
    uint8_t sliceTD[] = {4, 0, tc::StrSlice, 0};
    BuildPathNode(base, &sl, sliceTD, r);
    EXPECT_EQ(PathText(r), "C:\\a\\e");
    uint8_t i32TD[] = {4, 0, tc::I32, 0};
    int32_t n = 3;
    BuildPathNode(base, &n, i32TD, r);
    // r held a valid path from the call before, so an unsupported type must overwrite it with
    // not-a-path.
    EXPECT_FALSE(FIsAPath(r));
    BuildPathNode(nullptr, &rel, pathTD, r);  // an empty base
    EXPECT_EQ(FDepth(r), 1);
    DSDisposeHandle(reinterpret_cast<UHandle>(s));
    // Strip: the folder and the last name; nothing to strip.
    Path folder = Out();
    LStrHandle name = nullptr;
    StripPathNode(C("x\\y"), folder, &name);
    EXPECT_EQ(PathText(folder), "C:\\x");
    EXPECT_EQ(Text(name), "y");
    // name still holds "y" from the previous call and must come back as null, and the folder
    // becomes not-a-path, since an empty path has no last name to take off.
    StripPathNode(FEmptyPath(Out()), folder, &name);
    EXPECT_FALSE(FIsAPath(folder));
    EXPECT_EQ(name, nullptr);
    // Types, a UNC path counting as absolute.
    uint16_t type = 9;
    struct {
        Path p;
        uint16_t want;
    } types[] = {{C("a"), 0}, {P("a\\b"), 1}, {FNotAPath(Out()), 2}, {P("\\\\srv\\share\\x"), 0}};
    for (auto& t : types) {
        PathTypeNode(t.p, &type);
        EXPECT_EQ(type, t.want);
    }
    bool kept = false;
    type = 9;
    // The call goes through slot 392 with both pointers passed as machine words, and must give the
    // same answer for a\b as the direct calls above: 1, relative.
    CallSlotFromChunk(392, {Word(P("a\\b")), Word(&type)}, &kept);
    EXPECT_TRUE(kept);
    EXPECT_EQ(type, 1);
}

TEST_F(FileSysTest, PathsAndNameArrays) {
    ArrayHandle* a = Arr();
    uint8_t relFlag = 9;
    EXPECT_EQ(PathToArrayNode(C("x\\y"), &relFlag, a), noErr);
    // The drive letter becomes the first name, without its colon or backslash.
    EXPECT_EQ(Names(*a), (std::vector<std::string>{"C", "x", "y"}));
    EXPECT_EQ(relFlag, 0);
    EXPECT_EQ(PathToArrayNode(FNotAPath(Out()), &relFlag, a), mgArgErr);
    EXPECT_TRUE(Names(*a).empty());
    // (names, relative) -> path text, or null for an error.
    struct Row {
        std::vector<std::string> names;
        int32_t relative;
        const char* want;
    };
    // An empty name in a relative path steps up one level: a, b, "" leaves a, while a, "", ""
    // cancels a and then climbs above the start, giving "..". No names at all is the current
    // folder, ".". An absolute path cannot start with an empty name, and 256 characters are too
    // many for one.
    const Row rows[] = {
        {{"C", "x", "y"}, 0, "C:\\x\\y"},
        {{"a", "", ""}, 1, ".."},
        {{"a", "b", ""}, 1, "a"},
        {{"", "x"}, 0, nullptr},
        {{}, 1, "."},
        {{std::string(256, 'n')}, 1, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.want ? row.want : "error");
        ArrayHandle in = nullptr;
        ASSERT_EQ(ArrayHandleResize(BuiltinTDs[15], 1, &in, static_cast<int32_t>(row.names.size())), noErr);
        // The row without names may leave the handle null, so it is filled only if it exists. The
        // new strings belong to the array and are freed with it.
        if (in) {
            (*in)->dimSize[0] = static_cast<int32_t>(row.names.size());
            LStrHandle* e = reinterpret_cast<LStrHandle*>(&(*in)->dimSize[1]);
            for (size_t i = 0; i < row.names.size(); ++i) e[i] = NewTestLStr(row.names[i]);
        }
        Path r = Out();
        MgErr err = ArrayToPathNode(&in, row.relative, r);
        if (row.want) {
            EXPECT_EQ(err, noErr);
            EXPECT_EQ(PathText(r), row.want);
        } else {
            EXPECT_EQ(err, mgArgErr);
            EXPECT_FALSE(FIsAPath(r));
        }
        // The export: a count past the handle's block is refused.
        if (in && row.names.size() == 3 && row.relative == 0) {
            (*in)->dimSize[0] = 1000;
            // The block was made for three names, so a count of 1000 would lead the reader past
            // its end. The count is put back afterwards because later calls and the final disposal
            // walk by it.
            EXPECT_EQ(FArrToPath(in, 0, r), mgArgErr);
            (*in)->dimSize[0] = 3;
            int32_t relOut = 7;
            ArrayHandle back = nullptr;
            // FPathToArr takes the handle by value and cannot return a new one, so the array must
            // exist before the call.
            ASSERT_EQ(ArrayHandleResize(BuiltinTDs[15], 1, &back, -1), noErr);
            EXPECT_EQ(FArrToPath(in, 0, r), noErr);
            EXPECT_EQ(FPathToArr(r, &relOut, back), noErr);
            EXPECT_EQ(Names(back), row.names);
            EXPECT_EQ(relOut, 0);
            DisposeData(BuiltinTDs[25], &back, &back + 1);
        }
        DisposeData(BuiltinTDs[25], &in, &in + 1);
    }
}

TEST_F(FileSysTest, RefnumPathsFoldersAndDates) {
    uint32_t r = 0;
    ASSERT_EQ(OpenCreateReplaceNode(C("f"), 1, 0, &r), noErr);
    Path p = nullptr;
    EXPECT_EQ(RefnumToPathNode(r, &p), noErr);
    EXPECT_EQ(PathText(p), "C:\\f");
    EXPECT_EQ(CloseFileNode(r), noErr);
    // A closed refnum is no error here: the call succeeds and turns the path into not-a-path.
    EXPECT_EQ(RefnumToPathNode(r, &p), noErr);
    EXPECT_FALSE(FIsAPath(p));
    EXPECT_EQ(RefnumToPathNode(r, nullptr), noErr);
    // RefnumToPathNode made this path itself, starting from null, so it is not in paths_ and must
    // be disposed by hand.
    FDisposePath(p);
    Path t = Out();
    CopyPathNode(C("q"), t);
    EXPECT_EQ(PathText(t), "C:\\q");
    // A null source yields not-a-path here, whereas BuildPathNode takes a null base as an empty
    // path.
    CopyPathNode(nullptr, t);
    EXPECT_FALSE(FIsAPath(t));
    // Dates: formats beyond 2 are 2; the time with its format unchanged.
    LStrHandle d2 = nullptr, d7 = nullptr, tm = nullptr;
    // This is above 2147483647, the largest signed 32-bit value, so the seconds have to stay
    // unsigned all the way through.
    uint32_t secs = 3000000000u;
    DateStringNode(&d2, secs, 2);
    DateStringNode(&d7, secs, 7);
    EXPECT_EQ(Text(d2), Text(d7));
    char buf[kTimeTextSize];
    TimeStringNode(&tm, secs, 1);
    EXPECT_EQ(Text(tm), TimeCStringBuf(secs, 1, buf));
    for (LStrHandle h : {d2, d7, tm}) DSDisposeHandle(reinterpret_cast<UHandle>(h));
}

}  // namespace
