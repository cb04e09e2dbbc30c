// VI libraries and archives: archives written by the test-file writer
// (tools/vifile) from the format's description, read back through the
// engine's archive code: entries expand to the bytes their manifests name,
// into files in chunks or into memory below the limit; malformed archives
// are refused before anything is written; the cache and its hold count
// follow a model through a random run; listings sort as asked; Libraryn
// answers each selector and changes no library; exit removes the temporary
// files.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mgsource/config.h"
#include "mgsource/enginecalls.h"
#include "mgsource/fileinfo.h"
#include "mgsource/memory.h"
#include "mgsource/mgstring.h"
#include "mgsource/pathmgr.h"
#include "mgsource/resource.h"
#include "platform/files_seam.h"
#include "qvsource/loader/archive.h"
#include "qvsource/loader/archive_seam.h"
#include "qvsource/loader/libraryn.h"
#include "qvsource/loader/path.h"
#include "qvsource/loader/pref.h"
#include "qvsource/loader/qvinit.h"
#include "qvsource/loader/qvinit_seam.h"
#include "tests/testsupport.h"

namespace {

struct PName {
    uint8_t b[256];
    explicit PName(const std::string& s) {
        b[0] = static_cast<uint8_t>(s.size());
        memcpy(b + 1, s.data(), s.size());
    }
};

// One "entry" line of a manifest.
struct ManifestEntry {
    std::string name, type, kind, sha;
    int32_t id = 0;
    int64_t expanded = 0;
    uint32_t version = 0, flags = 0;
};

std::vector<ManifestEntry> ReadEntries(const std::string& manifest) {
    std::vector<ManifestEntry> out;
    std::istringstream in(ReadHostFile(manifest));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string what, dataLen, at, len, version, flags;
        ManifestEntry e;
        f >> what;
        if (what != "entry") continue;
        f >> e.name >> e.id >> e.type >> e.kind >> dataLen >> e.expanded >> e.sha >> at >> len >> version >> flags;
        std::string plain;
        for (size_t i = 0; i < e.name.size(); ++i) {
            bool space = e.name.compare(i, 3, "%20") == 0;
            plain += space ? ' ' : e.name[i];
            if (space) i += 2;
        }
        e.name = plain;
        e.version = static_cast<uint32_t>(std::stoul(version, nullptr, 16));
        e.flags = static_cast<uint32_t>(std::stoul(flags, nullptr, 16));
        out.push_back(e);
    }
    return out;
}

std::string HostSha256(const std::string& file) {
    int status = 0;
    std::string out = RunCommand("sha256sum '" + file + "'", &status);
    return status == 0 ? out.substr(0, 64) : "";
}

int32_t ListCountOfNames(UHandle names) { return names ? (*reinterpret_cast<CPStrHandle>(names))->cnt : -1; }

std::vector<size_t> gWrites;
void RecordWrite(size_t n) { gWrites.push_back(n); }

class ArchiveTest : public BoardFolderTest {
  protected:
    void SetUp() override {
        BoardFolderTest::SetUp();
        ASSERT_EQ(RInit(), noErr);
        RQVInitTempDir();
        PutEngineFile();
        PutPrefs(prefs_);
        RsrcRefnum file = 0;
        int32_t opened = 0;
        ASSERT_EQ(OpenEngineResourceFile(&file, &opened), noErr);
        InstallExtensionTables();
        ASSERT_EQ(QVInitFolderSteps(), noErr);
        ReadConfiguration();
    }
    void TearDown() override {
        FilesObserveWrites(nullptr);
        FilesClearFaults();
        CleanUpArchive();
        for (Path p : paths_) FDisposePath(p);
        DisposeConfigValues();
        DisposeFolderCaches();
        DisposeStandardFolders();
        CloseEngineResourceFiles();
        RExit();
        BoardFolderTest::TearDown();
    }
    // A path of the board, freed after the test.
    Path P(const std::string& text) {
        Path p = nullptr;
        EXPECT_EQ(FTextToPath(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int32_t>(text.size()), &p),
                  noErr);
        paths_.push_back(p);
        return p;
    }
    // Writes the archive described into the board folder; its entries.
    std::vector<ManifestEntry> Archive(const std::string& json, const std::string& rel, const std::string& sw = "") {
        std::string desc = tmp_.Path() + "/" + rel + ".json";
        std::ofstream(desc) << json;
        EXPECT_TRUE(RunVifile("archive", desc, root_ + "/" + rel, sw)) << json;
        return ReadEntries(root_ + "/" + rel + ".manifest.txt");
    }
    RsrcRefnum Open(const std::string& rel) {
        RsrcRefnum r = 0;
        EXPECT_EQ(OpenArchive(P("C:\\" + rel), &r, kRsrcReadOnly, nullptr, nullptr), noErr) << rel;
        return r;
    }
    bool Exists(const std::string& rel) { return std::filesystem::exists(root_ + "/" + rel); }
    std::string prefs_;
    std::vector<Path> paths_;
};

const char kLibrary[] = R"({"entries": [
    {"name": "top.vi", "id": 1, "top_level": true, "modified": 3000000000, "created": 2900000000,
     "vi": {"vis": [{"name": "top.vi"}]}},
    {"name": "data", "id": 2, "type": "QVCC", "data": {"size": 120000, "seed": 7, "zero_every": 3}},
    {"name": "stored.vi", "id": 3, "stored": true, "modified": 3100000000, "created": 3000000000,
     "rsrc": {"type": "QVIN", "creator": "QUEN", "resources": [{"type": "TEST", "id": 1, "text": "x"}]}},
    {"name": "example", "id": 4, "data": {"hex": "41004200000000000043"}, "ignored": true},
    {"name": "abc", "id": 5, "data": {"text": "three"}},
    {"name": "abcdefg", "id": 6, "data": {"text": "seven"}, "version_order": "little"},
    {"name": "abcdefgh", "id": 7, "type": "QVSB", "data": {"text": "eight"}}]})";

// ---- entries ----

TEST_F(ArchiveTest, EntriesExtractToTheBytesTheirManifestsName) {
    std::vector<ManifestEntry> entries = Archive(kLibrary, "lib.qvar");
    ASSERT_EQ(entries.size(), 7u);
    RsrcRefnum a = Open("lib.qvar");
    std::filesystem::create_directories(root_ + "/out");
    for (const ManifestEntry& e : entries) {
        SCOPED_TRACE(e.name);
        // Found ignoring case, its type as stored, its id and version.
        std::string upper = e.name;
        for (char& c : upper) c = static_cast<char>(toupper(c));
        ResType type = 0;
        int32_t id = 0;
        uint32_t version = 0;
        ASSERT_EQ(FindArchiveEntry(a, PName(upper).b, &type, &id, &version), noErr);
        EXPECT_EQ(FourCCText(type), e.type);
        EXPECT_EQ(id, e.id);
        EXPECT_EQ(LibraryEntryVersion(__builtin_bswap32(version)), e.version);
        // Extracted into a file: the expanded bytes.
        ASSERT_EQ(ExtractArchiveEntry(a, PName(e.name).b, P("C:\\out\\" + e.name), nullptr, type), noErr);
        EXPECT_EQ(HostSha256(root_ + "/out/" + e.name), e.sha);
    }
    // Dates from the directory.
    FileInfoRec info;
    ASSERT_EQ(FGetInfo(P("C:\\out\\stored.vi"), &info), noErr);
    EXPECT_EQ(info.mdate, 3100000000u);
    ASSERT_EQ(FGetInfo(P("C:\\out\\top.vi"), &info), noErr);
    EXPECT_EQ(info.mdate, 3000000000u);
    // The format's own example.
    EXPECT_EQ(ReadHostFile(root_ + "/out/example"), std::string("A\0B\0\0\0\0\0\0C", 10));
    EXPECT_EQ(FindArchiveEntry(a, PName("missing").b, nullptr, nullptr, nullptr), fNotFound);
    EXPECT_EQ(ExtractArchiveEntry(a, PName("missing").b, P("C:\\out\\missing"), nullptr, 0), rNotFound);
    CloseArchive(a);

    // Opened as resource files, compressed (in memory) and stored, by path.
    for (const char* name : {"top.vi", "stored.vi"}) {
        RsrcRefnum file = 0;
        ResType type = 0;
        Point where = {0, 0};
        ASSERT_EQ(OpenArchivedVIFile(P(std::string("C:\\lib.qvar\\") + name), nullptr, &file, &type, &where), noErr);
        EXPECT_EQ(FourCCText(type), "QVIN");
        EXPECT_EQ(where.v, -1);
        EXPECT_EQ(where.h, -1);
        int32_t n = 0;
        EXPECT_EQ(RCountTypes(file, &n), noErr);
        EXPECT_GT(n, 0);
        EXPECT_EQ(RCloseFile(file), noErr);
    }
    EXPECT_EQ(ArchiveTempFileCount(), 1);  // the path made; nothing was written to it
    ArchivedFileInfo fi;
    ASSERT_EQ(GetArchivedFileInfo(P("C:\\lib.qvar\\STORED.VI"), &fi), noErr);
    EXPECT_EQ(FourCCText(fi.creator), "QUEN");
    EXPECT_EQ(fi.modDate, 3100000000u);
    EXPECT_EQ(fi.createDate, 3000000000u);
    ResType t = 0;
    EXPECT_EQ(GetArchivedEntryType(P("C:\\lib.qvar"), PName("abcdefgh").b, &t), noErr);
    EXPECT_EQ(FourCCText(t), "QVSB");
    EXPECT_EQ(GetArchivedEntryType(P("C:\\lib.qvar"), PName("nope").b, &t), fNotFound);
}

// A file expansion goes through the 51200-byte buffer; the memory limit
// sends an entry of exactly its size to the temporary file and one a byte
// shorter into memory.
TEST_F(ArchiveTest, FilesAreWrittenInChunksAndTheLimitDecidesMemoryOrFile) {
    Archive(kLibrary, "lib.qvar");
    RsrcRefnum a = Open("lib.qvar");
    gWrites.clear();
    FilesObserveWrites(RecordWrite);
    ASSERT_EQ(ExtractArchiveEntry(a, PName("data").b, P("C:\\data.bin"), nullptr, 0), noErr);
    FilesObserveWrites(nullptr);
    EXPECT_EQ(gWrites, (std::vector<size_t>{51200, 51200, 17600}));
    CloseArchive(a);

    Archive(R"({"entries": [
        {"name": "at.vi", "id": 1, "size": 4096, "rsrc": {"type": "QVIN", "creator": "QUEN",
         "resources": [{"type": "TEST", "id": 1, "text": "at"}]}},
        {"name": "below.vi", "id": 2, "size": 4095, "rsrc": {"type": "QVIN", "creator": "QUEN",
         "resources": [{"type": "TEST", "id": 1, "text": "below"}]}}]})",
            "limit.qvar");
    PutPrefs("maxVISizeForMemoryUncompress=4096\n");
    Path temp = MakeTempFilePath("uarc%ld.vi", P("C:\\"));
    for (const char* name : {"at.vi", "below.vi"}) {
        SCOPED_TRACE(name);
        gWrites.clear();
        FilesObserveWrites(RecordWrite);
        RsrcRefnum file = 0;
        ASSERT_EQ(OpenArchivedVIFile(P(std::string("C:\\limit.qvar\\") + name), nullptr, &file, nullptr, nullptr),
                  noErr);
        FilesObserveWrites(nullptr);
        UHandle h = nullptr;
        ASSERT_EQ(RGet(file, FourCC("TEST"), 1, &h), noErr);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(*h), AZGetHandleSize(h)),
                  std::string(name).substr(0, std::string(name).find('.')));
        bool atLimit = std::string(name) == "at.vi";
        EXPECT_EQ(gWrites, atLimit ? std::vector<size_t>{4096} : std::vector<size_t>{});
        if (atLimit) {
            EXPECT_EQ(FExists(temp), 1);
        }
        // While the file opened on the temporary file is open, the next
        // extraction of its kind goes to another one.
        if (atLimit) {
            RsrcRefnum b = Open("limit.qvar");
            ASSERT_EQ(ExtractArchiveEntry(b, PName("at.vi").b, nullptr, nullptr, FourCC("QVIN")), noErr);
            CloseArchive(b);
            EXPECT_EQ(ArchiveTempFileCount(), 2);
        }
        EXPECT_EQ(RCloseFile(file), noErr);
    }
    // Exit removes them all.
    CleanUpArchive();
    EXPECT_EQ(FExists(temp), 0);
    EXPECT_EQ(ArchiveTempFileCount(), 0);
}

// Each malformed form the writer makes is refused before anything is
// written, leaving no file and no memory behind.
TEST_F(ArchiveTest, MalformedArchivesAreRefusedAndLeaveNothing) {
    const char* desc = R"({"entries": [
        {"name": "a.vi", "id": 1, "top_level": true, "data": {"size": 3000, "seed": 3, "zero_every": 4}},
        {"name": "b.vi", "id": 2, "stored": true, "data": {"text": "stored"}}]})";
    for (const std::string sw : {"len0", "short_bitmap", "short_literals", "count_past", "name_past", "no_data",
                                 "both_data", "file_type", "implausible_version"}) {
        SCOPED_TRACE(sw);
        std::vector<ManifestEntry> entries = Archive(desc, "bad.qvar", sw);
        ASSERT_EQ(entries.size(), 2u);
        CleanUpArchive();
        Path lib = P("C:\\bad.qvar"), out = P("C:\\out.vi"), entry = P("C:\\bad.qvar\\a.vi");
        CountedMemory counted;
        RsrcRefnum a = 0;
        MgErr open = OpenArchive(lib, &a, kRsrcReadOnly, nullptr, nullptr);
        if (sw == "file_type") {
            EXPECT_EQ(open, mgArgErr);
            int32_t holds = 0;
            RsrcRefnum cached = 1;
            ArchiveCacheState(&holds, &cached);
            EXPECT_EQ(cached, 0u);  // closed again
            EXPECT_EQ(counted.Live(), 0);
            continue;
        }
        ASSERT_EQ(open, noErr);
        MgErr find = FindArchiveEntry(a, PName("a.vi").b, nullptr, nullptr, nullptr);
        UHandle names = nullptr;
        MgErr list = ListArchive(a, &names, nullptr, nullptr, 0, 0);
        MgErr file = ExtractArchiveEntry(a, PName("a.vi").b, out, nullptr, 0);
        RsrcRefnum opened = 0;
        MgErr mem = ExtractArchiveEntry(a, PName("a.vi").b, nullptr, &opened, 0);
        if (sw == "count_past" || sw == "name_past") {
            EXPECT_EQ(find, rFNotFound);
            EXPECT_EQ(list, rFNotFound);
            EXPECT_EQ(names, nullptr);
        } else {
            EXPECT_EQ(find, noErr);
            EXPECT_EQ(list, noErr);
            AZDisposeHandle(names);
        }
        if (sw == "len0" || sw == "short_bitmap" || sw == "short_literals") {
            EXPECT_EQ(file, rFNotFound);
            EXPECT_EQ(mem, rFNotFound);
            EXPECT_FALSE(Exists("out.vi"));
        } else if (sw == "no_data") {
            EXPECT_EQ(file, rNotFound);
            EXPECT_FALSE(Exists("out.vi"));
        } else {
            EXPECT_EQ(file, noErr);
            EXPECT_EQ(HostSha256(root_ + "/out.vi"), entries[0].sha);  // "CPRF" taken over "UCRF"
        }
        if (opened) RCloseFile(opened);
        if (sw == "implausible_version") {
            LibEntryInfo info = {};
            int32_t error = -1;
            Libraryn(kLibGetInfo, entry, nullptr, &info, nullptr, nullptr, &error, nullptr);
            EXPECT_EQ(error, noErr);
            EXPECT_EQ(info.version, entries[0].version);  // taken as stored
            DSDisposeHandle(reinterpret_cast<UHandle>(info.type));
            DSDisposeHandle(reinterpret_cast<UHandle>(info.creator));
        }
        CloseArchive(a);
        // Sound data leaves the expansion buffer and a temporary path (its
        // record and its list), which exit frees.
        bool sound = file == noErr;
        EXPECT_EQ(counted.Live(), sound ? 3 : 0);
        EXPECT_EQ(ArchiveTempFileCount(), sound ? 1 : 0);
        CleanUpArchive();
        std::filesystem::remove(root_ + "/out.vi");
    }
}

// A random run of opens (each closed again, as every user does), holds and
// releases against a model: the one remembered archive, its hold count,
// and which files are open.
TEST_F(ArchiveTest, TheCacheFollowsItsModelThroughARandomRun) {
    Archive(kLibrary, "a.qvar");
    Archive(kLibrary, "b.qvar");
    ReportRecorder rec;
    std::mt19937 rng(45);
    std::string modelPath;  // "" none
    int32_t modelHolds = 0, negative = 0;
    RsrcRefnum modelFile = 0;
    std::vector<RsrcRefnum> closed;
    for (int step = 0; step < 2000; ++step) {
        int op = static_cast<int>(rng() % 4);
        if (op <= 1) {
            std::string which = op == 0 ? "a.qvar" : "b.qvar";
            RsrcRefnum r = 0;
            ASSERT_EQ(OpenArchive(P("C:\\" + which), &r, kRsrcReadOnly, nullptr, nullptr), noErr);
            if (modelPath == which) {
                EXPECT_EQ(r, modelFile) << step;
            } else if (modelFile) {
                closed.push_back(modelFile);
            }
            modelPath = which;
            modelFile = r;
            CloseArchive(r);
            if (modelHolds == 0) {
                closed.push_back(modelFile);
                modelPath.clear();
                modelFile = 0;
            }
        } else if (op == 2) {
            HoldArchiveCache();
            ++modelHolds;
        } else {
            ReleaseArchiveCache();
            if (modelHolds == 0) {
                ++negative;
            } else if (--modelHolds == 0 && modelFile) {
                closed.push_back(modelFile);
                modelPath.clear();
                modelFile = 0;
            }
        }
        int32_t holds = -1;
        RsrcRefnum cached = 0;
        ArchiveCacheState(&holds, &cached);
        ASSERT_EQ(holds, modelHolds) << step;
        ASSERT_EQ(cached, modelFile) << step;
        int32_t n = 0;
        if (modelFile) {
            ASSERT_EQ(RCountTypes(modelFile, &n), noErr) << step;
        }
    }
    EXPECT_GT(negative, 0);
    int reported = 0;
    for (const std::string& l : rec.Lines()) reported += l.find("hold count would go negative") != std::string::npos;
    EXPECT_EQ(reported, negative);
    int32_t n = 0;
    for (RsrcRefnum r : closed) {
        if (r != modelFile) {
            EXPECT_NE(RCountTypes(r, &n), noErr);
        }
    }
    // Mode other than read-only; a file that is no archive.
    RsrcRefnum r = 0;
    EXPECT_EQ(OpenArchive(P("C:\\a.qvar"), &r, kRsrcReadWrite, nullptr, nullptr), mgNotSupported);
    while (modelHolds-- > 0) ReleaseArchiveCache();
}

TEST_F(ArchiveTest, ListingsSortAsAsked) {
    Archive(R"({"entries": [
        {"name": "b.vi", "id": 1, "data": {"text": "1"}},
        {"name": "Z.vi", "id": 2, "top_level": true, "data": {"text": "2"}},
        {"name": "a.vi", "id": 3, "top_level": true, "data": {"text": "3"}},
        {"name": "C.svi", "id": 4, "data": {"text": "4"}},
        {"name": "d.sctl", "id": 5, "type": "QVCC", "data": {"text": "5"}}]})",
            "l.qvar");
    RsrcRefnum a = Open("l.qvar");
    auto list = [&](int32_t mode, int32_t options) {
        UHandle names = nullptr, info = nullptr, types = nullptr;
        EXPECT_EQ(ListArchive(a, &names, &info, &types, mode, options), noErr);
        std::vector<std::string> out;
        CPStrHandle cp = reinterpret_cast<CPStrHandle>(names);
        for (int32_t i = 0; i < (*cp)->cnt; ++i) {
            PStr s = CPStrIndex(cp, i);
            uint32_t w[3], t[2];
            memcpy(w, *info + 12 * i, 12);
            memcpy(t, *types + 8 * i, 8);
            EXPECT_EQ(t[0], w[0]);
            EXPECT_EQ(t[1], w[1]);
            out.push_back(std::string(reinterpret_cast<char*>(s + 1), s[0]) + " " + std::to_string(w[0]) + " " +
                          FourCCText(w[1]) + " " + std::to_string(w[2]));
        }
        AZDisposeHandle(names);
        AZDisposeHandle(info);
        AZDisposeHandle(types);
        return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(list(0, 0), (V{"b.vi 3 QVIN 1", "Z.vi 19 QVIN 2", "a.vi 19 QVIN 3", "C.svi 3 QVIN 4", "d.sctl 3 QVCC 5"}));
    EXPECT_EQ(list(1, 0), (V{"a.vi 19 QVIN 3", "b.vi 3 QVIN 1", "C.svi 3 QVIN 4", "d.sctl 3 QVCC 5", "Z.vi 19 QVIN 2"}));
    EXPECT_EQ(list(2, 0), (V{"a.vi 19 QVIN 3", "Z.vi 19 QVIN 2", "b.vi 3 QVIN 1", "C.svi 3 QVIN 4", "d.sctl 3 QVCC 5"}));
    EXPECT_EQ(list(3, 0), (V{"b.vi 3 QVIN 1", "C.svi 3 QVIN 4", "d.sctl 3 QVCC 5", "a.vi 19 QVIN 3", "Z.vi 19 QVIN 2"}));
    EXPECT_EQ(list(0, 1), (V{"b.vi 3 QVIN 1", "Z.vi 19 QVIN 2", "a.vi 19 QVIN 3", "C.svi 3 sVIN 4", "d.sctl 3 sVCC 5"}));
    CloseArchive(a);
    UHandle names = nullptr, types = nullptr;
    ASSERT_EQ(ListArchiveFile(P("C:\\l.qvar"), &names, &types, 2, 0), noErr);
    EXPECT_EQ(ListCountOfNames(names), 5);
    AZDisposeHandle(names);
    AZDisposeHandle(types);
    // No memory: nothing made.
    Path lib = P("C:\\l.qvar");
    for (int n = 0; n < 6; ++n) {
        CountedMemory counted(n);
        UHandle nm = nullptr, in = nullptr;
        MgErr err = ListArchiveFile(lib, &nm, &in, 1, 1);
        if (err) {
            EXPECT_EQ(err, mFullErr);
            EXPECT_EQ(nm, nullptr);
            EXPECT_EQ(counted.Live(), 0);
        } else {
            AZDisposeHandle(nm);
            AZDisposeHandle(in);
        }
    }
}

}  // namespace
