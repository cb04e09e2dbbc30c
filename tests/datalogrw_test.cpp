// Datalog records written and read through the file primitives as compiled
// code calls them: a random walk of appends (one record, arrays), reads (one,
// counted), positioning and counts against a plain list, every file then
// walked by the independent walker; appends and conversions that fail or
// are cut at every host write leave the old file or the whole new one.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "mgsource/filemgr.h"
#include "mgsource/memory.h"
#include "mgsource/pathmgr.h"
#include "platform/files_seam.h"
#include "qvsource/data/arrayresize.h"
#include "qvsource/data/dataops.h"
#include "qvsource/exec/datalog.h"
#include "qvsource/exec/fileio.h"
#include "qvsource/exec/fileiorw.h"
#include "qvsource/loader/pref.h"
#include "tests/tdbuild.h"
#include "tests/testsupport.h"

namespace {

// A record type as compiled code holds it, with the refnum and array
// types around it.
struct LogTypes {
    explicit LogTypes(const tdb::B& record)
        : rec(record), ref(tdb::RefOf(kRefKindDatalog, record)), arr(tdb::Arr(record)) {}
    tdb::B rec, ref, arr;
    const TD* recPtr() const { return rec.data(); }
    const TD* refPtr() const { return ref.data(); }
    const TD* arrPtr() const { return arr.data(); }
};

// Records are strings (variable size, through the index) or 32-bit
// integers (fixed size, by arithmetic); the model holds each as bytes.
class Records {
  public:
    explicit Records(bool fixed) : fixed_(fixed), types_(TypeOf(fixed)) {}
    const LogTypes& Types() const { return types_; }
    bool Fixed() const { return fixed_; }
    // A value of one record: a string handle or an integer.
    struct One {
        LStrHandle s = nullptr;
        int32_t n = 0;
        void* Data() { return s ? static_cast<void*>(&s) : static_cast<void*>(&n); }
    };
    One Make(const std::string& v) const {
        One o;
        if (fixed_) memcpy(&o.n, v.data(), 4);
        else o.s = NewTestLStr(v);
        return o;
    }
    void Free(One& o) const {
        if (o.s) DSDisposeHandle(reinterpret_cast<UHandle>(o.s));
        o.s = nullptr;
    }
    std::string Text(const One& o) const {
        if (fixed_) return std::string(reinterpret_cast<const char*>(&o.n), 4);
        return TestLStrText(o.s);
    }
    ArrayHandle MakeArray(const std::vector<std::string>& vs) const {
        ArrayHandle ah = nullptr;
        EXPECT_EQ(ArrayHandleResize(types_.recPtr(), 1, &ah, static_cast<int32_t>(vs.size())), noErr);
        for (size_t i = 0; i < vs.size(); ++i) {
            if (fixed_) {
                memcpy(reinterpret_cast<uint8_t*>(*ah) + 4 + 4 * i, vs[i].data(), 4);
            } else {
                LStrHandle* at = reinterpret_cast<LStrHandle*>(reinterpret_cast<uint8_t*>(*ah) + 4) + i;
                if (*at) DSDisposeHandle(reinterpret_cast<UHandle>(*at));
                *at = NewTestLStr(vs[i]);
            }
        }
        if (ah) (*ah)->dimSize[0] = static_cast<int32_t>(vs.size());
        return ah;
    }
    std::vector<std::string> ArrayTexts(ArrayHandle ah) const {
        std::vector<std::string> out;
        if (!ah) return out;
        for (int32_t i = 0; i < (*ah)->dimSize[0]; ++i) {
            const uint8_t* at = reinterpret_cast<const uint8_t*>(*ah) + 4;
            if (fixed_) out.emplace_back(reinterpret_cast<const char*>(at) + 4 * i, 4);
            else out.push_back(TestLStrText(reinterpret_cast<const LStrHandle*>(at)[i]));
        }
        return out;
    }
    void FreeArray(ArrayHandle& ah) const {
        DisposeData(types_.arrPtr(), &ah, &ah + 1);
        ah = nullptr;
    }
    std::string Random(std::mt19937& rng) const {
        std::string v(fixed_ ? 4 : std::uniform_int_distribution<int>(0, 300)(rng), '\0');
        for (char& c : v) c = static_cast<char>(rng());
        return v;
    }

  private:
    static tdb::B TypeOf(bool fixed);

  public:
    static tdb::B ArrayOfI32();

  private:
    bool fixed_;
    LogTypes types_;
};

tdb::B Records::ArrayOfI32() {
    static const tdb::B kArray = {14, 0, tc::Array, 0, 1, 0, 0xFF, 0xFF, 0xFF, 0xFF, 4, 0, tc::I32, 0};
    return kArray;
}

tdb::B Records::TypeOf(bool fixed) {
    static const tdb::B kFixed = {4, 0, tc::I32, 0}, kVariable = {8, 0, tc::String, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    return fixed ? kFixed : kVariable;
}

class DatalogRWTest : public BoardFolderTest {
  protected:
    static void SetUpTestSuite() { ASSERT_EQ(InitFileIO(), noErr); }
    static void TearDownTestSuite() { ExitFileIO(); }
    void TearDown() override {
        FilesClearFaults();
        for (Path p : paths_) FDisposePath(p);
        BoardFolderTest::TearDown();
    }
    Path P(const std::string& rel) {
        std::string dos = "C:\\" + rel;
        Path p = nullptr;
        FTextToPath(reinterpret_cast<const uint8_t*>(dos.data()), static_cast<int32_t>(dos.size()), &p);
        paths_.push_back(p);
        return p;
    }
    uint32_t Create(const std::string& rel, const Records& r) {
        const TD* rec = r.Types().recPtr();
        uint32_t refnum = 0;
        EXPECT_EQ(NewFileNode(P(rel), denyNeither, nullptr, nullptr, &rec, 0, &refnum, 0), noErr);
        return refnum;
    }
    MgErr Open(const std::string& rel, const Records& r, uint32_t* refnum, int32_t access = openReadWrite) {
        const TD* rec = r.Types().recPtr();
        return OpenFileNode(P(rel), access, denyNeither, &rec, 0, refnum, 0);
    }
    MgErr Append(uint32_t refnum, const Records& r, const std::vector<std::string>& vs, bool asArray,
                 int32_t* position) {
        if (!asArray) {
            Records::One o = r.Make(vs[0]);
            MgErr err = WriteFileNode(refnum, r.Types().refPtr(), 0, 0, r.Types().recPtr(), o.Data(), position, 0);
            r.Free(o);
            return err;
        }
        ArrayHandle ah = r.MakeArray(vs);
        MgErr err = WriteFileNode(refnum, r.Types().refPtr(), 0, 0, r.Types().arrPtr(), &ah, position, 0);
        r.FreeArray(ah);
        return err;
    }
    FileReadBlock Block(uint32_t refnum, const Records& r, int32_t mode, int32_t offset) {
        refPtr_ = r.Types().refPtr();
        recPtr_ = r.Types().recPtr();
        FileReadBlock b{};
        b.refnum = refnum;
        b.refType = &refPtr_;
        b.mode = static_cast<uint16_t>(mode);
        b.offset = offset;
        b.dataType = &recPtr_;
        return b;
    }
    MgErr ReadOne(uint32_t refnum, const Records& r, int32_t mode, int32_t offset, std::string* v, int32_t* pos) {
        FileReadBlock b = Block(refnum, r, mode, offset);
        Records::One o = r.Make(std::string(4, '\0'));
        MgErr err = ReadFileNode(&b, nullptr, 0, pos, o.Data(), nullptr, 0, 0);
        *v = r.Text(o);
        r.Free(o);
        return err;
    }
    MgErr ReadMany(uint32_t refnum, const Records& r, int32_t mode, int32_t offset, int32_t n,
                   std::vector<std::string>* vs, int32_t* pos) {
        FileReadBlock b = Block(refnum, r, mode, offset);
        arrPtr_ = r.Types().arrPtr();
        ArrayHandle ah = nullptr;
        MgErr err = ReadFileNode(&b, &n, 0, pos, &ah, &arrPtr_, 0, 0);
        *vs = r.ArrayTexts(ah);
        r.FreeArray(ah);
        return err;
    }
    int32_t Count(uint32_t refnum, const Records& r) {
        const TD* rt = r.Types().refPtr();
        int32_t n = -1;
        EXPECT_EQ(FileEOFNode(refnum, &rt, 0, 0, 0, &n), noErr);
        return n;
    }
    // The independent walker's verdict on the file: its JSON, or "" when a
    // rule is broken.
    std::string Walk(const std::string& rel, bool cut = false) {
        int status = -1;
        std::string out = RunCommand("python3 '" + SourceDir() + "/tools/vifile' dtlg-walk --no-values " +
                                         (cut ? "--cut '" : "'") + root_ + "/" + rel + "' 2>&1",
                                     &status);
        EXPECT_EQ(status, 0) << out.substr(out.size() > 400 ? out.size() - 400 : 0);
        return status == 0 ? out : "";
    }

    std::vector<Path> paths_;
    const TD* refPtr_ = nullptr;
    const TD* recPtr_ = nullptr;
    const TD* arrPtr_ = nullptr;
};

// A random walk of the datalog operations over two files and three
// refnums against a list per file and a current record per refnum.
TEST_F(DatalogRWTest, RandomWalkAgainstAList) {
    if (!HavePython()) GTEST_SKIP() << "python3 is not installed";
    for (bool fixed : {false, true}) {
        SCOPED_TRACE(fixed ? "fixed-size records" : "variable-size records");
        Records r(fixed);
        std::mt19937 rng(fixed ? 11 : 7);
        const std::string names[2] = {fixed ? "f0.log" : "v0.log", fixed ? "f1.log" : "v1.log"};
        std::vector<std::string> model[2];
        struct Ref {
            int file;
            uint32_t refnum;
            int32_t current;
        } refs[3] = {{0, Create(names[0], r), 0}, {1, Create(names[1], r), 0}, {0, 0, 0}};
        ASSERT_EQ(Open(names[0], r, &refs[2].refnum), noErr);
        auto rnd = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
        for (int step = 0; step < 600; ++step) {
            Ref& f = refs[rnd(0, 2)];
            std::vector<std::string>& m = model[f.file];
            const int32_t n = static_cast<int32_t>(m.size());
            int32_t pos = -1;
            switch (rnd(0, 6)) {
                case 0:
                case 1: {  // append one, or an array that may cross a multiple of 128
                    bool one = rnd(0, 1) == 0;
                    std::vector<std::string> vs(one ? 1 : rnd(0, 300));
                    for (std::string& v : vs) v = r.Random(rng);
                    ASSERT_EQ(Append(f.refnum, r, vs, !one, &pos), noErr) << step;
                    m.insert(m.end(), vs.begin(), vs.end());
                    f.current = static_cast<int32_t>(m.size());
                    EXPECT_EQ(pos, f.current) << step;
                    break;
                }
                case 2: {  // one record by number, from the end, or from here
                    int32_t mode = rnd(0, 2), offset = rnd(-5, n + 5) - (mode == 1 ? n : mode == 2 ? f.current : 0);
                    int64_t target = (mode == 0 ? 0 : mode == 1 ? n : f.current) + int64_t(offset);
                    std::string v;
                    MgErr err = ReadOne(f.refnum, r, mode, offset, &v, &pos);
                    if (target >= 0 && target < n) {
                        ASSERT_EQ(err, noErr) << step;
                        EXPECT_EQ(v, m[target]) << step;
                        f.current = static_cast<int32_t>(target + 1);
                    } else {
                        EXPECT_EQ(err, fEOF) << step;
                        f.current = target < 0 ? 0 : n;
                    }
                    EXPECT_EQ(pos, f.current) << step;
                    break;
                }
                case 3: {  // a counted read from a record, cut at the count
                    int32_t from = rnd(0, n), want = rnd(0, 400);
                    std::vector<std::string> vs;
                    MgErr err = ReadMany(f.refnum, r, 0, from, want, &vs, &pos);
                    int32_t got = from >= n ? 0 : std::min(want, n - from);
                    EXPECT_EQ(err, from >= n || got < want ? fEOF : noErr) << step;
                    ASSERT_EQ(vs.size(), static_cast<size_t>(got)) << step;
                    for (int32_t i = 0; i < got; ++i) EXPECT_EQ(vs[i], m[from + i]) << step << " " << i;
                    f.current = from + got;
                    if (from > n) f.current = n;
                    EXPECT_EQ(pos, f.current) << step;
                    break;
                }
                case 4: {  // positioning
                    int32_t mode = rnd(0, 2), offset = rnd(-n - 3, n + 3);
                    const TD* rt = r.Types().refPtr();
                    MgErr err = SetFilePosNode(f.refnum, &rt, 0, mode, offset, &pos, 0);
                    int64_t target = (mode == 0 ? 0 : mode == 1 ? n : f.current) + int64_t(offset);
                    EXPECT_EQ(err, target < 0 || target > n ? fEOF : noErr) << step;
                    f.current = static_cast<int32_t>(std::clamp<int64_t>(target, 0, n));
                    EXPECT_EQ(pos, f.current) << step;
                    break;
                }
                case 5: EXPECT_EQ(Count(f.refnum, r), n) << step; break;
                case 6:  // close and open again: the file holds what was written
                    ASSERT_EQ(CloseFileNode(f.refnum), noErr);
                    ASSERT_EQ(Open(names[f.file], r, &f.refnum), noErr) << step;
                    f.current = 0;
                    break;
            }
        }
        for (Ref& f : refs) EXPECT_EQ(CloseFileNode(f.refnum), noErr);
        for (int i = 0; i < 2; ++i) {
            std::string walk = Walk(names[i]);
            EXPECT_NE(walk.find("\"count\": " + std::to_string(model[i].size()) + ","), std::string::npos)
                << walk.substr(0, 200);
        }
    }
}

// 20,000 variable-size records, singly and as arrays of 1, 27, 128, 300
// and 1,000: the walker finds every record and node where the appends put
// them, through a third index level (records 16384 on), and the records
// read back.
TEST_F(DatalogRWTest, TwentyThousandRecordsWhereTheWriterPutsThem) {
    if (!HavePython()) GTEST_SKIP() << "python3 is not installed";
    Records r(false);
    std::mt19937 rng(9);
    std::vector<std::string> model(20000);
    for (std::string& v : model) v = std::string(rng() % 40, static_cast<char>('a' + rng() % 26));
    for (bool singly : {true, false}) {
        const std::string name = singly ? "single.log" : "arrays.log";
        uint32_t refnum = Create(name, r);
        const int32_t sizes[] = {1, 27, 128, 300, 1000};
        int32_t pos = 0;
        for (size_t at = 0, i = 0; at < model.size(); ++i) {
            size_t n = singly ? 1 : std::min<size_t>(sizes[i % 5], model.size() - at);
            std::vector<std::string> vs(model.begin() + at, model.begin() + at + n);
            ASSERT_EQ(Append(refnum, r, vs, !singly, &pos), noErr) << at;
            at += n;
        }
        for (int32_t k : {0, 127, 128, 16383, 16384, 19999}) {
            std::string v;
            EXPECT_EQ(ReadOne(refnum, r, 0, k, &v, &pos), noErr) << k;
            EXPECT_EQ(v, model[k]) << k;
        }
        EXPECT_EQ(CloseFileNode(refnum), noErr);
        std::string walk = Walk(name);
        EXPECT_NE(walk.find("\"count\": 20000,"), std::string::npos) << name;
        EXPECT_NE(walk.find("\"depth\": 2,"), std::string::npos) << name;
    }
}

// An append failing at its Nth host write, every N, leaves the file byte
// for byte as before; then the append succeeds and the records read back.
TEST_F(DatalogRWTest, FailedAppendLeavesTheFileAsItWas) {
    for (bool fixed : {false, true}) {
        Records r(fixed);
        std::mt19937 rng(3);
        const std::string name = fixed ? "f.log" : "v.log";
        uint32_t refnum = Create(name, r);
        std::vector<std::string> model(100);
        for (std::string& v : model) v = r.Random(rng);
        int32_t pos = 0;
        ASSERT_EQ(Append(refnum, r, model, true, &pos), noErr);
        std::vector<std::string> more(200);
        for (std::string& v : more) v = r.Random(rng);
        const std::string before = Get(name);
        bool done = false;
        for (int n = 1; n < 40 && !done; ++n) {
            FilesFailAtStep(n, ENOSPC);
            MgErr err = Append(refnum, r, more, true, &pos);
            const FilesStep hit = FilesStepHit();
            FilesClearFaults();
            if (err == noErr) {
                done = true;
                break;
            }
            if (hit == kFilesStepFlush) {
                // The flush after the header: the records are all in.
                EXPECT_EQ(Count(refnum, r), 300) << n;
                EXPECT_EQ(pos, 300) << n;
                done = true;
                break;
            }
            EXPECT_EQ(pos, 100) << n;
            ASSERT_EQ(Get(name).substr(0, 16), before.substr(0, 16)) << n;
            // What a failed write appended lies past the records: the
            // header still names the old ones alone.
            EXPECT_EQ(Count(refnum, r), 100) << n;
            if (HavePython()) Walk(name, true);
        }
        ASSERT_TRUE(done);
        model.insert(model.end(), more.begin(), more.end());
        std::vector<std::string> back;
        EXPECT_EQ(ReadMany(refnum, r, 0, 0, 300, &back, &pos), noErr);
        EXPECT_EQ(back, model);
        EXPECT_EQ(CloseFileNode(refnum), noErr);
    }
}

// Runs fn in a child that the file layer ends before its nth step (a
// host write, a flush, a rename): true when fn ran to its end.
bool RunCutAt(int n, const std::function<void()>& fn) {
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        FilesEndAtStep(n);
        fn();
        _exit(0);
    }
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_TRUE(WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == kFilesStepExit) << WEXITSTATUS(status);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// An append ended before its Nth host step, every N (an array across the
// multiples of 128): the file holds the old records or all the new, and
// takes a later append; an allocation failing on the way leaves it as it was.
TEST_F(DatalogRWTest, CutOrStarvedAppendLeavesOldOrNew) {
    if (!HavePython()) GTEST_SKIP() << "python3 is not installed";
    Records r(false);
    std::mt19937 rng(5);
    std::vector<std::string> first(100), more(200);
    for (std::string& v : first) v = r.Random(rng);
    for (std::string& v : more) v = r.Random(rng);
    uint32_t refnum = Create("k.log", r);
    int32_t pos = 0;
    ASSERT_EQ(Append(refnum, r, first, true, &pos), noErr);
    ASSERT_EQ(CloseFileNode(refnum), noErr);
    const std::string before = Get("k.log");
    bool whole = false;
    for (int n = 1; !whole && n < 60; ++n) {
        Put("k.log", before);
        whole = RunCutAt(n, [&] {
            uint32_t ref = 0;
            int32_t p = 0;
            if (Open("k.log", r, &ref) == noErr) Append(ref, r, more, true, &p);
        });
        std::string walk = Walk("k.log", true);
        bool old = walk.find("\"count\": 100,") != std::string::npos;
        bool all = walk.find("\"count\": 300,") != std::string::npos;
        EXPECT_TRUE(old || all) << n;
        if (whole) {
            EXPECT_TRUE(all);
        }
        ASSERT_EQ(Open("k.log", r, &refnum), noErr) << n;
        EXPECT_EQ(Append(refnum, r, {"later"}, false, &pos), noErr) << n;
        std::string v;
        EXPECT_EQ(ReadOne(refnum, r, 1, -1, &v, &pos), noErr) << n;
        EXPECT_EQ(v, "later") << n;
        EXPECT_EQ(CloseFileNode(refnum), noErr);
    }
    EXPECT_TRUE(whole);
    Put("k.log", before);
    Path path = P("k.log");
    const TD* rec = r.Types().recPtr();
    ASSERT_EQ(OpenFileNode(path, openReadWrite, denyNeither, &rec, 0, &refnum, 0), noErr);
    ArrayHandle ah = r.MakeArray(more);
    bool done = false;
    for (int n = 0; !done && n < 100; ++n) {
        MgErr err;
        int live = 0;
        {
            CountedMemory counted(n);
            err = WriteFileNode(refnum, r.Types().refPtr(), 0, 0, r.Types().arrPtr(), &ah, &pos, 0);
            live = counted.Live();
        }
        EXPECT_EQ(live, 0) << n;
        if (err == noErr) done = true;
        else ASSERT_EQ(Get("k.log"), before) << n;
    }
    EXPECT_TRUE(done);
    r.FreeArray(ah);
    EXPECT_EQ(CloseFileNode(refnum), noErr);
}

// Two threads appending through two refnums of one file: every record
// once, the index whole.
TEST_F(DatalogRWTest, TwoRefnumsAppendingAtOnce) {
    Records r(false);
    uint32_t refs[2] = {Create("two.log", r), 0};
    ASSERT_EQ(Open("two.log", r, &refs[1]), noErr);
    constexpr int kEach = 400;
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                int32_t pos = 0;
                std::vector<std::string> vs = {std::to_string(t) + ":" + std::to_string(i)};
                if (i % 50 == 0) vs.assign(3, vs[0]);
                EXPECT_EQ(Append(refs[t], r, vs, i % 50 == 0, &pos), noErr);
            }
        });
    for (std::thread& th : threads) th.join();
    std::vector<std::string> back;
    int32_t pos = 0;
    const int32_t total = 2 * (kEach + 2 * (kEach / 50));
    EXPECT_EQ(ReadMany(refs[0], r, 0, 0, total, &back, &pos), noErr);
    std::map<std::string, int> seen;
    for (const std::string& v : back) ++seen[v];
    for (int t = 0; t < 2; ++t)
        for (int i = 0; i < kEach; ++i)
            EXPECT_EQ(seen[std::to_string(t) + ":" + std::to_string(i)], i % 50 == 0 ? 3 : 1) << t << " " << i;
    for (uint32_t ref : refs) EXPECT_EQ(CloseFileNode(ref), noErr);
    if (HavePython()) Walk("two.log");
}

// An append that meets an index entry outside the file writes nothing.
TEST_F(DatalogRWTest, CorruptIndexIsNotWrittenTo) {
    Records r(false);
    uint32_t refnum = Create("c.log", r);
    int32_t pos = 0;
    std::vector<std::string> vs(130, "x");
    ASSERT_EQ(Append(refnum, r, vs, true, &pos), noErr);
    ASSERT_EQ(CloseFileNode(refnum), noErr);
    std::string bytes = Get("c.log");
    // The root's entry 1 (the second leaf) leads past the end.
    uint32_t root = __builtin_bswap32(*reinterpret_cast<const uint32_t*>(bytes.data() + 12));
    uint32_t past = __builtin_bswap32(static_cast<uint32_t>(bytes.size() + 4));
    bytes.replace(root + 4, 4, reinterpret_cast<const char*>(&past), 4);
    Put("c.log", bytes);
    ASSERT_EQ(Open("c.log", r, &refnum), noErr);
    EXPECT_EQ(Append(refnum, r, {"y"}, false, &pos), fIOErr);
    std::string v;
    EXPECT_EQ(ReadOne(refnum, r, 0, 129, &v, &pos), fIOErr);
    EXPECT_EQ(ReadOne(refnum, r, 0, 5, &v, &pos), noErr);
    EXPECT_EQ(CloseFileNode(refnum), noErr);
    EXPECT_EQ(Get("c.log"), bytes);
}

// A header that counts far more records than the file holds: a counted
// read stops at the end of the file with what is there, and makes no
// memory the file's bytes could not fill.
TEST_F(DatalogRWTest, CountPastTheFileIsBounded) {
    for (bool fixed : {true, false}) {
        Records r(fixed);
        const std::string name = fixed ? "many-f.log" : "many-v.log";
        uint32_t refnum = Create(name, r);
        int32_t pos = 0;
        ASSERT_EQ(Append(refnum, r, {"abcd", "efgh", "ijkl"}, true, &pos), noErr);
        ASSERT_EQ(CloseFileNode(refnum), noErr);
        std::string bytes = Get(name);
        bytes.replace(8, 4, "\x7f\xff\xff\xff", 4);
        Put(name, bytes);
        ASSERT_EQ(Open(name, r, &refnum), noErr);
        std::vector<std::string> back;
        size_t largest = 0;
        MgErr err;
        {
            CountedMemory counted;
            err = ReadMany(refnum, r, 0, 0, 1000000, &back, &pos);
            largest = counted.Largest();
        }
        EXPECT_TRUE(fixed ? err == fEOF : err == fIOErr) << err;
        if (fixed) {
            EXPECT_EQ(back, (std::vector<std::string>{"abcd", "efgh", "ijkl"}));
        }
        EXPECT_LT(largest, 64u << 10);
        EXPECT_EQ(CloseFileNode(refnum), noErr);
    }
}

// A record read by number comes whole whatever its size against the read
// buffer's, and one cut by the end of the file reads as the end (4).
TEST_F(DatalogRWTest, RecordsOfAnySizeReadBackByNumber) {
    Records r(false);
    const std::vector<size_t> sizes = {0, 1, 507, 508, 509, 1020, 5000};
    std::vector<std::string> vs;
    std::mt19937 rng(7);
    uint32_t refnum = Create("sizes.log", r);
    int32_t pos = 0;
    for (size_t n : sizes) {
        std::string v(n, '\0');
        for (char& c : v) c = static_cast<char>('a' + rng() % 26);
        vs.push_back(v);
        ASSERT_EQ(Append(refnum, r, {v}, false, &pos), noErr);
    }
    for (int32_t k : {6, 0, 3, 5, 1, 4, 2}) {
        std::string back;
        ASSERT_EQ(ReadOne(refnum, r, 0, k, &back, &pos), noErr) << k;
        EXPECT_EQ(back, vs[static_cast<size_t>(k)]) << k;
        EXPECT_EQ(pos, k + 1);
    }
    ASSERT_EQ(CloseFileNode(refnum), noErr);
    std::string bytes = Get("sizes.log");
    Put("sizes.log", bytes.substr(0, bytes.size() - 1));  // the last record lies last
    ASSERT_EQ(Open("sizes.log", r, &refnum), noErr);
    std::string back;
    EXPECT_EQ(ReadOne(refnum, r, 0, 6, &back, &pos), fEOF);
    ASSERT_EQ(ReadOne(refnum, r, 0, 5, &back, &pos), noErr);
    EXPECT_EQ(back, vs[5]);
    EXPECT_EQ(CloseFileNode(refnum), noErr);
}

// Records that are arrays read one at a time; an array of them is no type
// (1), and nothing is made.
TEST_F(DatalogRWTest, ArrayRecordsReadOneAtATime) {
    const LogTypes t(Records::ArrayOfI32());
    const TD* rec = t.recPtr();
    uint32_t refnum = 0;
    ASSERT_EQ(NewFileNode(P("a.log"), denyNeither, nullptr, nullptr, &rec, 0, &refnum, 0), noErr);
    ArrayHandle one = nullptr;
    const TD* i32 = rec + 10;
    ASSERT_EQ(ArrayHandleResize(i32, 1, &one, 2), noErr);
    int32_t values[2] = {7, -7};
    memcpy(reinterpret_cast<uint8_t*>(*one) + 4, values, 8);
    (*one)->dimSize[0] = 2;
    int32_t pos = 0;
    EXPECT_EQ(WriteFileNode(refnum, t.refPtr(), 0, 0, rec, &one, &pos, 0), noErr);
    DisposeData(rec, &one, &one + 1);
    refPtr_ = t.refPtr();
    recPtr_ = rec;
    FileReadBlock b{};
    b.refnum = refnum;
    b.refType = &refPtr_;
    b.dataType = &recPtr_;
    ArrayHandle back = nullptr;
    ASSERT_EQ(ReadFileNode(&b, nullptr, 0, &pos, &back, nullptr, 0, 0), noErr);
    ASSERT_TRUE(back && (*back)->dimSize[0] == 2);
    EXPECT_EQ(memcmp(reinterpret_cast<uint8_t*>(*back) + 4, values, 8), 0);
    DisposeData(rec, &back, &back + 1);
    const TD* arrays = t.arrPtr();
    ArrayHandle many = nullptr;
    int32_t n = 1;
    for (int32_t from : {0, 1, 5}) {
        b.offset = from;
        EXPECT_EQ(ReadFileNode(&b, &n, 0, &pos, &many, &arrays, 0, 0), mgArgErr) << from;
        EXPECT_EQ(many, nullptr);
    }
    EXPECT_EQ(CloseFileNode(refnum), noErr);
}

// A data type that is neither the record type nor an array of it: 71,
// nothing written.
TEST_F(DatalogRWTest, AppendOfAnotherTypeIs71) {
    Records r(false);
    uint32_t refnum = Create("t.log", r);
    std::string before = Get("t.log");
    int32_t n = 5, pos = -1;
    const tdb::B dbl = {4, 0, tc::DBL, 0};
    double d = 1;
    EXPECT_EQ(WriteFileNode(refnum, r.Types().refPtr(), 0, 0, dbl.data(), &d, &pos, 0), kDatalogNotOfType);
    (void)n;
    EXPECT_EQ(pos, 0);
    EXPECT_EQ(Get("t.log"), before);
    EXPECT_EQ(CloseFileNode(refnum), noErr);
}

// ---- conversion ----

// Files of the independent writer's older versions, converted on the
// second open; the temporary folder is C:\temp.
class DatalogConvertTest : public DatalogRWTest {
  protected:
    void SetUp() override {
        DatalogRWTest::SetUp();
        if (!HavePython()) GTEST_SKIP() << "python3 is not installed";
        Put("temp/.keep", "");
        savedTemp_ = gSettingsBlock[kSetTempFolder];
        gSettingsBlock[kSetTempFolder] = static_cast<int32_t>(reinterpret_cast<uintptr_t>(P("temp")));
    }
    void TearDown() override {
        gSettingsBlock[kSetTempFolder] = savedTemp_;
        DatalogRWTest::TearDown();
    }
    // Writes the example of that version as rel; the record type as the
    // reader converts it into record_.
    void WriteOld(const std::string& version, const std::string& rel, int generated = 130) {
        const std::string desc = root_ + "/desc.json";
        std::ofstream(desc) << R"({"version": )" << version
                            << R"(, "type": {"code": "Cluster", "elems": ["Boolean", "String", {"code": "Array", "elem": "I32"}]},
               "appends": [{"records": [[true, "old", {"dims": [3], "elems": [1, 2, 3]}], [false, "form", null]]},
                           {"generate": )" << generated << R"(, "seed": 5, "batch": true}]})";
        ASSERT_TRUE(RunVifile("dtlg", desc, root_ + "/" + rel, ""));
        std::ifstream in(root_ + "/" + rel + ".manifest.txt");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("native ", 0) == 0) record_ = HexBytes(line.substr(7));
        remove((root_ + "/" + rel + ".manifest.txt").c_str());
    }
    // The record values the walker decodes, one line.
    std::string Values(const std::string& rel) {
        int status = -1;
        std::string out = RunCommand("python3 '" + SourceDir() + "/tools/vifile' dtlg-walk '" + root_ + "/" + rel +
                                         "' | python3 -c 'import json,sys; "
                                         "print(json.dumps([r[\"value\"] for r in json.load(sys.stdin)[\"records\"]])"
                                         ".replace(\"true\", \"1\").replace(\"false\", \"0\"))'",
                                     &status);
        EXPECT_EQ(status, 0) << out;
        return out;
    }
    MgErr OpenOld(const std::string& rel, uint32_t* refnum, int32_t convert) { return OpenOld(P(rel), refnum, convert); }
    MgErr OpenOld(Path path, uint32_t* refnum, int32_t convert) {
        const TD* rec = reinterpret_cast<const TD*>(record_.data());
        return OpenFileNode(path, openReadWrite, denyNeither, &rec, 0, refnum, convert);
    }
    // Whether anything but the keeper file is in the temporary folder.
    bool TempFiles() {
        int status = -1;
        std::string out = RunCommand("ls -A '" + root_ + "/temp' | grep -vx .keep", &status);
        return !out.empty();
    }

    std::string record_;
    int32_t savedTemp_ = 0;
};

TEST_F(DatalogConvertTest, OlderVersionsConvertOnTheSecondOpen) {
    for (const char* version : {"2", "3", "\"0x06000000\""}) {
        SCOPED_TRACE(version);
        WriteOld(version, "old.log");
        const std::string values = Values("old.log");
        uint32_t refnum = 0;
        ASSERT_EQ(OpenOld("old.log", &refnum, 0), -1);
        EXPECT_TRUE(RefNumIsValid(refnum, kRefKindDatalog, 0));
        // A file at the first temporary name stays as it is.
        const std::string other = "temp/tmp" + std::to_string(getpid()) + ".log";
        Put(other, "someone's");
        ASSERT_EQ(OpenOld("old.log", &refnum, 1), noErr);
        EXPECT_EQ(Get(other), "someone's");
        remove((root_ + "/" + other).c_str());
        EXPECT_FALSE(TempFiles());
        EXPECT_EQ(Get("old.log").substr(4, 4), std::string("\x06\x10\x80\x04", 4));
        EXPECT_EQ(Values("old.log"), values);
        EXPECT_EQ(CloseFileNode(refnum), noErr);
        uint32_t again = 0;
        ASSERT_EQ(OpenOld("old.log", &again, 0), noErr);
        EXPECT_EQ(CloseFileNode(again), noErr);
    }
}

// A conversion failing at its Nth host step, or its Nth allocation, every
// N: the old file byte for byte, no temporary file, refnum 0, nothing kept.
TEST_F(DatalogConvertTest, FailedConversionLeavesTheOldFile) {
    WriteOld("3", "old.log", 8);
    const std::string before = Get("old.log");
    bool done = false;
    for (int n = 1; n < 400 && !done; ++n) {
        uint32_t refnum = 0;
        ASSERT_EQ(OpenOld("old.log", &refnum, 0), -1);
        FilesFailAtStep(n, ENOSPC);
        MgErr err = OpenOld("old.log", &refnum, 1);
        FilesClearFaults();
        if (err == noErr) {
            done = true;
            EXPECT_EQ(CloseFileNode(refnum), noErr);
            break;
        }
        EXPECT_EQ(refnum, 0u) << n;
        ASSERT_EQ(Get("old.log"), before) << n;
        ASSERT_FALSE(TempFiles()) << n;
    }
    EXPECT_TRUE(done);
    WriteOld("3", "old.log", 8);
    done = false;
    Path old = P("old.log");
    for (int n = 0; n < 4000 && !done; ++n) {
        uint32_t refnum = 0;
        MgErr err;
        int live = 0;
        {
            CountedMemory counted(n);
            err = OpenOld(old, &refnum, 0);
            if (err == -1) err = OpenOld(old, &refnum, 1);
            if (err == noErr) {
                EXPECT_EQ(CloseFileNode(refnum), noErr);
            }
            live = counted.Live();
        }
        if (err == noErr) done = true;
        else EXPECT_EQ(refnum, 0u) << n;
        EXPECT_EQ(live, 0) << n;
        if (!done) {
            ASSERT_EQ(Get("old.log"), before) << n;
        }
        ASSERT_FALSE(TempFiles()) << n;
    }
    EXPECT_TRUE(done);
}

// A conversion ended before its Nth host step, every N: at the file's name
// the old file byte for byte or the whole new one of this engine.
TEST_F(DatalogConvertTest, CutConversionLeavesOldOrNew) {
    WriteOld("3", "old.log", 8);
    const std::string before = Get("old.log");
    const std::string values = Values("old.log");
    bool whole = false;
    for (int n = 1; !whole && n < 400; ++n) {
        Put("old.log", before);
        whole = RunCutAt(n, [&] {
            uint32_t refnum = 0;
            if (OpenOld("old.log", &refnum, 0) == -1) OpenOld("old.log", &refnum, 1);
        });
        std::string now = Get("old.log");
        if (now != before) {
            EXPECT_EQ(now.substr(4, 4), std::string("\x06\x10\x80\x04", 4)) << n;
            EXPECT_EQ(Values("old.log"), values) << n;
        } else {
            EXPECT_FALSE(whole) << n;
        }
    }
    EXPECT_TRUE(whole);
}

}  // namespace
