// Resource files over drive "C:" in a temporary folder: files written by an
// independent writer (tests/rsrcfmt.py) are read back exactly, files the
// engine writes are read back by the independent reader, a random model of
// edits and write-backs is checked against that reader, and damaged files
// give errors instead of faults, also a mapped file cut short while open.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "mgsource/fileinfo.h"
#include "mgsource/memory.h"
#include "mgsource/mgstring.h"
#include "mgsource/pathmgr.h"
#include "mgsource/resource.h"
#include "platform/files.h"
#include "platform/files_seam.h"
#include "tests/rsrcfixture.h"
#include "tests/testsupport.h"

namespace {

using namespace rsrctest;

// ---- the independent writer and reader ----

TEST_F(ResourceTest, FilesOfTheIndependentWriterReadBackExactly) {
    if (!HavePython()) GTEST_SKIP() << "python3 is not installed";
    std::vector<Res> res = SampleResources();
    // prefix is the number of bytes ahead of the resource file, which makes it an embedded one. 37
    // is not a multiple of 4, so there the parts inside lie at unaligned file offsets.
    struct Case {
        int version;
        int prefix;
    } cases[] = {{3, 0}, {2, 0}, {3, 100}, {2, 37}};
    // The manager can map a file or read it; both ways have to give the same results.
    for (bool mapping : {true, false}) {
        SetMapping(mapping);
        for (const Case& c : cases) {
            SCOPED_TRACE("version " + std::to_string(c.version) + " prefix " + std::to_string(c.prefix) +
                         (mapping ? " mapped" : " read"));
            PyWrite(Describe(c.version, "QVIN", "QUEN", c.prefix, res), "fixture.rsc");
            RsrcRefnum r = 0;
            ResType type = 0, creator = 0;
            ASSERT_EQ(ROpenFile(P("fixture.rsc"), kRsrcReadOnly, &r, &type, &creator), noErr);
            EXPECT_EQ(FourCCText(type), "QVIN");
            EXPECT_EQ(FourCCText(creator), "QUEN");
            // Both sides are turned into lines of text, so a failure shows which resource differs.
            EXPECT_EQ(EngineLines(r), Lines(res));
            // By name, without regard to case, and by id.
            UHandle h = nullptr;
            EXPECT_EQ(RGetNamed(r, FourCC("icl8"), PName("BIG one").b, &h), noErr);
            ASSERT_TRUE(h);
            EXPECT_EQ(Bytes(h), std::string(5000, 'x'));
            EXPECT_EQ(RGet(r, FourCC("STR "), -5, &h), noErr);
            // The length is given because the data starts with a zero byte, which would end a
            // plain C string at once.
            EXPECT_EQ(Bytes(h), std::string("\0\1\2", 3));
            // h still holds the last resource here, so the null checked next shows that a failed
            // get clears it.
            EXPECT_EQ(RGet(r, FourCC("STR "), 129, &h), rNotFound);
            EXPECT_EQ(h, nullptr);
            EXPECT_EQ(RCloseFile(r), noErr);
            // An embedded file is found only by a read-only open.
            r = 1;
            EXPECT_EQ(ROpenFile(P("fixture.rsc"), kRsrcReadWrite, &r, nullptr, nullptr),
                      c.prefix ? rFNotFound : noErr);
            if (!c.prefix) {
                EXPECT_EQ(RCloseFile(r), noErr);
            }
            // r was set to 1 before the call, so 0 shows that the refused open wrote it.
            if (c.prefix) {
                EXPECT_EQ(r, 0u);
            }
        }
    }
}

TEST_F(ResourceTest, AnImageInMemoryOpensLikeItsFile) {
    if (!HavePython()) GTEST_SKIP() << "python3 is not installed";
    std::vector<Res> res = SampleResources();
    for (int prefix : {0, 64}) {
        PyWrite(Describe(3, "QVIN", "QUEN", prefix, res), "image.rsc");
        // The whole file in a handle. A successful open takes the handle over, so it is not
        // disposed in this loop.
        UHandle image = NewData(Get("image.rsc"));
        RsrcRefnum r = 0;
        ASSERT_EQ(ROpenFileEx(nullptr, kRsrcReadOnly, &r, nullptr, nullptr, image, kRsrcImageExpanded), noErr);
        EXPECT_EQ(EngineLines(r), Lines(res));
        UHandle h = NewData("x");
        // An image cannot be written back and takes no additions. The refused handle remains the
        // caller's and is disposed on the next line.
        EXPECT_EQ(RAdd(h, r, FourCC("TEST"), 1, nullptr), fNoPerm);
        AZDisposeHandle(h);
        EXPECT_EQ(RCloseFile(r), noErr);  // the image went with it
    }
    // An image kind other than 1 or 3 is a programming error.
    ReportRecorder rec;
    // The file is the one left by the last round of the loop.
    UHandle image = NewData(Get("image.rsc"));
    RsrcRefnum r = 0;
    EXPECT_EQ(ROpenFileEx(nullptr, kRsrcReadOnly, &r, nullptr, nullptr, image, 2), rFNotFound);
    EXPECT_EQ(rec.Reports(), 1);
    // The report names its place as text, and this string is matched literally.
    EXPECT_TRUE(rec.Saw("\"resource\" line 436"));
    // A refused open does not take the image over, so it has to be freed here.
    AZDisposeHandle(image);
}

TEST_F(ResourceTest, FilesTheEngineWritesAreReadByTheIndependentReader) {
    if (!HavePython()) GTEST_SKIP() << "python3 is not installed";
    ASSERT_EQ(RCreateFile(P("made.rsc"), 0, FourCC("QUEN"), FourCC("QVRS"), 0), noErr);
    // Creating over an existing file is refused, and the line after shows that the first file is
    // intact and has no resources.
    EXPECT_EQ(RCreateFile(P("made.rsc"), 0, FourCC("QUEN"), FourCC("QVRS"), 0), fDupPath);
    EXPECT_EQ(PyRead("made.rsc"), std::vector<std::string>{Header(3, "QVRS", "QUEN", 0)});
    RsrcRefnum r = 0;
    ASSERT_EQ(ROpenFile(P("made.rsc"), kRsrcReadWrite, &r, nullptr, nullptr), noErr);
    std::vector<Res> res = SampleResources();
    for (Res& x : res) {
        // A successful add gives the handle to the file, which is why none is kept or disposed
        // here.
        ASSERT_EQ(RAdd(NewData(x.data), r, FourCC(x.type.c_str()), x.id, x.named ? PName(x.name).b : nullptr), noErr);
        x.attrs = kResChanged;  // added resources are changed until written
    }
    EXPECT_EQ(EngineLines(r), Lines(res));
    ASSERT_EQ(RCloseFile(r), noErr);
    // The close wrote everything, so the changed mark is gone from what the file should hold.
    for (Res& x : res) x.attrs &= ~kResChanged;
    std::vector<std::string> want = {Header(3, "QVRS", "QUEN", 0)};
    for (const std::string& l : Lines(res)) want.push_back(l);
    EXPECT_EQ(PyRead("made.rsc"), want);

    // Header, blocks padded to 4 from offset 32, then the map.
    std::string b = Get("made.rsc");
    uint32_t blocks = 0;
    // A block is a 4-byte length and the data padded to a multiple of 4. Five bytes take 4 + 8 =
    // 12, and empty data takes 4.
    for (const Res& x : res) blocks += 4 + ((static_cast<uint32_t>(x.data.size()) + 3) & ~3u);
    // The header words used here, big-endian: 16 is the map's offset, 20 its size, 24 the data
    // section's offset and 28 its size.
    EXPECT_EQ(BE(b, 24), 32u);
    EXPECT_EQ(BE(b, 28), blocks);
    EXPECT_EQ(BE(b, 16), 32u + blocks);
    // The map is the last thing in the file, with nothing after it.
    EXPECT_EQ(b.size(), static_cast<size_t>(BE(b, 16)) + BE(b, 20));

    ASSERT_EQ(ROpenFile(P("made.rsc"), kRsrcReadOnly, &r, nullptr, nullptr), noErr);
    EXPECT_EQ(EngineLines(r), Lines(res));
    EXPECT_EQ(RCloseFile(r), noErr);
}

// Adds, removes, changes, write-backs, closes and reopens against a model;
// after every write-back the independent reader must see the model.
TEST_F(ResourceTest, RandomEditsMatchTheModelAfterEveryWriteBack) {
    if (!HavePython()) GTEST_SKIP() << "python3 is not installed";
    // The seed is fixed and the generator's sequence is set by the standard, so a failing step
    // comes back on the next run.
    std::mt19937 rng(20261226);
    auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    const char* types[] = {"AAAA", "BBBB", "CCCC", "STR#"};
    // What the engine should hold, with the changed marks. A write-back clears the marks here as
    // it does in the engine.
    std::vector<Res> model;
    ASSERT_EQ(RCreateFile(P("model.rsc"), 0, FourCC("QUEN"), FourCC("QVRS"), 0), noErr);
    RsrcRefnum r = 0;
    ASSERT_EQ(ROpenFile(P("model.rsc"), kRsrcReadWrite, &r, nullptr, nullptr), noErr);
    int checks = 0;
    // Compares the file on disk with the model. It is valid only right after a write-back, since
    // until then the file lags behind the edits.
    auto check = [&]() {
        std::vector<Res> written = model;
        for (Res& x : written) x.attrs &= ~kResChanged;
        std::vector<std::string> want = {Header(3, "QVRS", "QUEN", 0)};
        for (const std::string& l : Lines(written)) want.push_back(l);
        ASSERT_EQ(PyRead("model.rsc"), want);
        // Compacted: the data section holds the live blocks and nothing else.
        std::string b = Get("model.rsc");
        uint32_t blocks = 0;
        for (const Res& x : written) blocks += 4 + ((static_cast<uint32_t>(x.data.size()) + 3) & ~3u);
        if (!written.empty()) {
            EXPECT_EQ(BE(b, 28), blocks);
        }
        // Without resources there is no map either, just the 32-byte header.
        if (written.empty()) {
            EXPECT_EQ(b.size(), 32u);
        }
        ++checks;
    };
    for (int step = 0; step < 400; ++step) {
        // Out of 100: 40 add, 20 remove, 15 change, 7 release, 10 write back with the file open,
        // and 8 close and reopen. An empty model always adds, since the other edits need a
        // resource to work on.
        uint32_t op = pick(100);
        if (op < 40 || model.empty()) {
            Res x;
            x.type = types[pick(4)];
            // Ids run from -20 to 39 over four types, so negative ids occur and some additions hit
            // a pair that is taken.
            x.id = static_cast<int32_t>(pick(60)) - 20;
            x.named = pick(3) == 0;
            x.name = x.named ? "n" + std::to_string(step) : "";
            x.attrs = kResChanged;
            // A third of the blocks can reach 5999 bytes and the rest stay below 40, so
            // write-backs have to move both large and small blocks. Empty data can occur too.
            x.data = std::string(pick(3) == 0 ? pick(6000) : pick(40), static_cast<char>('a' + pick(26)));
            // Worked out from the model before the call, so the expected result does not lean on
            // the engine.
            bool used = std::any_of(model.begin(), model.end(),
                                    [&](const Res& m) { return m.type == x.type && m.id == x.id; });
            UHandle h = NewData(x.data);
            MgErr err = RAdd(h, r, FourCC(x.type.c_str()), x.id, x.named ? PName(x.name).b : nullptr);
            ASSERT_EQ(err, used ? rAddFailed : noErr) << "step " << step;
            // A refused add leaves the handle with the caller; an accepted one belongs to the
            // file.
            if (used)
                AZDisposeHandle(h);
            else
                model.push_back(x);
        } else if (op < 60) {
            size_t i = pick(static_cast<uint32_t>(model.size()));
            UHandle h = nullptr;
            ASSERT_EQ(RGet(r, FourCC(model[i].type.c_str()), model[i].id, &h), noErr);
            // Removing takes the resource out of the file but does not free its handle, so it is
            // disposed next.
            ASSERT_EQ(RRemove(h, r), noErr);
            AZDisposeHandle(h);
            model.erase(model.begin() + static_cast<long>(i));
        } else if (op < 75) {
            // Changed in place (a loaded handle keeps its size).
            size_t i = pick(static_cast<uint32_t>(model.size()));
            UHandle h = nullptr;
            ASSERT_EQ(RGet(r, FourCC(model[i].type.c_str()), model[i].id, &h), noErr);
            // Empty data has no first byte to change, so the step ends with the resource merely
            // loaded.
            if (model[i].data.empty()) continue;
            char c = static_cast<char>('A' + pick(26));
            model[i].data[0] = c;
            (*h)[0] = static_cast<uint8_t>(c);
            ASSERT_EQ(RChanged(h), noErr);
            model[i].attrs |= kResChanged;
            // One change in three is written at once. That write clears the mark before any
            // write-back of the whole file.
            if (pick(3) == 0) {
                ASSERT_EQ(RWrite(h), noErr);
                model[i].attrs &= ~kResChanged;
            }
        } else if (op < 82) {
            // Released when unchanged, so that the next get reads the file.
            size_t i = pick(static_cast<uint32_t>(model.size()));
            UHandle h = nullptr;
            ASSERT_EQ(RGet(r, FourCC(model[i].type.c_str()), model[i].id, &h), noErr);
            // Releasing a changed resource is an argument error that files a report, so such a
            // step only loads.
            if (!(model[i].attrs & kResChanged)) {
                ASSERT_EQ(RRelease(h), noErr);
            }
        } else if (op < 92) {
            ASSERT_EQ(RUpdateFile(r), noErr);
            for (Res& x : model) x.attrs &= ~kResChanged;
            // The file is still open for writing in the engine while the reader looks at it.
            check();
        } else {
            ASSERT_EQ(RCloseFile(r), noErr);
            for (Res& x : model) x.attrs &= ~kResChanged;
            check();
            ASSERT_EQ(ROpenFile(P("model.rsc"), kRsrcReadWrite, &r, nullptr, nullptr), noErr);
            // After the reopen the engine's list comes from the file and not from memory.
            ASSERT_EQ(EngineLines(r), Lines(model));
        }
    }
    ASSERT_EQ(RCloseFile(r), noErr);
    for (Res& x : model) x.attrs &= ~kResChanged;
    check();
    // Guards the test itself: with too few write-backs drawn, the run would prove little.
    EXPECT_GT(checks, 20);
}

// ---- references that share a block ----

uint32_t BlockBytes(const std::string& data) { return 4 + ((static_cast<uint32_t>(data.size()) + 3) & ~3u); }

// A file of the writer's where references share blocks; each edit is
// followed by a close. Every resource must read back as the model says,
// each distinct block be written once (the data section holds just them)
// and references that shared a block and were not changed share it still.
TEST_F(ResourceTest, SharedBlocksAreWrittenOnceAndStayShared) {
    if (!HavePython()) GTEST_SKIP() << "python3 is not installed";
    // The last field, where given, is the index of the resource whose block is shared: DATA 2 and
    // TEXT 7 use the block of DATA 1 at index 1. Six resources therefore have four blocks.
    const std::vector<Res> file = {
        {"AAAA", 1, false, "", 0, "first block"},
        {"DATA", 1, true, "one", 0, "the shared bytes"},
        {"DATA", 2, false, "", 0, "the shared bytes", 1},
        {"DATA", 3, false, "", 0, "next one"},
        {"TEXT", 7, true, "seven", 0, "the shared bytes", 1},
        {"DATA", 4, false, "", 0, "last"},
    };
    // The model: the resources and, for each, the index of its block.
    struct Model {
        std::vector<Res> res;
        // The numbers are labels: equal numbers mean one block. They are not renumbered when a
        // resource is removed, and edits use 98, 99 and 100 upwards for blocks that the file did
        // not have.
        std::vector<int> block;
    };
    auto get = [](RsrcRefnum r, const char* type, int32_t id) {
        UHandle h = nullptr;
        // A lambda that returns a value can use only the EXPECT form, since a failed ASSERT
        // returns without one.
        EXPECT_EQ(RGet(r, FourCC(type), id, &h), noErr);
        return h;
    };
    auto change = [&](RsrcRefnum r, Model& m, size_t i, bool writeNow) {
        UHandle h = get(r, m.res[i].type.c_str(), m.res[i].id);
        (*h)[0] = 'X';
        m.res[i].data[0] = 'X';
        // The resource gets a block of its own: the other sharers have to keep the old bytes.
        m.block[i] = 100 + static_cast<int>(i);
        ASSERT_EQ(RChanged(h), noErr);
        if (writeNow) {
            ASSERT_EQ(RWrite(h), noErr);
        }
    };
    auto remove = [&](RsrcRefnum r, Model& m, size_t i) {
        UHandle h = get(r, m.res[i].type.c_str(), m.res[i].id);
        ASSERT_EQ(RRemove(h, r), noErr);
        AZDisposeHandle(h);
        // Both lists lose the same index, so that a resource and its block label stay side by
        // side.
        m.res.erase(m.res.begin() + static_cast<long>(i));
        m.block.erase(m.block.begin() + static_cast<long>(i));
    };
    struct Edit {
        const char* what;
        std::function<void(RsrcRefnum, Model&)> run;
    } edits[] = {
        {"one more resource",
         [](RsrcRefnum r, Model& m) {
             // The new block needs room behind the old ones, so the map behind them has to move.
             ASSERT_EQ(RAdd(NewData("added"), r, FourCC("NEW "), 1, nullptr), noErr);
             m.res.push_back({"NEW ", 1, false, "", 0, "added"});
             m.block.push_back(99);
         }},
        {"the first block removed", [&](RsrcRefnum r, Model& m) { remove(r, m, 0); }},
        {"a sharer loaded, then the first block removed",
         [&](RsrcRefnum r, Model& m) {
             // Loaded first, so that one sharer is in memory and the other only in the file when
             // their block moves down.
             EXPECT_EQ(Bytes(get(r, "DATA", 2)), "the shared bytes");
             remove(r, m, 0);
         }},
        {"a sharer changed", [&](RsrcRefnum r, Model& m) { change(r, m, 2, false); }},
        {"a sharer changed and written at once",
         [&](RsrcRefnum r, Model& m) {
             // The changed sharer is written at once as a separate block, and then another
             // resource is added, before the close compacts the file.
             change(r, m, 4, true);
             ASSERT_EQ(RAdd(NewData("more"), r, FourCC("DATA"), 9, nullptr), noErr);
             m.res.push_back({"DATA", 9, false, "", 0, "more"});
             m.block.push_back(98);
         }},
        {"the owner of the shared block removed", [&](RsrcRefnum r, Model& m) { remove(r, m, 1); }},
    };
    for (const Edit& e : edits) {
        SCOPED_TRACE(e.what);
        // Written anew for each edit, so the edits do not build on one another.
        PyWrite(Describe(3, "QVRS", "QUEN", 0, file), "shared.rsc");
        Model m{file, {}};
        // Sharers take their owner's index and the others their own: 0, 1, 1, 3, 1, 5.
        for (size_t i = 0; i < file.size(); ++i) m.block.push_back(file[i].share >= 0 ? file[i].share : static_cast<int>(i));
        RsrcRefnum r = 0;
        ASSERT_EQ(ROpenFile(P("shared.rsc"), kRsrcReadWrite, &r, nullptr, nullptr), noErr);
        e.run(r, m);
        ASSERT_EQ(RCloseFile(r), noErr);

        std::vector<std::string> want = {Header(3, "QVRS", "QUEN", 0)};
        for (const std::string& l : Lines(m.res)) want.push_back(l);
        uint32_t dataSize = 0;
        // Where the reader found each resource's block, by type and id, such as "DATA 2".
        std::map<std::string, uint32_t> at;
        EXPECT_EQ(PyReadLayout("shared.rsc", &at, &dataSize), want);
        ASSERT_EQ(ROpenFile(P("shared.rsc"), kRsrcReadOnly, &r, nullptr, nullptr), noErr);
        EXPECT_EQ(EngineLines(r), Lines(m.res));
        EXPECT_EQ(RCloseFile(r), noErr);

        std::map<int, uint32_t> blockAt;
        uint32_t blocks = 0;
        for (size_t i = 0; i < m.res.size(); ++i) {
            std::string key = m.res[i].type + " " + std::to_string(m.res[i].id);
            ASSERT_TRUE(at.count(key)) << key;
            // The first resource with a label records the block's place; emplace changes nothing
            // for later ones, which must then lie at the recorded place.
            auto [it, fresh] = blockAt.emplace(m.block[i], at[key]);
            // A shared block counts once. After the first edit the sum is 16 + 20 + 12 + 8 + 12 =
            // 68 bytes, with the 20 for "the shared bytes" in it a single time.
            if (fresh) blocks += BlockBytes(m.res[i].data);
            EXPECT_EQ(it->second, at[key]) << key << " no longer shares its block";
        }
        EXPECT_EQ(dataSize, blocks);
    }
}

// Blocks that overlap without being equal, or a data section that starts
// inside the header, cannot be compacted in place: a writable open refuses
// them and leaves the file as it was; a read-only open reads them.
TEST_F(ResourceTest, OverlappingBlocksRefuseAWritableOpen) {
    if (!HavePython()) GTEST_SKIP() << "python3 is not installed";
    // DATA 2 points 4 bytes into the block of DATA 1, at the data. That data begins with the bytes
    // 0, 0, 0, 4, which read as a length of 4, so DATA 2 is "abcd".
    std::vector<Res> file = {
        {"DATA", 1, false, "", 0, std::string("\0\0\0\4abcdtail", 12)},
        {"DATA", 2, false, "", 0, "", -1, 0, 4},
        {"DATA", 3, false, "", 0, "after"},
    };
    PyWrite(Describe(3, "QVRS", "QUEN", 0, file), "overlap.rsc");
    MakeGoodFile();
    // The good file with its data section 4 bytes earlier, inside the
    // header: every block is where it was.
    std::string inHeader = Get("good.rsc");
    // The map's word at 44 is the offset of the type list, counted from the start of the map.
    const uint32_t M = BE(inHeader, 16), TL = M + BE(inHeader, M + 44);
    // The map begins with a copy of the header, so both places have to be changed alike.
    for (uint32_t at : {24u, M + 24}) SetBE(inHeader, at, 28);
    for (uint32_t at : {28u, M + 28}) SetBE(inHeader, at, BE(inHeader, at) + 4);
    // The count word holds the number of types minus 1, hence the <= here and in the loop over
    // references.
    for (uint32_t t = 0; t <= BE(inHeader, TL); ++t) {
        // A type entry is 12 bytes behind the 4-byte count: its word at 4 is the number of
        // references minus 1, and its word at 8 is the offset of their list from the type list.
        uint32_t e = TL + 4 + 12 * t, list = TL + BE(inHeader, e + 8);
        // A reference is 20 bytes with the block's offset at 12. The section starts 4 bytes
        // earlier, so the offset grows by 4 and the block stays put: 28 + (x + 4) = 32 + x.
        for (uint32_t i = 0; i <= BE(inHeader, e + 4); ++i) SetBE(inHeader, list + 20 * i + 12, BE(inHeader, list + 20 * i + 12) + 4);
    }
    Put("inheader.rsc", inHeader);
    struct Case {
        const char* rel;
        const char* type;
        int32_t id;
        std::string data;
    } cases[] = {
        {"overlap.rsc", "DATA", 2, "abcd"},
        {"inheader.rsc", "AAAA", 1, "hello"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rel);
        std::string before = Get(c.rel);
        // Not 0 before the call, so the check below shows that a refused open clears it.
        RsrcRefnum r = 7;
        EXPECT_EQ(ROpenFile(P(c.rel), kRsrcReadWrite, &r, nullptr, nullptr), fIOErr);
        EXPECT_EQ(r, 0u);
        EXPECT_EQ(Get(c.rel), before);
        FileRefnum fd = nullptr;
        // Opening with all sharing denied would fail if the refused open still held the file.
        ASSERT_EQ(FMOpen(&fd, P(c.rel), openReadWrite, denyReadWrite), noErr);  // nothing left open
        FMClose(fd);
        ASSERT_EQ(ROpenFile(P(c.rel), kRsrcReadOnly, &r, nullptr, nullptr), noErr);
        UHandle h = nullptr;
        ASSERT_EQ(RGet(r, FourCC(c.type), c.id, &h), noErr);
        EXPECT_EQ(Bytes(h), c.data);
        EXPECT_EQ(RCloseFile(r), noErr);
    }
}

// The write-back oracle over files of the writer's with shared blocks:
// random edits and write-backs; after each, every resource that was not
// changed reads the same bytes (through the engine and the reader), and
// the data section holds each distinct block once.
TEST_F(ResourceTest, WriteBackKeepsEveryUnchangedResourceOfSharedFiles) {
    if (!HavePython()) GTEST_SKIP() << "python3 is not installed";
    std::mt19937 rng(13);
    auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    const char* types[] = {"AAAA", "BBBB", "CCCC"};
    int writeBacks = 0;
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<Res> file;
        std::vector<int> block;  // index of each resource's block
        int n = 1 + static_cast<int>(pick(10));
        for (int i = 0; i < n; ++i) {
            Res x;
            x.type = types[pick(3)];
            // Draws again until the pair of type and id is unused, as no two resources of a file
            // may have the same pair.
            do x.id = static_cast<int32_t>(pick(40)) - 10;
            while (std::any_of(file.begin(), file.end(), [&](const Res& o) { return o.type == x.type && o.id == x.id; }));
            x.named = pick(3) == 0;
            x.name = x.named ? "n" + std::to_string(i) : "";
            x.attrs = 0;
            // Only resources with a block of their own can be shared, so share never leads to
            // another sharer.
            std::vector<int> owners;
            for (int j = 0; j < i; ++j)
                if (file[static_cast<size_t>(j)].share < 0) owners.push_back(j);
            if (!owners.empty() && pick(3) == 0) {
                x.share = owners[pick(static_cast<uint32_t>(owners.size()))];
                // The model needs the bytes too, since a sharer is compared like any other
                // resource.
                x.data = file[static_cast<size_t>(x.share)].data;
                block.push_back(x.share);
            } else {
                x.data = std::string(pick(5) == 0 ? pick(3000) : pick(30), static_cast<char>('a' + pick(26)));
                block.push_back(i);
            }
            file.push_back(x);
        }
        PyWrite(Describe(3, "QVRS", "QUEN", 0, file), "oracle.rsc");
        std::vector<Res> model = file;
        // share is an index into file and would point at the wrong resource once the model loses
        // one. From here on the block list alone tells who shares.
        for (Res& x : model) x.share = -1;
        RsrcRefnum r = 0;
        ASSERT_EQ(ROpenFile(P("oracle.rsc"), kRsrcReadWrite, &r, nullptr, nullptr), noErr);
        // Labels for new blocks, well clear of the indexes 0 to 9 that the file's own blocks use.
        int fresh = 1000;
        for (int wb = 0; wb < 3; ++wb) {
            // One to four edits before each write-back.
            for (int k = static_cast<int>(pick(4)); k >= 0; --k) {
                // 0 adds, 1 removes, 2 changes, 3 changes and writes at once, 4 releases if
                // unchanged, and 5 only loads and compares. With empty data, 2 and 3 also only
                // load.
                uint32_t op = pick(6);
                size_t i = model.empty() ? 0 : pick(static_cast<uint32_t>(model.size()));
                UHandle h = nullptr;
                if (op == 0 || model.empty()) {
                    // The id is 1100 or more, beyond the -10 to 29 of the file, so this add cannot
                    // meet a pair in use.
                    Res x{types[pick(3)], static_cast<int32_t>(100 + fresh), false, "", 0, std::string(pick(20), 'z')};
                    ASSERT_EQ(RAdd(NewData(x.data), r, FourCC(x.type.c_str()), x.id, nullptr), noErr);
                    model.push_back(x);
                    block.push_back(fresh++);
                    continue;
                }
                ASSERT_EQ(RGet(r, FourCC(model[i].type.c_str()), model[i].id, &h), noErr);
                // Holds for each resource picked, also when an earlier write-back has moved its
                // block.
                ASSERT_EQ(Bytes(h), model[i].data);
                if (op == 1) {
                    ASSERT_EQ(RRemove(h, r), noErr);
                    AZDisposeHandle(h);
                    model.erase(model.begin() + static_cast<long>(i));
                    block.erase(block.begin() + static_cast<long>(i));
                } else if (op <= 3 && !model[i].data.empty()) {
                    char c = static_cast<char>('A' + pick(26));
                    (*h)[0] = static_cast<uint8_t>(c);
                    model[i].data[0] = c;
                    // A changed resource leaves the block it shared; the others keep their label
                    // and must keep their place.
                    block[i] = fresh++;
                    ASSERT_EQ(RChanged(h), noErr);
                    if (op == 3) {
                        ASSERT_EQ(RWrite(h), noErr);
                    }
                } else if (op == 4) {
                    uint32_t attrs = 0;
                    // The model does not track the changed mark here, so the engine is asked.
                    // Releasing a changed resource would be an error.
                    ASSERT_EQ(RGetAttrs(h, &attrs), noErr);
                    if (!(attrs & kResChanged)) {
                        ASSERT_EQ(RRelease(h), noErr);
                    }
                }
            }
            // The third write-back of a round is a close in every case; the first two may leave
            // the file open.
            bool close = wb == 2 || pick(2);
            ASSERT_EQ(close ? RCloseFile(r) : RUpdateFile(r), noErr);
            ++writeBacks;
            // Added resources were entered without the mark, but the check compares with the file,
            // where none has attributes.
            for (Res& x : model) x.attrs = 0;
            std::vector<std::string> want = {Header(3, "QVRS", "QUEN", 0)};
            for (const std::string& l : Lines(model)) want.push_back(l);
            uint32_t dataSize = 0;
            std::map<std::string, uint32_t> at;
            ASSERT_EQ(PyReadLayout("oracle.rsc", &at, &dataSize), want);
            std::map<int, uint32_t> blockAt;
            uint32_t blocks = 0;
            for (size_t j = 0; j < model.size(); ++j) {
                std::string key = model[j].type + " " + std::to_string(model[j].id);
                auto [it, first] = blockAt.emplace(block[j], at[key]);
                if (first) blocks += BlockBytes(model[j].data);
                EXPECT_EQ(it->second, at[key]) << key;
            }
            EXPECT_EQ(dataSize, blocks);
            if (close) {
                ASSERT_EQ(ROpenFile(P("oracle.rsc"), kRsrcReadWrite, &r, nullptr, nullptr), noErr);
                // The next edits then start from what the engine read back.
                ASSERT_EQ(EngineLines(r), Lines(model));
            }
        }
        ASSERT_EQ(RCloseFile(r), noErr);
    }
    EXPECT_EQ(writeBacks, 10 * 3);
}

// ---- adding, removing and the map's order ----

TEST_F(ResourceTest, AddingKeepsIdsSortedAndRefusesWhatCannotBeAdded) {
    ASSERT_EQ(RCreateFile(P("a.rsc"), 0, FourCC("QUEN"), FourCC("QVRS"), 0), noErr);
    RsrcRefnum r = 0;
    ASSERT_EQ(ROpenFile(P("a.rsc"), kRsrcReadWrite, &r, nullptr, nullptr), noErr);
    UHandle h300 = NewData("300"), h100 = NewData("100"), h200 = NewData("200");
    // Added in the order 300, 100, 200; the loop below finds them by index in id order.
    EXPECT_EQ(RAdd(h300, r, FourCC("TEST"), 300, nullptr), noErr);
    EXPECT_EQ(RAdd(h100, r, FourCC("TEST"), 100, PName("hundred").b), noErr);
    EXPECT_EQ(RAdd(h200, r, FourCC("TEST"), 200, nullptr), noErr);
    for (int32_t i = 1; i <= 3; ++i) {
        UHandle h = nullptr;
        ASSERT_EQ(RGetInd(r, FourCC("TEST"), i, &h), noErr);
        EXPECT_EQ(Bytes(h), std::to_string(i * 100));
    }
    UHandle h = nullptr;
    // Indexes start at 1, so 0 is out of range just as 4 is.
    EXPECT_EQ(RGetInd(r, FourCC("TEST"), 0, &h), rNotFound);
    EXPECT_EQ(RGetInd(r, FourCC("TEST"), 4, &h), rNotFound);

    // This handle is refused several times below and never becomes a resource, so the test
    // disposes it itself.
    UHandle dup = NewData("dup");
    EXPECT_EQ(RAdd(dup, r, FourCC("TEST"), 200, nullptr), rAddFailed);
    EXPECT_EQ(RAdd(h200, r, FourCC("OTHR"), 1, nullptr), rAddFailed);  // already a resource
    EXPECT_EQ(RAdd(nullptr, r, FourCC("TEST"), 5, nullptr), rAddFailed);
    // An unknown file number is told apart from a bad resource by its own error.
    EXPECT_EQ(RAdd(dup, 12345, FourCC("TEST"), 5, nullptr), rFNotFound);
    int32_t count = 0;
    EXPECT_EQ(RCount(r, FourCC("TEST"), &count), noErr);
    EXPECT_EQ(count, 3);
    // A type that does not occur counts 0 and is not an error.
    EXPECT_EQ(RCount(r, FourCC("OTHR"), &count), noErr);
    EXPECT_EQ(count, 0);

    // Removing: a protected resource stays; the handle becomes the caller's.
    EXPECT_EQ(RSetAttrs(h100, kResProtected | kResChanged), noErr);
    EXPECT_EQ(RRemove(h100, r), rNotFound);
    EXPECT_EQ(RRemove(nullptr, r), rAddFailed);
    EXPECT_EQ(RRemove(dup, r), rNotFound);
    EXPECT_EQ(RRemove(h200, r), noErr);
    // Once removed, the handle is an ordinary one and has no resource information.
    EXPECT_EQ(RGetInfo(h200, nullptr, nullptr, nullptr), rNotFound);
    EXPECT_EQ(RAdd(h200, r, FourCC("TEST"), 200, nullptr), noErr);  // and can be added again
    // Takes the protection off and keeps the changed mark for the close that follows.
    EXPECT_EQ(RSetAttrs(h100, kResChanged), noErr);
    EXPECT_EQ(RCloseFile(r), noErr);
    AZDisposeHandle(dup);

    // Read-only files take no edits.
    ASSERT_EQ(ROpenFile(P("a.rsc"), kRsrcReadOnly, &r, nullptr, nullptr), noErr);
    // The close ended the old handles' use as resources, so the resource is fetched again from the
    // file.
    ASSERT_EQ(RGet(r, FourCC("TEST"), 100, &h), noErr);
    EXPECT_EQ(RChanged(h), fNoPerm);
    EXPECT_EQ(RSetAttrs(h, 0), fNoPerm);
    EXPECT_EQ(RRemove(h, r), fNoPerm);
    UHandle more = NewData("m");
    EXPECT_EQ(RAdd(more, r, FourCC("TEST"), 1, nullptr), fNoPerm);
    AZDisposeHandle(more);
    int32_t id = 0;
    ResType type = 0;
    // Room for the longest counted string: a length byte and 255 characters.
    uint8_t name[256];
    EXPECT_EQ(RGetInfo(h, &id, &type, name), noErr);
    EXPECT_EQ(id, 100);
    EXPECT_EQ(FourCCText(type), "TEST");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(name + 1), name[0]), "hundred");
    EXPECT_EQ(RCloseFile(r), noErr);
}

TEST_F(ResourceTest, EmptyFilesAndRemovingTheLastResource) {
    ASSERT_EQ(RCreateFile(P("e.rsc"), 0, FourCC("QUEN"), FourCC("QVRS"), 0), noErr);
    // A new file is the header alone, without a map.
    EXPECT_EQ(Get("e.rsc").size(), 32u);
    RsrcRefnum r = 0;
    ASSERT_EQ(ROpenFile(P("e.rsc"), kRsrcReadWrite, &r, nullptr, nullptr), noErr);
    int32_t n = -1;
    EXPECT_EQ(RCountTypes(r, &n), noErr);
    EXPECT_EQ(n, 0);
    UHandle h = nullptr;
    EXPECT_EQ(RGet(r, FourCC("TEST"), 1, &h), rNotFound);
    EXPECT_EQ(RUniqueID(r, FourCC("TEST")), kRsrcFirstUniqueID);
    // Preset, so that the 0 expected next shows the failed call clearing it.
    ResType type = 1;
    EXPECT_EQ(RGetIndType(r, &type, 1), rNotFound);
    EXPECT_EQ(type, 0u);
    // All three have the name "x": names need not be unique, only pairs of type and id.
    for (int32_t id : {1, 2, 3}) ASSERT_EQ(RAdd(NewData(std::string(100, 'a')), r, FourCC("TEST"), id, PName("x").b), noErr);
    ASSERT_EQ(RCloseFile(r), noErr);
    // The three blocks alone take 3 * 104 = 312 bytes.
    EXPECT_GT(Get("e.rsc").size(), 300u);
    ASSERT_EQ(ROpenFile(P("e.rsc"), kRsrcReadWrite, &r, nullptr, nullptr), noErr);
    // The middle one goes first, then the first and the last, so the removals do not follow the
    // order of the ids.
    for (int32_t id : {2, 1, 3}) {
        ASSERT_EQ(RGet(r, FourCC("TEST"), id, &h), noErr);
        ASSERT_EQ(RRemove(h, r), noErr);
        AZDisposeHandle(h);
    }
    ASSERT_EQ(RCloseFile(r), noErr);
    std::string b = Get("e.rsc");
    // Removing the last resource shrinks the file to what RCreateFile made: no data, no map.
    ASSERT_EQ(b.size(), 32u);
    EXPECT_EQ(BE(b, 16), 32u);
    EXPECT_EQ(BE(b, 20), 0u);
    EXPECT_EQ(BE(b, 24), 32u);
    EXPECT_EQ(BE(b, 28), 0u);
    ASSERT_EQ(ROpenFile(P("e.rsc"), kRsrcReadOnly, &r, nullptr, nullptr), noErr);
    EXPECT_EQ(RCountTypes(r, &n), noErr);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(RCloseFile(r), noErr);
}

TEST_F(ResourceTest, UniqueIdsStartFromTheSharedCounter) {
    ASSERT_EQ(RCreateFile(P("u.rsc"), 0, FourCC("QUEN"), FourCC("QVRS"), 0), noErr);
    RsrcRefnum r = 0;
    ASSERT_EQ(ROpenFile(P("u.rsc"), kRsrcReadWrite, &r, nullptr, nullptr), noErr);
    // The search begins at the counter's value before it steps and passes over ids in use. From
    // 128 it skips 128 and 129 and gives 130; from 131 it gives 132. An id is not reserved by
    // being returned, so 130 comes three times.
    for (int32_t id : {128, 129, 131}) ASSERT_EQ(RAdd(NewData("x"), r, FourCC("TEST"), id, nullptr), noErr);
    EXPECT_EQ(RUniqueID(r, FourCC("TEST")), 130);  // counter 128 -> 129
    EXPECT_EQ(RUniqueID(r, FourCC("TEST")), 130);  // not moved past the id: 129 -> 130
    EXPECT_EQ(RUniqueID(r, FourCC("TEST")), 130);  // 130 -> 131
    EXPECT_EQ(RUniqueID(r, FourCC("TEST")), 132);  // 131 -> 132
    EXPECT_EQ(RUniqueID(r, FourCC("NONE")), 132);  // an unused type: the counter
    // 0 is the answer for a file number that is not open.
    EXPECT_EQ(RUniqueID(0, FourCC("TEST")), 0);
    EXPECT_EQ(RCloseFile(r), noErr);
}

TEST_F(ResourceTest, OperationsOnLoadedResources) {
    ASSERT_EQ(RCreateFile(P("o.rsc"), 0, FourCC("QUEN"), FourCC("QVRS"), 0), noErr);
    RsrcRefnum r = 0;
    ASSERT_EQ(ROpenFile(P("o.rsc"), kRsrcReadWrite, &r, nullptr, nullptr), noErr);
    ASSERT_EQ(RAdd(NewData("first"), r, FourCC("DATA"), 1, nullptr), noErr);
    ASSERT_EQ(RAdd(NewData("second!"), r, FourCC("DATA"), 2, nullptr), noErr);
    // Written, so both resources start the test unchanged.
    ASSERT_EQ(RUpdateFile(r), noErr);
    UHandle h1 = nullptr, h2 = nullptr;
    ASSERT_EQ(RGet(r, FourCC("DATA"), 1, &h1), noErr);
    ASSERT_EQ(RGet(r, FourCC("DATA"), 2, &h2), noErr);
    int32_t size = 0;
    EXPECT_EQ(RSize(h2, &size), noErr);
    EXPECT_EQ(size, 7);
    EXPECT_EQ(RLoad(h1), noErr);
    // A value the call must overwrite, since the attributes are expected to be 0.
    uint32_t attrs = 9;
    EXPECT_EQ(RGetAttrs(h1, &attrs), noErr);
    EXPECT_EQ(attrs, 0u);

    // A changed resource is written at once at the end of the data section.
    (*h1)[0] = 'F';
    EXPECT_EQ(RChanged(h1), noErr);
    EXPECT_EQ(RGetAttrs(h1, &attrs), noErr);
    EXPECT_EQ(attrs, kResChanged);
    {
        ReportRecorder rec;
        // The edit exists only in memory, so giving up the handle now would lose it. Both calls
        // refuse and file a report.
        EXPECT_EQ(RRelease(h1), mgArgErr);  // changed: nothing freed
        EXPECT_EQ(RDetach(h1), mgArgErr);
        EXPECT_EQ(rec.Reports(), 2);
        EXPECT_TRUE(rec.Saw("\"resource\" line 2437"));
        EXPECT_TRUE(rec.Saw("\"resource\" line 2477"));
    }
    // Loading a resource that is already in memory must not bring back the old bytes; the write
    // that follows has to store 'F'.
    EXPECT_EQ(RLoad(h1), noErr);
    EXPECT_EQ(RWrite(h1), noErr);
    EXPECT_EQ(RGetAttrs(h1, &attrs), noErr);
    EXPECT_EQ(attrs, 0u);
    EXPECT_EQ(RWrite(h1), noErr);  // unchanged: nothing to do
    EXPECT_EQ(RRelease(h1), noErr);
    // The release freed the handle, so this get has to read the file, and "First" proves that the
    // write reached it.
    ASSERT_EQ(RGet(r, FourCC("DATA"), 1, &h1), noErr);
    EXPECT_EQ(Bytes(h1), "First");

    // Detached, the handle is the caller's; the next get loads a new one.
    EXPECT_EQ(RDetach(h2), noErr);
    // Detached, the handle is unknown to the manager, while the resource itself stays in the file.
    EXPECT_EQ(RLoad(h2), rNotFound);
    UHandle again = nullptr;
    ASSERT_EQ(RGet(r, FourCC("DATA"), 2, &again), noErr);
    EXPECT_NE(again, h2);
    EXPECT_EQ(Bytes(again), "second!");
    AZDisposeHandle(h2);
    {
        ReportRecorder rec;
        UHandle stray = NewData("stray");
        // The handle never belonged to a file. Its calls fail with rNotFound and set their outputs
        // to fixed values: size -1, id 0, type 0 and an empty name.
        EXPECT_EQ(RRelease(stray), rNotFound);
        EXPECT_TRUE(rec.Saw("Releasing a non-resource"));
        EXPECT_EQ(RSize(stray, &size), rNotFound);
        EXPECT_EQ(size, -1);
        int32_t id = 7;
        ResType type = 7;
        // A counted string "abc", so a length of 0 afterwards shows that the call cleared it.
        uint8_t name[256] = {3, 'a', 'b', 'c'};
        EXPECT_EQ(RGetInfo(stray, &id, &type, name), rNotFound);
        EXPECT_EQ(id, 0);
        EXPECT_EQ(type, 0u);
        EXPECT_EQ(name[0], 0);
        AZDisposeHandle(stray);
    }
    ASSERT_EQ(RCloseFile(r), noErr);
    ASSERT_EQ(ROpenFile(P("o.rsc"), kRsrcReadOnly, &r, nullptr, nullptr), noErr);
    ASSERT_EQ(RGet(r, FourCC("DATA"), 1, &h1), noErr);
    EXPECT_EQ(Bytes(h1), "First");
    uint32_t date = 0;
    int32_t readOnly = 5;
    EXPECT_EQ(RGetModDate(P("o.rsc"), r, &date, &readOnly), noErr);
    EXPECT_GT(date, 0u);
    EXPECT_EQ(readOnly, 0);
    {
        ReportRecorder rec;
        // The path is required even though the open file is given as well.
        EXPECT_EQ(RGetModDate(nullptr, r, nullptr, nullptr), mgArgErr);
        EXPECT_TRUE(rec.Saw("\"resource\" line 3810"));
    }
    EXPECT_EQ(RCloseFile(r), noErr);
    // The number is no longer valid after the first close, so a second close is an error and does
    // nothing.
    EXPECT_EQ(RCloseFile(r), rFNotFound);

    // Without a path, the engine's own program file is opened.
    EXPECT_EQ(ROpenFileOrApp(nullptr, kRsrcReadOnly, &r), fNotFound);
    fs::create_directories(Real("tb-rt/system"));
    // The resource file stands in as the program file, so the open without a path finds its
    // "second!".
    fs::copy_file(Real("o.rsc"), Real("tb-rt/system/rtcore.exe"));
    ASSERT_EQ(ROpenFileOrApp(nullptr, kRsrcReadOnly, &r), noErr);
    ASSERT_EQ(RGet(r, FourCC("DATA"), 2, &h1), noErr);
    EXPECT_EQ(Bytes(h1), "second!");
    EXPECT_EQ(RCloseFile(r), noErr);
}

TEST_F(ResourceTest, StringListsAndPaths) {
    ASSERT_EQ(RCreateFile(P("s.rsc"), 0, FourCC("QUEN"), FourCC("QVRS"), 0), noErr);
    RsrcRefnum r = 0;
    ASSERT_EQ(ROpenFile(P("s.rsc"), kRsrcReadWrite, &r, nullptr, nullptr), noErr);
    // A string list is a 2-byte count followed by strings with a length byte each. The first part
    // has an explicit length because it starts with a zero byte.
    std::string list = std::string("\0\3", 2) + "\3one" + "\3two" + "\5three";
    ASSERT_EQ(RAdd(NewData(list), r, FourCC("STR#"), 10, nullptr), noErr);
    // A count of 5 with only two strings there: cut short.
    ASSERT_EQ(RAdd(NewData(std::string("\0\5", 2) + "\1a\1b"), r, FourCC("STR#"), 11, nullptr), noErr);
    ASSERT_EQ(RAdd(NewData("\5hello"), r, FourCC("STR "), 3, nullptr), noErr);
    Path flat = P("s.rsc");
    // Without a buffer the call only returns the size needed; the second call fills a buffer of
    // that size.
    int32_t n = FFlattenPath(flat, nullptr);
    std::string fp(static_cast<size_t>(n), '\0');
    FFlattenPath(flat, fp.data());
    ASSERT_EQ(RAdd(NewData(fp), r, FourCC("PATH"), 1, nullptr), noErr);
    ASSERT_EQ(RAdd(NewData("not a path"), r, FourCC("PATH"), 2, nullptr), noErr);
    // The close writes the resources, so the reads below take them from the file.
    ASSERT_EQ(RCloseFile(r), noErr);

    ASSERT_EQ(ROpenFile(P("s.rsc"), kRsrcReadOnly, &r, nullptr, nullptr), noErr);
    uint8_t s[256];
    const char* want[] = {"one", "two", "three"};
    for (int32_t i = 1; i <= 3; ++i) {
        ASSERT_EQ(RGetIndString(r, s, 10, i), noErr);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(s + 1), s[0]), want[i - 1]);
    }
    for (int32_t i : {0, 4, -1}) {
        // Preset, so that the empty string shows the failed call clearing the buffer.
        s[0] = 9;
        EXPECT_EQ(RGetIndString(r, s, 10, i), rNotFound);
        EXPECT_EQ(s[0], 0);
    }
    EXPECT_EQ(RGetIndString(r, s, 11, 2), noErr);
    // The count promises a third string but the data ends after the second, so this is fEOF, not
    // the rNotFound of an index beyond the count.
    EXPECT_EQ(RGetIndString(r, s, 11, 3), fEOF);
    EXPECT_EQ(RGetIndString(r, s, 12, 1), rNotFound);
    PStr p = nullptr;
    UHandle h = nullptr;
    ASSERT_EQ(RGetIndStringPtr(r, &p, 10, 2, FourCC("STR#")), noErr);
    ASSERT_EQ(RGet(r, FourCC("STR#"), 10, &h), noErr);
    // The pointer goes into the loaded resource itself: 2 bytes of count and 4 for "one" put "two"
    // at 6. It is good only while the resource stays loaded.
    EXPECT_EQ(p, *h + 6);
    ASSERT_EQ(RGetString(r, 3, &h), noErr);
    EXPECT_EQ(Bytes(h), "\5hello");
    Path got = nullptr;
    // The path is a new one that the caller has to dispose.
    ASSERT_EQ(RGetPath(r, FourCC("PATH"), 1, &got), noErr);
    EXPECT_EQ(FPathCmp(got, flat), 0);
    FDisposePath(got);
    // Bytes that do not form a path are reported as corrupt, and no path is returned.
    EXPECT_EQ(RGetPath(r, FourCC("PATH"), 2, &got), mgCorrupt);
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(RCloseFile(r), noErr);
}

// ---- damaged files ----

TEST_F(ResourceTest, DamagedFilesGiveErrorsNotFaults) {
    MakeGoodFile();
    const std::string good = Get("good.rsc");
    const uint32_t M = BE(good, 16);           // map offset
    const uint32_t TL = M + BE(good, M + 44);  // type list
    // The offset in the file of one reference: the 12-byte type entry behind the count leads to
    // the list, whose entries have 20 bytes. It reads the edited copy, so a case must call it
    // before damaging those words.
    auto refOf = [&](std::string& b, int type, int index) {
        uint32_t e = TL + 4 + 12 * static_cast<uint32_t>(type);
        return TL + BE(b, e + 8) + 20 * static_cast<uint32_t>(index);
    };
    struct Case {
        const char* what;
        std::function<void(std::string&)> edit;
        // The modes differ only where the map reaches past the end of the file: mapped, the file
        // is not recognised; read, the read itself ends with fEOF.
        MgErr mapped, read;  // the open's result in each mode
        MgErr get;           // RGet of ('AAAA', 1) when it opened
    } cases[] = {
        {"good", [](std::string&) {}, noErr, noErr, noErr},
        {"no magic", [](std::string& b) { b[0] = 'X'; }, rFNotFound, rFNotFound, 0},
        {"version 3 without CR LF", [](std::string& b) { b[4] = 0; }, rFNotFound, rFNotFound, 0},
        {"version 2 without CR LF",
         [&](std::string& b) {
             // The first bytes of the map repeat the header, so the version is changed in both; a
             // map that disagrees with its header is refused.
             b[4] = b[5] = 0;
             b[7] = 2;
             b[M + 4] = b[M + 5] = 0;
             b[M + 7] = 2;
         },
         noErr, noErr, noErr},
        {"map creator differs", [&](std::string& b) { b[M + 12] = 'X'; }, fIOErr, fIOErr, 0},
        {"type list past the map", [&](std::string& b) { SetBE(b, M + 44, BE(b, 20) + 1); }, fIOErr, fIOErr, 0},
        {"name list past the map", [&](std::string& b) { SetBE(b, M + 48, 0x80000000u); }, fIOErr, fIOErr, 0},
        {"too many types", [&](std::string& b) { SetBE(b, TL, 0x7FFFFFFF); }, fIOErr, fIOErr, 0},
        {"negative type count", [&](std::string& b) { SetBE(b, TL, 0xFFFFFFFE); }, fIOErr, fIOErr, 0},
        {"too many references", [&](std::string& b) { SetBE(b, TL + 8, 0xFFFFFFF0); }, fIOErr, fIOErr, 0},
        // A count word holds the number minus 1: 0xFFFFFFFF is an empty list.
        {"reference count word 0xFFFFFFFF", [&](std::string& b) { SetBE(b, TL + 8, 0xFFFFFFFF); }, noErr, noErr,
         rNotFound},
        {"reference list past the map", [&](std::string& b) { SetBE(b, TL + 12, 0xFFFFFF00); }, fIOErr, fIOErr, 0},
        {"reference list over the type list", [&](std::string& b) { SetBE(b, TL + 12, 0); }, fIOErr, fIOErr, 0},
        {"name past the map", [&](std::string& b) { SetBE(b, refOf(b, 0, 0) + 4, 0x7FFFFF00); }, fIOErr, fIOErr,
         0},
        {"name length past the map",
         [&](std::string& b) {
             // The name list's offset plus the reference's name offset lead to the length byte. A
             // length of 255 then runs past the map.
             uint32_t nameAt = M + BE(b, M + 48) + BE(b, refOf(b, 0, 0) + 4);
             b[nameAt] = static_cast<char>(0xFF);
         },
         fIOErr, fIOErr, 0},
        {"name on a reference list",
         [&](std::string& b) { SetBE(b, refOf(b, 0, 0) + 4, refOf(b, 1, 0) - M - BE(b, M + 48)); }, fIOErr,
         fIOErr, 0},
        {"map too short for its head",
         [&](std::string& b) {
             // 40 bytes end before the words at 44 and 48 that locate the type and name lists.
             SetBE(b, 20, 40);
             SetBE(b, M + 20, 40);
         },
         fIOErr, fIOErr, 0},
        {"map offset past the end", [&](std::string& b) { SetBE(b, 16, 0xFFFFFFF0); }, rFNotFound, fEOF, 0},
        {"map size past the end", [&](std::string& b) { SetBE(b, 20, 0x7FFFFFF0); }, rFNotFound, fEOF, 0},
        {"map cut short", [](std::string& b) { b.resize(b.size() - 10); }, rFNotFound, fEOF, 0},
        {"data offset past the section", [&](std::string& b) { SetBE(b, refOf(b, 0, 0) + 12, 0xFFFFFFFC); }, noErr,
         noErr, fEOF},
        {"length past the section", [&](std::string& b) { SetBE(b, 32 + BE(b, refOf(b, 0, 0) + 12), 0xFFFFFFF0); },
         noErr, noErr, fEOF},
        {"data section past the end",
         [&](std::string& b) {
             // The section now claims to hold almost 2 GiB, so the block's length of 0x10000000
             // fits in it. Only the real end of the file shows that the bytes are not there.
             SetBE(b, 28, 0x7FFFFFF0);
             SetBE(b, M + 28, 0x7FFFFFF0);
             SetBE(b, 32 + BE(b, refOf(b, 0, 0) + 12), 0x10000000);
         },
         noErr, noErr, fEOF},
        {"empty file", [](std::string& b) { b.clear(); }, rFNotFound, rFNotFound, 0},
        {"ten bytes", [](std::string& b) { b.resize(10); }, rFNotFound, rFNotFound, 0},
        {"trailer past the end",
         [](std::string& b) {
             // Without the magic at the start, the last 4 bytes are taken as a little-endian
             // offset to an embedded file. This one, 0xFFFFFFF0, lies far past the end.
             b[0] = 'X';
             b += std::string("\xF0\xFF\xFF\xFF", 4);
         },
         rFNotFound, rFNotFound, 0},
    };
    for (bool mapping : {true, false}) {
        SetMapping(mapping);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (mapping ? " (mapped)" : " (read)"));
            // Each case damages a fresh copy.
            std::string b = good;
            c.edit(b);
            Put("bad.rsc", b);
            RsrcRefnum r = 7;
            MgErr err = ROpenFile(P("bad.rsc"), kRsrcReadOnly, &r, nullptr, nullptr);
            EXPECT_EQ(err, mapping ? c.mapped : c.read);
            if (err) {
                // r was 7, so a refused open must have cleared it.
                EXPECT_EQ(r, 0u);
                continue;
            }
            UHandle h = nullptr;
            EXPECT_EQ(RGet(r, FourCC("AAAA"), 1, &h), c.get);
            if (c.get == noErr) {
                EXPECT_EQ(Bytes(h), "hello");
            }
            UHandle other = nullptr;
            // Damage to the first type or its block must not spread: the other type stays readable
            // whenever the file opened.
            EXPECT_EQ(RGet(r, FourCC("BBBB"), 5, &other), noErr);
            EXPECT_EQ(RCloseFile(r), noErr);
        }
    }
    // A type count word of 0xFFFFFFFF is a map of no types.
    {
        std::string b = good;
        SetBE(b, TL, 0xFFFFFFFF);
        Put("bad.rsc", b);
        RsrcRefnum r = 0;
        ASSERT_EQ(ROpenFile(P("bad.rsc"), kRsrcReadOnly, &r, nullptr, nullptr), noErr);
        // Preset to a value that the call has to replace with 0.
        int32_t types = -1;
        EXPECT_EQ(RCountTypes(r, &types), noErr);
        EXPECT_EQ(types, 0);
        EXPECT_EQ(RCloseFile(r), noErr);
    }
    // Nothing of a refused file stays open: it can be opened exclusively.
    FileRefnum fd = nullptr;
    EXPECT_EQ(FMOpen(&fd, P("bad.rsc"), openReadWrite, denyReadWrite), noErr);
    FMClose(fd);
}

// A read-only file is mapped; cut short under its view, a load gives 4.
TEST_F(ResourceTest, AFileCutShortUnderItsMappingGivesAnError) {
    ASSERT_EQ(RCreateFile(P("big.rsc"), 0, FourCC("QUEN"), FourCC("QVRS"), 0), noErr);
    RsrcRefnum r = 0;
    ASSERT_EQ(ROpenFile(P("big.rsc"), kRsrcReadWrite, &r, nullptr, nullptr), noErr);
    for (int32_t id = 1; id <= 8; ++id) {
        // Blocks of 20004 bytes, so that all but the one at offset 32 begin far past the later cut
        // at 4096.
        ASSERT_EQ(RAdd(NewData(std::string(20000, static_cast<char>('a' + id))), r, FourCC("BLOB"), id, nullptr), noErr);
    }
    ASSERT_EQ(RCloseFile(r), noErr);
    for (bool mapping : {true, false}) {
        SetMapping(mapping);
        SCOPED_TRACE(mapping ? "mapped" : "read");
        ASSERT_EQ(ROpenFile(P("big.rsc"), kRsrcReadOnly, &r, nullptr, nullptr), noErr);
        UHandle h = nullptr;
        // Loaded before the cut, so one resource is in memory when the file shrinks.
        ASSERT_EQ(RGet(r, FourCC("BLOB"), 1, &h), noErr);
        std::string whole = Get("big.rsc");
        fs::resize_file(Real("big.rsc"), 4096);
        int failed = 0;
        for (int32_t id = 2; id <= 8; ++id) {
            // On POSIX systems, touching a mapping past the end of its file raises a bus error,
            // which the load has to turn into fEOF. Without a mapping the read simply comes up
            // short.
            MgErr err = RGet(r, FourCC("BLOB"), id, &h);
            EXPECT_TRUE(err == fEOF || err == noErr) << err;
            failed += err == fEOF;
        }
        EXPECT_EQ(failed, 7);
        EXPECT_EQ(RCloseFile(r), noErr);
        // Puts the full file back for the round without mapping.
        Put("big.rsc", whole);
    }
}

TEST_F(ResourceTest, AFullDiskKeepsTheFileOpenWithItsChanges) {
    if (!HavePython()) GTEST_SKIP() << "python3 is not installed";
    ASSERT_EQ(RCreateFile(P("full.rsc"), 0, FourCC("QUEN"), FourCC("QVRS"), 0), noErr);
    RsrcRefnum r = 0;
    ASSERT_EQ(ROpenFile(P("full.rsc"), kRsrcReadWrite, &r, nullptr, nullptr), noErr);
    ASSERT_EQ(RAdd(NewData("payload"), r, FourCC("DATA"), 1, nullptr), noErr);
    // Makes the writes of the close fail as they would on a full disk.
    FilesInjectWriteFaults(0, 0, ENOSPC);
    // The close fails as a whole, so r stays valid and the caller can try again.
    EXPECT_EQ(RCloseFile(r), fDiskFull);
    UHandle h = nullptr;
    ASSERT_EQ(RGet(r, FourCC("DATA"), 1, &h), noErr);  // still open, still changed
    uint32_t attrs = 0;
    EXPECT_EQ(RGetAttrs(h, &attrs), noErr);
    EXPECT_EQ(attrs, kResChanged);
    FilesClearFaults();
    // With writes working again, the same close succeeds and stores the resource kept in memory.
    ASSERT_EQ(RCloseFile(r), noErr);
    EXPECT_EQ(PyRead("full.rsc"),
              (std::vector<std::string>{Header(3, "QVRS", "QUEN", 0), Line({"DATA", 1, false, "", 0, "payload"})}));
}

TEST_F(ResourceTest, OutOfMemoryLeavesNothingOpen) {
    MakeGoodFile();
    // Made here because building a path needs memory, which the block below takes away.
    Path good = P("good.rsc");
    for (int32_t mode : {kRsrcReadOnly, kRsrcReadWrite}) {
        RsrcRefnum r = 5;
        {
            // In a block of its own, so that memory is back for the exclusive open that follows.
            NoMemory none;
            EXPECT_EQ(ROpenFile(good, mode, &r, nullptr, nullptr), mFullErr);
        }
        EXPECT_EQ(r, 0u);
        FileRefnum fd = nullptr;
        // Succeeds only if the failed open closed the file again, in both modes.
        ASSERT_EQ(FMOpen(&fd, good, openReadWrite, denyReadWrite), noErr);
        FMClose(fd);
    }
    RsrcRefnum r = 0;
    ASSERT_EQ(ROpenFile(good, kRsrcReadWrite, &r, nullptr, nullptr), noErr);
    UHandle h = NewData("more");
    UHandle got = nullptr;
    {
        NoMemory none;
        // The add fails halfway at most: the count of 2 types below shows that no empty 'CCCC' was
        // left in the map.
        EXPECT_EQ(RAdd(h, r, FourCC("CCCC"), 1, nullptr), mFullErr);
        EXPECT_EQ(RGet(r, FourCC("AAAA"), 1, &got), mFullErr);
    }
    int32_t types = 0;
    EXPECT_EQ(RCountTypes(r, &types), noErr);
    EXPECT_EQ(types, 2);
    // A load that failed for lack of memory works when it is tried again.
    ASSERT_EQ(RGet(r, FourCC("AAAA"), 1, &got), noErr);
    EXPECT_EQ(Bytes(got), "hello");
    EXPECT_EQ(RCloseFile(r), noErr);
    // The add was refused, so the handle is still the test's to dispose.
    AZDisposeHandle(h);
}

TEST_F(ResourceTest, FolderListingsTakeTypesFromResourceHeaders) {
    MakeGoodFile();
    // Longer than the 32-byte header, so it is refused for what it contains and not for being
    // short.
    Put("plain.txt", "not a resource file at all, and longer than a header");
    ResType type = 0, creator = 0;
    EXPECT_EQ(RProbeFileType(P("good.rsc"), &type, &creator), noErr);
    EXPECT_EQ(FourCCText(type), "QVRS");
    EXPECT_EQ(FourCCText(creator), "QUEN");
    EXPECT_EQ(RProbeFileType(P("plain.txt"), &type, nullptr), rFNotFound);
    // An embedded one, found through its trailer.
    std::string good = Get("good.rsc");
    // 200 bytes of filler, the file, and the trailer 0xC8, which is 200, the offset of the file
    // inside.
    Put("inner", std::string(200, '\x5A') + good + std::string("\xC8\0\0\0", 4));
    EXPECT_EQ(RProbeFileType(P("inner"), &type, nullptr), noErr);
    EXPECT_EQ(FourCCText(type), "QVRS");

    CPStrHandle names = reinterpret_cast<CPStrHandle>(AZNewHandle(4));
    DirEntryTypeHandle types = reinterpret_cast<DirEntryTypeHandle>(AZNewHandle(0));
    Path folder = nullptr;
    std::string text = "C:\\";
    // The 3 is the length of the text: letter, colon and one backslash.
    ASSERT_EQ(FTextToPath(reinterpret_cast<const uint8_t*>(text.data()), 3, &folder), noErr);
    ASSERT_EQ(FListDirEx(folder, names, types, 1), noErr);
    int found = 0;
    for (int32_t i = 0; i < (*names)->cnt; ++i) {
        PStr n = CPStrIndex(names, i);
        std::string name(reinterpret_cast<char*>(n + 1), n[0]);
        // The two lists run in parallel, so entry i of types describes name i.
        DirEntryType e = (*types)[i];
        if (name == "good.rsc" || name == "inner") {
            EXPECT_EQ(e.flags, kDirIsFile | kDirTypeKnown) << name;
            EXPECT_EQ(FourCCText(e.type), "QVRS") << name;
            ++found;
        }
        if (name == "plain.txt") {
            // Without a resource header the type stays unknown, so that flag is missing.
            EXPECT_EQ(e.flags, kDirIsFile);
        }
    }
    // Both files must have turned up, or the checks in the loop would have been skipped unnoticed.
    EXPECT_EQ(found, 2);
    FDisposePath(folder);
    AZDisposeHandle(reinterpret_cast<UHandle>(names));
    AZDisposeHandle(reinterpret_cast<UHandle>(types));
}

// Threads share the manager: each reads its own file and a shared one.
TEST_F(ResourceTest, ThreadsReadFilesConcurrently) {
    MakeGoodFile();
    Path good = P("good.rsc");
    RsrcRefnum shared = 0;
    // Open before the threads start and closed after they have joined, so it is valid for as long
    // as they use it.
    ASSERT_EQ(ROpenFile(good, kRsrcReadOnly, &shared, nullptr, nullptr), noErr);
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    for (int t = 0; t < 4; ++t) {
        // t is copied because the loop changes it; the other variables outlive the threads, which
        // are joined below.
        threads.emplace_back([&, t]() {
            for (int i = 0; i < 200; ++i) {
                RsrcRefnum own = 0;
                if (ROpenFile(good, kRsrcReadOnly, &own, nullptr, nullptr) != noErr) {
                    ++bad;
                    continue;
                }
                UHandle a = nullptr, b = nullptr;
                if (RGet(own, FourCC("AAAA"), 2, &a) != noErr || Bytes(a) != "12345678") ++bad;
                if (RGet(shared, FourCC("AAAA"), 1, &b) != noErr || Bytes(b) != "hello") ++bad;
                // Releases only the thread's own resource, in one round out of seven, so files are
                // closed both with and without it loaded. The shared one may be in use by another
                // thread and is not released.
                if ((i + t) % 7 == 0 && RRelease(a) != noErr) ++bad;
                if (RCloseFile(own) != noErr) ++bad;
            }
        });
    }
    for (auto& th : threads) th.join();
    // Threads only count failures, and the count is checked once they have ended.
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(RCloseFile(shared), noErr);
}

}  // namespace
