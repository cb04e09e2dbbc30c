// Datalog files the independent writer (tools/vifile's dtlg) makes, read
// through the engine's header check and index walk: every record's offset
// as the writer's manifest gives it, and every malformed header, entry and
// node the writer can make refused before it is followed.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "mgsource/filemgr.h"
#include "mgsource/memory.h"
#include "mgsource/pathmgr.h"
#include "qvsource/data/dataops.h"
#include "qvsource/data/flatten.h"
#include "qvsource/exec/datalog.h"
#include "qvsource/exec/fileio.h"
#include "qvsource/exec/fileiorw.h"
#include "tests/testsupport.h"

namespace {

const std::string kExample = SourceDir() + "/tools/vifile/examples/dtlg.json";

// Every test gets its own folder. file_ is the host's name of the current datalog, path_ the
// engine's name of the same file, and fd_ the open file; the fixture owns the last two and
// replaces them with each file it writes.
class DatalogTest : public BoardFolderTest {
  protected:
    // File I/O is started once for the whole suite and ended after its last test.
    static void SetUpTestSuite() { ASSERT_EQ(InitFileIO(), noErr); }
    static void TearDownTestSuite() { ExitFileIO(); }
    void SetUp() override {
        BoardFolderTest::SetUp();
        // Skipping here leaves out the test body, but TearDown still runs, which is why it checks
        // fd_ and path_ for null.
        if (!HavePython()) GTEST_SKIP() << "python3 is not installed";
    }
    void TearDown() override {
        if (fd_) FMClose(fd_);
        if (path_) FDisposePath(path_);
        BoardFolderTest::TearDown();
    }
    // Writes the example (with a switch when given) and opens it read-only.
    void WriteAndOpen(const std::string& sw = "", const std::string& example = kExample) {
        // A running number gives each file of a test a new name, so a file made earlier is never
        // overwritten.
        std::string name = std::to_string(serial_++) + ".dtlg";
        file_ = root_;
        file_ += "/";
        file_ += name;
        ASSERT_TRUE(RunVifile("dtlg", example, file_, sw)) << sw;
        OpenWritten(name);
    }
    // Puts the bytes into a new file and opens it read-only.
    void WriteBytesAndOpen(const std::string& bytes) {
        std::string name = std::to_string(serial_++) + ".dtlg";
        file_ = root_ + "/" + name;
        // The temporary stream closes at the end of this statement, so the bytes are written out
        // before the file is opened.
        std::ofstream(file_, std::ios::binary) << bytes;
        OpenWritten(name);
    }
    void OpenWritten(const std::string& name) {
        // The previous file is let go first, so one test can write and open many files in a loop.
        // Setting both to null keeps TearDown from releasing them twice if a step below fails.
        if (fd_) FMClose(fd_), fd_ = nullptr;
        if (path_) FDisposePath(path_), path_ = nullptr;
        // The engine reaches the folder root_ as drive C:, so file_ and this path name the same
        // file.
        std::string dos = "C:\\";
        dos += name;
        ASSERT_EQ(FTextToPath(reinterpret_cast<const uint8_t*>(dos.data()), static_cast<int32_t>(dos.size()),
                              &path_),
                  noErr);
        ASSERT_EQ(FMOpen(&fd_, path_, openReadOnly, denyNeither), noErr) << file_;
    }
    // The manifest's "native HEX": the stored type as the reader converts it.
    std::string ManifestNative() {
        // Returns an empty string when the manifest has no such line, so callers check for that
        // before using the bytes as a TD.
        std::ifstream in(file_ + ".manifest.txt");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("native ", 0) == 0) return HexBytes(line.substr(7));
        return "";
    }
    // The manifest's "record K OFFSET ..." offsets, in record order.
    std::vector<int32_t> ManifestOffsets() {
        std::ifstream in(file_ + ".manifest.txt");
        std::vector<int32_t> offsets;
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream words(line);
            std::string tag;
            int32_t k = 0, offset = 0;
            // Lines of another kind fail either the number parsing or the tag test and are passed
            // over.
            if (words >> tag >> k >> offset && tag == "record") offsets.push_back(offset);
        }
        return offsets;
    }

    int serial_ = 0;
    std::string file_;
    Path path_ = nullptr;
    FileRefnum fd_ = nullptr;
};

TEST_F(DatalogTest, IndexDepthAndTypeVersion) {
    // Each level of the index multiplies the reach by 128, that is 7 bits. So 127 needs no further
    // level, 128 = 2^7 needs one, 16384 = 2^14 two, and a count of 32 bits four, since 28 bits are
    // not enough for it and 35 are.
    const uint32_t depths[][2] = {{0, 0}, {127, 0}, {128, 1}, {16383, 1}, {16384, 2}, {0xFFFFFFFF, 4}};
    for (auto& d : depths) EXPECT_EQ(IndexDepth(d[0]), static_cast<int32_t>(d[1])) << d[0];
    // Small version numbers map to a full type version, while 0x06000000 comes back unchanged.
    EXPECT_EQ(DatalogTypeVersion(0), 0x04008000u);
    EXPECT_EQ(DatalogTypeVersion(2), 0x04008000u);
    EXPECT_EQ(DatalogTypeVersion(3), 0x05008000u);
    EXPECT_EQ(DatalogTypeVersion(0x06000000), 0x06000000u);
}

TEST_F(DatalogTest, WalksEveryRecordWhereTheWriterPutIt) {
    WriteAndOpen();
    std::vector<int32_t> offsets = ManifestOffsets();
    // 145 is more than 128, so the index has a second level and the walk has to go through its
    // nodes.
    ASSERT_EQ(offsets.size(), 145u);
    DatalogHeader h;
    int32_t typeSize = 0;
    ASSERT_EQ(ReadDatalogHeader(fd_, &h, &typeSize), noErr);
    EXPECT_EQ(h.version, kDatalogEngineVersion);
    EXPECT_EQ(h.count, 145u);
    EXPECT_EQ(typeSize, 48);
    for (int32_t k = 0; k < 145; ++k) {
        int32_t at = -1;
        ASSERT_EQ(DatalogIndexedOffset(fd_, h, typeSize, k, &at), noErr) << k;
        EXPECT_EQ(at, offsets[k]) << k;
    }
    int32_t at = -1;
    // The first number past the end and a negative one both give fEOF. The damaged indexes of the
    // next test give fIOErr instead.
    EXPECT_EQ(DatalogIndexedOffset(fd_, h, typeSize, 145, &at), fEOF);
    EXPECT_EQ(DatalogIndexedOffset(fd_, h, typeSize, -1, &at), fEOF);
}

// Offsets are input: an entry of 0, inside the head or past the end, a
// node not wholly inside the file, a count past the index.
TEST_F(DatalogTest, RefusesOffsetsOutsideTheFile) {
    // Record 144 is reached through the second node, since 144 / 128 is 1, and record 0 through
    // the first. With "count+1" the header claims 146 records, so number 145 passes the count
    // check but has no entry; "count+128" claims 273, and 272 is the last of them.
    struct Case {
        const char* sw;
        int32_t record;
    } cases[] = {
        {"root_zero", 0},         {"root_past", 0},         {"root_in_header", 0},   {"entry_zero:0", 0},
        {"entry_zero:144", 144},  {"entry_past:144", 144},  {"entry_in_header:0", 0}, {"node_zero:144", 144},
        {"node_past:0", 0},       {"node_in_header:144", 144}, {"count+1", 145},     {"count+128", 272},
    };
    for (const Case& c : cases) {
        WriteAndOpen(c.sw);
        DatalogHeader h;
        int32_t typeSize = 0;
        // The header itself still reads well in all these cases; the bad offset is met only in the
        // index walk.
        ASSERT_EQ(ReadDatalogHeader(fd_, &h, &typeSize), noErr) << c.sw;
        int32_t at = -1;
        EXPECT_EQ(DatalogIndexedOffset(fd_, h, typeSize, c.record, &at), fIOErr) << c.sw;
        // The output must stay untouched on a refusal, so that a caller cannot take a bad offset
        // for a good one.
        EXPECT_EQ(at, -1) << c.sw;
    }
}

TEST_F(DatalogTest, RefusesHeadersNotOfADatalog) {
    // The header is 16 bytes. Cut at 15 it ends early and gives fEOF; cut at 17 the header is
    // whole but the type after it is not, which gives fIOErr.
    struct Case {
        const char* sw;
        MgErr err;
    } cases[] = {
        {"magic", kDatalogNotOfType}, {"version_1", kDatalogNotOfType}, {"version_newer", kDatalogNotOfType},
        {"type_size3", fIOErr},       {"truncate:0", fEOF},             {"truncate:15", fEOF},
        {"truncate:17", fIOErr},
    };
    for (const Case& c : cases) {
        WriteAndOpen(c.sw);
        DatalogHeader h;
        int32_t typeSize = 0;
        EXPECT_EQ(ReadDatalogHeader(fd_, &h, &typeSize), c.err) << c.sw;
    }
}

TEST_F(DatalogTest, HeaderCheckAgainstTheRecordType) {
    // A TD by hand: size 4, low byte first, then the code and a zero byte.
    const TD kI32[] = {4, 0, tc::I32, 0};
    WriteAndOpen();
    std::string native = ManifestNative();
    ASSERT_FALSE(native.empty());
    const TD* record = reinterpret_cast<const TD*>(native.data());
    int32_t mismatch = -1, changed = -1;
    uint32_t version = 0;
    // Any position other than the start will do. The check reads from the head of the file, and
    // FMTell below shows that it puts the position back to 7.
    ASSERT_EQ(FMSeek(fd_, 7, fStart), noErr);
    EXPECT_EQ(CheckDatalogHeader(fd_, &mismatch, record, &version, &changed), noErr);
    EXPECT_EQ(mismatch, 0);
    EXPECT_EQ(changed, 0);
    EXPECT_EQ(version, kDatalogEngineVersion);
    int32_t position = 0;
    ASSERT_EQ(FMTell(fd_, &position), noErr);
    EXPECT_EQ(position, 7);
    // kDatalogNotOfType alone does not say why. mismatch stays 0 for a real datalog holding
    // another record type and becomes 1, further down, for a file that is no proper datalog.
    EXPECT_EQ(CheckDatalogHeader(fd_, &mismatch, kI32, &version, &changed), kDatalogNotOfType);
    EXPECT_EQ(mismatch, 0);
    // A null type asks for a file that is not a datalog, so a good datalog is refused here and the
    // damaged files below are accepted.
    EXPECT_EQ(CheckDatalogHeader(fd_, &mismatch, nullptr, &version, &changed), kDatalogNotOfType);
    EXPECT_EQ(IsDatalogOfType(path_, record), 1);
    EXPECT_EQ(IsDatalogOfType(path_, kI32), 0);

    WriteAndOpen("", SourceDir() + "/tools/vifile/examples/dtlg_v2.json");
    native = ManifestNative();
    // record points into native, so it has to be set again after native gets new bytes.
    record = reinterpret_cast<const TD*>(native.data());
    EXPECT_EQ(CheckDatalogHeader(fd_, &mismatch, record, &version, &changed), noErr);
    // The version comes back as stored in the file, not mapped as DatalogTypeVersion does.
    EXPECT_EQ(version, 2u);

    // Not a datalog file, or a stored type that does not hold together:
    // refused, and no datalog without an expected type.
    for (const char* sw : {"magic", "version_newer", "type_bad_code", "type_size3", "type_odd_size",
                           "type_size_past", "truncate:10", "truncate:40"}) {
        // The type expected is still that of the version 2 example. It does not matter which it
        // is, as these files are refused for their own form.
        WriteAndOpen(sw);
        EXPECT_EQ(CheckDatalogHeader(fd_, &mismatch, record, &version, &changed), kDatalogNotOfType) << sw;
        EXPECT_EQ(mismatch, 1) << sw;
        EXPECT_EQ(version, 0u) << sw;
        EXPECT_EQ(CheckDatalogHeader(fd_, &mismatch, nullptr, &version, &changed), noErr) << sw;
        EXPECT_EQ(IsDatalogOfType(path_, record), 0) << sw;
    }
    // A stored type holding a code that only names a header holds together
    // but makes no record: not a datalog file.
    // So does an older Boolean in the current layout, which the conversion
    // of older layouts alone leaves behind.
    for (const char* seed : {"regress-code35-in-stored-type.bin", "regress-old-boolean-in-current-layout.bin"}) {
        WriteBytesAndOpen(ReadHostFile(SourceDir() + "/fuzz/corpus/datalog_fuzz/" + seed));
        // The stored type can be parsed here, so the refusal has to come from the later test
        // whether it can describe a record.
        EXPECT_EQ(CheckDatalogHeader(fd_, &mismatch, record, &version, &changed), kDatalogNotOfType) << seed;
        EXPECT_EQ(CheckDatalogHeader(fd_, &mismatch, nullptr, &version, &changed), noErr) << seed;
        EXPECT_EQ(mismatch, 1) << seed;
    }
}

// The engine's new file, walked by the independent walker: 16 + n bytes,
// no records, the type as the writer stores it.
TEST_F(DatalogTest, NewFileHeadIsWhatTheWalkerReads) {
    WriteAndOpen();
    std::string native = ManifestNative(), stored;
    {
        // Takes the type's hex text as the writer stores it, which is looked for in the walker's
        // output below. native is the converted form that the engine is given.
        std::ifstream in(file_ + ".manifest.txt");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("type ", 0) == 0) stored = line.substr(5);
    }
    Path made = nullptr;
    const std::string dos = "C:\\new.dtlg";
    ASSERT_EQ(FTextToPath(reinterpret_cast<const uint8_t*>(dos.data()), static_cast<int32_t>(dos.size()), &made),
              noErr);
    FileRefnum fd = nullptr;
    ASSERT_EQ(FCreate(&fd, made, 0644, openReadWrite, denyNeither, nullptr), noErr);
    EXPECT_EQ(WriteDatalogHead(fd, reinterpret_cast<const TD*>(native.data())), noErr);
    int32_t size = 0;
    EXPECT_EQ(FGetEOF(fd, &size), noErr);
    // A new datalog is just its header and the type; no index or record follows yet.
    EXPECT_EQ(size, 16 + static_cast<int32_t>(native.size()));
    FMClose(fd);
    FDisposePath(made);
    int status = -1;
    // Error output is merged into the text, so a failing walk shows its reason in the message.
    std::string walk =
        RunCommand("python3 '" + SourceDir() + "/tools/vifile' dtlg-walk '" + root_ + "/new.dtlg' 2>&1", &status);
    EXPECT_EQ(status, 0) << walk;
    EXPECT_NE(walk.find("\"count\": 0"), std::string::npos) << walk;
    EXPECT_NE(walk.find(stored), std::string::npos) << walk;
}

// Positioning through the primitive, as compiled code moves a datalog
// refnum: the current record and the file's offset where the writer put
// the record; stops at 0 and at the count with 4.
TEST_F(DatalogTest, PositioningByRecordNumber) {
    // Variable-size records (the index), then fixed-size ones (arithmetic).
    const std::string fixed = root_ + "/fixed.json";
    // An I32 and a DBL have a fixed size, so no index is needed to find a record.
    std::ofstream(fixed) << R"({"version": "0x06108004", "type": {"code": "Cluster", "elems": ["I32", "DBL"]},
                               "appends": [{"generate": 145, "seed": 3, "batch": true}]})";
    for (const std::string& example : {kExample, fixed}) {
        WriteAndOpen("", example);
        std::vector<int32_t> offsets = ManifestOffsets();
        ASSERT_EQ(offsets.size(), 145u) << example;
        std::string native = ManifestNative();
        // Builds the TD of a datalog refnum: a 2-byte size that counts these 6 bytes too, the
        // Refnum code, a zero byte, kind 1, and then the record type.
        std::string refType(6, '\0');
        uint16_t size = static_cast<uint16_t>(native.size() + 6), kind = 1;
        memcpy(&refType[0], &size, 2);
        refType[2] = static_cast<char>(tc::Refnum);
        refType[3] = 0;
        memcpy(&refType[4], &kind, 2);
        refType += native;
        // rt and record both point into refType, which must not change while they are in use. The
        // record type starts after the 6 bytes.
        const TD* rt = reinterpret_cast<const TD*>(refType.data());
        const TD* record = rt + 6;
        uint32_t refnum = 0;
        ASSERT_EQ(OpenFileNode(path_, openReadWrite, denyNeither, &record, 0, &refnum, 0), noErr);
        int32_t count = -1;
        // For a datalog refnum the end of file is counted in records, not bytes.
        EXPECT_EQ(FileEOFNode(refnum, &rt, 0, 0, 0, &count), noErr);
        EXPECT_EQ(count, 145);
        FileRefnum fd = nullptr;
        // The file behind the refnum is needed to see the byte offset that a move by record number
        // really leads to.
        ASSERT_EQ(FRefNumToFD(refnum, &fd), noErr);
        // The order matters, as mode 2 starts from where the case before ended: 127, then + 1 is
        // 128. After the end - 1 = 144, a step of -200 would pass the start, so it stops at 0 with
        // fEOF. In the same way 300 stops at 145.
        struct Case {
            int32_t mode, offset;  // 0 start, 1 end, 2 current
            MgErr err;
            int32_t record;
        } cases[] = {
            {0, 127, noErr, 127}, {2, 1, noErr, 128}, {1, -1, noErr, 144}, {2, -200, fEOF, 0},
            {0, 300, fEOF, 145},  {0, 0, noErr, 0},   {1, 0, noErr, 145},
        };
        for (const Case& c : cases) {
            int32_t position = -1;
            EXPECT_EQ(SetFilePosNode(refnum, &rt, 0, c.mode, c.offset, &position, 0), c.err)
                << c.mode << " " << c.offset;
            EXPECT_EQ(position, c.record);
            int32_t at = -1;
            ASSERT_EQ(FMTell(fd, &at), noErr);
            // Record 145 does not exist yet, so its place is the end of the file, where the next
            // append would go.
            EXPECT_EQ(at, c.record < 145 ? offsets[c.record] : static_cast<int32_t>(ReadHostFile(file_).size()))
                << example << " " << c.record;
        }
        EXPECT_EQ(CloseFileNode(refnum), noErr);
    }
}

// The writer's expectations of its files, good and malformed, through the
// slots: the open's answer, every record's answer and bytes by number (up
// to the count), and the answer of one more append.
TEST_F(DatalogTest, WriterExpectationsThroughTheSlots) {
    // These examples describe a file whose last append was cut short: records are added, and then
    // a further batch is left unfinished, keeping its "entries" here and its "records" in the
    // fixed-size one.
    const std::string cut = root_ + "/cut.json";
    std::ofstream(cut) << R"({"version": "0x06108004", "type": {"code": "Cluster", "elems": ["I32", "String"]},
        "appends": [{"generate": 130, "seed": 1, "batch": true}],
        "cut": {"generate": 200, "batch": true, "keep": "entries"}})";
    const std::string fixed = root_ + "/fixedx.json";
    std::ofstream(fixed) << R"({"version": "0x06108004", "type": {"code": "Cluster", "elems": ["I32", "DBL"]},
        "appends": [{"generate": 40, "seed": 2}], "cut": {"generate": 5, "batch": true, "keep": "records"}})";
    // Older versions: to be converted first (-1), or, for a version-3 type
    // holding a refnum, refused (6).
    const std::string older[] = {root_ + "/v2.json", root_ + "/v6.json", root_ + "/v3ref.json"};
    std::ofstream(older[0]) << R"({"version": 2, "type": {"code": "Cluster", "elems": ["Boolean", "String"]},
        "appends": [{"generate": 20, "seed": 3}]})";
    std::ofstream(older[1]) << R"({"version": "0x06000000", "type": {"code": "Array", "elem": "I16"},
        "appends": [{"generate": 20, "seed": 4}]})";
    std::ofstream(older[2]) << R"({"version": 3, "type": {"code": "Cluster", "elems": ["I32", {"code": "Refnum", "kind": 3}]},
        "appends": [{"generate": 3, "seed": 5}]})";
    // An example and the switch that damages it, empty for a file left as written. The expected
    // answers are not listed here because the manifest of each file states them.
    struct Case {
        std::string example, sw;
    } cases[] = {
        {older[0], ""}, {older[1], ""}, {older[2], ""},
        {kExample, ""},          {kExample, "entry_zero:5"},     {kExample, "entry_past:144"},
        {kExample, "entry_in_header:0"}, {kExample, "node_zero:144"}, {kExample, "node_past:0"},
        {kExample, "node_in_header:144"}, {kExample, "count+1"},   {kExample, "count+128"},
        {kExample, "root_zero"}, {kExample, "root_past"},        {kExample, "root_in_header"},
        {cut, ""},               {fixed, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.example + " " + c.sw);
        WriteAndOpen(c.sw, c.example);
        // The fixture's own handle is closed, so from here on the file is used through the refnum
        // alone.
        FMClose(fd_);
        fd_ = nullptr;
        std::ifstream in(file_ + ".manifest.txt");
        std::string line, native, openCodes, appendCodes;
        std::map<int32_t, std::pair<std::string, std::string>> reads;  // K: codes, sha
        // Lines used are "native HEX", "expect open CODES", "expect append CODES" and "expect read
        // K CODES SHA". Others leave everything unchanged.
        while (std::getline(in, line)) {
            std::istringstream w(line);
            std::string a, b, k, codes, sha;
            w >> a >> b;
            if (a == "native") native = HexBytes(b);
            if (a == "expect" && b == "open") w >> openCodes;
            if (a == "expect" && b == "append") w >> appendCodes;
            if (a == "expect" && b == "read" && (w >> k >> codes >> sha)) reads[std::stoi(k)] = {codes, sha};
        }
        // The manifest may allow several answers, separated by bars: "0|4" accepts 0 or 4. An
        // empty list allows nothing, so a missing expectation fails the test.
        auto allows = [](const std::string& codes, MgErr err) {
            std::istringstream w(codes);
            std::string one;
            while (std::getline(w, one, '|'))
                if (std::stoi(one) == err) return true;
            return false;
        };
        ASSERT_FALSE(native.empty());
        std::string refType(6, '\0');
        uint16_t size = static_cast<uint16_t>(native.size() + 6), kind = 1;
        memcpy(&refType[0], &size, 2);
        refType[2] = static_cast<char>(tc::Refnum);
        memcpy(&refType[4], &kind, 2);
        refType += native;
        const TD* rt = reinterpret_cast<const TD*>(refType.data());
        const TD* record = rt + 6;
        uint32_t refnum = 0;
        MgErr err = OpenFileNode(path_, openReadWrite, denyNeither, &record, 0, &refnum, 0);
        EXPECT_TRUE(allows(openCodes, err)) << err;
        if (err != noErr) {
            // A refused open may still have handed out a refnum, which has to be closed. No reads
            // or append are tried on such a file.
            if (refnum) CloseFileNode(refnum);
            continue;
        }
        const int32_t dataSize = DataSize(record);
        std::vector<uint8_t> data(static_cast<size_t>(dataSize) + 8, 0);
        // One buffer serves all the reads, so it must hold a valid value before the first of them
        // replaces it.
        ASSERT_EQ(InitData(record, data.data()), noErr);
        FileReadBlock b{};
        b.refnum = refnum;
        b.refType = &rt;
        b.dataType = &record;
        std::string hexes;
        for (const auto& [k, expect] : reads) {
            // The read takes a record number, so each record is reached directly and a damaged one
            // does not hold up those after it.
            b.offset = k;
            int32_t pos = -1;
            err = ReadFileNode(&b, nullptr, 0, &pos, data.data(), nullptr, 0, 0);
            EXPECT_TRUE(allows(expect.first, err)) << "record " << k << ": " << err;
            // A dash stands for a record without a digest; there only the error code is checked.
            if (err == noErr && expect.second != "-") {
                // The digests are made over the flattened form, as the value in memory holds
                // handles whose addresses mean nothing to the writer.
                UHandle flat = FlattenToNewHandle(nullptr, record, data.data(), 0);
                ASSERT_NE(flat, nullptr);
                hexes += std::to_string(k) + " " +
                         HexText(std::string(reinterpret_cast<char*>(*flat), AZGetHandleSize(flat))) + "\n";
                AZDisposeHandle(flat);
            }
        }
        // The bytes read, by the writer's digests.
        const std::string got = root_ + "/got.txt";
        // One line per record, "K HEX". The temporary stream is closed before the script below
        // reads the file.
        std::ofstream(got) << hexes;
        int status = -1;
        // Python computes the SHA-256 of each line's bytes and prints "K DIGEST", so a single run
        // covers all the records of the file.
        std::string digests = RunCommand(
            "python3 -c 'import hashlib,sys\nfor l in open(sys.argv[1]):\n k,h=l.split()\n "
            "print(k, hashlib.sha256(bytes.fromhex(h)).hexdigest())' '" + got + "'",
            &status);
        ASSERT_EQ(status, 0) << digests;
        std::istringstream dl(digests);
        int32_t k = 0;
        std::string sha;
        while (dl >> k >> sha) EXPECT_EQ(sha, reads[k].second) << "record " << k;
        int32_t pos = -1;
        // Appends whatever the buffer holds, the last record read or else the initial value; only
        // the error code is checked.
        err = WriteFileNode(refnum, rt, 0, 0, record, data.data(), &pos, 0);
        EXPECT_TRUE(allows(appendCodes, err)) << "append: " << err;
        // The value still owns its handles, so they are released through the type, over the range
        // from the start of the buffer to the end of the data.
        DisposeData(record, data.data(), data.data() + dataSize);
        EXPECT_EQ(CloseFileNode(refnum), noErr);
    }
}

TEST_F(DatalogTest, HeaderWrittenIsReadBack) {
    WriteAndOpen();
    FMClose(fd_);
    // WriteAndOpen opens the file read-only, so it is opened again for writing.
    ASSERT_EQ(FMOpen(&fd_, path_, openReadWrite, denyNeither), noErr);
    DatalogHeader h;
    int32_t typeSize = 0;
    ASSERT_EQ(ReadDatalogHeader(fd_, &h, &typeSize), noErr);
    // Only the count differs from the header read, so the version and root in the bytes below must
    // be carried over unchanged.
    DatalogHeader fewer = h;
    fewer.count = 3;
    ASSERT_EQ(WriteDatalogHeader(fd_, fewer), noErr);
    std::string bytes = ReadHostFile(file_);
    ASSERT_GE(bytes.size(), 16u);
    // Numbers are stored high byte first: the version 0x06108004, the count 3 and the root 0x1698.
    // The length 16 is given because the literal holds zero bytes, at which the string would
    // otherwise end.
    EXPECT_EQ(bytes.substr(0, 16), std::string("DTLG\x06\x10\x80\x04\0\0\0\x03\0\0\x16\x98", 16));
    DatalogHeader back;
    // The type size is optional, and null leaves it out.
    ASSERT_EQ(ReadDatalogHeader(fd_, &back, nullptr), noErr);
    EXPECT_EQ(back.count, 3u);
    EXPECT_EQ(back.root, h.root);
}

}  // namespace
