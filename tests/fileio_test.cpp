// File refnums, opening and closing files, their clean-up, reading,
// writing and positioning, checked as compiled code and libraries see them:
// over a temporary board folder, through the bound callback table, against
// the independent model of the written form (tests/fileioref.py) and from
// several threads at once.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "mgsource/fileinfo.h"
#include "mgsource/filemgr.h"
#include "mgsource/memory.h"
#include "mgsource/pathmgr.h"
#include "platform/etsfs_seam.h"
#include "platform/files_seam.h"
#include "qvsource/data/arrayresize.h"
#include "qvsource/data/dataops.h"
#include "qvsource/data/flatten.h"
#include "qvsource/exec/cleantbl.h"
#include "qvsource/exec/exec.h"
#include "qvsource/exec/datalog.h"
#include "qvsource/exec/fileio.h"
#include "qvsource/exec/fileiorw.h"
#include "tests/kernelfixture.h"
#include "tests/slotchunk.h"
// GCC 12 at -O3 sees reads past the small vectors inside tdbuild's Make.
#pragma GCC diagnostic ignored "-Wstringop-overread"
#include "tests/tdbuild.h"
#include "tests/testsupport.h"

namespace {

::testing::Environment* const gEngine = ::testing::AddGlobalTestEnvironment(new kfix::Engine);

// Counts by probing each number from 0 to 4095 with F_GETFD, which fails on a number that is not
// open. Tests take the count before and after their work and mostly ask only that it has not
// grown, so a descriptor that stays open shows up even when no refnum to it is left.
int OpenDescriptors() {
    int n = 0;
    for (int fd = 0; fd < 4096; ++fd)
        if (fcntl(fd, F_GETFD) != -1) ++n;
    return n;
}

// A TD laid out by tdbuild, passed as compiled code passes one: its address,
// or a handle address and an offset.
struct TDBox {
    // The bytes are moved in first and ptr is then taken from them, which relies on bytes being
    // declared before ptr. Keep a box where it was made: a copy would have its own bytes while its
    // ptr still named those of the first box.
    explicit TDBox(tdb::B b) : bytes(std::move(b)), ptr(bytes.data()) {}
    tdb::B bytes;
    const TD* ptr;
    // The address handed out is that of the ptr member, so the box must outlive each block or call
    // that holds this handle.
    const TD* const* Handle() const { return &ptr; }
};

// Makes bytes readable in a failure message: printable ASCII stays as it is and the rest becomes
// an escape, so a byte of 10 prints as \x0A. The written-form test passes both sides through it
// before comparing.
std::string Show(const std::string& s) {
    std::string out;
    char buf[8];
    // The loop variable is unsigned so that a byte of 0x80 or more formats as two hex digits. A
    // sign-extended value would format as eight and be cut short by the small buffer.
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        }
    }
    return out;
}

// A null handle and a handle to nothing both read as the empty string, so callers may pass an
// output that was never filled. The length comes from cnt and not from a terminator, so zero bytes
// inside the text are kept.
std::string Text(LStrHandle h) { return h && *h ? std::string(reinterpret_cast<char*>((*h)->str), (*h)->cnt) : ""; }

// The fixture owns what P and S hand out and frees it after each test, while file I/O itself is
// started once for the whole suite. Refnums are not tracked here: a test that opens one closes it
// or runs the clean-up that does.
class FileIOTest : public BoardFolderTest {
  protected:
    // Runs once before the first test of the suite. A test that calls ExitFileIO itself must call
    // InitFileIO again before it ends, since later tests and the matching exit below count on a
    // started state.
    static void SetUpTestSuite() { ASSERT_EQ(InitFileIO(), noErr); }
    static void TearDownTestSuite() { ExitFileIO(); }
    // Paths and strings go first and the base class's own teardown comes last. Anything put in
    // these two lists must not be disposed by the test as well.
    void TearDown() override {
        for (Path p : paths_) FDisposePath(p);
        for (LStrHandle h : strings_) DSDisposeHandle(reinterpret_cast<UHandle>(h));
        BoardFolderTest::TearDown();
    }
    // Builds a board path from a name relative to the root, so "lib.bin" is parsed from the text
    // C:\lib.bin. Each call makes a new path owned by the fixture, which is why tests compare
    // paths with FPathCmp and not by pointer.
    Path P(const std::string& rel) {
        std::string dos = "C:\\" + rel;
        Path p = nullptr;
        FTextToPath(reinterpret_cast<const uint8_t*>(dos.data()), static_cast<int32_t>(dos.size()), &p);
        paths_.push_back(p);
        return p;
    }
    // The handle belongs to the fixture and lives until the test ends. Tests that need to free a
    // string sooner, or that make one on another thread, call NewTestLStr themselves and dispose
    // of the result.
    LStrHandle S(const std::string& text) {
        LStrHandle h = NewTestLStr(text);
        strings_.push_back(h);
        return h;
    }
    // The defaults open the file for reading and writing and create it when it is missing. A
    // failure is recorded with the file's name but does not stop the test, so a caller that needs
    // a live refnum must check for 0 itself.
    uint32_t Open(const std::string& rel, int32_t op = kFileOpOpenOrCreate, int32_t access = openReadWrite) {
        uint32_t r = 0;
        EXPECT_EQ(OpenCreateReplaceNode(P(rel), op, access, &r), noErr) << rel;
        return r;
    }
    std::vector<Path> paths_;
    std::vector<LStrHandle> strings_;
    // The type of the refnum, which the calls take next to its value. Writes receive it as a plain
    // address through ptr, reads and positioning as a handle through Handle().
    TDBox byteRef_{tdb::Ref(kRefKindByteStream)};
};

// ---- refnums ----

TEST_F(FileIOTest, RefNumIsValidByKind) {
    // The first file is closed before the second is opened, so that the second open could reuse
    // what the first one held. The check that the two values differ is what makes stale a
    // meaningful input in the loop below.
    uint32_t stale = Open("old");
    ASSERT_EQ(CloseFileNode(stale), noErr);
    uint32_t live = Open("new");
    ASSERT_NE(live, stale);
    ReportRecorder rec;
    const uint32_t values[] = {0, 1, live, stale};
    for (int32_t kind = 0; kind <= 21; ++kind)
        for (uint32_t v : values) {
            SCOPED_TRACE(testing::Message() << "kind " << kind << " value " << v);
            rec.Clear();
            Bool32 want = 0;
            // Kinds 1 and 2 look the value up, so only the live refnum passes. Kinds 3, 4 and 11
            // accept whatever is not 0, so even the stale value and the plain 1 pass there. The
            // remaining kinds answer 0 for all four values.
            if (kind == 1 || kind == 2) want = v == live;
            if (kind == 3 || kind == 4 || kind == 11) want = v != 0;
            EXPECT_EQ(RefNumIsValid(v, kind, kVIServerAppRef), want);
            // These kinds are reported as bad as well as answered with 0. Kinds such as 0, 5, 9
            // and 13 to 19 also answer 0 but leave no report, so the two lists have to be kept
            // apart.
            bool bad = kind == 6 || kind == 7 || kind == 10 || kind == 12 || kind >= 20;
            EXPECT_EQ(rec.Saw("bad refnum kind"), bad);
        }
    // Kind 8: the two jars (empty yet), then a sub-kind naming no class.
    EXPECT_EQ(RefNumIsValid(live, kRefKindVIServer, kVIServerVIRef), 0);
    EXPECT_FALSE(rec.Saw("bad kQVObjRefNumKind kind"));
    EXPECT_EQ(RefNumIsValid(live, kRefKindVIServer, 0x7A7A7A7A), 0);
    EXPECT_TRUE(rec.Saw("bad kQVObjRefNumKind kind"));
    EXPECT_EQ(FIsARefNum(live), 1);
    EXPECT_EQ(FIsARefNum(stale), 0);
    EXPECT_EQ(CloseFileNode(live), noErr);
}

// A library's own file: a refnum over it, its path, the descriptor, and
// the file still open after the refnum is gone.
TEST_F(FileIOTest, LibraryRefnums) {
    FileRefnum fd = nullptr;
    ASSERT_EQ(FCreate(&fd, P("lib.bin"), 0666, openReadWrite, denyNeither, nullptr), noErr);
    // Starts at 7 so that the refused call, which gets no file, can be seen to store 0.
    uint32_t r = 7;
    EXPECT_EQ(FNewRefNum(P("lib.bin"), nullptr, &r), mgArgErr);
    EXPECT_EQ(r, 0u);
    ASSERT_EQ(FNewRefNum(P("lib.bin"), fd, &r), noErr);
    FileRefnum back = nullptr;
    EXPECT_EQ(FRefNumToFD(r, &back), noErr);
    EXPECT_EQ(back, fd);
    // The output path must exist beforehand: FRefNumToPath fills it in place. The fixture takes
    // ownership here, because this path did not come from P.
    Path got = FNotAPath(nullptr);
    paths_.push_back(got);
    EXPECT_EQ(FRefNumToPath(r, got), noErr);
    EXPECT_EQ(FPathCmp(got, P("lib.bin")), 0);
    EXPECT_EQ(FDisposeRefNum(r), noErr);
    EXPECT_EQ(FDisposeRefNum(r), mgArgErr);
    // A lookup on the dead refnum also resets the path that the earlier call had filled, so a
    // caller cannot go on with the old value. The next lines show the same for the descriptor,
    // which comes back null.
    EXPECT_EQ(FRefNumToPath(r, got), mgArgErr);
    EXPECT_FALSE(FIsAPath(got));
    EXPECT_EQ(FRefNumToFD(r, &back), mgArgErr);
    EXPECT_EQ(back, nullptr);
    int32_t n = 0;
    EXPECT_EQ(FMWrite(fd, 3, &n, "abc"), noErr);  // still open
    EXPECT_EQ(FMClose(fd), noErr);
    EXPECT_EQ(Get("lib.bin"), "abc");
}

// An i386 library through the exports: its file, wrapped and unwrapped.
TEST_F(FileIOTest, LibraryUsesTheExports) {
    void* lib = dlopen(RTCORE_TEST_LIBS "/filecaller.dll", RTLD_NOW | RTLD_LOCAL);
    ASSERT_TRUE(lib) << dlerror();
    // The library's entry takes the path, the open file, a path to fill and the address of a
    // refnum. It answers 0 when its own cases pass, and it leaves one live refnum in the last
    // argument for the code below.
    auto run = reinterpret_cast<int (*)(Path, FileRefnum, Path, uint32_t*)>(dlsym(lib, "RunFileCases"));
    ASSERT_TRUE(run);
    FileRefnum fd = nullptr;
    ASSERT_EQ(FCreate(&fd, P("libfile"), 0666, openReadWrite, denyNeither, nullptr), noErr);
    Path copy = FNotAPath(nullptr);
    paths_.push_back(copy);
    uint32_t kept = 0;
    EXPECT_EQ(run(P("libfile"), fd, copy, &kept), 0);
    EXPECT_EQ(FPathCmp(copy, P("libfile")), 0);
    // A VI writes through the library's refnum.
    TDBox str(tdb::Str());
    // A string is passed to the write as the address of its handle, since that is the form in
    // which the data of a string type is held. The flags are 0, so no length goes in front and the
    // file ends up with just the three letters.
    LStrHandle s = S("via");
    int32_t pos = 0;
    EXPECT_EQ(WriteFileNode(kept, byteRef_.ptr, 0, 0, str.ptr, &s, &pos, 0), noErr);
    // The refnum is dropped first and the file closed after it, because disposing of a refnum
    // leaves the file open. The library is unloaded only when nothing more is asked of it.
    EXPECT_EQ(FDisposeRefNum(kept), noErr);
    EXPECT_EQ(FMClose(fd), noErr);
    EXPECT_EQ(Get("libfile"), "via");
    dlclose(lib);
}

// ---- opening ----

TEST_F(FileIOTest, OpenCreateReplaceTable) {
    enum Target { kMissing, kExisting, kFolder };
    struct Row {
        int32_t op, access;
        Target target;
        // An exact code, except that -1 stands for some error without saying which one. The folder
        // rows use it.
        MgErr err;
        const char* after;  // the file's bytes afterwards; null: none
    };
    // Op 0 needs an existing file, 1 opens or creates, 2 empties an existing file or creates a
    // missing one, and 4 refuses an existing one with fDupPath. Access 3 empties the file even
    // under op 0, as the third row shows. Op 5 and access 4 are out of range and must leave the
    // old bytes alone.
    const Row rows[] = {
        {0, 0, kMissing, fNotFound, nullptr},   {0, 1, kExisting, noErr, "hello"},
        {0, 3, kExisting, noErr, ""},           {1, 0, kMissing, noErr, ""},
        {1, 1, kExisting, noErr, "hello"},      {1, 3, kMissing, noErr, ""},
        {2, 0, kExisting, noErr, ""},           {2, 1, kExisting, noErr, ""},
        {3, 2, kExisting, noErr, ""},           {2, 1, kMissing, noErr, ""},
        {4, 0, kMissing, noErr, ""},            {4, 0, kExisting, fDupPath, "hello"},
        {4, 3, kMissing, noErr, ""},            {0, 0, kFolder, -1, nullptr},
        {2, 0, kFolder, -1, nullptr},           {5, 0, kExisting, mgArgErr, "hello"},
        {0, 4, kExisting, mgArgErr, "hello"},
    };
    int before = OpenDescriptors();
    int i = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "op " << r.op << " access " << r.access << " target " << r.target);
        std::string name = "t";
        // Each row works on its own name, t0, t1 and so on, so what one row leaves behind cannot
        // decide the result of the next.
        name += std::to_string(i++);
        if (r.target == kExisting) Put(name, "hello");
        if (r.target == kFolder) {
            ASSERT_EQ(FNewDir(P(name), 0777), noErr);
        }
        // The 99 must be replaced on success and on failure alike: the check below wants a refnum
        // other than 0 exactly when the call answered noErr.
        uint32_t refnum = 99;
        MgErr err = OpenCreateReplaceNode(P(name), r.op, r.access, &refnum);
        if (r.err == -1) {
            EXPECT_NE(err, noErr);
        } else {
            EXPECT_EQ(err, r.err);
        }
        EXPECT_EQ(refnum != 0, err == noErr);
        if (refnum) {
            int32_t n = 0;
            // Bytes read through the refnum's own descriptor, when it reads.
            if (r.access <= 1 && r.after) {
                LStrHandle h = nullptr;
                // In this block the fourth field is the positioning mode, the sixth the offset,
                // the seventh the element type for array reads, and the last asks for line ends to
                // be converted. Mode 0 with offset 0 reads from the start of the file.
                FileReadBlock b{refnum, byteRef_.Handle(), 0, 0, 0, 0, nullptr, 0, 0};
                int32_t all = 100;
                // At most five bytes are there and 100 are asked for, so the read answers fEOF and
                // still delivers what it found. An fEOF therefore does not mean that the output is
                // empty.
                EXPECT_EQ(ReadFileNode(&b, &all, 0, &n, &h, nullptr, 0, 0), fEOF);
                EXPECT_EQ(Text(h), r.after);
                DSDisposeHandle(reinterpret_cast<UHandle>(h));
            }
            EXPECT_EQ(CloseFileNode(refnum), noErr);
        }
        if (r.after) {
            EXPECT_EQ(Get(name), r.after);
        }
    }
    // A path that is not a path is refused with mgArgErr, here with no address for the refnum
    // either.
    EXPECT_EQ(OpenCreateReplaceNode(FNotAPath(P("x")), 0, 0, nullptr), mgArgErr);
    EXPECT_LE(OpenDescriptors(), before);
}

// 390 and 388: modes checked, the deny mode seen by a second opener, and
// what a failed open leaves.
TEST_F(FileIOTest, OpenAndNewFileNodes) {
    Put("d", "data");
    struct Row {
        int32_t deny;
        bool readerOk, writerOk;
    };
    // The refnum under test is opened for reading only, so what the second opener meets is due to
    // the deny mode. denyReadWrite shuts out readers and writers, denyWriteOnly just the writers,
    // and denyNeither lets both in.
    for (const Row& r : {Row{denyReadWrite, false, false}, Row{denyWriteOnly, true, false}, Row{denyNeither, true, true}}) {
        SCOPED_TRACE(r.deny);
        uint32_t refnum = 0;
        ASSERT_EQ(OpenFileNode(P("d"), openReadOnly, r.deny, nullptr, 0, &refnum, 0), noErr);
        FileRefnum other = nullptr;
        EXPECT_EQ(FMOpen(&other, P("d"), openReadOnly, denyNeither) == noErr, r.readerOk);
        if (other) FMClose(other);
        // Cleared between the two attempts, so that a refused second open cannot lead to closing
        // the first one's file again.
        other = nullptr;
        EXPECT_EQ(FMOpen(&other, P("d"), openWriteOnly, denyNeither) == noErr, r.writerOk);
        if (other) FMClose(other);
        EXPECT_EQ(CloseFileNode(refnum), noErr);
    }
    uint32_t refnum = 5;
    EXPECT_EQ(OpenFileNode(P("d"), 4, 0, nullptr, 0, &refnum, 0), mgArgErr);
    EXPECT_EQ(refnum, 0u);
    // Both values have a low word of 0, so they count as mode 0 and deny 0 and the open succeeds.
    // The plain 4 two calls earlier has its bits in the low word and is refused.
    EXPECT_EQ(OpenFileNode(P("d"), 0x10000, 0x20000, nullptr, 0, &refnum, 0), noErr);  // 16-bit words
    EXPECT_EQ(CloseFileNode(refnum), noErr);
    refnum = 5;
    EXPECT_EQ(OpenFileNode(P("none"), 0, 2, nullptr, 0, &refnum, 0), fNotFound);
    EXPECT_EQ(refnum, 0u);
    // 388: new, then existing without and with replace; group and
    // permissions checked.
    EXPECT_EQ(NewFileNode(P("n"), 2, nullptr, nullptr, nullptr, 0, &refnum, 0), noErr);
    EXPECT_EQ(CloseFileNode(refnum), noErr);
    Put("n", "old");
    EXPECT_EQ(NewFileNode(P("n"), 2, nullptr, nullptr, nullptr, 0, &refnum, 0), fDupPath);
    EXPECT_EQ(refnum, 0u);
    EXPECT_EQ(Get("n"), "old");
    uint16_t perm = 0644;
    // The last argument is the replace switch. With 0 the existing file gives fDupPath and keeps
    // its text; with 1 the same call succeeds and leaves the file empty. The permissions are
    // passed by address, and null is accepted for them in the calls above.
    EXPECT_EQ(NewFileNode(P("n"), 2, nullptr, &perm, nullptr, 0, &refnum, 1), noErr);
    EXPECT_EQ(Get("n"), "");
    EXPECT_EQ(CloseFileNode(refnum), noErr);
    // A file that is not a datalog file opened with a record type gives 71,
    // and the file stays byte for byte (a truncating open included). A new
    // datalog file holds its head: the header and the type in standard order.
    TDBox record(tdb::I32());
    int fds = OpenDescriptors();
    EXPECT_EQ(OpenFileNode(P("d"), openWriteOnlyTruncate, 2, record.Handle(), 0, &refnum, 0), kDatalogNotOfType);
    EXPECT_EQ(refnum, 0u);
    EXPECT_EQ(Get("d"), "data");
    EXPECT_LE(OpenDescriptors(), fds);
    EXPECT_EQ(NewFileNode(P("log"), 2, nullptr, nullptr, record.Handle(), 0, &refnum, 0), noErr);
    EXPECT_EQ(CloseFileNode(refnum), noErr);
    // The length of 20 is spelled out because the text holds zero bytes, and a plain literal would
    // end after the first eight. The last four bytes are the I32 type as two big-endian words, 4
    // for its length and 3 for its code.
    EXPECT_EQ(Get("log"), std::string("DTLG\x06\x10\x80\x04\0\0\0\0\0\0\0\0\0\x04\0\x03", 20));
    LStrHandle longGroup = S(std::string(256, 'g'));
    EXPECT_EQ(NewFileNode(P("m"), 2, longGroup, nullptr, nullptr, 0, &refnum, 0), mgArgErr);
    EXPECT_EQ(NewFileNode(P("m"), 3, nullptr, nullptr, nullptr, 0, &refnum, 0), mgArgErr);
    EXPECT_EQ(Get("m"), "");
}

// ---- clean-up registration ----

// A data space running at top level as the current QE of the caller's
// context, so that registrations find it.
class RunningVI {
  public:
    // Opens find the VI through currentQE, so the data space is marked busy and its top element
    // put in place for the lifetime of this object. Keep it on the thread whose context it
    // changed.
    RunningVI() {
        ds_->busy = 1;
        ec_ = GetCurrentEC();
        saved_ = ec_->currentQE;
        ec_->currentQE = &ds_->topQE;
    }
    // The saved element goes back before ds_ is destroyed, since the destructor's body runs ahead
    // of its members' destructors. The context is thus never left pointing into a data space that
    // is gone.
    ~RunningVI() {
        ec_->currentQE = saved_;
        ds_->busy = 0;
    }
    VIDataSpace* DS() { return ds_.D(); }

  private:
    kfix::TestDS ds_;
    ExecContext* ec_;
    QElement* saved_;
};

// Shows which opens belong to the VI. OpenFileNode and NewFileNode register, so the clean-up
// closes their files. OpenCreateReplaceNode and FNewRefNum do not, so their refnums stay valid
// until the caller ends them.
TEST_F(FileIOTest, OpensRegisterTheirCleanup) {
    Put("a", "x");
    int before = OpenDescriptors();
    FileRefnum libFd = nullptr;
    ASSERT_EQ(FMOpen(&libFd, P("a"), openReadOnly, denyNeither), noErr);
    uint32_t opened = 0, created = 0, plain = 0, lib = 0;
    {
        RunningVI vi;
        ASSERT_EQ(OpenFileNode(P("a"), 0, 2, nullptr, 0, &opened, 0), noErr);
        ASSERT_EQ(OpenFileNode(P("a"), 0, 2, nullptr, 0, nullptr, 0), noErr);  // no address: registered too
        ASSERT_EQ(NewFileNode(P("b"), 2, nullptr, nullptr, nullptr, 0, &created, 0), noErr);
        ASSERT_EQ(OpenCreateReplaceNode(P("c"), 1, 0, &plain), noErr);
        ASSERT_EQ(FNewRefNum(P("a"), libFd, &lib), noErr);
        // This one is opened and closed by hand, so the clean-up run that follows meets a VI with
        // one registered open already finished.
        uint32_t closed = 0;
        ASSERT_EQ(OpenFileNode(P("a"), 0, 2, nullptr, 0, &closed, 0), noErr);
        ASSERT_EQ(CloseFileNode(closed), noErr);
        RunCleanupProcs(vi.DS()->ownHandle);
    }
    EXPECT_FALSE(FIsARefNum(opened));
    EXPECT_FALSE(FIsARefNum(created));
    EXPECT_TRUE(FIsARefNum(plain));
    EXPECT_TRUE(FIsARefNum(lib));
    EXPECT_EQ(CloseFileNode(plain), noErr);
    EXPECT_EQ(FDisposeRefNum(lib), noErr);
    EXPECT_EQ(FMClose(libFd), noErr);
    // The starting count was taken before the library's file was opened, so this also covers the
    // open that returned no refnum. Only the clean-up could have closed that one, as the test
    // never had its value.
    EXPECT_LE(OpenDescriptors(), before);
    // Without a VI (a library's call) the open stands, unregistered.
    ASSERT_EQ(OpenFileNode(P("a"), 0, 2, nullptr, 0, &opened, 0), noErr);
    // There is no data space to name here. The run must leave the refnum alone, and the test
    // closes it itself.
    RunCleanupProcs(nullptr);
    EXPECT_TRUE(FIsARefNum(opened));
    EXPECT_EQ(CloseFileNode(opened), noErr);
}

// Every allocation of the opens, a read and a write failing in turn: 2,
// empty outputs, nothing left allocated and no file left open.
TEST_F(FileIOTest, NoMemoryAtEveryStep) {
    Put("m", "0123456789");
    // Paths, types, the array and two of the files are made ahead of the counted part, so that the
    // failing allocations fall inside the call being tested and not in its preparation.
    Path path = P("m"), created = P("n");
    int before = OpenDescriptors();
    TDBox arr(tdb::Arr(tdb::I32())), i32(tdb::I32());
    ArrayHandle value = nullptr;
    ASSERT_EQ(ArrayHandleResize(i32.ptr, 1, &value, 3), noErr);
    (*value)->dimSize[0] = 3;
    uint32_t reader = Open("m", 0, openReadOnly), writer = Open("w");
    struct Op {
        const char* name;
        std::function<MgErr()> run;
    };
    RunningVI vi;
    const Op ops[] = {
        {"390", [&] {
             // The output starts at a value other than 0, so a call that fails for lack of memory
             // must be seen to clear it.
             uint32_t r = 7;
             MgErr err = OpenFileNode(path, 0, 2, nullptr, 0, &r, 0);
             EXPECT_EQ(r != 0, err == noErr);
             if (!err) {
                 EXPECT_EQ(CloseFileNode(r), noErr);
             }
             return err;
         }},
        {"388", [&] {
             uint32_t r = 7;
             // Replace is on because each pass uses the same name, and a file left by an earlier
             // pass would otherwise give fDupPath, which the loop does not accept.
             MgErr err = NewFileNode(created, 2, nullptr, nullptr, nullptr, 0, &r, 1);
             EXPECT_EQ(r != 0, err == noErr);
             if (!err) {
                 EXPECT_EQ(CloseFileNode(r), noErr);
             }
             return err;
         }},
        {"405", [&] {
             LStrHandle h = nullptr;
             int32_t n = 4;
             FileReadBlock b{reader, byteRef_.Handle(), 0, 0, 0, 0, nullptr, 0, 0};
             MgErr err = ReadFileNode(&b, &n, 0, nullptr, &h, nullptr, 0, 0);
             if (!err) {
                 EXPECT_EQ(Text(h), "0123");
             }
             // The string is freed whether or not the read succeeded, since a failed read may
             // leave a handle behind. Without this the check for live blocks would count the
             // test's own output.
             if (h) DSDisposeHandle(reinterpret_cast<UHandle>(h));
             return err;
         }},
        {"399", [&] {
             int32_t pos = 0;
             return WriteFileNode(writer, byteRef_.ptr, 0, 0, arr.ptr, &value, &pos, kWriteHeader);
         }},
    };
    // The clean-up table's block is made at its first registration and
    // kept until exit: made here, it is not counted against an open.
    {
        uint32_t r = 0;
        ASSERT_EQ(OpenFileNode(path, 0, 2, nullptr, 0, &r, 0), noErr);
        ASSERT_EQ(CloseFileNode(r), noErr);
    }
    for (const Op& op : ops) {
        SCOPED_TRACE(op.name);
        bool done = false;
        // Each pass lets a different allocation fail, with n going up by one until the operation
        // succeeds. The limit of 200 only keeps the loop finite; reaching it without success fails
        // the test. A pass must end in noErr or mFullErr with no block left over.
        for (int n = 0; n < 200 && !done; ++n) {
            SCOPED_TRACE(n);
            CountedMemory mem(n);
            MgErr err = op.run();
            EXPECT_TRUE(err == noErr || err == mFullErr) << err;
            EXPECT_EQ(mem.Live(), 0);
            done = err == noErr;
        }
        EXPECT_TRUE(done);
    }
    RunCleanupProcs(vi.DS()->ownHandle);
    EXPECT_EQ(CloseFileNode(reader), noErr);
    EXPECT_EQ(CloseFileNode(writer), noErr);
    // DisposeData takes the type and a range of data, from the first address up to the one just
    // past the end. A single handle is therefore given as &value and &value + 1.
    DisposeData(arr.ptr, &value, &value + 1);
    EXPECT_LE(OpenDescriptors(), before);
}

// ---- a dead refnum everywhere ----

TEST_F(FileIOTest, ClosedRefnumIsRefusedWithEmptyOutputs) {
    uint32_t r = Open("f");
    ASSERT_EQ(CloseFileNode(r), noErr);
    TDBox i32(tdb::I32());
    // The outputs begin at 77 so that each refusal must be seen to write a 0. The value pos is set
    // to 77 again before the next call that reports a position.
    int32_t pos = 77, size = 77, value = 5;
    LStrHandle s = nullptr;
    FileReadBlock b{r, byteRef_.Handle(), 0, 0, 0, 0, nullptr, 0, 0};
    EXPECT_EQ(CloseFileNode(r), mgArgErr);
    EXPECT_EQ(FlushFileNode(r), mgArgErr);
    EXPECT_EQ(ReadFileNode(&b, nullptr, 0, &pos, &s, nullptr, 0, 0), mgArgErr);
    EXPECT_EQ(WriteFileNode(r, byteRef_.ptr, 0, 0, i32.ptr, &value, &pos, 0), mgArgErr);
    EXPECT_EQ(pos, 0);
    pos = 77;
    EXPECT_EQ(SetFilePosNode(r, byteRef_.Handle(), 0, 0, 0, &pos, 0), mgArgErr);
    EXPECT_EQ(pos, 0);
    EXPECT_EQ(FileEOFNode(r, byteRef_.Handle(), 0, 1, 0, &size), mgArgErr);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(LockRangeNode(r, 0, 0, 1, 1), mgArgErr);
    TDBox str(tdb::Str());
    // The string holds text before the call, to show that a refused read empties it and does not
    // leave the old text for the caller to take as new.
    LStrHandle text = NewTestLStr("kept?");
    EXPECT_EQ(ReadFromPathNode(r, 0, nullptr, nullptr, &text, 0, str.ptr, nullptr, 1, 0), mgArgErr);
    EXPECT_EQ(Text(text), "");
    if (text) DSDisposeHandle(reinterpret_cast<UHandle>(text));
    // Many cycles on one slot: every old refnum stays dead.
    std::vector<uint32_t> old;
    // One in 500 of the refnums is kept, eight in all, and each is tested after the last cycle. A
    // refnum whose value came round again would be caught as live only if the file were open, so
    // the later comparison relies on every open here having been closed.
    for (int i = 0; i < 4000; ++i) {
        uint32_t n = Open("f");
        ASSERT_EQ(CloseFileNode(n), noErr);
        if (i % 500 == 0) old.push_back(n);
    }
    for (uint32_t o : old) EXPECT_FALSE(FIsARefNum(o));
}

// A close that fails leaves the refnum live (and registered).
TEST_F(FileIOTest, FailedCloseKeepsTheRefnum) {
    // The close is made to fail by taking the descriptor away. A second refnum is laid over the
    // same file and closed, after which closing the first has nothing left to close.
    uint32_t r = Open("f");
    FileRefnum fd = nullptr;
    ASSERT_EQ(FRefNumToFD(r, &fd), noErr);
    // Another refnum over the same descriptor closes it first.
    uint32_t twin = 0;
    ASSERT_EQ(FNewRefNum(P("f"), fd, &twin), noErr);
    ASSERT_EQ(CloseFileRefNum(twin), noErr);
    EXPECT_NE(CloseFileNode(r), noErr);
    EXPECT_TRUE(FIsARefNum(r));
    // Disposing drops the refnum without closing a file, so it succeeds where the close could not.
    EXPECT_EQ(FDisposeRefNum(r), noErr);
}

// ---- start-up and exit ----

TEST_F(FileIOTest, ExitClosesWhatTheEngineOpened) {
    // Taken before the library's file is created, so after the exit the count may be one higher:
    // the engine closes a and b, which it opened, but not a file that a library handed to it.
    int before = OpenDescriptors();
    FileRefnum libFd = nullptr;
    ASSERT_EQ(FCreate(&libFd, P("lib"), 0666, openReadWrite, denyNeither, nullptr), noErr);
    uint32_t lib = 0;
    ASSERT_EQ(FNewRefNum(P("lib"), libFd, &lib), noErr);
    Open("a");
    Open("b");
    ExitFileIO();
    EXPECT_LE(OpenDescriptors(), before + 1);  // the library's own file
    EXPECT_FALSE(FIsARefNum(lib));
    FileRefnum fd = nullptr;
    // Calls made after the exit must still answer with an error, here the same one that a dead
    // refnum gives.
    EXPECT_EQ(FRefNumToFD(lib, &fd), mgArgErr);
    EXPECT_EQ(FMClose(libFd), noErr);
    // A failed file-system selection leaves no jar: opens give 6 and leave
    // nothing open.
    EtsFailSelectFileSystem(1);
    // Start-up answers noErr even though selecting the file system failed. The trouble shows only
    // at the next open, as fIOErr with a refnum of 0.
    EXPECT_EQ(InitFileIO(), noErr);
    uint32_t r = 9;
    EXPECT_EQ(OpenCreateReplaceNode(P("a"), 0, 0, &r), fIOErr);
    EXPECT_EQ(r, 0u);
    EXPECT_LE(OpenDescriptors(), before);
    // Ends the crippled state and starts again with selection working, so that the remaining tests
    // and the suite's own exit find file I/O as they expect it.
    ExitFileIO();
    EtsFailSelectFileSystem(0);
    EXPECT_EQ(InitFileIO(), noErr);
}

// ---- through the bound callback table ----

TEST_F(FileIOTest, SlotsFromGeneratedCode) {
    Put("g", "0123456789");
    bool kept = false;
    uint32_t refnum = 0;
    // 401: open read and write (8-bit words with stray high bits).
    EXPECT_EQ(CallSlotFromChunk(401, {Word(P("g")), 0xA00, 0x300, Word(&refnum)}, &kept), 0u);
    EXPECT_TRUE(kept);
    ASSERT_NE(refnum, 0u);
    // Slot 406 gets the value and a kind of 2, one of the kinds that look the refnum up, so it
    // answers 1 while the file is open.
    EXPECT_EQ(CallSlotFromChunk(406, {refnum, 2, 0}, &kept), 1u);
    // 399 writes a string with its header at the end, 381 reports the size.
    TDBox str(tdb::Str());
    LStrHandle s = S("ab");
    int32_t pos = 0, size = 0;
    EXPECT_EQ(CallSlotFromChunk(399, {refnum, Word(byteRef_.ptr), 1, 0, Word(str.ptr), Word(&s), Word(&pos), 4},
                                &kept),
              0u);
    // The write went to the end, at 10, and added a length of four bytes and two letters: 10 + 4 +
    // 2 = 16. Slot 381 is then asked with mode 1 and offset 0, which reports the size and changes
    // nothing.
    EXPECT_EQ(pos, 16);
    EXPECT_EQ(CallSlotFromChunk(381, {refnum, Word(byteRef_.Handle()), 0, 1, 0, Word(&size)}, &kept), 0u);
    EXPECT_EQ(size, 16);
    // 394 then 405: six bytes from 2.
    EXPECT_EQ(CallSlotFromChunk(394, {refnum, Word(byteRef_.Handle()), 0, 0, 2, Word(&pos), 0}, &kept), 0u);
    // Mode 2 with offset 0 reads on from where slot 394 left the position. Starting at 2, six
    // bytes give "234567" and end at 8.
    FileReadBlock b{refnum, byteRef_.Handle(), 0, 2, 0, 0, nullptr, 0, 0};
    int32_t count = 6;
    LStrHandle got = nullptr;
    EXPECT_EQ(CallSlotFromChunk(405, {Word(&b), Word(&count), 0, Word(&pos), Word(&got), 0, 0, 0}, &kept), 0u);
    EXPECT_EQ(Text(got), "234567");
    EXPECT_EQ(pos, 8);
    DSDisposeHandle(reinterpret_cast<UHandle>(got));
    EXPECT_EQ(CallSlotFromChunk(383, {refnum}, &kept), 0u);
    EXPECT_EQ(CallSlotFromChunk(378, {refnum}, &kept), 0u);
    // The same question gave 1 earlier. It now gives 0 for an unchanged value, so the refnum died
    // with the close.
    EXPECT_EQ(CallSlotFromChunk(406, {refnum, 2, 0}, &kept), 0u);
    EXPECT_EQ(Get("g"), std::string("0123456789\0\0\0\2ab", 16));
}

// A VI's code opens (390) and writes (399) and stops without closing: the
// stop closes the file, which holds the bytes.
TEST_F(FileIOTest, GeneratedVIEndsUnclosed) {
    // The refnum is never closed by the test itself. The count must be above this one after the
    // write and back to it after the clean-up run, which is what shows that the stop closed the
    // file.
    int before = OpenDescriptors();
    bool kept = false;
    uint32_t refnum = 0;
    TDBox str(tdb::Str());
    LStrHandle s = S("data");
    int32_t pos = 0;
    {
        RunningVI vi;
        EXPECT_EQ(CallSlotFromChunk(390, {Word(P("vi.txt")), 0, 2, 0, 0, Word(&refnum), 0}, &kept), fNotFound);
        EXPECT_EQ(refnum, 0u);
        // The first call failed because this open does not create a missing file. An empty one is
        // put in place so that the same call can succeed.
        Put("vi.txt", "");
        EXPECT_EQ(CallSlotFromChunk(390, {Word(P("vi.txt")), 0, 2, 0, 0, Word(&refnum), 0}, &kept), 0u);
        EXPECT_TRUE(kept);
        EXPECT_EQ(CallSlotFromChunk(399, {refnum, Word(byteRef_.ptr), 0, 0, Word(str.ptr), Word(&s), Word(&pos), 4},
                                    &kept),
                  0u);
        EXPECT_GT(OpenDescriptors(), before);
        RunCleanupProcs(vi.DS()->ownHandle);
    }
    EXPECT_FALSE(FIsARefNum(refnum));
    EXPECT_LE(OpenDescriptors(), before);
    // Four bytes of length, then the four letters. The explicit 8 is needed because the text
    // starts with zero bytes.
    EXPECT_EQ(Get("vi.txt"), std::string("\0\0\0\4data", 8));
}

// ---- reading ----

TEST_F(FileIOTest, ReadCounts) {
    Put("ten", "0123456789");
    uint32_t r = Open("ten", 0, openReadOnly);
    // Each call builds a new block over the same refnum. With the default mode 0 a read starts
    // again from the front, so one call's position does not affect the next.
    auto read = [&](int32_t* count, LStrHandle* h, int32_t mode = 0, int32_t offset = 0) {
        FileReadBlock b{r, byteRef_.Handle(), 0, static_cast<uint16_t>(mode), 0, offset, nullptr, 0, 0};
        return ReadFileNode(&b, count, 0, nullptr, h, nullptr, 0, 0);
    };
    LStrHandle h = nullptr;
    int32_t n = 0;
    EXPECT_EQ(read(&n, &h), noErr);
    EXPECT_EQ(Text(h), "");
    n = 4;
    // The offset is 3 and the count 4, giving bytes 3 to 6.
    EXPECT_EQ(read(&n, &h, 0, 3), noErr);
    EXPECT_EQ(Text(h), "3456");
    n = -1;
    EXPECT_EQ(read(&n, &h), mgArgErr);  // this entry refuses negative counts
    EXPECT_EQ(read(nullptr, nullptr, 3, 0), mgArgErr);
    // 3 MiB asked of 10 bytes: measured first, no large block.
    n = 3 << 20;
    {
        CountedMemory mem;
        EXPECT_EQ(read(&n, &h, 0, 0), fEOF);
        EXPECT_LT(mem.Largest(), size_t(64) << 10);
    }
    EXPECT_EQ(Text(h), "0123456789");
    n = 100 << 20;
    // Starting at 8 leaves two bytes of the 100 MiB asked for, so the answer is fEOF with "89".
    EXPECT_EQ(read(&n, &h, 0, 8), fEOF);
    EXPECT_EQ(Text(h), "89");
    // Skipped without a data address.
    n = 3;
    int32_t pos = 0;
    // The offset moves to 1 and three bytes are passed over, which leaves the position at 4. The
    // read by refnum a few lines below goes on from there and returns "456789", so the two steps
    // must stay in this order.
    FileReadBlock b{r, byteRef_.Handle(), 0, 0, 0, 1, nullptr, 0, 0};
    EXPECT_EQ(ReadFileNode(&b, &n, 0, &pos, nullptr, nullptr, 0, 0), noErr);
    EXPECT_EQ(pos, 4);
    // 402 by refnum: -1 reads the rest, below -1 is 1 and empties.
    n = -1;
    EXPECT_EQ(ReadFromPathNode(r, 0, nullptr, &n, &h, 0, nullptr, nullptr, 1, 0), fEOF);
    EXPECT_EQ(Text(h), "456789");
    n = -2;
    EXPECT_EQ(ReadFromPathNode(r, 0, nullptr, &n, &h, 0, nullptr, nullptr, 1, 0), mgArgErr);
    EXPECT_EQ(CloseFileNode(r), noErr);
    // 402 by path, with and without the refnum out; a missing file.
    int before = OpenDescriptors();
    n = 2;
    uint32_t out = 0;
    // The second argument says what the first one is: 1 for a path, 0 for a refnum. With no
    // address for a refnum the file is closed again before the call returns, as the count of
    // descriptors shows.
    EXPECT_EQ(ReadFromPathNode(Word(P("ten")), 1, nullptr, &n, &h, 0, nullptr, nullptr, 1, 0), noErr);
    EXPECT_EQ(Text(h), "01");
    EXPECT_LE(OpenDescriptors(), before);
    // With an address given the file stays open and its refnum comes out. The position is kept
    // too, so the next read of two bytes gives "23".
    EXPECT_EQ(ReadFromPathNode(Word(P("ten")), 1, &out, &n, &h, 0, nullptr, nullptr, 1, 0), noErr);
    EXPECT_TRUE(FIsARefNum(out));
    EXPECT_EQ(ReadFromPathNode(out, 0, nullptr, &n, &h, 0, nullptr, nullptr, 1, 0), noErr);
    EXPECT_EQ(Text(h), "23");
    EXPECT_EQ(CloseFileNode(out), noErr);
    EXPECT_EQ(ReadFromPathNode(Word(P("none")), 1, &out, &n, &h, 0, nullptr, nullptr, 1, 0), fNotFound);
    EXPECT_EQ(out, 0u);
    EXPECT_LE(OpenDescriptors(), before);
    DSDisposeHandle(reinterpret_cast<UHandle>(h));
}

// Arrays by count: fixed elements short of the count, clusters of counts,
// packed Booleans, elements with handles, a string count far past the end.
TEST_F(FileIOTest, ReadArrays) {
    std::string five;
    // Appends each number as four big-endian bytes, 20 bytes in all. The three zeros need an
    // explicit length, since the literal alone would make an empty string.
    for (int i = 1; i <= 5; ++i) five += std::string("\0\0\0", 3) + static_cast<char>(i);
    Put("five", five);
    uint32_t r = Open("five", 0, openReadOnly);
    TDBox i32(tdb::I32()), arr2(tdb::Arr(tdb::I32(), {-1, -1})), arr1(tdb::Arr(tdb::I32()));
    ArrayHandle a = nullptr;
    // The element type travels in the block and the array type as a separate argument. The same
    // file thus serves one and two dimensions, depending on which box and how many counts are
    // passed.
    auto read = [&](const int32_t* counts, const TDBox& arr) {
        FileReadBlock b{r, byteRef_.Handle(), 0, 0, 0, 0, i32.Handle(), 0, 0};
        return ReadFileNode(&b, counts, 0, nullptr, &a, arr.Handle(), 0, 0);
    };
    int32_t c34[2] = {3, 4};
    EXPECT_EQ(read(c34, arr2), fEOF);
    ASSERT_TRUE(a && *a);
    // Twelve elements were asked for and five read. The first count shrinks to the rows that were
    // begun, 2, while the second stays 4, and the three places after the last value hold 0.
    EXPECT_EQ((*a)->dimSize[0], 2);
    EXPECT_EQ((*a)->dimSize[1], 4);
    // The elements follow the sizes directly, so with two dimensions they start where a third size
    // would stand, and with one dimension at dimSize[1].
    int32_t* e = reinterpret_cast<int32_t*>(&(*a)->dimSize[2]);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(e[i], i < 5 ? i + 1 : 0) << i;
    int32_t c30[2] = {3, 0};
    EXPECT_EQ(read(c30, arr2), mgArgErr);
    EXPECT_EQ((*a)->dimSize[0] * (*a)->dimSize[1], 0);  // reset
    // The two counts multiply to 2^32, which is 0 in 32 bits. The call must see a very large
    // request and return at least the five elements present, not an empty array.
    int32_t huge[2] = {0x10000, 0x10000};
    EXPECT_EQ(read(huge, arr2), fEOF);
    EXPECT_EQ((*a)->dimSize[0] * (*a)->dimSize[1] >= 5, true);
    int32_t two = 2;
    EXPECT_EQ(read(&two, arr1), noErr);
    EXPECT_EQ((*a)->dimSize[0], 2);
    e = reinterpret_cast<int32_t*>(&(*a)->dimSize[1]);
    EXPECT_EQ(e[1], 2);
    // 402 reads to the end with -1, in the board's byte order when asked.
    int32_t all = -1;
    EXPECT_EQ(ReadFromPathNode(r, 0, nullptr, &all, &a, 0, i32.ptr, arr1.Handle(), 0, 0), fEOF);
    EXPECT_EQ((*a)->dimSize[0], 3);
    e = reinterpret_cast<int32_t*>(&(*a)->dimSize[1]);
    // The third number is stored as 00 00 00 03. Read without swapping on a little-endian board it
    // becomes 0x03000000, that is 3 << 24. Three elements come back because the read before took
    // the first two.
    EXPECT_EQ(e[0], 3 << 24);
    DisposeData(arr1.ptr, &a, &a + 1);
    EXPECT_EQ(CloseFileNode(r), noErr);
    // Packed Booleans: 20 in two words.
    Put("bits", std::string("\xff\xff\xe0\x00", 4));
    r = Open("bits", 0, openReadOnly);
    TDBox boolean(tdb::Bool()), bools(tdb::Arr(tdb::Bool()));
    FileReadBlock b{r, byteRef_.Handle(), 0, 0, 0, 0, boolean.Handle(), 0, 0};
    int32_t twenty = 20;
    EXPECT_EQ(ReadFileNode(&b, &twenty, 0, nullptr, &a, bools.Handle(), 0, kOlderFormBit), noErr);
    ASSERT_TRUE(a && *a);
    EXPECT_EQ((*a)->dimSize[0], 20);
    uint8_t* bits = reinterpret_cast<uint8_t*>(&(*a)->dimSize[1]);
    // In the file each Boolean is one bit, highest first: sixteen ones from the first two bytes
    // and three from 0xE0 make 19, so the last of the 20 is false. In memory each takes a byte.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(bits[i] != 0, i < 19) << i;
    DisposeData(bools.ptr, &a, &a + 1);
    EXPECT_EQ(CloseFileNode(r), noErr);
    // Strings by count: two read, the third's length far past the end.
    Put("strs", std::string("\0\0\0\2ab\0\0\0\1c\x06\0\0\0x", 16));
    // The third length reads 0x06000000, over 100 million, with one byte left in the file. The
    // read must give up that element without first allocating what the length claims.
    r = Open("strs", 0, openReadOnly);
    TDBox str(tdb::Str()), strs(tdb::Arr(tdb::Str()));
    FileReadBlock sb{r, byteRef_.Handle(), 0, 0, 0, 0, str.Handle(), 0, 0};
    int32_t three = 3;
    {
        CountedMemory mem;
        EXPECT_EQ(ReadFileNode(&sb, &three, 0, nullptr, &a, strs.Handle(), 0, 0), fEOF);
        EXPECT_LT(mem.Largest(), size_t(64) << 10);
    }
    ASSERT_TRUE(a && *a);
    // Only elements read in full are kept, so the broken third one is missing from the size.
    EXPECT_EQ((*a)->dimSize[0], 2);
    LStrHandle* se = reinterpret_cast<LStrHandle*>(&(*a)->dimSize[1]);
    EXPECT_EQ(Text(se[0]), "ab");
    EXPECT_EQ(Text(se[1]), "c");
    // A count far past what the file holds: the array starts no larger than
    // the bytes left can fill, and comes back with what was read.
    int32_t many = 1000;
    EXPECT_EQ(ReadFileNode(&sb, &many, 0, nullptr, &a, strs.Handle(), 0, 0), fEOF);
    ASSERT_TRUE(a && *a);
    EXPECT_EQ((*a)->dimSize[0], 2);
    se = reinterpret_cast<LStrHandle*>(&(*a)->dimSize[1]);
    EXPECT_EQ(Text(se[1]), "c");
    DisposeData(strs.ptr, &a, &a + 1);
    EXPECT_EQ(CloseFileNode(r), noErr);
}

// Lines against a plain split: CR, LF, CR LF and LF CR ends, lines across
// the 1024-byte chunks, a limit, and the position after each line.
TEST_F(FileIOTest, LineReads) {
    // A fixed seed gives the same text on each run, so a failing line number can be reproduced.
    std::mt19937 rng(38);
    std::string text;
    const char* ends[] = {"\r\n", "\n", "\r", "\n\r"};
    // The lengths around 1023, 1024 and 2046 bring line ends close to the edges of the chunks,
    // where a CR and its LF can land in different ones. The 0 makes a line that is nothing but its
    // end.
    for (int len : {0, 1, 1022, 1023, 1024, 1025, 3000, 2046, 5})
        text += std::string(static_cast<size_t>(len), 'x') + ends[rng() % 4];
    text += "tail";
    Put("lines", text);
    // The reference: each line runs through its first CR or LF, and a CR
    // takes the LF after it.
    std::vector<std::string> want;
    for (size_t i = 0; i < text.size();) {
        size_t j = text.find_first_of("\r\n", i);
        if (j == std::string::npos) {
            want.push_back(text.substr(i));
            break;
        }
        // The comparison adds 1 when an LF follows the CR. The reverse pair is not joined: in LF
        // CR the LF ends its line and the CR starts the next one, which for this text is a line of
        // a single CR.
        size_t end = j + 1 + (text[j] == '\r' && j + 1 < text.size() && text[j + 1] == '\n');
        want.push_back(text.substr(i, end - i));
        i = end;
    }
    uint32_t r = Open("lines", 0, openReadOnly);
    LStrHandle h = nullptr;
    size_t at = 0;
    for (size_t k = 0; k < want.size(); ++k) {
        SCOPED_TRACE(k);
        // Mode 2 with offset 0 continues from the end of the previous line, so the loop walks
        // through the file once. The null count below means no limit, and the 1 after it asks for
        // a line.
        FileReadBlock b{r, byteRef_.Handle(), 0, 2, 0, 0, nullptr, 0, 0};
        int32_t pos = 0;
        MgErr err = ReadFileNode(&b, nullptr, 1, &pos, &h, nullptr, 0, 0);
        // Only the last piece, "tail", has no line end, so it alone answers fEOF, with its text
        // delivered.
        EXPECT_EQ(err, k + 1 == want.size() ? fEOF : noErr);
        EXPECT_EQ(Text(h), want[k]);
        at += want[k].size();
        EXPECT_EQ(pos, static_cast<int32_t>(at));
    }
    // A limit that falls between a CR and its LF keeps the CR alone.
    Put("crlf", "abc\r\ndef");
    uint32_t c = Open("crlf", 0, openReadOnly);
    FileReadBlock b{c, byteRef_.Handle(), 0, 2, 0, 0, nullptr, 0, 0};
    // Four bytes take "abc" and the CR. The LF left behind is then a line of its own, so the next
    // read returns just that even though its limit is 2.
    int32_t limit = 4, pos = 0;
    EXPECT_EQ(ReadFileNode(&b, &limit, 1, &pos, &h, nullptr, 0, 0), noErr);
    EXPECT_EQ(Text(h), "abc\r");
    EXPECT_EQ(pos, 4);
    limit = 2;
    EXPECT_EQ(ReadFileNode(&b, &limit, 1, &pos, &h, nullptr, 0, 0), noErr);
    EXPECT_EQ(Text(h), "\n");
    // Converted to LF on the way in.
    FileReadBlock conv{c, byteRef_.Handle(), 0, 0, 0, 0, nullptr, 0, 1};
    EXPECT_EQ(ReadFileNode(&conv, nullptr, 1, &pos, &h, nullptr, 0, 0), noErr);
    EXPECT_EQ(Text(h), "abc\n");
    DSDisposeHandle(reinterpret_cast<UHandle>(h));
    EXPECT_EQ(CloseFileNode(r), noErr);
    EXPECT_EQ(CloseFileNode(c), noErr);
}

// ---- positioning, size, locks ----

TEST_F(FileIOTest, PositionSizeAndLocks) {
    Put("p", "0123456789");
    uint32_t r = Open("p");
    int32_t pos = 0, size = 0;
    // A target outside the file is clamped and reported as fEOF: -1 ends at 0, and 11 in a file of
    // ten bytes ends at 10. The relative move that follows starts from that clamped 10 and reaches
    // 6.
    EXPECT_EQ(SetFilePosNode(r, byteRef_.Handle(), 0, 0, -1, &pos, 0), fEOF);
    EXPECT_EQ(pos, 0);
    EXPECT_EQ(SetFilePosNode(r, byteRef_.Handle(), 0, 0, 11, &pos, 0), fEOF);
    EXPECT_EQ(pos, 10);
    EXPECT_EQ(SetFilePosNode(r, byteRef_.Handle(), 0, 2, -4, &pos, 0), noErr);
    EXPECT_EQ(pos, 6);
    // Modes above 2 are refused, but the position still comes out, unchanged.
    EXPECT_EQ(SetFilePosNode(r, byteRef_.Handle(), 0, 3, 0, &pos, 0), mgArgErr);
    EXPECT_EQ(pos, 6);
    // (mode, offset) -> size: the present position is 6.
    struct Row {
        int32_t mode, offset;
        MgErr err;
        int32_t size;
    };
    // The rows build on each other. 6 + 10 grows the file to 16, the next row only asks and gets
    // 16, and the third cuts it to 3. Then 3 - 4 is below 0 and is refused, as is mode 3, both
    // with a size of 0.
    for (const Row& row : {Row{2, 10, noErr, 16}, Row{1, 0, noErr, 16}, Row{0, 3, noErr, 3}, Row{1, -4, mgArgErr, 0},
                           Row{3, 0, mgArgErr, 0}}) {
        SCOPED_TRACE(testing::Message() << row.mode << " " << row.offset);
        size = 99;
        EXPECT_EQ(FileEOFNode(r, byteRef_.Handle(), 0, row.mode, row.offset, &size), row.err);
        EXPECT_EQ(size, row.size);
    }
    EXPECT_EQ(Get("p"), "012");
    EXPECT_EQ(FileEOFNode(r, byteRef_.Handle(), 0, 0, 0, &size), noErr);
    EXPECT_EQ(Get("p"), "");
    // Another refnum's lock on a range refuses it until unlocked or closed.
    Put("p", "0123456789");
    // A second refnum over the same file, since the locks below are held between refnums and not
    // between files.
    uint32_t other = Open("p");
    // Locks the four bytes from 2 to 5, so the other refnum's request for byte 3 is refused until
    // this range is unlocked. In this call the last argument is 1 to lock and 0 to unlock.
    EXPECT_EQ(LockRangeNode(r, 0, 2, 4, 1), noErr);
    EXPECT_EQ(LockRangeNode(r, 0, 0, -1, 1), mgArgErr);
    EXPECT_EQ(LockRangeNode(r, 3, 0, 1, 1), mgArgErr);
    // A length of 0 is accepted, while the negative length above is refused.
    EXPECT_EQ(LockRangeNode(r, 0, 0, 0, 1), noErr);
    EXPECT_EQ(LockRangeNode(other, 0, 3, 1, 1), fNoPerm);
    EXPECT_EQ(LockRangeNode(r, 0, 2, 4, 0), noErr);
    EXPECT_EQ(LockRangeNode(other, 0, 3, 1, 1), noErr);
    EXPECT_EQ(LockRangeNode(r, 0, 3, 1, 1), fNoPerm);
    // Closing the refnum also gives up its lock on byte 3, so the next line gets it without an
    // unlock.
    EXPECT_EQ(CloseFileNode(other), noErr);
    EXPECT_EQ(LockRangeNode(r, 0, 3, 1, 1), noErr);
    EXPECT_EQ(CloseFileNode(r), noErr);
}

// Short and failing host writes: the manager's error, the position out.
TEST_F(FileIOTest, FailingWrites) {
    uint32_t r = Open("w");
    TDBox str(tdb::Str());
    LStrHandle s = S("abcdef");
    int32_t pos = -1;
    // The faults let four bytes through before the disk counts as full. The position reports that
    // partial progress, so it says where the file stands and not that the write succeeded.
    FilesInjectWriteFaults(2, 2, ENOSPC);
    EXPECT_EQ(WriteFileNode(r, byteRef_.ptr, 0, 0, str.ptr, &s, &pos, kWriteHeader), fDiskFull);
    FilesClearFaults();
    EXPECT_EQ(pos, 4);
    // These faults carry no error number, so the write is only slowed down and must still finish.
    // It starts at 0 again, over the earlier piece, and ends at 4 + 6 = 10.
    FilesInjectWriteFaults(3, 1, 0);
    EXPECT_EQ(WriteFileNode(r, byteRef_.ptr, 0, 0, str.ptr, &s, &pos, kWriteHeader), noErr);
    FilesClearFaults();
    EXPECT_EQ(pos, 10);
    EXPECT_EQ(CloseFileNode(r), noErr);
    EXPECT_EQ(Get("w"), std::string("\0\0\0\6abcdef", 10));
}

// ---- a random walk against a model of bytes ----

// Open, read, write, seek, size and close over three files and five
// refnums, seeded, against byte strings and positions kept here: every
// step's result, bytes and position, and which refnums live, agree.
TEST_F(FileIOTest, RandomWalkAgainstAModel) {
    TDBox str(tdb::Str());
    Path files[3] = {P("r0"), P("r1"), P("r2")};
    for (uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        // Picks from lo to hi with both ends included, so pick(0, 4) covers all five slots.
        auto pick = [&](int lo, int hi) { return lo + static_cast<int>(rng() % static_cast<unsigned>(hi - lo + 1)); };
        std::string model[3];
        for (int f = 0; f < 3; ++f) Put(std::string(1, 'r').append(1, static_cast<char>('0' + f)), "");
        // A refnum of 0 means the slot is closed, and stale is then the last value it held, or 0
        // if it was never open. The position belongs to the slot, since two slots may have the
        // same file open at different places.
        struct Slot {
            uint32_t refnum = 0, stale = 0;
            int file = 0;
            int64_t pos = 0;
        } slots[5];
        // The position after moving: the clamped target and 4 when clamped.
        auto seek = [&](Slot& sl, int mode, int off, MgErr* err) {
            int64_t size = static_cast<int64_t>(model[sl.file].size());
            *err = noErr;
            // No move at all, so nothing is clamped. The position may lie past the end here, when
            // another slot has cut the file shorter, and it has to stay there without an error.
            if (mode == 2 && off == 0) return;
            // The base is the start, the end or the slot's position, for modes 0, 1 and 2. With
            // ten bytes, mode 1 and -12 give -2, which becomes 0 with fEOF.
            int64_t t = (mode == 0 ? 0 : mode == 1 ? size : sl.pos) + off;
            if (t > size) {
                t = size;
                *err = fEOF;
            } else if (t < 0) {
                t = 0;
                *err = fEOF;
            }
            sl.pos = t;
        };
        for (int step = 0; step < 3000; ++step) {
            SCOPED_TRACE(step);
            Slot& sl = slots[pick(0, 4)];
            // Both 5 and 6 fall through to the size branch at the end, so sizes are changed twice
            // as often as each other operation is tried.
            int op = pick(0, 6), mode = pick(0, 2), off = pick(-20, 40);
            uint32_t r = sl.refnum ? sl.refnum : sl.stale;
            int32_t pos = -1;
            if (op == 0) {
                if (sl.refnum) continue;
                sl.file = pick(0, 2);
                ASSERT_EQ(OpenCreateReplaceNode(files[sl.file], 1, 0, &sl.refnum), noErr);
                sl.pos = 0;
            } else if (!sl.refnum) {
                // Every use of a dead refnum is 1.
                EXPECT_EQ(op == 1 ? CloseFileNode(r) : SetFilePosNode(r, byteRef_.Handle(), 0, mode, off, &pos, 0),
                          mgArgErr);
            } else if (op == 1) {
                EXPECT_EQ(CloseFileNode(sl.refnum), noErr);
                // The value is kept before it is cleared. From here on the checks at the end of
                // each step ask that it is still dead, whatever the other slots open meanwhile.
                sl.stale = sl.refnum;
                sl.refnum = 0;
            } else if (op == 2) {
                int32_t n = pick(0, 30);
                MgErr want;
                seek(sl, mode, off, &want);
                std::string bytes;
                // When the move was clamped the operation stops there: nothing is read, and the
                // reported position is the clamped one. The write branch follows the same rule.
                if (!want) {
                    const std::string& m = model[sl.file];
                    // The position can be past the end after a shorter size was set through
                    // another slot. It is limited to the size for substr, which throws when the
                    // start is beyond the string.
                    int64_t from = std::min<int64_t>(sl.pos, static_cast<int64_t>(m.size()));
                    bytes = m.substr(static_cast<size_t>(from), static_cast<size_t>(n));
                    if (static_cast<int32_t>(bytes.size()) < n) want = fEOF;
                    sl.pos += static_cast<int64_t>(bytes.size());
                }
                LStrHandle h = nullptr;
                FileReadBlock b{r, byteRef_.Handle(), 0, static_cast<uint16_t>(mode), 0, off, nullptr, 0, 0};
                EXPECT_EQ(ReadFileNode(&b, &n, 0, &pos, &h, nullptr, 0, 0), want);
                if (!want || want == fEOF) {
                    if (h) {
                        EXPECT_EQ(Text(h), bytes);
                    }
                }
                if (h) DSDisposeHandle(reinterpret_cast<UHandle>(h));
                EXPECT_EQ(pos, sl.pos);
            } else if (op == 3) {
                std::string text(static_cast<size_t>(pick(0, 12)), static_cast<char>('a' + pick(0, 25)));
                MgErr want;
                seek(sl, mode, off, &want);
                if (!want) {
                    std::string& m = model[sl.file];
                    // Writing beyond the end fills the space in between with zero bytes.
                    if (static_cast<int64_t>(m.size()) < sl.pos) m.resize(static_cast<size_t>(sl.pos), '\0');
                    // Replaces only the bytes that exist under the text and lets the string grow
                    // by the rest. With ten bytes, position 8 and five letters, two are replaced
                    // and the model ends at 13.
                    m.replace(static_cast<size_t>(sl.pos), std::min(text.size(), m.size() - static_cast<size_t>(sl.pos)), text);
                    sl.pos += static_cast<int64_t>(text.size());
                }
                LStrHandle h = NewTestLStr(text);
                EXPECT_EQ(WriteFileNode(r, byteRef_.ptr, mode, off, str.ptr, &h, &pos, 0), want);
                DSDisposeHandle(reinterpret_cast<UHandle>(h));
                EXPECT_EQ(pos, sl.pos);
            } else if (op == 4) {
                MgErr want;
                seek(sl, mode, off, &want);
                EXPECT_EQ(SetFilePosNode(r, byteRef_.Handle(), 0, mode, off, &pos, 0), want);
                EXPECT_EQ(pos, sl.pos);
            } else {
                std::string& m = model[sl.file];
                int32_t size = -1;
                // Unlike a seek, a size is not clamped to the file: a target past the end extends
                // it with zeros, and only a negative one is refused.
                int64_t target = (mode == 0 ? 0 : mode == 1 ? static_cast<int64_t>(m.size()) : sl.pos) + off;
                MgErr want = target < 0 ? mgArgErr : noErr;
                // Mode 1 with offset 0 just asks for the size, so the position stays put even if
                // it lies past the end.
                if (!want && !(mode == 1 && off == 0)) {
                    m.resize(static_cast<size_t>(target), '\0');
                    // A position past the new end moves to it.
                    sl.pos = std::min(sl.pos, target);
                }
                EXPECT_EQ(FileEOFNode(r, byteRef_.Handle(), 0, mode, off, &size), want);
                EXPECT_EQ(size, want ? 0 : static_cast<int32_t>(target));
            }
            // All five slots are checked after a step, not just the one used, so an operation that
            // disturbs another slot's refnum is found at that step.
            for (const Slot& x : slots) {
                if (x.refnum) {
                    EXPECT_TRUE(FIsARefNum(x.refnum));
                }
                if (x.stale) {
                    EXPECT_FALSE(FIsARefNum(x.stale));
                }
            }
            // Stops at the first difference. Once the model and the files disagree, the following
            // steps would fail too and hide the one that matters.
            if (HasFailure()) return;
        }
        for (Slot& x : slots)
            if (x.refnum) {
                EXPECT_EQ(CloseFileNode(x.refnum), noErr);
            }
        // The files are compared in full at the end, which also covers bytes that no read in the
        // walk happened to return.
        for (int f = 0; f < 3; ++f) EXPECT_EQ(Get(std::string(1, 'r').append(1, static_cast<char>('0' + f))), model[f]) << f;
    }
}

// ---- the written form against the independent model ----

// Each case: the type (tdbuild and the model's JSON), the values as the
// model takes them, the flags and the positioning. The engine's data comes
// from the model's flattened form (header on, no conversion), unflattened.
TEST_F(FileIOTest, WrittenFormMatchesTheModel) {
    // The reference is a Python script, so without an interpreter the test is skipped and not
    // passed.
    if (!HavePython()) GTEST_SKIP() << "python3 is not available";
    const std::string script = std::string(RTCORE_TESTS_DIR) + "/fileioref.py";
    // The type is given twice, as a TD for the engine and as JSON for the script. Both must
    // describe the same type, or the comparison would say nothing about the engine.
    struct Case {
        const char* name;
        tdb::B td;
        const char* typeJson;
        const char* values;
        // The mode and offset apply to each value in turn, while pos is where the refnum stands
        // before the first one.
        int header, convert, older, mode, offset, pos;
        const char* initial;
    };
    using namespace tdb;
    // Because the mode is applied again for each value, "over a file" writes both strings at
    // offset 2 and the second covers the first. The last two cases are expected to fail, and their
    // error and position are compared with the script's like the others.
    const Case cases[] = {
        {"strings", Str(), "\"String\"", R"(["abc", "", null, "x"])", 1, 0, 0, 2, 0, 0, ""},
        {"strings bare", Str(), "\"String\"", R"(["abc", "", "x"])", 0, 0, 0, 2, 0, 0, ""},
        {"line ends", Str(), "\"String\"", R"(["a\rb\nc\r\nd", "\n\r"])", 1, 1, 0, 2, 0, 0, ""},
        {"line ends bare", Str(), "\"String\"", R"(["a\nb"])", 0, 1, 0, 2, 0, 0, ""},
        {"I32 1-D", Arr(I32()), R"({"code":"Array","dims":[-1],"elem":"I32"})",
         R"([{"dims":[2],"elems":[1,-1]}, null])", 1, 0, 0, 1, 0, 0, ""},
        {"U8 2-D bare", Arr(U8(), {-1, -1}), R"({"code":"Array","dims":[-1,-1],"elem":"U8"})",
         R"([{"dims":[2,3],"elems":[1,2,3,4,5,6]}])", 0, 0, 0, 2, 0, 0, ""},
        {"string array bare", Arr(Str()), R"({"code":"Array","dims":[-1],"elem":"String"})",
         R"([{"dims":[2],"elems":["ab","\n"]}])", 0, 1, 0, 2, 0, 0, ""},
        {"cluster", Clu({I16(), U8(), Str()}), R"({"code":"Cluster","elems":["I16","U8","String"]})",
         R"([[1,2,"x"],[3,4,""]])", 0, 0, 0, 2, 0, 0, ""},
        {"Booleans older", Arr(Bool(), {-1, -1}), R"({"code":"Array","dims":[-1,-1],"elem":"Boolean"})",
         R"([{"dims":[2,3],"elems":[true,false,true,false,true,true]}])", 1, 0, 1, 2, 0, 0, ""},
        {"Boolean older", Bool(), "\"Boolean\"", "[true, false]", 1, 0, 1, 2, 0, 0, ""},
        {"over a file", Str(), "\"String\"", R"(["ab","cd"])", 0, 0, 0, 0, 2, 0, "0123456789"},
        {"from the end", Str(), "\"String\"", R"(["ab"])", 1, 0, 0, 1, -3, 0, "0123456789"},
        {"from the position", Str(), "\"String\"", R"(["ab"])", 0, 0, 0, 2, -5, 5, "0123456789"},
        {"past the end", Str(), "\"String\"", R"(["ab"])", 0, 0, 0, 0, 11, 0, "0123456789"},
        {"bad mode", Str(), "\"String\"", R"(["ab"])", 0, 0, 0, 3, 0, 5, "0123456789"},
    };
    TempDir work;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto write = [&](const std::string& file, const std::string& text) {
            FILE* f = fopen(file.c_str(), "wb");
            ASSERT_TRUE(f);
            fwrite(text.data(), 1, text.size(), f);
            fclose(f);
        };
        std::string valuesFile = work.Path() + "/values.json", initFile = work.Path() + "/init";
        write(valuesFile, c.values);
        write(initFile, c.initial);
        // Runs the script, which writes the resulting file to out, and returns one
        // "error:position" pair per value, separated by spaces. It serves twice: first to make the
        // engine's input, then to give the expected result.
        auto model = [&](int header, int convert, int older, int mode, int offset, int pos, const std::string& init,
                         const std::string& out) {
            std::string cmd = "python3 '" + script + "' encode --type '" + c.typeJson + "' --mode " +
                              std::to_string(mode) + " --offset " + std::to_string(offset) + " --pos " +
                              std::to_string(pos) + " --header " + std::to_string(header) + " --convert-eol " +
                              std::to_string(convert) + " --older " + std::to_string(older) + " --initial '" + init + "' '" + valuesFile + "' '" + out + "' | python3 -c 'import json,sys; d=json.load(sys.stdin); "
                              "print(\" \".join(\"%d:%d\" % (w[\"error\"], w[\"position\"]) for w in d[\"writes\"]))'";
            int status = 0;
            std::string r = RunCommand(cmd, &status);
            EXPECT_EQ(status, 0) << cmd;
            return r;
        };
        write(work.Path() + "/empty", "");
        // The values in flattened form, one after the other.
        std::string flatFile = work.Path() + "/flat";
        // Header on and mode 2 with offset 0 put the values one behind the other in an empty file,
        // which is the form that UnFlatten reads back below.
        model(1, 0, 0, 2, 0, 0, work.Path() + "/empty", flatFile);
        std::string flat = ReadHostFile(flatFile);
        TDBox t(c.td);
        size_t size = static_cast<size_t>(DataSize(t.ptr));
        std::vector<std::vector<uint8_t>> values;
        for (int32_t at = 0; at < static_cast<int32_t>(flat.size());) {
            // The buffer starts as zeros so that handles inside the data begin as null before
            // UnFlatten fills them. The 16 bytes on top of the type's size are spare room.
            values.emplace_back(size + 16, 0);
            int32_t used = UnFlatten(flat.data(), at, t.ptr, values.back().data(),
                                     static_cast<int32_t>(flat.size()) - at, 0);
            // A result of 0 would keep the loop at the same offset for good, and one larger than
            // the rest would run past the text.
            ASSERT_GT(used, 0);
            ASSERT_LE(used, static_cast<int32_t>(flat.size()) - at);
            at += used;
        }
        std::string wantFile = work.Path() + "/want";
        std::string want = model(c.header, c.convert, c.older, c.mode, c.offset, c.pos, initFile, wantFile);
        Put("out", c.initial);
        uint32_t r = Open("out");
        int32_t pos = 0;
        // Puts the refnum where the script was told to start, so that the cases relative to the
        // position can be compared.
        ASSERT_EQ(SetFilePosNode(r, byteRef_.Handle(), 0, 0, c.pos, &pos, 0), noErr);
        std::string got;
        int32_t flags = (c.header ? kWriteHeader : 0) | (c.convert ? kWriteCRLF : 0) | (c.older ? kWriteOlderForm : 0);
        for (auto& v : values) {
            MgErr err = WriteFileNode(r, byteRef_.ptr, c.mode, c.offset, t.ptr, v.data(), &pos, flags);
            if (!got.empty()) got += ' ';
            got += std::to_string(err);
            got += ':';
            got += std::to_string(pos);
            // The range covers one value of the type, so the spare bytes of the buffer are left
            // out.
            DisposeData(t.ptr, v.data(), v.data() + size);
        }
        // The line end comes from the script's print.
        EXPECT_EQ(got + "\n", want);
        EXPECT_EQ(CloseFileNode(r), noErr);
        EXPECT_EQ(Show(Get("out")), Show(ReadHostFile(wantFile)));
    }
}

// String slices (0x3F) write their bytes as a string.
TEST_F(FileIOTest, SlicesWriteAsStrings) {
    uint32_t r = Open("s");
    TDBox slice(tdb::Str(-1, {}, tc::StrSlice));
    const char* text = "xyz";
    // A slice carries an address and a length, here 3, so the data is passed as the slice itself
    // and not through a handle.
    StrSlice sl{reinterpret_cast<const uint8_t*>(text), 3, 1};
    int32_t pos = 0;
    EXPECT_EQ(WriteFileNode(r, byteRef_.ptr, 2, 0, slice.ptr, &sl, &pos, kWriteHeader), noErr);
    // Without the header only the three letters are written, and there is no line end in them to
    // convert. Together with the 4 + 3 bytes of the first write this makes 10.
    EXPECT_EQ(WriteFileNode(r, byteRef_.ptr, 2, 0, slice.ptr, &sl, &pos, kWriteCRLF), noErr);
    // A negative length is refused before anything is written, so the position stays at 10.
    StrSlice bad{reinterpret_cast<const uint8_t*>(text), -1, 1};
    EXPECT_EQ(WriteFileNode(r, byteRef_.ptr, 2, 0, slice.ptr, &bad, &pos, 0), mgArgErr);
    EXPECT_EQ(pos, 10);
    EXPECT_EQ(CloseFileNode(r), noErr);
    EXPECT_EQ(Get("s"), std::string("\0\0\0\3xyzxyz", 10));
}

// ---- shared refnums ----

// Threads read, write, seek and close one refnum while another opens and
// closes: every call answers 0, 1 or 4, and every write is whole.
TEST_F(FileIOTest, ThreadsShareRefnums) {
    uint32_t r = Open("shared");
    // The path is made before the threads start, because P appends to a list of the fixture that
    // has no lock. For the same reason the threads make their strings with NewTestLStr and not
    // with S.
    Path sharedPath = P("shared");
    TDBox str(tdb::Str());
    std::atomic<uint32_t> shared{r};
    std::atomic<bool> bad{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            // Each thread writes its own letter, from a to h, so a record put together from two
            // writes would show mixed letters in the final check.
            LStrHandle s = NewTestLStr(std::string(16, static_cast<char>('a' + t)));
            LStrHandle in = nullptr;
            for (int i = 0; i < 300; ++i) {
                uint32_t ref = shared.load();
                int32_t pos = 0, n = 20;
                MgErr err;
                // Adding t shifts the threads against each other, so in the same round different
                // threads are at different operations.
                switch ((i + t) % 4) {
                    // Mode 1 appends a record of 4 + 16 = 20 bytes. Finding the end and writing
                    // have to act as one step on the shared refnum; otherwise two threads could
                    // write at the same place.
                    case 0: err = WriteFileNode(ref, byteRef_.ptr, 1, 0, str.ptr, &s, &pos, kWriteHeader); break;
                    case 1: {
                        FileReadBlock b{ref, byteRef_.Handle(), 0, 0, 0, 0, nullptr, 0, 0};
                        err = ReadFileNode(&b, &n, 0, &pos, &in, nullptr, 0, 0);
                        break;
                    }
                    // Ten bytes before the end is in the middle of a record. If an append used
                    // this shared position and not the end, it would break a record in two. On an
                    // empty file the move is clamped and gives fEOF, one of the accepted answers.
                    case 2: err = SetFilePosNode(ref, byteRef_.Handle(), 0, 1, -10, &pos, 0); break;
                    default:
                        if (t == 0 && i == 150) {
                            err = CloseFileNode(ref);
                        } else {
                            uint32_t mine = 0;
                            err = OpenCreateReplaceNode(sharedPath, 0, 0, &mine);
                            if (!err) err = CloseFileNode(mine);
                        }
                        break;
                }
                // The threads only set a flag, which is checked after they have all been joined.
                if (err != noErr && err != mgArgErr && err != fEOF) bad = true;
            }
            DSDisposeHandle(reinterpret_cast<UHandle>(s));
            if (in) DSDisposeHandle(reinterpret_cast<UHandle>(in));
        });
    for (auto& th : threads) th.join();
    EXPECT_FALSE(bad);
    CloseFileNode(r);
    std::string bytes = Get("shared");
    // Whole records: a length word of 16, then 16 equal letters.
    ASSERT_EQ(bytes.size() % 20, 0u);
    for (size_t i = 0; i < bytes.size(); i += 20) {
        EXPECT_EQ(bytes.substr(i, 4), std::string("\0\0\0\x10", 4)) << i;
        // Compares the record with sixteen copies of its own first letter, so the order in which
        // the threads got to write does not matter.
        EXPECT_EQ(bytes.substr(i + 4, 16), std::string(16, bytes[i + 4])) << i;
    }
}

}  // namespace
