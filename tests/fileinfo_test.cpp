// File information, folders, listings, volumes and the extension tables, on
// a fresh folder standing for drive "C:".
#include "mgsource/fileinfo.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mgsource/filemgr.h"
#include "mgsource/memory.h"
#include "platform/dirs.h"
#include "platform/env.h"
#include "tests/testsupport.h"

namespace fs = std::filesystem;

namespace {

// Builds small trees on the host, asks the file manager about them through board paths, and checks
// the answers against what was put there. The fixture starts the file manager and installs two
// extension tables for each test, because expected file types such as LVIN come from them, and
// takes both down afterwards. Paths are owned by a scoped holder, while listings are unpacked from
// their handles into plain strings. Many tests run as one sequence, where a later step relies on
// the files or variables an earlier one left. The last test goes below the file manager to the
// platform's own directory calls.
struct PathVar {
    Path p = nullptr;
    explicit PathVar(const char* text) {
        EXPECT_EQ(FTextToPath(reinterpret_cast<const uint8_t*>(text), static_cast<int32_t>(strlen(text)), &p), noErr)
            << text;
    }
    ~PathVar() { FDisposePath(p); }
};

// Converts through a temporary string handle, which is released whether or not the conversion
// worked. A failed conversion gives an empty string.
std::string Text(Path p) {
    LStrHandle s = nullptr;
    std::string out;
    if (FPathToDSString(p, &s) == noErr && s) out.assign(reinterpret_cast<char*>((*s)->str), (*s)->cnt);
    if (s) DSDisposeHandle(reinterpret_cast<UHandle>(s));
    return out;
}

// A rez table of {type, ext} entries in an AZ handle.
RezExtTableHandle MakeTable(std::vector<std::pair<const char*, const char*>> entries) {
    // Four bytes for the count and eight for each entry: two entries take 4 + 16 = 20 bytes.
    auto h = reinterpret_cast<RezExtTableHandle>(AZNewHClr(4 + 8 * static_cast<int32_t>(entries.size())));
    (*h)->count = static_cast<int32_t>(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        // Exactly four bytes are read, so each type text must have at least four characters.
        memcpy(&(*h)->entries[i].type, entries[i].first, 4);
        // Up to 4 characters, NUL-ended only when shorter (the handle is cleared).
        memcpy((*h)->entries[i].ext, entries[i].second, strnlen(entries[i].second, 4));
    }
    return h;
}

class FileInfoTest : public BoardFolderTest {
  protected:
    void SetUp() override {
        BoardFolderTest::SetUp();
        FMInit();
        primary_ = MakeTable({{"LVIN", "vi"}, {"LVCC", "ctl"}});
        secondary_ = MakeTable({{"LVAR", "llb"}});
        SetRezExtTables(primary_, secondary_);
    }
    void TearDown() override {
        // The tables are uninstalled before their handles are freed, so no lookup can go through a
        // freed handle.
        SetRezExtTables(nullptr, nullptr);
        AZDisposeHandle(reinterpret_cast<UHandle>(primary_));
        AZDisposeHandle(reinterpret_cast<UHandle>(secondary_));
        FMExit();
        BoardFolderTest::TearDown();
    }
    void WriteFile(const std::string& rel, size_t size) {
        // The temporary stream closes at the end of this statement, so the file is complete when
        // the method returns.
        std::ofstream(root_ + "/" + rel, std::ios::binary) << std::string(size, 'x');
    }
    // The listing's names, and the types as "flags/type" texts.
    MgErr List(const char* text, std::vector<std::string>* names, std::vector<std::string>* types,
               int32_t options = -1) {
        PathVar p(text);
        // The names start as a bare zero count and the types as an empty block; the listing has to
        // grow both.
        auto nh = reinterpret_cast<CPStrHandle>(AZNewHClr(4));
        auto th = reinterpret_cast<DirEntryTypeHandle>(AZNewHClr(0));
        // A negative option selects the plain call; any other value is passed on to the extended
        // one.
        MgErr err = options < 0 ? FListDir(p.p, nh, th) : FListDirEx(p.p, nh, th, options);
        // Taken only after the listing, because growing a handle may move its block.
        const uint8_t* s = (*nh)->str;
        for (int32_t i = 0; !err && i < (*nh)->cnt; ++i) {
            names->emplace_back(reinterpret_cast<const char*>(s + 1), s[0]);
            // Names are packed one after another, each with a length byte in front: "a.vi" takes 5
            // bytes, so the next one starts 5 further on.
            s += 1 + s[0];
            DirEntryType t = (*th)[i];
            std::string code = t.type ? std::string(reinterpret_cast<char*>(&t.type), 4) : "0";
            types->push_back(std::to_string(t.flags) + "/" + code);
        }
        if (!err) {
            // There must be one 8-byte type entry for each name, with nothing left over.
            EXPECT_EQ(AZGetHandleSize(reinterpret_cast<UHandle>(th)), 8 * (*nh)->cnt);
        }
        AZDisposeHandle(reinterpret_cast<UHandle>(nh));
        AZDisposeHandle(reinterpret_cast<UHandle>(th));
        return err;
    }
    RezExtTableHandle primary_ = nullptr, secondary_ = nullptr;
};

TEST_F(FileInfoTest, InfoOfFilesFoldersAndVolumes) {
    WriteFile("panel.VI", 100);
    WriteFile("notes.txt", 7);
    fs::create_directory(root_ + "/dir");
    for (const char* n : {"a", "b", "c"}) WriteFile(std::string("dir/") + n, 1);
    // Sparse files past 2 GB: an i32 size must not come out negative.
    for (uint64_t big : {3ull << 30, (2ull << 30) + 5}) {
        // Reopening truncates the file, so each pass starts from empty before it is stretched.
        std::ofstream(root_ + "/big.bin");
        fs::resize_file(root_ + "/big.bin", big);
        FileInfoRec info;
        PathVar p("C:\\big.bin");
        ASSERT_EQ(FGetInfo(p.p, &info), noErr);
        // Sizes past the signed range are capped at 2147483647. Cut to 32 bits, 3 GB would read as
        // -1073741824.
        EXPECT_EQ(info.size, 0x7FFFFFFF) << big;
        EXPECT_EQ(info.folder, 0);
    }
    FileInfoRec info;
    // The fill pattern shows which fields the call writes: the zeros checked below must have been
    // stored, while the reserved field keeps 0xAB bytes.
    memset(&info, 0xAB, sizeof info);
    PathVar vi("C:\\PANEL.vi");
    ASSERT_EQ(FGetInfo(vi.p, &info), noErr);
    EXPECT_EQ(info.size, 100);
    EXPECT_EQ(info.type, MemTag("LVIN"));
    EXPECT_EQ(info.creator, MemTag("QUEN"));
    EXPECT_EQ(info.permissions, 0666u);
    EXPECT_EQ(info.reserved, 0xABABABABu);  // left as the caller had it
    EXPECT_EQ(info.zero1, 0u);
    EXPECT_EQ(info.owner[0], 0);
    // The unsigned suffix matters: the product is 3153600000, too large for a signed 32-bit int.
    EXPECT_GT(info.mdate, 3600u * 24 * 365 * 100);  // after 2004
    EXPECT_EQ(info.cdate, info.mdate);

    PathVar txt("C:\\notes.txt");
    ASSERT_EQ(FGetInfo(txt.p, &info), noErr);
    EXPECT_EQ(info.type, kUnknownType);
    EXPECT_EQ(info.creator, kUnknownType);

    PathVar dir("C:\\dir");
    ASSERT_EQ(FGetInfo(dir.p, &info), noErr);
    // For a folder the size is its number of entries, here a, b and c.
    EXPECT_EQ(info.size, 3);
    EXPECT_EQ(info.folder, 1);
    EXPECT_EQ(info.permissions, 0777u);

    PathVar vol("C:\\");
    ASSERT_EQ(FGetInfo(vol.p, &info), noErr);
    EXPECT_EQ(info.size, 4);  // panel.VI, notes.txt, dir, big.bin
    EXPECT_EQ(info.folder, 1);
    EXPECT_EQ(info.mdate, 0u);

    Path top = FEmptyPath(nullptr);
    // An empty absolute path stands for the level above the drives, so its size counts drives.
    ASSERT_EQ(FGetInfo(top, &info), noErr);
    EXPECT_EQ(info.size, 1);  // only drive C:
    EXPECT_EQ(info.reserved, 0u);
    FDisposePath(top);

    PathVar missing("C:\\nothing");
    EXPECT_EQ(FGetInfo(missing.p, &info), fNotFound);
    PathVar rel("dir");
    // A relative path is refused as an argument, although a folder of that name exists.
    EXPECT_EQ(FGetInfo(rel.p, &info), mgArgErr);

    EXPECT_EQ(FExists(vi.p), 1);
    // The answer is 1 for a file, 2 for a folder and 0 for nothing there.
    EXPECT_EQ(FExists(dir.p), 2);
    EXPECT_EQ(FExists(missing.p), 0);
    EXPECT_EQ(FCheckDir(vi.p), mgArgErr);
    EXPECT_EQ(FCheckDir(missing.p), fNotFound);

    // Read-only through FSetInfo; a folder record changes nothing.
    FileInfoRec set = {};
    set.permissions = 0444;
    // This time lies above 2147483647, so it survives the round trip only if it is kept unsigned.
    set.mdate = 3000000000u;
    ASSERT_EQ(FSetInfo(txt.p, &set), noErr);
    ASSERT_EQ(FGetInfo(txt.p, &info), noErr);
    EXPECT_EQ(info.permissions, 0444u);
    EXPECT_EQ(info.mdate, 3000000000u);
    set.folder = 1;
    // If the folder record were applied to this file, its read permission would go too; 0444 below
    // shows that nothing was changed.
    set.permissions = 0;
    EXPECT_EQ(FSetInfo(txt.p, &set), noErr);
    ASSERT_EQ(FGetInfo(txt.p, &info), noErr);
    EXPECT_EQ(info.permissions, 0444u);
}

TEST_F(FileInfoTest, ListingsAreSortedIgnoringCase) {
    fs::create_directories(root_ + "/list/d");
    fs::create_directory(root_ + "/empty");
    for (const char* n : {"c", "B", "a.vi", "Z.LLB"}) WriteFile(std::string("list/") + n, 1);
    std::vector<std::string> names, types;
    ASSERT_EQ(List("C:\\LIST", &names, &types), noErr);
    // Plain byte order would put "B" and "Z.LLB" ahead of "a.vi". The folder d is sorted in among
    // the files.
    EXPECT_EQ(names, (std::vector<std::string>{"a.vi", "B", "c", "d", "Z.LLB"}));
    // Bit 0 marks a file and 2 is added when its type is known: a.vi gives 3, B gives 1 and the
    // folder d gives 0.
    EXPECT_EQ(types, (std::vector<std::string>{"3/LVIN", "1/0", "1/0", "0/0", "3/LVAR"}));

    // List appends to the vectors, so they must be emptied before they are used again.
    names.clear(), types.clear();
    EXPECT_EQ(List("C:\\empty", &names, &types), noErr);
    EXPECT_TRUE(names.empty());
    EXPECT_EQ(List("C:\\missing", &names, &types), fNotFound);

    names.clear(), types.clear();
    Path top = FEmptyPath(nullptr);
    auto nh = reinterpret_cast<CPStrHandle>(AZNewHClr(4));
    auto th = reinterpret_cast<DirEntryTypeHandle>(AZNewHClr(0));
    ASSERT_EQ(FListDir(top, nh, th), noErr);
    ASSERT_EQ((*nh)->cnt, 1);
    // The literal is split because C is a hex digit and "\x01C" would be read as a single escape.
    EXPECT_EQ(memcmp((*nh)->str, "\x01" "C", 2), 0);
    EXPECT_EQ((*th)[0].flags, kDirTypeKnown);
    EXPECT_EQ((*th)[0].type, MemTag("hdsk"));
    AZDisposeHandle(reinterpret_cast<UHandle>(nh));
    AZDisposeHandle(reinterpret_cast<UHandle>(th));
    FDisposePath(top);
}

TEST_F(FileInfoTest, ListingByNameTypesFilesByTheirExtensions) {
    // A resource file whose header says another type than its name.
    std::string hdr = std::string("RSRC\r\n\0\3LVCCQUEN", 16) + std::string(16, '\0');
    // The header is 32 bytes. The first 16 are given with an explicit length, because the literal
    // holds a NUL that would otherwise end it after "RSRC\r\n".
    std::ofstream(root_ + "/panel.vi", std::ios::binary) << hdr;
    WriteFile("lib.LLB", 3);
    WriteFile("notes.txt", 3);
    // A folder with a file's extension must still be listed as a folder without a type.
    fs::create_directory(root_ + "/sub.vi");
    std::vector<std::string> names, byName, byHeader;
    // Option 2 goes by the name alone, so panel.vi is LVIN here although its header says LVCC.
    ASSERT_EQ(List("C:\\", &names, &byName, 2), noErr);
    EXPECT_EQ(names, (std::vector<std::string>{"lib.LLB", "notes.txt", "panel.vi", "sub.vi"}));
    EXPECT_EQ(byName, (std::vector<std::string>{"3/LVAR", "1/0", "3/LVIN", "0/0"}));
    names.clear();
    ASSERT_EQ(List("C:\\", &names, &byHeader, 3), noErr);  // bit 0 wins
    // Index 2 is panel.vi in the sorted list; with both bits set its type now comes from the
    // header.
    EXPECT_EQ(byHeader[2], "3/LVCC");
}

TEST_F(FileInfoTest, FolderIdsTellTheSameFolderByAnyWay) {
    fs::create_directories(root_ + "/a/b");
    fs::create_directory(root_ + "/c");
    // The link's target is relative to the folder that holds the link, so from c it leads to a.
    fs::create_directory_symlink("../a", root_ + "/c/toA");
    TempDir elsewhere;
    fs::create_directory_symlink(elsewhere.Path(), root_ + "/c/outside");
    FolderId a{}, viaLink{}, b{}, c{}, out{};
    // The temporary PathVar lives until the end of the full expression, so its path is still valid
    // during the call.
    ASSERT_EQ(FGetFolderId(PathVar("C:\\a").p, &a), noErr);
    ASSERT_EQ(FGetFolderId(PathVar("C:\\C\\TOA").p, &viaLink), noErr);
    ASSERT_EQ(FGetFolderId(PathVar("C:\\a\\b").p, &b), noErr);
    ASSERT_EQ(FGetFolderId(PathVar("C:\\c").p, &c), noErr);
    EXPECT_EQ(a, viaLink);
    EXPECT_FALSE(a == b);
    EXPECT_FALSE(a == c);
    EXPECT_EQ(FGetFolderId(PathVar("C:\\c\\outside").p, &out), fNotFound);  // not reachable from the board
    EXPECT_EQ(FGetFolderId(PathVar("C:\\missing").p, &out), fNotFound);
    Path rel = FMakePath(nullptr, kRelPath, "\x01" "a", nullptr);
    EXPECT_EQ(FGetFolderId(rel, &out), mgArgErr);
    FDisposePath(rel);

    // A listing tells the folder it lists as FGetFolderId does.
    FolderId root{};
    ASSERT_EQ(FGetFolderId(PathVar("C:\\").p, &root), noErr);
    struct Case {
        const char* path;
        const FolderId* want;  // null: not listed
    } cases[] = {{"C:\\a", &a}, {"C:\\C\\TOA", &a}, {"C:\\a\\b", &b}, {"C:\\", &root},
                 {"C:\\c\\outside", nullptr}, {"C:\\missing", nullptr}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.path);
        CPStrHandle names = reinterpret_cast<CPStrHandle>(AZNewHClr(4));
        DirEntryTypeHandle types = reinterpret_cast<DirEntryTypeHandle>(AZNewHClr(0));
        FolderId id{};
        // Starts as true so that the false expected for an unlisted folder must have been stored
        // by the call.
        bool known = true;
        MgErr err = FListDirWithId(PathVar(k.path).p, names, types, 2, &id, &known);
        if (k.want) {
            EXPECT_EQ(err, noErr);
            EXPECT_TRUE(known);
            EXPECT_EQ(id, *k.want);
        } else {
            EXPECT_NE(err, noErr);
            EXPECT_FALSE(known);
        }
        AZDisposeHandle(reinterpret_cast<UHandle>(names));
        AZDisposeHandle(reinterpret_cast<UHandle>(types));
    }
}

TEST_F(FileInfoTest, CreateMoveCopyRemove) {
    fs::create_directory(root_ + "/a");
    WriteFile("file", 5);
    WriteFile("other", 3);
    PathVar tree("C:\\a\\b\\c"), file("C:\\file"), under("C:\\file\\x"), other("C:\\other");
    EXPECT_EQ(FNewDirTree(tree.p), noErr);
    EXPECT_TRUE(fs::is_directory(root_ + "/a/b/c"));
    // Building a tree that is already there succeeds, while FNewDir on the same folder below
    // reports a duplicate.
    EXPECT_EQ(FNewDirTree(tree.p), noErr);
    // An existing file in the folder's place is an error, not a folder that is already there.
    EXPECT_EQ(FNewDirTree(file.p), mgNotAFolder);
    EXPECT_EQ(FNewDir(tree.p, 0777), fDupPath);
    PathVar bad("C:\\a\\what?");
    EXPECT_EQ(FNewDir(bad.p, 0777), mgArgErr);
    PathVar noParent("C:\\none\\x");
    // FNewDir makes only the last folder of a path; a missing parent is not created.
    EXPECT_EQ(FNewDir(noParent.p, 0777), fNotFound);

    PathVar copy("C:\\a\\copy");
    EXPECT_EQ(FCopy(file.p, copy.p), noErr);
    EXPECT_EQ(fs::file_size(root_ + "/a/copy"), 5u);
    EXPECT_EQ(FCopy(other.p, copy.p), fDupPath);
    // The refused source has 3 bytes, so a size of 5 proves that the first copy was not
    // overwritten.
    EXPECT_EQ(fs::file_size(root_ + "/a/copy"), 5u);
    PathVar vol("C:\\");
    EXPECT_EQ(FCopy(vol.p, copy.p), mgArgErr);

    EXPECT_EQ(FMove(other.p, copy.p), fDupPath);  // never over an existing file
    PathVar moved("C:\\a\\b\\moved");
    EXPECT_EQ(FMove(other.p, moved.p), noErr);
    EXPECT_TRUE(fs::exists(root_ + "/a/b/moved"));
    EXPECT_FALSE(fs::exists(root_ + "/other"));
    // The source is gone by now and the target exists; the missing source is what gets reported.
    EXPECT_EQ(FMove(other.p, moved.p), fNotFound);
    EXPECT_EQ(FMove(vol.p, moved.p), mgArgErr);

    PathVar a("C:\\a");
    EXPECT_NE(FRemove(a.p), noErr);  // not empty
    EXPECT_TRUE(fs::exists(root_ + "/a/copy"));
    EXPECT_EQ(FRemove(copy.p), noErr);
    EXPECT_EQ(FRemove(copy.p), fNotFound);
    // FRemove also takes folders, provided they are empty as this one is.
    EXPECT_EQ(FRemove(tree.p), noErr);
    EXPECT_FALSE(fs::exists(root_ + "/a/b/c"));
    (void)under;
}

// A file open with deny mode 0 or 1 (nobody else may write) is neither
// removed nor moved (8); under deny mode 2, or once closed, it is.
TEST_F(FileInfoTest, RemoveAndMoveOfAFileOthersMayNotWrite) {
    PathVar held("C:\\held.txt"), moved("C:\\moved.txt");
    for (int32_t deny : {denyReadWrite, denyWriteOnly, denyNeither}) {
        SCOPED_TRACE(deny);
        // Written anew on each pass, because the pass ends by removing the file under its new
        // name.
        WriteFile("held.txt", 3);
        FileRefnum fd = nullptr;
        ASSERT_EQ(FMOpen(&fd, held.p, openReadOnly, deny), noErr);
        if (deny != denyNeither) {
            EXPECT_EQ(FRemove(held.p), fNoPerm);
            EXPECT_EQ(FMove(held.p, moved.p), fNoPerm);
            EXPECT_TRUE(fs::exists(root_ + "/held.txt"));
            EXPECT_EQ(FMClose(fd), noErr);
            // Cleared so that the close at the end of the pass does not close it a second time.
            // Only the denyNeither pass gets there with the file still open.
            fd = nullptr;
        }
        // Under denyNeither this moves, and then removes, a file that is still open.
        EXPECT_EQ(FMove(held.p, moved.p), noErr);
        EXPECT_EQ(FRemove(moved.p), noErr);
        EXPECT_FALSE(fs::exists(root_ + "/moved.txt"));
        if (fd) FMClose(fd);
    }
}

TEST_F(FileInfoTest, VolumeSpace) {
    fs::create_directory(root_ + "/dir");
    PathVar p("C:\\dir\\file");
    VolInfoRec v;
    ASSERT_EQ(FGetVolInfo(p.p, &v), noErr);
    // FGetVolInfo cuts the caller's own path back to the volume, and the file named in it need not
    // exist. FMGetVolInfo below leaves its path as it was.
    EXPECT_EQ(Text(p.p), "C:\\");
    EXPECT_GT(v.total, 0u);
    EXPECT_LE(v.free, v.total);
    // Skipped when either figure sits at the 32-bit maximum, where the stored values need not be
    // the true ones and their difference may not match.
    if (v.total != 0xFFFFFFFFu && v.free != 0xFFFFFFFFu) {
        EXPECT_EQ(v.used, v.total - v.free);
    }

    PathVar q("C:\\dir");
    double freeB = -1, totalB = -1;
    ASSERT_EQ(FMGetVolInfo(q.p, &freeB, &totalB), noErr);
    EXPECT_EQ(Text(q.p), "C:\\dir");
    EXPECT_GT(totalB, 0);
    EXPECT_GE(totalB, freeB);
    EXPECT_GT(freeB, 0);

    PathVar rel("dir");
    EXPECT_EQ(FMGetVolInfo(rel.p, &freeB, &totalB), mgArgErr);
    EXPECT_EQ(FGetVolInfo(rel.p, &v), mgArgErr);
    Path vol = nullptr;
    ASSERT_EQ(FMGetVolPath(q.p, &vol), noErr);
    EXPECT_EQ(Text(vol), "C:\\");
    FDisposePath(vol);
}

TEST_F(FileInfoTest, StandardFolders) {
    Path p = FEmptyPath(nullptr);
    ASSERT_EQ(FEngineDirPath(p), noErr);
    EXPECT_EQ(Text(p), "C:\\tb-rt\\system");
    EXPECT_EQ(FGetOSFolderPath(0, 0, &p), fNotFound);
    FDisposePath(p);
    Path cur = nullptr;
    ASSERT_EQ(FCurDirPath(&cur), noErr);
    EXPECT_EQ(Text(cur), "C:\\");
    FDisposePath(cur);
    PathVar odd("C:\\a\\.\\b");
    Path resolved = FResolvePath(nullptr, odd.p);
    ASSERT_NE(resolved, nullptr);
    EXPECT_EQ(Text(resolved), Text(FResolvePath(resolved, resolved)));
    FDisposePath(resolved);

    uint32_t mask = 0;
    uint8_t owner[256], group[256];
    PathVar root("C:\\");
    EXPECT_EQ(FGetAccessRights(root.p, owner, nullptr, &mask), mgArgErr);
    // Only the nine permission bits may come back; which of them do is left open.
    EXPECT_EQ(FGetDefPerm(0777) & ~0777u, 0u);
    EXPECT_EQ(FGetDefPerm(0), 0u);
    (void)group;

    fs::create_directory(root_ + "/TmpHere");
    Path t = nullptr;
    EXPECT_EQ(FTempDirPath(&t), fNotFound);  // no TMPDIR
    ASSERT_TRUE(SetEnvironmentVariableA("TMPDIR", "C:\\tmphere"));
    ASSERT_EQ(FTempDirPath(&t), noErr);
    EXPECT_EQ(Text(t), "C:\\TmpHere");  // spelled as on disk
    FDisposePath(t);

    // The configuration has no such key: the default, or nothing.
    static const uint8_t kKey[] = "\x07someDir";
    Path var = nullptr;
    PathVar dflt("C:\\nowhere");
    // The key is a length-prefixed string, 7 being the length of "someDir".
    EXPECT_EQ(CfgGetDirPath(kKey, &var, dflt.p), noErr);
    EXPECT_EQ(Text(var), "C:\\nowhere");
    EXPECT_NE(CfgGetDirPath(kKey, &var, nullptr), noErr);
    // The variable held the default's path from the call before, so the failure must have reset it
    // to null.
    EXPECT_EQ(var, nullptr);

    // A key naming an existing folder gives that folder; one naming a file
    // or nothing that exists falls back to the default.
    Put("prefdir/file", "x");
    for (auto [text, want] : {std::pair<const char*, const char*>{"C:\\prefdir", "C:\\prefdir"},
                              {"C:\\prefdir\\file", "C:\\nowhere"},
                              {"C:\\gone", "C:\\nowhere"}}) {
        PutPrefs(std::string("someDir=") + text + "\n");
        // The same variable is passed on every round with the previous path still in it, and is
        // disposed of once after the loop.
        EXPECT_EQ(CfgGetDirPath(kKey, &var, dflt.p), noErr) << text;
        EXPECT_EQ(Text(var), want) << text;
    }
    FDisposePath(var);
}

TEST_F(FileInfoTest, PatternsAndRezExtensions) {
    // Case is ignored, a pattern without an extension accepts a name that has one, and a backquote
    // makes the next character literal: "a`*" fits "a*" but not "ab". "*.*" also fits a name
    // without a dot.
    struct Case {
        const char* pattern;
        const char* name;
        bool fits;
    } cases[] = {
        {"*", "README", true},     {"abc", "ABC.TXT", true}, {"*.vi", "x.VI", true},
        {"*.vi", "x.ctl", false},  {"a?c", "abc", true},     {"a`*", "a*", true},
        {"a`*", "ab", false},      {"*.*", "noext", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FStrFitsPat(reinterpret_cast<const uint8_t*>(c.pattern), reinterpret_cast<const uint8_t*>(c.name),
                              static_cast<int32_t>(strlen(c.pattern)), static_cast<int32_t>(strlen(c.name))) != 0,
                  c.fits)
            << c.pattern << " " << c.name;

    // The wildcard scanner steps from one special character to the next and
    // says false once none is left.
    const uint8_t scan[] = "ab*c?d`e";
    int32_t at = 0;
    std::vector<int32_t> found;
    while (FFindMatchCh(scan, &at, 8)) found.push_back(at++);
    // The hits are the star at 2, the question mark at 4 and the backquote at 6. The loop steps
    // past each one itself, since the scan starts at the given position and would find it again.
    EXPECT_EQ(found, (std::vector<int32_t>{2, 4, 6}));
    at = 0;
    EXPECT_FALSE(FFindMatchCh(reinterpret_cast<const uint8_t*>("plain"), &at, 5));

    // One length byte and up to 255 characters.
    uint8_t name[256];
    auto set = [&](const char* s) {
        name[0] = static_cast<uint8_t>(strlen(s));
        memcpy(name + 1, s, name[0]);
    };
    auto str = [&]() { return std::string(reinterpret_cast<char*>(name + 1), name[0]); };
    set("file.CTL");
    EXPECT_EQ(PStrHasRezExt(name), MemTag("LVCC"));
    set("lib.llb");
    EXPECT_EQ(PStrHasRezExt(name), MemTag("LVAR"));  // from the second table
    set(".vi");
    // A name that is nothing but an extension still counts as having one.
    EXPECT_EQ(PStrHasRezExt(name), MemTag("LVIN"));
    set("file.");
    EXPECT_EQ(PStrHasRezExt(name), 0u);

    set("file.abc");
    // The result is the number of characters removed, dot included. Type 0 strips an extension
    // that is in neither table, such as ".abc".
    EXPECT_EQ(PStrStripRezExt(name, 0), 4);
    EXPECT_EQ(str(), "file");
    set(".abc");
    EXPECT_EQ(PStrStripRezExt(name, 0), 4);
    EXPECT_EQ(str(), "");
    set("file.abcde");
    // Five characters after the dot are too many for an extension, so nothing is removed.
    EXPECT_EQ(PStrStripRezExt(name, 0), 0);
    set("file.vi");
    // A given type strips only its own extension: ".vi" belongs to LVIN, so asking for LVCC
    // removes nothing.
    EXPECT_EQ(PStrStripRezExt(name, MemTag("LVCC")), 0);
    EXPECT_EQ(PStrStripRezExt(name, MemTag("LVIN")), 3);

    set("file");
    EXPECT_EQ(PStrAppendRezExt(name, MemTag("LVCC")), noErr);
    EXPECT_EQ(str(), "file.ctl");
    EXPECT_EQ(PStrAppendRezExt(name, MemTag("NONE")), rNotFound);
    set(std::string(254, 'n').c_str());
    // 254 characters plus ".vi" would make 257, more than the length byte can hold; the name must
    // stay untouched.
    EXPECT_EQ(PStrAppendRezExt(name, MemTag("LVIN")), mgArgErr);
    EXPECT_EQ(name[0], 254);

    {
        ReportRecorder rec;
        PathVar rel("x.vi");
        EXPECT_EQ(HasRezExt(rel.p), MemTag("LVIN"));
        // A relative path still gets its answer, but a report is made as well.
        EXPECT_TRUE(rec.Saw("filemgr"));
    }
    EXPECT_EQ(HasRezExt(nullptr), 0u);
}

// The kernel calls themselves: last errors, case folding and confinement.
TEST_F(FileInfoTest, DirectoryCallsOfThePlatform) {
    fs::create_directory(root_ + "/Sub");
    WriteFile("Sub/One.txt", 2);
    WIN32_FIND_DATAA d;
    HANDLE h = FindFirstFileA("c:\\SUB\\one.TXT", &d);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_STREQ(d.cFileName, "One.txt");  // the spelling on disk
    EXPECT_EQ(d.nFileSizeLow, 2u);
    // A name without wildcards matches one entry, so the next step finds the end.
    EXPECT_FALSE(FindNextFileA(h, &d));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    EXPECT_TRUE(FindClose(h));

    EXPECT_EQ(FindFirstFileA("C:\\Sub\\none", &d), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(FindFirstFileA("C:\\none\\*.*", &d), INVALID_HANDLE_VALUE);
    // A missing folder on the way gives another error than a missing last name in a folder that
    // exists.
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(FindFirstFileA("D:\\*.*", &d), INVALID_HANDLE_VALUE);

    // ".." never climbs out of the drive: the root's listing it is.
    h = FindFirstFileA("C:\\..\\..\\*.*", &d);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The root's listing starts with a real entry, whereas a subfolder's includes "." and "..", as
    // the count below shows.
    EXPECT_STREQ(d.cFileName, "Sub");
    FindClose(h);
    ASSERT_TRUE(MoveFileA("C:\\Sub", "C:\\..\\..\\moved"));
    EXPECT_TRUE(fs::exists(root_ + "/moved/One.txt"));  // inside the root
    ASSERT_TRUE(MoveFileA("C:\\moved", "C:\\Sub"));
    // A link that leads off the drive is not listed.
    TempDir outside;
    fs::create_directory_symlink(outside.Path(), root_ + "/Sub/away");
    h = FindFirstFileA("C:\\Sub\\*.*", &d);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Starts at 1 because FindFirstFileA has already delivered the first entry.
    int entries = 1;
    while (FindNextFileA(h, &d)) {
        EXPECT_STRNE(d.cFileName, "away");
        ++entries;
    }
    FindClose(h);
    EXPECT_EQ(entries, 3);  // ".", "..", One.txt
    // With the link gone, One.txt alone must keep the folder from being removed.
    fs::remove(root_ + "/Sub/away");
    EXPECT_FALSE(RemoveDirectoryA("C:\\"));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(RemoveDirectoryA("C:\\Sub"));
    EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
    // Source and target are one file in two spellings. The target is found despite its case, and
    // TRUE forbids replacing it.
    EXPECT_FALSE(CopyFileA("C:\\Sub\\One.txt", "C:\\Sub\\one.TXT", TRUE));
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
    EXPECT_FALSE(DeleteFileA("C:\\Sub"));

    DWORD spc = 0, bps = 0, freeC = 0, totalC = 0;
    ASSERT_TRUE(GetDiskFreeSpaceA("C:\\", &spc, &bps, &freeC, &totalC));
    EXPECT_GT(spc * bps, 0u);
    EXPECT_LE(freeC, totalC);
    // One bit per drive starting with A in bit 0, so C alone is 1 << 2 = 4.
    EXPECT_EQ(GetLogicalDrives(), 4u);
    EXPECT_EQ(GetDriveTypeA("C:\\"), DRIVE_FIXED);
    EXPECT_EQ(GetDriveTypeA("Q:\\"), DRIVE_NO_ROOT_DIR);
}

}  // namespace
