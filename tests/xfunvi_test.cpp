// External functions called from a VI file of the independent writer
// (tools/vifile): sixty XFun links into one library, bound by the VI
// loader, each called through slot 693 from generated code and held against
// libffi's call of the same function (records, results, bytes written
// back); array data handed over as a pointer, and a handle the library
// resizes through the compatibility table's slot 887. A function the library
// lacks fails the VI's load with 21.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "mgsource/eventq.h"
#include "mgsource/extcode.h"
#include "mgsource/memory.h"
#include "mgsource/pathmgr.h"
#include "mgsource/resource.h"
#include "platform/loader.h"
#include "qvsource/data/qvvariant.h"
#include "qvsource/exec/execlayout.h"
#include "qvsource/exec/kernel.h"
#include "qvsource/exec/runctl.h"
#include "qvsource/loader/compatexport.h"
#include "qvsource/loader/extfunc.h"
#include "qvsource/loader/instr.h"
#include "qvsource/loader/linker.h"
#include "qvsource/loader/linkerint.h"
#include "qvsource/loader/linkmethods.h"
#include "qvsource/loader/load.h"
#include "qvsource/loader/loaderhooks.h"
#include "qvsource/loader/loaderhooks_seam.h"
#include "qvsource/loader/openvi.h"
#include "qvsource/loader/scriptnode.h"
#include "tests/codegen/codeblock_writer.h"
#include "tests/codegen/extcallstub.h"
#include "tests/codegen/idioms.h"
#include "tests/configfixture.h"
#include "tests/kernelfixture.h"
#include "tests/testsupport.h"
#include "tests/xcallffi.h"

namespace fs = std::filesystem;

namespace {

using namespace xcallffi;

// GoogleTest takes ownership of the environment, so nothing here deletes it. Registration happens
// during static initialisation, before main runs the tests, and the engine is therefore set up
// once ahead of the first fixture.
const auto* const kEngine = ::testing::AddGlobalTestEnvironment(new kfix::Engine);

// Each call has 256 bytes of the data space: the function's two words, 693's
// answer at +8, the result at +16, and its arguments from +32, 16 bytes each.
constexpr int32_t kCalls = 0x200;
// The stride must hold the longest call. x_mixed has 12 arguments, which end at 32 + 12 * 16 =
// 224, inside the 256 bytes. A call with more than 14 arguments would run into the next call's
// function word.
constexpr int32_t kStride = 0x100;
// The factor 60 is the number of calls the main test asserts. The last call's area starts at 0x200
// + 59 * 0x100 = 0x3D00 and ends at 0x3E00, just where this handle lies, so adding calls means
// raising the factor here too.
constexpr int32_t kArray = kCalls + 60 * kStride;  // a 1-D DBL array's handle
constexpr int32_t kGrown = kArray + 16;            // the handle slot 887 resizes

// How an argument reaches the function: the value in its slot, the address of a place in the data
// space, or a pointer to the data inside the array handle at kArray.
enum class Pass { value, address, handleData };

// One argument of a call. Both constructors are implicit so that a call's braced list can mix
// plain values with Param(Pass::...) entries.
struct Param {
    Val v;
    Pass pass = Pass::value;
    std::vector<uint8_t> bytes;  // what lies at the address (Pass::address)
    Param(Val x) : v(x) {}
    // An address argument given without bytes has a meaning of its own: it stands for the address
    // of the handle at kGrown instead of the argument's own slot. Generate and the main test both
    // test bytes.empty() for this.
    Param(Pass p, std::vector<uint8_t> b = {}) : v{K::Ptr}, pass(p), bytes(std::move(b)) {}
};

struct Call {
    std::string fn;  // the plain name; "_s" is added for the stdcall twin
    K ret;
    std::vector<Param> args;
    bool stdcall = false;
    std::string Name() const { return fn + (stdcall ? "_s" : ""); }
    // Offset of call i's area in the data space: call 0 lies at 0x200, call 1 at 0x300. The
    // generated code, the VI description and the checks all derive their places from this rule, so
    // they stay in step only if it is changed everywhere.
    int32_t Base(size_t i) const { return kCalls + static_cast<int32_t>(i) * kStride; }
};

// Copies the object's raw representation, padding included. The VI's slot and libffi's copy are
// both filled from this one vector, so the two callers start from identical bytes and can be
// compared byte for byte afterwards.
template <class T>
std::vector<uint8_t> Bytes(const T& v) {
    std::vector<uint8_t> b(sizeof v);
    memcpy(b.data(), &v, sizeof v);
    return b;
}

struct Cluster {
    int32_t a;
    double b;
    uint8_t c;
};

// Sixty calls: every kind of the recording library in both conventions.
std::vector<Call> Calls() {
    std::vector<Call> once;
    for (const OneArgCase& c : OneArgCases()) once.push_back({c.name, c.ret, {c.arg}});
    std::vector<Call> more = {
        {"x_ptr_ptr", K::Ptr, {Param(Pass::address, Bytes(int32_t{20}))}},
        {"x_cluster", K::DBL, {Param(Pass::address, Bytes(Cluster{5, 0.25, 9}))}},
        {"x_movaps", K::DBL, {V(K::DBL, 1.0), V(K::DBL, 2.0)}},
        {"x_array", K::I32, {Param(Pass::handleData), V(K::I32, int32_t{3})}},
        {"x_grow", K::I32, {Param(Pass::address), V(K::I32, int32_t{5})}},
        {"x_mixed", K::DBL,
         {V(K::I8, int8_t{-1}), V(K::DBL, 2.5), V(K::U16, uint16_t{65535}), V(K::SGL, 0.1f), V(K::I64, int64_t{-5}),
          V(K::EXT, -Third()), V(K::U8, uint8_t{200}), Param(Pass::address, Bytes(int32_t{77})), V(K::U32, uint32_t{7}),
          V(K::DBL, -0.5), V(K::I16, int16_t{-2}), V(K::U64, ~uint64_t{0})}},
    };
    once.insert(once.end(), more.begin(), more.end());
    // The doubles are multiples of 1/8, which binary holds exactly, and the integers run from -7
    // for k = 0 to 1093 for k = 11, so each of the twelve functions gets arguments of its own.
    for (int k = 0; k < 12; ++k)
        once.push_back({"x_series" + std::to_string(k), K::I32, {V(K::I32, int32_t{k * 100 - 7}), V(K::DBL, k / 8.0)}});
    std::vector<Call> all;
    // All cdecl calls come first and the stdcall twins follow in the same order, so with 30 calls
    // in a half, call i and call i + 30 are twins. Twins share the handles at kArray and kGrown,
    // so the second one sees what the first one left there.
    for (bool s : {false, true})
        for (Call c : once) {
            c.stdcall = s;
            all.push_back(c);
        }
    return all;
}

// The way of passing is looked at before the kind, because address and handleData parameters carry
// kind Ptr and would otherwise be taken for pointer values. The last line is qualified since this
// function hides the xcallffi one of the same name.
codegen::XKind XKindOf(const Param& a) {
    using codegen::XKind;
    if (a.pass == Pass::address) return XKind::address;
    if (a.pass == Pass::handleData) return XKind::handleData;
    return xcallffi::XKindOf(a.v.kind);
}

// The VI's code: one chunk a call, each calling its stub through 693 and
// storing the answer.
struct Code {
    codegen::Block block;
    // Byte offsets into the block, one for each call and in the order of the calls. The first also
    // serves as the VI's qv_main entry.
    std::vector<uint32_t> chunks;
};

// Emits the entry code, then a chunk for each call, then the stubs. All labels are made beforehand
// because the entry refers to the first chunk and the chunks refer to stubs that are bound only
// later. At least one call is needed, since chunks[0] is used unconditionally.
Code Generate(const std::vector<Call>& calls) {
    using namespace codegen;
    Emitter e;
    Label init = e.NewLabel();
    std::vector<Label> chunks, stubs;
    for (size_t i = 0; i < calls.size(); ++i) {
        chunks.push_back(e.NewLabel());
        stubs.push_back(e.NewLabel());
    }
    e.Bind(init);
    InitEntry(e, chunks[0], true);
    for (size_t i = 0; i < calls.size(); ++i) {
        e.Bind(chunks[i]);
        CallExternalProtected(e, Arg::Abs(stubs[i]));
        // eax holds the answer of slot 693 here and has to be stored before the chunk's own return
        // value replaces it. The tests expect 0 at this place.
        e.Store(Mem::At(Reg::ebp, calls[i].Base(i) + 8), Reg::eax);
        ReturnZero(e, ChunkReturn::ret);
    }
    for (size_t i = 0; i < calls.size(); ++i) {
        ExternalCall x;
        // The function is reached through a word in the data space and not through a fixed
        // address. The loader fills this word, as the same offset is listed under "places" in the
        // VI's description.
        x.functionSlot = calls[i].Base(i);
        int32_t at = calls[i].Base(i) + 32;
        for (const Param& a : calls[i].args) {
            // Array data and the growing handle live at shared places outside the call's area;
            // other arguments lie in their own 16-byte slot.
            int32_t place = a.pass == Pass::handleData ? kArray : a.pass == Pass::address && a.bytes.empty() ? kGrown : at;
            x.args.push_back({XKindOf(a), place});
            // The slot is passed over even when the argument lives elsewhere, so argument n is at
            // base + 32 + 16 * n whatever came before it. The eighth argument of x_mixed, for
            // example, is at base + 144. The loops in the test advance in the same way.
            at += 16;
        }
        // Wrapping the result's kind in a Param with the default Pass::value lets XKindOf map it
        // like an argument. A pointer result is thereby stored as a plain pointer value.
        Param r(Val{calls[i].ret});
        x.result = {XKindOf(r), calls[i].Base(i) + 16};
        ExternalCallStub(e, stubs[i], x);
    }
    // Label offsets are asked of the finished block, so the block has to be built before the chunk
    // list can be filled.
    Code c{BuildBlock(e, init), {}};
    for (const Label& l : chunks) c.chunks.push_back(c.block.LabelOffset(l));
    return c;
}

// The top-level QE bound to a context of its own, as slot 693 reads it,
// while the test calls the VI's code.
struct OwnContext {
    // The data space points at this member while the object lives, which is one reason why the
    // object must not be copied: a copy would also put the old context back a second time.
    ExecContext ctx = {};
    VIDataSpace* ds;
    ExecContext* saved;
    explicit OwnContext(VIDataSpace* d) : ds(d), saved(d->topQE.boundContext) {
        ctx.tag = kExecContextTag;
        d->topQE.boundContext = &ctx;
    }
    // Writes into the VI's data space, so it has to run before the VI is closed. The tests hold
    // the object in an optional, or reset it early, for that reason.
    ~OwnContext() { ds->topQE.boundContext = saved; }
    OwnContext(const OwnContext&) = delete;
    OwnContext& operator=(const OwnContext&) = delete;
};

// Adds the quotes only. Nothing is escaped, so the text must not contain a quote or a backslash.
std::string Quote(const std::string& s) { return "\"" + s + "\""; }

// The writer's description of a VI calling the functions (link names given).
std::string Description(const std::string& viName, const std::string& blockFile, uint32_t main,
                        const std::vector<std::string>& links) {
    // Each call becomes one cluster of 256 / 4 = 64 U32 words at the call's base, which reserves
    // its whole area in the data space. Every cluster may end with a comma because the two array
    // elements always follow.
    std::string elements;
    for (size_t i = 0; i < links.size(); ++i) {
        elements += R"({"name": "call)" + std::to_string(i) + R"(", "at": )" + std::to_string(kCalls + i * kStride) +
                    R"(, "td": {"code": "Cluster", "elems": [)";
        for (int w = 0; w < kStride / 4; ++w) elements += std::string(w ? ", " : "") + "\"U32\"";
        elements += "]}},";
    }
    // The default values have to equal theirData in the main test, since x_array's libffi call
    // works on that copy and the two results are compared.
    elements += R"({"name": "data", "at": )" + std::to_string(kArray) +
                R"(, "td": {"code": "Array", "elem": "DBL"}, "default": {"dims": [3], "elems": [1.5, -2, 1e-300]}},)";
    elements += R"({"name": "grown", "at": )" + std::to_string(kGrown) + R"(, "td": {"code": "Array", "elem": "DBL"}})";
    std::string entries;
    // Each XFun entry names the word the loader is to bind. The reference path is
    // C:\apps\xcall.dll for every link, also when the link name itself speaks of another library,
    // as in the search test with xs.dll.
    for (size_t i = 0; i < links.size(); ++i)
        entries += std::string(i ? "," : "") + R"({"class": "XFun", "name": )" + Quote(links[i]) + R"(, "places": [)" +
                   std::to_string(kCalls + i * kStride) + R"(], "path": {"type": 0, "names": ["C", "apps", "xcall.dll"]}})";
    return R"({"type": "QVIN", "creator": "QUEN", "vis": [{"name": )" + Quote(viName) +
           R"(, "kind": 2, "exec_system": 1, "code": {"block": )" + Quote(blockFile) +
           R"(, "entries": {"qv_main": )" + std::to_string(main) + R"(}}, "dataspace": {"elements": [)" + elements +
           R"(]}, "links": {"vi": {"entries": []}, "ds": {"entries": [)" + entries + "]}}}]}";
}

// Builds a Pascal string: a length byte and then the characters, without a terminator. The length
// must not exceed 255; "xs.dll" becomes 7 bytes, the first of them 6.
std::vector<uint8_t> PStr(const std::string& s) {
    std::vector<uint8_t> b(s.size() + 1);
    b[0] = static_cast<uint8_t>(s.size());
    memcpy(b.data() + 1, s.data(), s.size());
    return b;
}

class XFunVI : public ConfiguredBoardTest {
  protected:
    explicit XFunVI(std::string prefs = "") : ConfiguredBoardTest(std::move(prefs)) {}
    void SetUp() override {
        ConfiguredBoardTest::SetUp();
        ASSERT_TRUE(Lib()) << dlerror();
        if (!HavePython()) GTEST_SKIP() << "no python3 for the test-file writer";
        InitQvVariants();
        LinkerPreAlloc(1);
        // LinkerPreAlloc(1) comes before LinkerInit, and TearDown undoes these steps in the
        // opposite order. The compatibility table is installed before any load because x_grow
        // resizes its handle through it.
        ASSERT_EQ(LinkerInit(), noErr);
        ASSERT_EQ(WEventQInit(1), noErr);
        ExtCodeSetCompatTable(CompatExportTable());
        Put("apps/xcall.dll", ReadHostFile(RTCORE_TEST_LIBS "/xcall.dll"));
    }
    void TearDown() override {
        const char* why = nullptr;
        // The two checks stand before anything is taken down: once the linker has exited there
        // would be nothing left to examine. They hold every test of this fixture to closing its
        // VIs and leaving the link records consistent.
        EXPECT_EQ(LinkCheck(&why), 0) << (why ? why : "");
        EXPECT_EQ(LoadedVIListHead(), nullptr);
        ExtCodeSetCompatTable(nullptr);
        LoaderHooksSetLoadedVIs(nullptr);
        WEventQInit(0);
        LinkerExit();
        LinkerPreAlloc(0);
        ExitQvVariants();
        ConfiguredBoardTest::TearDown();
    }
    // Writes the VI calling the functions at C:\apps\<name>.
    bool Write(const std::string& name, const Code& code, const std::vector<std::string>& links) {
        // WriteBlock runs while the description is being put together, so the block file already
        // exists when the writer is started on the description that names it.
        return WriteVI(name, Description(name, WriteBlock(code), code.chunks[0], links));
    }
    // The file name is fixed, so a second call in the same test replaces the first block. The
    // temporary stream is closed at the end of the statement, which puts the bytes on disk before
    // the path is returned.
    std::string WriteBlock(const Code& code) {
        std::string block = tmp_.Path() + "/calls.bin";
        std::ofstream(block, std::ios::binary)
            .write(reinterpret_cast<const char*>(code.block.bytes.data()), static_cast<std::streamsize>(code.block.size));
        return block;
    }
    bool WriteVI(const std::string& name, const std::string& description) {
        std::string d = tmp_.Path() + "/desc.json";
        std::ofstream(d) << description;
        return RunVifile("vi", d, root_ + "/apps/" + name);
    }
    // Returns null when the load fails, and callers judge by that and by lines_, as the loader's
    // own return value is not looked at. The recorder is made just before the load, so lines_
    // holds the output of this load alone.
    VIHandle Load(const std::string& name) {
        std::string text = "C:\\apps\\" + name;
        Path p = nullptr;
        EXPECT_EQ(FTextToPath(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int32_t>(text.size()), &p),
                  noErr);
        std::vector<uint8_t> n = PStr(name);
        VIHandle vi = nullptr;
        ReportRecorder rec;
        LoadVIByPath(n.data(), p, &vi, 0, nullptr);
        FDisposePath(p);
        lines_.clear();
        for (const std::string& l : rec.Lines()) lines_ += l + "\n";
        return vi;
    }
    // The low four bits of execState are replaced by 1 and the others kept, so 0x23 would become
    // 0x21. The VI is then closed, and deferred requests still in the event queue are flushed.
    static void Close(VIHandle vi) {
        (*vi)->execState = ((*vi)->execState & ~15u) | 1;
        EXPECT_EQ(CloseInstrument(vi, 0), noErr);
        WEventQFlushCode(kEvDeferredRequest);
    }
    static bool HasPublic(const std::string& name, const char* cls) {
        std::vector<uint8_t> n = PStr(name);
        int32_t rec = 0;
        return LinkFindPublic(n.data(), FourCC(cls), &rec) != 0;
    }
    std::string lines_;  // what the last load printed
};

// The name carries a two-character suffix that goes with the calling convention: x_array gives
// "xcall.dll:x_array0E" and its twin "xcall.dll:x_array_s0F".
std::string LinkName(const Call& c) { return "xcall.dll:" + c.Name() + (c.stdcall ? "0F" : "0E"); }

// Runs each function twice, once from the VI's code and once through libffi, and compares the
// record, the result and the bytes behind address arguments. x_grow is the exception: it is
// checked against fixed values, since its effect is on an engine handle.
TEST_F(XFunVI, SixtyFunctionsLinkedByTheLoaderAnswerAsLibffisCalls) {
    std::vector<Call> calls = Calls();
    ASSERT_EQ(calls.size(), 60u);
    Code code = Generate(calls);
    std::vector<std::string> links;
    for (const Call& c : calls) links.push_back(LinkName(c));
    ASSERT_TRUE(Write("calls.vi", code, links));
    VIHandle vi = Load("calls.vi");
    ASSERT_NE(vi, nullptr) << lines_;
    EXPECT_TRUE(HasPublic("xcall.dll", "XLib"));
    uint8_t* ds = reinterpret_cast<uint8_t*>(*(*vi)->dataSpace);
    VIDataSpace* space = reinterpret_cast<VIDataSpace*>(ds);
    std::optional<OwnContext> context(std::in_place, space);
    const uint8_t* block = *(*vi)->code;
    // The records are read from the instance the loader loaded.
    uint32_t first;
    // The first call's function word is a code address inside the library the loader opened.
    // dladdr turns it into that library's file name, which leads to the very instance whose
    // records have to be read.
    memcpy(&first, ds + kCalls, 4);
    Dl_info info = {};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(static_cast<uintptr_t>(first)), &info), 0);
    struct Instance {
        void* handle;
        void* saved = LibHandle();
        // RTLD_NOLOAD yields a handle only if the library is already in memory, so no second copy
        // with records of its own can appear. Swapping LibHandle() makes the lookups that go
        // through it use the loader's instance until the destructor puts the old handle back.
        explicit Instance(const char* file) : handle(dlopen(file, RTLD_NOW | RTLD_NOLOAD)) { LibHandle() = handle; }
        ~Instance() {
            LibHandle() = saved;
            if (handle) dlclose(handle);
        }
    };
    std::optional<Instance> loaded(std::in_place, info.dli_fname);
    ASSERT_NE(loaded->handle, nullptr) << info.dli_fname;
    for (size_t i = 0; i < calls.size(); ++i) {
        const Call& c = calls[i];
        SCOPED_TRACE(c.Name());
        int32_t base = c.Base(i);
        uint32_t fnWord;
        memcpy(&fnWord, ds + base, 4);
        void* fn = Fn(c.Name());
        ASSERT_EQ(fnWord, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(fn)));  // bound by the loader
        // The arguments, where the generated code reads them; libffi gets its own copies.
        std::vector<Val> theirs;
        // theirs keeps raw pointers into these vectors, so they have to live until the libffi call
        // and the comparison of written bytes are done.
        std::vector<std::vector<uint8_t>> theirBytes;
        double theirData[3] = {1.5, -2, 1e-300};
        UHandle theirHandle = nullptr;
        int32_t at = base + 32;
        theirBytes.reserve(c.args.size());
        for (const Param& a : c.args) {
            if (a.pass == Pass::value) {
                // Twelve bytes are copied whatever the kind, enough for the widest value and still
                // inside the 16-byte slot. The generated code reads only what the argument's kind
                // calls for.
                memcpy(ds + at, a.v.bytes, 12);
                theirs.push_back(a.v);
            } else if (a.pass == Pass::handleData) {
                theirs.push_back(Ptr(theirData));
            } else if (a.bytes.empty()) {
                // Only fills the argument's position. The x_grow branch ends with continue, so
                // this pointer never reaches libffi.
                theirs.push_back(Ptr(&theirHandle));
            } else {
                memcpy(ds + at, a.bytes.data(), a.bytes.size());
                theirBytes.push_back(a.bytes);
                theirs.push_back(Ptr(theirBytes.back().data()));
            }
            at += 16;
        }
        if (c.fn == "x_grow") {
            // Its effect is on the handle; the library has the table only
            // when the engine hands it over.
            uint32_t regs[8];
            ResetRecord();
            CallChunkKeeps(block + code.chunks[i], &space->topQE, space, regs);
            // 0x37F is the x87 control word as FNINIT sets it: extended precision with all
            // exceptions masked. Any other value would mean that the call path left the caller's
            // floating-point state changed.
            EXPECT_EQ(ControlWord(), 0x37F);
            int32_t answer, result;
            memcpy(&answer, ds + base + 8, 4);
            memcpy(&result, ds + base + 16, 4);
            EXPECT_EQ(answer, 0);
            EXPECT_EQ(result, 0);
            UHandle grown;
            memcpy(&grown, ds + kGrown, 4);
            ASSERT_NE(grown, nullptr);
            int32_t n;
            memcpy(&n, *grown, 4);
            ASSERT_EQ(n, 5);
            // The handle holds a 4-byte count and then the doubles without a gap, so five elements
            // need 4 + 5 * 8 = 44 bytes. A larger handle is accepted. The stdcall twin finds the
            // handle already grown and has to pass the same checks.
            EXPECT_GE(DSGetHandleSize(grown), 4 + 5 * 8);
            for (int k = 0; k < n; ++k) {
                double d;
                memcpy(&d, *grown + 4 + 8 * k, 8);
                EXPECT_EQ(d, k * 0.5);
            }
            // The length is given explicitly because the expected record, the integer 5 in
            // little-endian order, contains zero bytes that would end a C string.
            EXPECT_EQ(Record(), std::string("\5\0\0\0", 4));
            continue;
        }
        uint32_t regs[8];
        ResetRecord();
        CallChunkKeeps(block + code.chunks[i], &space->topQE, space, regs);
        EXPECT_EQ(ControlWord(), 0x37F);
        // After the result is stored, no value may be left on the x87 register stack, or later
        // floating-point code would have fewer registers to work with.
        EXPECT_EQ(TagWord(), kExtCallEmptyTags);
        // Copied now, because the libffi call below runs the same function in the same library
        // instance and leaves a record of its own.
        std::string mine = Record();
        int32_t answer;
        memcpy(&answer, ds + base + 8, 4);
        EXPECT_EQ(answer, 0);
        Outcome other = ByFfi(fn, c.ret, theirs, c.stdcall ? FFI_STDCALL : FFI_SYSV);
        // x_movaps is allowed to leave an empty record. For the others an empty one would make the
        // comparison with libffi pass without having shown anything.
        if (c.fn != "x_movaps") {
            EXPECT_FALSE(mine.empty());
        }
        EXPECT_EQ(HexText(mine), HexText(other.record));
        int n = ResultBytes(c.ret);
        if (c.ret == K::Ptr) {
            // The address the function answers is its argument's.
            uint32_t got;
            // Here the two callers cannot agree, since each passed the address of its own copy.
            // The expected answer is the address of the first argument's slot in the data space.
            memcpy(&got, ds + base + 16, 4);
            EXPECT_EQ(got, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ds + base + 32)));
        } else {
            EXPECT_EQ(HexText(std::string(reinterpret_cast<char*>(ds + base + 16), n)),
                      HexText(std::string(reinterpret_cast<char*>(other.result.bytes), n)));
        }
        // What the function wrote back, the same for both callers.
        at = base + 32;
        // Indexes theirBytes, which has entries only for address arguments with bytes. It
        // therefore advances only for those, while the slot offset advances for every argument.
        size_t k = 0;
        for (const Param& a : c.args) {
            if (a.pass == Pass::address && !a.bytes.empty()) {
                EXPECT_EQ(HexText(std::string(reinterpret_cast<char*>(ds + at), a.bytes.size())),
                          HexText(std::string(reinterpret_cast<char*>(theirBytes[k].data()), a.bytes.size())));
                // x_ptr_ptr and x_cluster must change what their argument points at, so equal but
                // untouched bytes do not pass. x_mixed is not held to that.
                if (c.fn != "x_mixed") {
                    EXPECT_NE(memcmp(ds + at, a.bytes.data(), a.bytes.size()), 0) << "not written";
                }
                ++k;
            }
            at += 16;
        }
        if (c.fn == "x_array") {
            // The array's data in its handle, after the count.
            UHandle h;
            memcpy(&h, ds + kArray, 4);
            ASSERT_NE(h, nullptr);
            EXPECT_EQ(memcmp(*h + 4, theirData, sizeof theirData), 0);
            EXPECT_EQ(theirData[0], -1.5);
            // Back as it was for the twin's call.
            for (double& d : theirData) d = -d;
            memcpy(*h + 4, theirData, sizeof theirData);
        }
    }
    // Both have to end before the close: the context's destructor writes into the data space, and
    // the extra dlopen reference would keep the library in memory. Afterwards the library's and
    // the function's public records must be gone.
    context.reset();
    loaded.reset();
    Close(vi);
    EXPECT_FALSE(HasPublic("xcall.dll", "XLib"));
    EXPECT_FALSE(HasPublic(links[0], "XFun"));
}

TEST_F(XFunVI, AFunctionTheLibraryLacksFailsTheLoadWith21) {
    // x_four exists and no_such does not, so the load fails after one link could be bound. Neither
    // function is called, and the empty argument lists therefore do no harm.
    std::vector<Call> calls = {{"x_four", K::I32, {}}, {"no_such", K::I32, {}}};
    Code code = Generate(calls);
    ASSERT_TRUE(Write("lacks.vi", code, {LinkName(calls[0]), LinkName(calls[1])}));
    EXPECT_EQ(Load("lacks.vi"), nullptr);
    EXPECT_NE(lines_.find("LoadExternalFunc: can't find function no_such"), std::string::npos) << lines_;
    EXPECT_NE(lines_.find("gQvLoadErrorCode = 0x15"), std::string::npos) << lines_;
    // A failed load leaves nothing behind: neither the VI nor the library's record stays public,
    // although the library itself was found. The 0x15 in the message is 21.
    EXPECT_FALSE(HasPublic("lacks.vi", "QVIN"));
    EXPECT_FALSE(HasPublic("xcall.dll", "XLib"));
}

// A library that is not at the VI's path is sought along the VI search
// path: a folder entry alone, then with "*" its subfolders too (and every
// entry after it), shortcuts back to an ancestor not followed, shortcuts
// between siblings followed once.
class XLibSearch : public XFunVI {
  protected:
    // C:\gone is never created, so the search also has to get past a folder that does not exist.
    // Only the third entry carries the "*".
    XLibSearch() : XFunVI("viSearchPath=\"C:\\first;C:\\gone;C:\\libs\\*;C:\\later\"\n") {}
    void SetUp() override {
        XFunVI::SetUp();
        // A skip or a failed assertion in the base class only returns from its SetUp, so this one
        // has to look for itself before it goes on to build the folders.
        if (IsSkipped() || HasFatalFailure()) return;
        // Decoys of the same name that hold other functions: finding one
        // leaves the function unbound.
        std::string helper = ReadHostFile(RTCORE_TEST_LIBS "/helper.dll");
        // The decoy in first/sub is reached only if the search goes below an entry without "*",
        // the one in later only if it gets past libs. Only libs/a/b holds the library with the
        // wanted functions.
        Put("first/sub/xs.dll", helper);
        Put("later/xs.dll", helper);
        Put("libs/a/b/xs.dll", ReadHostFile(RTCORE_TEST_LIBS "/xcall.dll"));
        Put("libs/c/note.txt", "not a library");
        // The first link leads from a back up to libs, the other two join a and c to each other.
        // The library can therefore be reached as C:\libs\a\b\xs.dll or through c\toa, depending
        // on the folder visited first.
        fs::create_directory_symlink(root_ + "/libs", root_ + "/libs/a/up");
        fs::create_directory_symlink(root_ + "/libs/c", root_ + "/libs/a/toc");
        fs::create_directory_symlink(root_ + "/libs/a", root_ + "/libs/c/toa");
    }
    // Returns the path of the library's public record, or an empty string when there is none. The
    // tests use the empty answer as proof that a library was not loaded or has been released.
    static std::string PublicPath(const std::string& name) {
        std::vector<uint8_t> n = PStr(name);
        int32_t rec = 0;
        if (!LinkFindPublic(n.data(), FourCC("XLib"), &rec)) return "";
        return TestPathText(reinterpret_cast<Path>(LinkRec(rec)->extra));
    }
};

TEST_F(XLibSearch, ALibraryFoundAlongTheSearchPathIsFoundElsewhere) {
    // XLibLoadMethod's own answer: 1, found elsewhere than the reference says.
    std::vector<uint8_t> name = PStr("xs.dll");
    std::string text = "C:\\apps\\xs.dll";
    Path ref = nullptr;
    ASSERT_EQ(FTextToPath(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int32_t>(text.size()), &ref), noErr);
    ReportRecorder rec;
    EXPECT_EQ(XLibLoadMethod(name.data(), nullptr, ref, FourCC("XFun"), nullptr, 0), 1);
    std::string found = PublicPath("xs.dll");
    // Only the start and the end of the path are fixed, because the shortcuts allow more than one
    // way to the same file.
    EXPECT_TRUE(found.ends_with("\\b\\xs.dll")) << found;
    EXPECT_TRUE(found.starts_with("C:\\libs\\")) << found;
    int32_t pub = 0;
    ASSERT_NE(LinkFindPublic(name.data(), FourCC("XLib"), &pub), 0);
    // Removes the record so that the next call has to look for the file anew. The library is then
    // put at the reference path, which has to win over the search path.
    XLibDispose(pub);
    // At its reference path: 2.
    Put("apps/xs.dll", ReadHostFile(RTCORE_TEST_LIBS "/xcall.dll"));
    EXPECT_EQ(XLibLoadMethod(name.data(), nullptr, ref, FourCC("XFun"), nullptr, 0), 2);
    EXPECT_EQ(PublicPath("xs.dll"), "C:\\apps\\xs.dll");
    ASSERT_NE(LinkFindPublic(name.data(), FourCC("XLib"), &pub), 0);
    XLibDispose(pub);
    FDisposePath(ref);
    // A name that is nowhere: every folder is walked once, the shortcut up
    // not followed, and the user (who cannot answer on the board) asked.
    rec.Clear();
    std::vector<uint8_t> none = PStr("none.dll");
    text = "C:\\apps\\none.dll";
    ref = nullptr;
    ASSERT_EQ(FTextToPath(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int32_t>(text.size()), &ref), noErr);
    EXPECT_EQ(XLibLoadMethod(none.data(), nullptr, ref, FourCC("XFun"), nullptr, 0), 0);
    EXPECT_TRUE(rec.Saw("not following ancestor dir link C:\\libs\\a\\up"));
    // Which message appears depends on the order in which the folders are listed. Entering c first
    // leads through toa to its up link; entering a first leads through toc to c's toa, which
    // points back to a.
    EXPECT_TRUE(rec.Saw("not following ancestor dir link C:\\libs\\c\\toa\\up") ||
                rec.Saw("not following ancestor dir link C:\\libs\\a\\toc\\toa"));
    EXPECT_EQ(PublicPath("none.dll"), "");
    FDisposePath(ref);
}

TEST_F(XLibSearch, AVIsFunctionBindsFromTheLibraryTheSearchFinds) {
    std::vector<Call> calls = {{"x_four", K::I32, {V(K::I32, 1), V(K::I32, 2), V(K::I32, 3), V(K::I32, 4)}}};
    Code code = Generate(calls);
    ASSERT_TRUE(Write("found.vi", code, {"xs.dll:x_four0E"}));
    VIHandle vi = Load("found.vi");
    ASSERT_NE(vi, nullptr) << lines_;
    std::string found = PublicPath("xs.dll");
    EXPECT_TRUE(found.starts_with("C:\\libs\\")) << found;
    uint8_t* ds = reinterpret_cast<uint8_t*>(*(*vi)->dataSpace);
    VIDataSpace* space = reinterpret_cast<VIDataSpace*>(ds);
    std::optional<OwnContext> context(std::in_place, space);
    // Writes 1 to 4 into the four argument slots, so the function's answer below is their sum, 10.
    for (int k = 0; k < 4; ++k) {
        int32_t v = k + 1;
        memcpy(ds + kCalls + 32 + 16 * k, &v, 4);
    }
    uint32_t regs[8];
    CallChunkKeeps(*(*vi)->code + code.chunks[0], &space->topQE, space, regs);
    context.reset();
    int32_t answer, result;
    memcpy(&answer, ds + kCalls + 8, 4);
    memcpy(&result, ds + kCalls + 16, 4);
    EXPECT_EQ(answer, 0);
    EXPECT_EQ(result, 10);
    Close(vi);
    EXPECT_EQ(PublicPath("xs.dll"), "");
}

// A script node's server, "qvsnecho" in the engine's "script" folder only,
// bound by the loader for a VI file's data space and called through slots
// 595 and 594 from the VI's code.
TEST_F(XFunVI, AScriptNodesServerLoadsFromTheScriptFolder) {
    Put("tb-rt/system/script/qvsnecho.dll", ReadHostFile(RTCORE_QVSNECHO));
    // The session word lies 64 bytes into the node's cluster. The cluster has 32 words, 128 bytes,
    // so it covers both the node's fields and this word.
    constexpr int32_t kNode = kCalls, kSession = kCalls + 64;
    using namespace codegen;
    Emitter e;
    Label init = e.NewLabel(), chunk = e.NewLabel();
    e.Bind(init);
    InitEntry(e, chunk, true);
    e.Bind(chunk);
    e.Lea(Reg::eax, Mem::At(Reg::ebp, kNode));
    CallSlotCdecl(e, 595, {codegen::Arg::R(Reg::eax)});
    // The answer of slot 595 comes back in eax and is stored at once; eax is then loaded with the
    // node's address again for the call of slot 594.
    e.Store(Mem::At(Reg::ebp, kSession), Reg::eax);
    e.Lea(Reg::eax, Mem::At(Reg::ebp, kNode));
    CallSlotCdecl(e, 594, {codegen::Arg::R(Reg::eax)});
    ReturnZero(e, ChunkReturn::ret);
    Code code{BuildBlock(e, init), {}};
    code.chunks.push_back(code.block.LabelOffset(chunk));
    std::string words;
    for (int w = 0; w < 32; ++w) words += std::string(w ? ", " : "") + "\"U32\"";
    ASSERT_TRUE(WriteVI("script.vi", R"({"type": "QVIN", "creator": "QUEN", "vis": [{"name": "script.vi", "kind": 2,
        "exec_system": 1, "code": {"block": ")" + WriteBlock(code) + R"(", "entries": {"qv_main": )" +
                                         std::to_string(code.chunks[0]) + R"(}},
        "dataspace": {"elements": [{"name": "node", "at": )" + std::to_string(kNode) +
                                         R"(, "td": {"code": "Cluster", "elems": [)" + words + R"(]}}]},
        "links": {"vi": {"entries": []}, "ds": {"entries": [{"class": "SFTB", "name": "qvsnecho.dll", "places": [)" +
                                         std::to_string(kNode + 8) + "]}]}}}]}"));
    VIHandle vi = Load("script.vi");
    ASSERT_NE(vi, nullptr) << lines_;
    uint8_t* ds = reinterpret_cast<uint8_t*>(*(*vi)->dataSpace);
    auto* node = reinterpret_cast<ScriptNode*>(ds + kNode);
    ASSERT_NE(node->server, nullptr) << lines_;
    ASSERT_NE(node->server->module, nullptr);
    EXPECT_EQ(node->server->flags & kScriptServerLacksEntries, 0u);
    auto log = ProcAs<const char* (*)()>(GetProcAddress(node->server->module, "qvsnEchoLog"));
    ASSERT_NE(log, nullptr);
    // The loader has bound only the server pointer, at the node's offset 8. The tag, the script's
    // offset and the terminal count are filled in here, before the VI's code hands the node to the
    // two slots.
    node->tag = kScriptNodeTag;
    node->scriptOffset = kNode + 64;
    node->terminalCount = 0;
    uint32_t regs[8];
    CallChunkKeeps(*(*vi)->code + code.chunks[0], &reinterpret_cast<VIDataSpace*>(ds)->topQE,
                   reinterpret_cast<VIDataSpace*>(ds), regs);
    uint32_t session;
    memcpy(&session, ds + kSession, 4);
    EXPECT_NE(session, 0u);
    // The server's own log shows one initialisation followed directly by the cleanup, so both
    // slots reached it and nothing was run in between.
    EXPECT_NE(std::string(log()).find("init 1;cleanup;"), std::string::npos) << log();
    Close(vi);
    EXPECT_FALSE(HasPublic("qvsnecho.dll", "SFTB"));
}

}  // namespace
