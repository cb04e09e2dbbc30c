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
#include <cerrno>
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
#include "tests/configfixture.h"
#include "tests/testsupport.h"

namespace {

// A length-prefixed name for the engine calls: the count in b[0], the characters after it, no
// terminator. It holds at most 255 characters, and the array is full size so that WithExt can
// append in place.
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
        // The columns are read in order; dataLen, at and len are read just to step past them.
        // Fields are split at white space, which is why a space inside a name is written as %20.
        f >> e.name >> e.id >> e.type >> e.kind >> dataLen >> e.expanded >> e.sha >> at >> len >> version >> flags;
        std::string plain;
        for (size_t i = 0; i < e.name.size(); ++i) {
            // For "a%20b" the match at index 1 adds a space and skips two more characters, and the
            // loop's own step then lands on "b".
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

// Hashes with the host's tool, so that the engine's output is not judged by engine code. The
// digest is the first 64 characters of the output. A missing file gives "", which then differs
// from the manifest's digest.
std::string HostSha256(const std::string& file) {
    int status = 0;
    std::string out = RunCommand("sha256sum '" + file + "'", &status);
    return status == 0 ? out.substr(0, 64) : "";
}

// The name with the extension the engine resource file registers for type.
std::string WithExt(const std::string& name, const char* type) {
    // The extension is looked up and not written into the tests, so they follow the configuration.
    // The call updates the length byte, from which the result is cut.
    PName n(name);
    EXPECT_EQ(PStrAppendRezExt(n.b, FourCC(type)), noErr) << type;
    return std::string(reinterpret_cast<char*>(n.b + 1), n.b[0]);
}

// A null handle gives -1, so that it cannot pass for an empty list.
int32_t ListCountOfNames(UHandle names) { return names ? (*reinterpret_cast<CPStrHandle>(names))->cnt : -1; }

// Sizes of the observed host writes, in order. It is global because RecordWrite is a plain
// function with nowhere else to keep them; tests clear it before each part they measure.
std::vector<size_t> gWrites;
void RecordWrite(size_t n) { gWrites.push_back(n); }

class ArchiveTest : public ConfiguredBoardTest {
  protected:
    ArchiveTest() : ConfiguredBoardTest("") {}
    void TearDown() override {
        // The observer and injected write faults go first, so that they cannot disturb the
        // cleanup. The archive code then lets go of its files while the board still exists, and
        // the base class comes last.
        FilesObserveWrites(nullptr);
        FilesClearFaults();
        CleanUpArchive();
        for (Path p : paths_) FDisposePath(p);
        ConfiguredBoardTest::TearDown();
    }
    // A path of the board, freed after the test.
    Path P(const std::string& text) {
        // The fixture owns the path, so tests never dispose of one obtained here. Tests that count
        // live blocks call this before they create the counter, or the path would be counted as
        // left over.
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
        // The description stays in the temporary folder, outside the board; the archive and its
        // manifest go under root_, which the engine sees as C:\. A non-empty sw asks the writer
        // for one malformed form.
        EXPECT_TRUE(RunVifile("archive", desc, root_ + "/" + rel, sw)) << json;
        return ReadEntries(root_ + "/" + rel + ".manifest.txt");
    }
    // The caller passes the result to CloseArchive. Whether that really closes the file depends on
    // the cache's hold count.
    RsrcRefnum Open(const std::string& rel) {
        RsrcRefnum r = 0;
        EXPECT_EQ(OpenArchive(P("C:\\" + rel), &r, kRsrcReadOnly, nullptr, nullptr), noErr) << rel;
        return r;
    }
    bool Exists(const std::string& rel) { return std::filesystem::exists(root_ + "/" + rel); }
    std::vector<Path> paths_;
};

// Several tests depend on these values: the count of seven, the order, the 120000 bytes of "data",
// and dates above 2147483647, which a signed 32-bit field would turn negative. With their length
// byte the names abc, abcdefg and abcdefgh take 4, 8 and 9 bytes, on and just past a multiple of
// 4.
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
        // LibraryEntryVersion takes either byte order, so the word is handed over swapped and must
        // still give the manifest's version. "abcdefg", stored little-endian, arrives in the
        // opposite order to the others and comes out the same.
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
    // A missing name gives a different code here than in the lookup above: rNotFound from the
    // extraction, fNotFound from the search.
    EXPECT_EQ(ExtractArchiveEntry(a, PName("missing").b, P("C:\\out\\missing"), nullptr, 0), rNotFound);
    CloseArchive(a);

    // Opened as resource files, compressed (in memory) and stored, by path.
    for (const char* name : {"top.vi", "stored.vi"}) {
        RsrcRefnum file = 0;
        ResType type = 0;
        // Preset to 0, 0 so that the -1 values below show that the call stored them.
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
    EXPECT_EQ(ArchiveTempFileCount(), 0);  // both in memory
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
    // 120000 bytes pass through the 51200-byte buffer as 51200 + 51200 + 17600.
    EXPECT_EQ(gWrites, (std::vector<size_t>{51200, 51200, 17600}));
    // A write that fails part-way leaves no file: not the new one, nor the
    // one it was to replace.
    for (int short_ : {0, 1, 2}) {
        SCOPED_TRACE(short_);
        FilesInjectWriteFaults(short_, 51200, ENOSPC);
        MgErr err = ExtractArchiveEntry(a, PName("data").b, P("C:\\data.bin"), nullptr, 0);
        // The faults end before the checks, because the extraction below has to succeed. It puts
        // the file back, so each later round again has an existing file to replace.
        FilesClearFaults();
        EXPECT_NE(err, noErr);
        EXPECT_FALSE(Exists("data.bin"));
        ASSERT_EQ(ExtractArchiveEntry(a, PName("data").b, P("C:\\data.bin"), nullptr, 0), noErr);
    }
    CloseArchive(a);

    Archive(R"({"entries": [
        {"name": "at.vi", "id": 1, "size": 4096, "rsrc": {"type": "QVIN", "creator": "QUEN",
         "resources": [{"type": "TEST", "id": 1, "text": "at"}]}},
        {"name": "below.vi", "id": 2, "size": 4095, "rsrc": {"type": "QVIN", "creator": "QUEN",
         "resources": [{"type": "TEST", "id": 1, "text": "below"}]}}]})",
            "limit.qvar");
    // The two entries are 4096 and 4095 bytes long. Memory is used for sizes strictly below the
    // limit, so at 4096 the first goes to a file and the second does not.
    PutPrefs("maxVISizeForMemoryUncompress=4096\n");
    // Names the file that at.vi is expected to land in, so that its presence can be checked while
    // open and its absence after cleanup.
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
        // The resource text is the entry's name up to the dot, "at" or "below", which proves that
        // the refnum reads the right entry whichever way it was opened.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(*h), AZGetHandleSize(h)),
                  std::string(name).substr(0, std::string(name).find('.')));
        bool atLimit = std::string(name) == "at.vi";
        // The temporary file is written in one piece of 4096 bytes, as that is less than the
        // buffer; an expansion into memory makes no host write.
        EXPECT_EQ(gWrites, atLimit ? std::vector<size_t>{4096} : std::vector<size_t>{});
        if (atLimit) {
            EXPECT_EQ(FExists(temp), 1);
        }
        // While the file opened on the temporary file is open, the next
        // extraction of its kind goes to another one.
        if (atLimit) {
            // at.vi is still open through file here, so overwriting its temporary file would
            // change data in use. The count of 2 shows that a second file was made.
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
    // The forms fail at different stages. file_type is refused at open. count_past and name_past
    // spoil the directory, so find and list fail. len0, short_bitmap and short_literals spoil the
    // compressed data, so just extraction fails. no_data leaves an entry with nothing behind it.
    // both_data and implausible_version still work.
    for (const std::string sw : {"len0", "short_bitmap", "short_literals", "count_past", "name_past", "no_data",
                                 "both_data", "file_type", "implausible_version"}) {
        SCOPED_TRACE(sw);
        std::vector<ManifestEntry> entries = Archive(desc, "bad.qvar", sw);
        ASSERT_EQ(entries.size(), 2u);
        CleanUpArchive();
        // Made before the counter, since the fixture keeps paths until the test ends and they
        // would show up as live blocks.
        Path lib = P("C:\\bad.qvar"), out = P("C:\\out.vi"), entry = P("C:\\bad.qvar\\a.vi");
        CountedMemory counted;
        RsrcRefnum a = 0;
        MgErr open = OpenArchive(lib, &a, kRsrcReadOnly, nullptr, nullptr);
        if (sw == "file_type") {
            EXPECT_EQ(open, mgArgErr);
            int32_t holds = 0;
            // Starts at 1 so that a 0 afterwards must come from ArchiveCacheState.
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
        // The same entry once more, this time into memory. opened stays 0 on failure, and the
        // close further down relies on that.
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
            // count_past and name_past also come here: extraction succeeds although the directory
            // cannot be read, so it does not depend on a sound directory.
            EXPECT_EQ(file, noErr);
            EXPECT_EQ(HostSha256(root_ + "/out.vi"), entries[0].sha);  // "CPRF" taken over "UCRF"
        }
        if (opened) RCloseFile(opened);
        if (sw == "implausible_version") {
            LibEntryInfo info = {};
            int32_t error = -1;
            Libraryn(kLibGetInfo, entry, nullptr, &info, nullptr, nullptr, &error, nullptr);
            EXPECT_EQ(error, noErr);
            // Neither byte order of this word reads as a version, so it is passed on unchanged.
            EXPECT_EQ(info.version, entries[0].version);  // taken as stored
            // Libraryn allocated these strings for the caller. They must go before the live count
            // below, which allows for one block at most.
            DSDisposeHandle(reinterpret_cast<UHandle>(info.type));
            DSDisposeHandle(reinterpret_cast<UHandle>(info.creator));
        }
        CloseArchive(a);
        // Sound data leaves the expansion buffer, which exit frees; the
        // extraction into memory made no temporary file.
        bool sound = file == noErr;
        EXPECT_EQ(counted.Live(), sound ? 1 : 0);
        EXPECT_EQ(ArchiveTempFileCount(), 0);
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
    // A fixed seed keeps the run the same each time, so a step number in a failure message can be
    // reproduced.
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
            // Opening the remembered archive again gives the same refnum. Opening the other one
            // replaces it and closes the old file, even while the cache is held, because the hold
            // protects whichever archive is current and not a particular file.
            if (modelPath == which) {
                EXPECT_EQ(r, modelFile) << step;
            } else if (modelFile) {
                closed.push_back(modelFile);
            }
            modelPath = which;
            modelFile = r;
            CloseArchive(r);
            // Without a hold nothing is remembered: the close takes effect at once and the cache
            // is empty again.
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
            // A release without a hold leaves the count at 0 and adds one report, which is counted
            // here and compared with the recorder at the end. The release that brings the count
            // from 1 to 0 closes the remembered archive.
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
            // Agreement on the refnum is not enough; the file must still answer, which shows that
            // a held archive was not closed early.
            ASSERT_EQ(RCountTypes(modelFile, &n), noErr) << step;
        }
    }
    // Guards the test itself: without at least one surplus release, the comparison of reports
    // would prove nothing.
    EXPECT_GT(negative, 0);
    int reported = 0;
    for (const std::string& l : rec.Lines()) reported += l.find("hold count would go negative") != std::string::npos;
    EXPECT_EQ(reported, negative);
    int32_t n = 0;
    for (RsrcRefnum r : closed) {
        // A refnum that is also the one open now is skipped, as it answers rightly. The others
        // must be refused.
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
    // Both names carry extensions registered for types other than the ones stored in the archive,
    // which lets the last listing show where a type was taken from.
    const std::string c = WithExt("C", "sVIN"), d = WithExt("d", "sVCC");
    Archive(R"({"entries": [
        {"name": "b.vi", "id": 1, "data": {"text": "1"}},
        {"name": "Z.vi", "id": 2, "top_level": true, "data": {"text": "2"}},
        {"name": "a.vi", "id": 3, "top_level": true, "data": {"text": "3"}},
        {"name": ")" + c + R"(", "id": 4, "data": {"text": "4"}},
        {"name": ")" + d + R"(", "id": 5, "type": "QVCC", "data": {"text": "5"}}]})",
            "l.qvar");
    RsrcRefnum a = Open("l.qvar");
    auto list = [&](int32_t mode, int32_t options) {
        UHandle names = nullptr, info = nullptr, types = nullptr;
        EXPECT_EQ(ListArchive(a, &names, &info, &types, mode, options), noErr);
        std::vector<std::string> out;
        CPStrHandle cp = reinterpret_cast<CPStrHandle>(names);
        for (int32_t i = 0; i < (*cp)->cnt; ++i) {
            // Each row becomes "name flags type id". The info handle has three words per entry and
            // the types handle two, which must repeat the first two of info. Both run parallel to
            // the names, so a sort has to move them together.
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
    // Mode 0 keeps the directory order. The flags are 3 for an ordinary entry and 19 = 3 + 16 for
    // a top-level one.
    EXPECT_EQ(list(0, 0), (V{"b.vi 3 QVIN 1", "Z.vi 19 QVIN 2", "a.vi 19 QVIN 3", c + " 3 QVIN 4", d + " 3 QVCC 5"}));
    // Mode 1 sorts by name ignoring case, so "C" comes after "b.vi" and "Z.vi" is last; by
    // character code the capitals would come first.
    EXPECT_EQ(list(1, 0), (V{"a.vi 19 QVIN 3", "b.vi 3 QVIN 1", c + " 3 QVIN 4", d + " 3 QVCC 5", "Z.vi 19 QVIN 2"}));
    // Mode 2 puts top-level entries first and mode 3 puts them last, with names in order inside
    // each group.
    EXPECT_EQ(list(2, 0), (V{"a.vi 19 QVIN 3", "Z.vi 19 QVIN 2", "b.vi 3 QVIN 1", c + " 3 QVIN 4", d + " 3 QVCC 5"}));
    EXPECT_EQ(list(3, 0), (V{"b.vi 3 QVIN 1", c + " 3 QVIN 4", d + " 3 QVCC 5", "a.vi 19 QVIN 3", "Z.vi 19 QVIN 2"}));
    // Option 1 takes the type from the name's extension where it names another: QVIN becomes sVIN
    // for the fourth entry and QVCC becomes sVCC for the fifth, while the .vi names stay QVIN.
    EXPECT_EQ(list(0, 1), (V{"b.vi 3 QVIN 1", "Z.vi 19 QVIN 2", "a.vi 19 QVIN 3", c + " 3 sVIN 4", d + " 3 sVCC 5"}));
    CloseArchive(a);
    UHandle names = nullptr, types = nullptr;
    ASSERT_EQ(ListArchiveFile(P("C:\\l.qvar"), &names, &types, 2, 0), noErr);
    EXPECT_EQ(ListCountOfNames(names), 5);
    AZDisposeHandle(names);
    AZDisposeHandle(types);
    // No memory: nothing made.
    Path lib = P("C:\\l.qvar");
    // Raising n moves the failure to a later allocation, so the partly built names and info must
    // be released from different stages. A round that succeeds just frees its results.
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

// ---- Libraryn ----

std::string Text(LStrHandle h) { return h ? std::string(reinterpret_cast<char*>((*h)->str), (*h)->cnt) : ""; }

// The starting values differ from the answers the tests expect, so an output that Libraryn did not
// write stands out.
struct LibResult {
    int32_t answer = -1, error = -1;
    uint8_t failed = 2;
    std::string text;
};

class LibrarynTest : public ArchiveTest {
  protected:
    void SetUp() override {
        ArchiveTest::SetUp();
        entries_ = Archive(kLibrary, "lib.qvar");
        original_ = ReadHostFile(root_ + "/lib.qvar");
        // Four zero bytes are a valid empty string and, for list_, a valid list with a count of 0.
        // Libraryn grows and reuses both.
        text_ = reinterpret_cast<LStrHandle>(DSNewHClr(4));
        list_ = DSNewHClr(4);
    }
    void TearDown() override {
        // This call has to come before the handle is disposed of, as the strings can be reached
        // only through the list.
        Libraryn(kLibList, nullptr, nullptr, nullptr, list_, nullptr, nullptr, nullptr);  // frees its strings
        DSDisposeHandle(list_);
        DSDisposeHandle(reinterpret_cast<UHandle>(text_));
        DSDisposeHandle(reinterpret_cast<UHandle>(info_.type));
        DSDisposeHandle(reinterpret_cast<UHandle>(info_.creator));
        ArchiveTest::TearDown();
    }
    // Runs a selector with the fixture's own info, list and text. They are reused from call to
    // call on purpose: what an earlier call left must be replaced or cleared by the next one, and
    // the test checks for that.
    LibResult Run(int32_t selector, Path a, Path b = nullptr) {
        LibResult r;
        r.answer = Libraryn(selector, a, b, &info_, list_, &r.failed, &r.error, text_);
        r.text = Text(text_);
        return r;
    }
    std::string Listed() {
        int32_t n = 0;
        memcpy(&n, *list_, 4);
        std::string out;
        for (int32_t i = 0; i < n; ++i) {
            // The handle holds a 4-byte count followed directly by the records, so record i is
            // found from offset 4.
            const LibListRecord* r = reinterpret_cast<const LibListRecord*>(*list_ + 4) + i;
            out += Text(r->name) + " " + Text(r->type) + " " + Text(r->creator) + " " + std::to_string(r->modDate) +
                   " " + std::to_string(r->version) + ";";
        }
        return out;
    }
    std::vector<ManifestEntry> entries_;
    std::string original_;
    LStrHandle text_ = nullptr;
    UHandle list_ = nullptr;
    LibEntryInfo info_ = {};
};

TEST_F(LibrarynTest, EachSelectorAnswersAndNoLibraryChanges) {
    // 0: an entry's information.
    LibResult r = Run(kLibGetInfo, P("C:\\lib.qvar\\TOP.VI"));
    EXPECT_EQ(r.error, noErr);
    EXPECT_EQ(r.failed, 0);
    EXPECT_EQ(r.answer, 0);
    EXPECT_EQ(Text(info_.type), "QVIN");
    EXPECT_EQ(Text(info_.creator), "QUEN");
    EXPECT_EQ(info_.modDate, 3000000000u);
    EXPECT_EQ(info_.createDate, 2900000000u);
    EXPECT_EQ(info_.topLevel, 1);
    // The same value appears in decimal, 101744644, in the listing further down.
    EXPECT_EQ(info_.version, 0x06108004u);
    EXPECT_EQ(static_cast<int64_t>(info_.dataWord), entries_[0].expanded);  // the expanded length
    r = Run(kLibGetInfo, P("C:\\lib.qvar\\stored.vi"));
    EXPECT_EQ(info_.dataWord, 0x52535243u);  // "RSRC", the stored file's first word
    EXPECT_EQ(info_.topLevel, 0);
    r = Run(kLibGetInfo, P("C:\\lib.qvar\\abcdefg"));  // a version written little-endian
    EXPECT_EQ(info_.version, 0x06108004u);
    EXPECT_EQ(Run(kLibGetInfo, P("C:\\lib.qvar\\none")).error, fNotFound);
    EXPECT_EQ(info_.modDate, 0u);  // cleared
    EXPECT_EQ(Text(info_.type), "");

    // 5: the list, in directory order.
    r = Run(kLibList, P("C:\\lib.qvar"));
    EXPECT_EQ(r.error, noErr);
    // Entries described without dates list as 0. "example", marked ignored, is listed like the
    // others.
    EXPECT_EQ(Listed(),
              "top.vi QVIN QUEN 3000000000 101744644;data QVCC QUEN 0 101744644;"
              "stored.vi QVIN QUEN 3100000000 101744644;example QVIN QUEN 0 101744644;"
              "abc QVIN QUEN 0 101744644;abcdefg QVIN QUEN 0 101744644;abcdefgh QVSB QUEN 0 101744644;");
    // A list given again is emptied first, its strings freed (the sanitizer
    // build would see them lost).
    EXPECT_EQ(Run(kLibList, P("C:\\none.qvar")).error, fNotFound);
    EXPECT_EQ(Listed(), "");

    // Refused: every change to a library, a relative path, other selectors.
    EXPECT_EQ(Run(kLibSetInfo, P("C:\\lib.qvar\\top.vi")).error, mgNotSupported);
    r = Run(kLibDelete, P("C:\\lib.qvar\\top.vi"));
    EXPECT_EQ(r.error, mgNotSupported);
    EXPECT_EQ(r.failed, 1);
    EXPECT_EQ(r.answer, 0);
    EXPECT_EQ(r.text, "Entries cannot be deleted from a VI library on this target.");
    EXPECT_EQ(Run(kLibGetInfo, P("top.vi")).error, mgArgErr);
    EXPECT_EQ(Run(6, P("C:\\lib.qvar\\top.vi")).error, mgArgErr);
    EXPECT_EQ(Run(0x10000 | kLibGetInfo, P("C:\\lib.qvar\\top.vi")).error, noErr);  // the low 16 bits
    Put("plain.vi", "plain");
    std::filesystem::create_directories(root_ + "/dir");
    EXPECT_EQ(Run(kLibGetInfo, P("C:\\plain.vi\\x")).error, rFNotFound);  // no resource file

    // 2 copy: out of the library into a plain file, with its dates, into a
    // folder made for it; the destination checks.
    r = Run(kLibCopy, P("C:\\lib.qvar\\stored.vi"), P("C:\\dir\\copy.vi"));
    EXPECT_EQ(r.error, noErr);
    // entries_ follows the order of kLibrary: index 2 is stored.vi and index 0 is top.vi.
    EXPECT_EQ(HostSha256(root_ + "/dir/copy.vi"), entries_[2].sha);
    FileInfoRec fi;
    ASSERT_EQ(FGetInfo(P("C:\\dir\\copy.vi"), &fi), noErr);
    EXPECT_EQ(fi.mdate, 3100000000u);
    EXPECT_EQ(Run(kLibCopy, P("C:\\lib.qvar\\top.vi"), P("C:\\new\\top.vi")).error, noErr);
    EXPECT_EQ(HostSha256(root_ + "/new/top.vi"), entries_[0].sha);
    r = Run(kLibCopy, P("C:\\lib.qvar\\missing.vi"), P("C:\\fresh\\m.vi"));
    EXPECT_EQ(r.error, fNotFound);
    EXPECT_EQ(r.text, "The entry could not be copied out of the VI library.");
    EXPECT_FALSE(Exists("fresh"));  // the folder made for it went again
    r = Run(kLibCopy, P("C:\\lib.qvar\\top.vi"), P("rel.vi"));
    EXPECT_EQ(r.error, mgArgErr);
    EXPECT_EQ(r.text, "The destination path is not absolute.");
    r = Run(kLibCopy, P("C:\\lib.qvar\\top.vi"), P("C:\\dir"));
    EXPECT_EQ(r.error, mgArgErr);
    EXPECT_EQ(r.text, "The destination is a folder.");
    std::filesystem::copy_file(root_ + "/lib.qvar", root_ + "/dir/other.qvar");
    r = Run(kLibCopy, P("C:\\lib.qvar\\top.vi"), P("C:\\dir\\other.qvar"));
    EXPECT_EQ(r.error, mgArgErr);
    EXPECT_EQ(r.text, "The destination is a VI library.");
    // Into libraries, and between plain files: refused.
    EXPECT_EQ(Run(kLibCopy, P("C:\\plain.vi"), P("C:\\lib.qvar\\plain.vi")).error, mgNotSupported);
    // This library does not exist; its registered extension alone marks the destination as one.
    // The refusal must not create it.
    const std::string newLibrary = WithExt("new", "QVAR");
    EXPECT_EQ(Run(kLibCopy, P("C:\\plain.vi"), P("C:\\" + newLibrary + "\\plain.vi")).error, mgNotSupported);
    EXPECT_FALSE(Exists(newLibrary));
    EXPECT_EQ(Run(kLibCopy, P("C:\\plain.vi"), P("C:\\dir\\p2.vi")).error, mgArgErr);
    EXPECT_EQ(Run(kLibCopy, P("C:\\lib.qvar\\top.vi"), P("C:\\dir\\other.qvar\\t.vi")).error, mgArgErr);
    EXPECT_EQ(Run(kLibCopy, P("C:\\nothing\\top.vi"), P("C:\\dir\\t.vi")).error, mgArgErr);

    // 3 move: refused before anything is touched, the destination kept.
    Put("dir/keep.vi", "keep");
    // An existing file, a folder that would have to be made, and a new name inside the same
    // library: a move that began its work before refusing would leave a trace in one of them.
    for (const char* dest : {"C:\\dir\\keep.vi", "C:\\made\\m.vi", "C:\\lib.qvar\\renamed.vi"}) {
        SCOPED_TRACE(dest);
        r = Run(kLibMove, P("C:\\lib.qvar\\top.vi"), P(dest));
        EXPECT_EQ(r.error, mgNotSupported);
        EXPECT_EQ(r.failed, 1);
    }
    EXPECT_EQ(Get("dir/keep.vi"), "keep");
    EXPECT_FALSE(Exists("made"));
    // Compares with the bytes read in SetUp, so it covers each selector run above and not just the
    // last.
    EXPECT_EQ(ReadHostFile(root_ + "/lib.qvar"), original_);
}

// Libraries are read from exec threads while loads run: eight threads of
// Libraryn at once, with another holding and releasing the cache, each get
// the answers they would get alone.
TEST_F(LibrarynTest, EightThreadsAtOnceGetTheAnswersOfOne) {
    Archive(kLibrary, "lib2.qvar");
    std::filesystem::create_directories(root_ + "/t");
    // The threads count failures here and leave the judging to the main thread after the joins.
    std::atomic<int> bad{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            // Odd and even threads use different libraries. The cache remembers one archive at a
            // time, so they keep replacing each other's, which is the contention wanted here.
            std::string lib = t % 2 ? "C:\\lib.qvar" : "C:\\lib2.qvar";
            Path entry = nullptr, library = nullptr, dest = nullptr;
            std::string e = lib + "\\top.vi", d = "C:\\t\\copy" + std::to_string(t) + ".vi";
            // Paths are made directly and not through P, which appends to the fixture's vector and
            // is not meant for several threads at once. Each thread also has its own list, info
            // and destination, so the library and its cache are what they share.
            FTextToPath(reinterpret_cast<const uint8_t*>(e.data()), static_cast<int32_t>(e.size()), &entry);
            FTextToPath(reinterpret_cast<const uint8_t*>(lib.data()), static_cast<int32_t>(lib.size()), &library);
            FTextToPath(reinterpret_cast<const uint8_t*>(d.data()), static_cast<int32_t>(d.size()), &dest);
            UHandle list = DSNewHClr(4);
            LibEntryInfo info = {};
            for (int i = 0; i < 40; ++i) {
                int32_t error = -1;
                Libraryn(kLibGetInfo, entry, nullptr, &info, list, nullptr, &error, nullptr);
                if (error || info.modDate != 3000000000u) ++bad;
                Libraryn(kLibList, library, nullptr, nullptr, list, nullptr, &error, nullptr);
                int32_t n = 0;
                memcpy(&n, *list, 4);
                // Seven is the number of entries in kLibrary; a list mixed up with another
                // thread's work would show a different count or an error.
                if (error || n != 7) ++bad;
                Libraryn(kLibCopy, entry, dest, nullptr, list, nullptr, &error, nullptr);
                if (error) ++bad;
            }
            Libraryn(kLibList, nullptr, nullptr, nullptr, list, nullptr, nullptr, nullptr);
            DSDisposeHandle(list);
            DSDisposeHandle(reinterpret_cast<UHandle>(info.type));
            DSDisposeHandle(reinterpret_cast<UHandle>(info.creator));
            FDisposePath(entry);
            FDisposePath(library);
            FDisposePath(dest);
        });
    }
    std::thread holder([&] {
        // Each release may close the remembered archive while other threads want it, so archives
        // are opened and closed throughout the run. Holds and releases are paired, which the final
        // count of 0 relies on.
        while (!stop) {
            HoldArchiveCache();
            std::this_thread::yield();
            ReleaseArchiveCache();
        }
    });
    // The workers are joined before stop is set, so the cache is disturbed until the last of them
    // is done. Without stop, holder would never end and its join would not return.
    for (std::thread& t : threads) t.join();
    stop = true;
    holder.join();
    EXPECT_EQ(bad.load(), 0);
    for (int t = 0; t < 8; ++t) EXPECT_EQ(HostSha256(root_ + "/t/copy" + std::to_string(t) + ".vi"), entries_[0].sha);
    int32_t holds = -1;
    ArchiveCacheState(&holds, nullptr);
    EXPECT_EQ(holds, 0);
}

// Every allocation failing in turn in a copy out of a library and in a
// memory extraction: 0 or 2, and on failure nothing left (memory, the
// destination, the folder made for it).
TEST_F(LibrarynTest, TheNthAllocationFailingLeavesNothing) {
    Path source = P("C:\\lib.qvar\\top.vi"), dest = P("C:\\nf\\top.vi"), lib = P("C:\\lib.qvar");
    bool copied = false;
    // Each round lets the failure happen one allocation later until the copy goes through. The
    // bound of 200 ends the loop if it never does, and the check after it then fails.
    for (int n = 0; !copied && n < 200; ++n) {
        SCOPED_TRACE(n);
        // Empties the cache and frees the expansion buffer, so that each round makes the same
        // allocations from the start. A buffer kept from the round before would shift the count.
        CleanUpArchive();
        int32_t error = -1;
        int32_t answer;
        {
            CountedMemory counted(n);
            answer = Libraryn(kLibCopy, source, dest, nullptr, nullptr, nullptr, &error, nullptr);
            // Checked on failure only, because a successful copy may keep the expansion buffer for
            // later use.
            if (error) {
                EXPECT_EQ(counted.Live(), 0);
            }
        }
        // The return value repeats the error just when memory ran out; otherwise it is 0 and the
        // outcome has to be read from error.
        EXPECT_EQ(answer, error == mFullErr ? mFullErr : 0);
        copied = error == noErr;
        if (!copied) {
            EXPECT_EQ(error, mFullErr);
            EXPECT_FALSE(Exists("nf"));
        }
    }
    EXPECT_TRUE(copied);
    EXPECT_EQ(HostSha256(root_ + "/nf/top.vi"), entries_[0].sha);
    bool opened = false;
    for (int n = 0; !opened && n < 200; ++n) {
        SCOPED_TRACE(n);
        CleanUpArchive();
        RsrcRefnum a = 0, file = 0;
        MgErr err;
        {
            CountedMemory counted(n);
            err = OpenArchive(lib, &a, kRsrcReadOnly, nullptr, nullptr);
            if (err == noErr) {
                err = ExtractArchiveEntry(a, PName("top.vi").b, nullptr, &file, FourCC("QVIN"));
                CloseArchive(a);
            }
            // Closed while the counter is still in force, so that the opened file's memory is
            // released in the same scope that counted it.
            if (err == noErr) RCloseFile(file);
            // A temporary path made before the failure stays for exit.
            if (err) {
                // One temporary path accounts for two live blocks, which are taken off before the
                // comparison with 0.
                EXPECT_EQ(counted.Live() - (ArchiveTempFileCount() ? 2 : 0), 0);
            }
        }
        opened = err == noErr;
        if (!opened) {
            EXPECT_EQ(err, mFullErr);
        }
    }
    EXPECT_TRUE(opened);
}

// Exit removes the temporary files and reports a cache still held.
TEST_F(ArchiveTest, ExitRemovesTemporaryFilesAndReportsAHeldCache) {
    Archive(kLibrary, "lib.qvar");
    RsrcRefnum a = Open("lib.qvar");
    // With neither a destination nor a refnum to fill, the entry goes to a temporary file. Its
    // type decides the extension: QVIN gives .vi, QVCC .ctl and QVSB .lsb, matching the patterns
    // below.
    ASSERT_EQ(ExtractArchiveEntry(a, PName("top.vi").b, nullptr, nullptr, FourCC("QVIN")), noErr);
    ASSERT_EQ(ExtractArchiveEntry(a, PName("data").b, nullptr, nullptr, FourCC("QVCC")), noErr);
    ASSERT_EQ(ExtractArchiveEntry(a, PName("abcdefgh").b, nullptr, nullptr, FourCC("QVSB")), noErr);
    CloseArchive(a);
    std::vector<Path> temps;
    for (const char* f : {"uarc%ld.vi", "uarc%ld.ctl", "uarc%ld.lsb"}) {
        temps.push_back(MakeTempFilePath(f, nullptr));
        EXPECT_EQ(FExists(temps.back()), 1) << f;
    }
    HoldArchiveCache();
    a = Open("lib.qvar");
    CloseArchive(a);
    int32_t n = 0;
    // CloseArchive was already called, but the hold keeps the file open, so its refnum still
    // answers. After the cleanup the same call must fail.
    EXPECT_EQ(RCountTypes(a, &n), noErr);  // held open
    ReportRecorder rec;
    // A cache still held is reported but is no failure: the cleanup returns noErr, closes the
    // archive and sets the hold count to 0.
    EXPECT_EQ(CleanUpArchive(), noErr);
    EXPECT_TRUE(rec.Saw("the archive cache is still held"));
    EXPECT_NE(RCountTypes(a, &n), noErr);
    int32_t holds = -1;
    ArchiveCacheState(&holds, nullptr);
    EXPECT_EQ(holds, 0);
    for (Path p : temps) {
        EXPECT_EQ(FExists(p), 0);
        FDisposePath(p);
    }
    // Without a running VI there is no top-level VI to hold the cache for.
    EXPECT_EQ(RTSetArchiveCache(1), 0);
    ArchiveCacheState(&holds, nullptr);
    EXPECT_EQ(holds, 0);
}

// A file from elsewhere may mark its resources changed, which the resource
// manager refuses to release or detach: such entries and directories are
// read and extracted all the same, and nothing reports.
TEST_F(ArchiveTest, ResourcesMarkedChangedAreReadWithoutAReport) {
    // One directory entry in hex, where just the last digit of the id and the byte of the name
    // vary. Both must match the id and name of the resource that holds the data.
    auto entry = [](const char* id, const char* name) {
        return std::string("0000000") + id + "5156494E06108004000000000000000000000000000000000000000001" + name + "0000";
    };
    // The word after the forty zeros is the number of entries and must agree with the two that
    // follow.
    std::string adir = std::string(40, '0') + "00000002" + entry("1", "61") + entry("2", "62");
    std::string empty = "525352430D0A00035156494E5155454E00000020000000000000002000000000";
    std::string desc = tmp_.Path() + "/changed.json";
    // The directory and both data resources carry attrs 2, so the lookup, the extraction of a
    // stored entry and the expansion of a compressed one each meet the mark.
    std::ofstream(desc) << R"({"type": "QVAR", "creator": "QUEN", "resources": [
        {"type": "ADir", "id": 0, "attrs": 2, "hex": ")" + adir + R"("},
        {"type": "UCRF", "id": 1, "name": "a", "attrs": 2, "hex": ")" + empty + R"("},
        {"type": "CPRF", "id": 2, "name": "b", "attrs": 2, "hex": "0000000A0502414243"}]})";
    ASSERT_TRUE(RunVifile("rsrc", desc, root_ + "/changed.qvar"));
    ReportRecorder rec;
    RsrcRefnum a = Open("changed.qvar");
    EXPECT_EQ(FindArchiveEntry(a, PName("b").b, nullptr, nullptr, nullptr), noErr);
    RsrcRefnum file = 0;
    EXPECT_EQ(ExtractArchiveEntry(a, PName("a").b, nullptr, &file, FourCC("QVIN")), noErr);
    EXPECT_EQ(RCloseFile(file), noErr);
    EXPECT_EQ(ExtractArchiveEntry(a, PName("b").b, P("C:\\b.out"), nullptr, 0), noErr);
    // The length word 0x0A gives 10 bytes. In the bitmap bytes 05 and 02 the set bits stand for
    // positions 0, 2 and 9, which take 41, 42 and 43 in turn; the rest are zero.
    EXPECT_EQ(Get("b.out"), std::string("A\0B\0\0\0\0\0\0C", 10));
    CloseArchive(a);
    LibEntryInfo info = {};
    int32_t error = -1;
    Libraryn(kLibGetInfo, P("C:\\changed.qvar\\b"), nullptr, &info, nullptr, nullptr, &error, nullptr);
    EXPECT_EQ(error, noErr);
    EXPECT_EQ(info.dataWord, 10u);
    DSDisposeHandle(reinterpret_cast<UHandle>(info.type));
    DSDisposeHandle(reinterpret_cast<UHandle>(info.creator));
    EXPECT_EQ(rec.Reports(), 0);
}

// What an archive from outside costs is bounded by its size: a count or a
// length that its resource cannot hold is refused before any allocation
// for it, and a directory of many entries lists in little processor time.
TEST_F(ArchiveTest, CountsAndLengthsFromOutsideCostNoMoreThanTheirBytes) {
    std::string desc = tmp_.Path() + "/big.json";
    std::string many;
    // Each entry has a single byte of data, so the cost measured below comes from the directory
    // and not from expansion.
    for (int i = 0; i < 20000; ++i)
        many += std::string(i ? "," : "") + "{\"name\": \"e" + std::to_string(i) + "\", \"id\": " +
                std::to_string(i + 1) + ", \"data\": {\"hex\": \"01\"}}";
    Archive("{\"entries\": [" + many + "]}", "many.qvar");
    // The directory claims 0xFFFFFFFF entries and holds none. The two data resources claim the
    // largest positive length and one with the top bit set, with two bytes behind each.
    std::ofstream(desc) << R"({"type": "QVAR", "creator": "QUEN", "resources": [
        {"type": "ADir", "id": 0, "hex": ")" + std::string(40, '0') + R"(FFFFFFFF"},
        {"type": "CPRF", "id": 1, "name": "huge", "hex": "7FFFFFFF0102"},
        {"type": "CPRF", "id": 2, "name": "over", "hex": "FFFFFFFF0102"}]})";
    ASSERT_TRUE(RunVifile("rsrc", desc, root_ + "/big.qvar"));
    RsrcRefnum a = Open("big.qvar");
    Path out = P("C:\\huge.out");
    {
        CountedMemory counted;
        UHandle names = nullptr;
        EXPECT_EQ(ListArchive(a, &names, nullptr, nullptr, 1, 1), rFNotFound);
        EXPECT_EQ(FindArchiveEntry(a, PName("x").b, nullptr, nullptr, nullptr), rFNotFound);
        RsrcRefnum file = 0;
        EXPECT_EQ(ExtractArchiveEntry(a, PName("huge").b, out, &file, 0), rFNotFound);
        EXPECT_EQ(ExtractArchiveEntry(a, PName("over").b, out, nullptr, 0), rFNotFound);
        // Shows the order of work: had a claimed length or count been allocated before it was
        // checked, the largest request would be far above 4096 bytes.
        EXPECT_LT(counted.Largest(), 4096u);
        EXPECT_EQ(counted.Live(), 0);
    }
    EXPECT_FALSE(Exists("huge.out"));
    CloseArchive(a);
    a = Open("many.qvar");
    // Processor time of this thread, so that a busy machine does not fail the test. Comparing
    // 20000 names pairwise would take 400 million comparisons in each sorted mode.
    double start = ThreadCpuSeconds();
    for (int32_t mode : {0, 1, 2, 3}) {
        UHandle names = nullptr, info = nullptr;
        ASSERT_EQ(ListArchive(a, &names, &info, nullptr, mode, 1), noErr);
        EXPECT_EQ(ListCountOfNames(names), 20000);
        AZDisposeHandle(names);
        AZDisposeHandle(info);
    }
    // The last entry, asked for in the other case, so the search has to pass the whole directory.
    EXPECT_EQ(FindArchiveEntry(a, PName("E19999").b, nullptr, nullptr, nullptr), noErr);
    EXPECT_LT(ThreadCpuSeconds() - start, 5.0);
    CloseArchive(a);
}

// A stored version word is taken byte-swapped when that reads as a version
// (top byte 1 to 16, second-lowest 0x20, 0x40, 0x60 or 0x80), else as it is.
TEST(LibraryEntryVersion, TakesTheOrderThatReadsAsAVersion) {
    // 0x04801006 swaps to 0x06108004, with top byte 6 and 0x80 in the second-lowest, and is taken
    // swapped. 0x06108004 swaps to 0x04801006, where 0x10 is not an allowed value, and stays.
    // 0x00200010 gives top byte 16, the highest allowed, while 0x00200011 gives 17 and stays.
    // 0x00200000 gives 0, and 0x00300001 has 0x30, so both stay too.
    const struct {
        uint32_t stored, version;
    } cases[] = {
        {0x04801006, 0x06108004}, {0x06108004, 0x06108004}, {0x00200001, 0x01002000}, {0x00200010, 0x10002000},
        {0x00200011, 0x00200011}, {0x00200000, 0x00200000}, {0x00300001, 0x00300001}, {0x00600005, 0x05006000},
    };
    for (const auto& c : cases) EXPECT_EQ(LibraryEntryVersion(c.stored), c.version) << std::hex << c.stored;
}

}  // namespace
