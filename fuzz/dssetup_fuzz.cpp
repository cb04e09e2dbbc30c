// Data spaces as a VI's file lays them out, through both set-ups: whatever
// the bytes past the 312-byte header, the data space's type and the
// connector pane, a set-up reads and writes only inside its handles, never
// reaches a fatal check, and either lays the data space out (0; a second
// set-up changes nothing)
// or refuses it with 74, writing nothing and marking the VI not executable;
// a tear-down frees what the set-up made, and it sets up again.
// The handles are FakeHandles and zone handles of exactly their sizes, so
// the sanitizer sees every byte past their ends.
//
// Input: a flag byte (bits 0-1: kind 2, 1, 8 or 2 again; bit 2 remote
// panel; bit 3 connectors not counted; bit 4 subroutine priority; bit 5
// several threads), the sizes of the data space, its type and the pane
// (16-bit each, bounded), then their bytes (short inputs read as zeros).
// TD offsets are data offsets, as the loader's conversion leaves them in
// the tests.
#include <cstring>
#include <new>
#include <vector>

#include "fuzz/fuzzsupport.h"
#include "qvsource/data/tdvalidate.h"
#include "qvsource/data/typemutation.h"
#include "qvsource/exec/allocsup.h"
#include "qvsource/exec/dshdrhndl.h"
#include "qvsource/exec/dssetup.h"
#include "qvsource/exec/exec.h"

const char* const kFuzzModel = "dssetup";

namespace {

constexpr uint32_t kMaxDSBytes = 16384;
constexpr uint32_t kMaxTDBytes = 8192;
constexpr uint32_t kMaxPaneBytes = 1024;
constexpr int32_t kCodeBytes = 512;

// A FakeHandle as DSHNewHandle makes one, its block from the heap (the
// fuzzer has no low region): the sanitizer sees past its end.
UHandle NewFake(uint32_t size) {
    void* mem = DSNewPClr(sizeof(FakeHandle));
    Expect(mem != nullptr, "allocation");
    FakeHandle* f = new (mem) FakeHandle();
    Expect(f->Alloc(1, static_cast<int32_t>(size)) == noErr, "allocation");
    return f->AsHandle();
}

UHandle Filled(UHandle h, FuzzInput& in, uint32_t n) {
    Expect(h != nullptr, "allocation");
    for (uint32_t i = 0; i < n; ++i) (*h)[i] = in.Byte();
    return h;
}

// Whether a type that holds handles, or one CopyData has no rule for (it
// stops the engine on the codes no value of a VI's has), starts anywhere in
// the type's bytes: a dco's record type may start at any offset, since TD
// offsets are data offsets here. Only the codes other than numbers,
// Booleans, flat blocks and the containers can be either.
bool HoldsHandlesOrUncopyable(const TD* td, uint32_t bytes) {
    for (uint32_t o = 0; o + 4 <= bytes; ++o) {
        uint8_t code = td[o + 2];
        switch (code) {
            case tc::Void:
            case tc::OldBoolean:
            case tc::Boolean:
            case tc::StrSlice:
            case tc::ArraySlice:
            case tc::Cluster:
            case tc::Union:
            case tc::FixedBlock:
            case tc::Wrap61:
            case tc::Wrap62:
            case tc::OpaqueBlock:
            case tc::Refnum:
            case tc::Named: continue;
            default:
                if (TDIsNumericCode(code)) continue;
                break;
        }
        if (TDValidate(td + o, bytes - o, kTDNativeOrder, gQVRTVersion, 1) != noErr) continue;
        switch (code) {
            case tc::Code34:
            case tc::Code35:
            case tc::Array41:
            case tc::Code71:
            case tc::Code72:
            case tc::Code80:
            case tc::Code81:
            case tc::Wrap83:
            case tc::OleVariant:
            case tc::ConPane:
            case tc::CodeF2: return true;
            default:
                if (TDHasHandles(td + o)) return true;
        }
    }
    return false;
}

void Run(FuzzInput& in) {
    uint8_t flags = in.Byte();
    uint32_t dsBytes = in.U16() % kMaxDSBytes, tdBytes = in.U16() % kMaxTDBytes, paneBytes = in.U16() % kMaxPaneBytes;
    // The data space always holds the engine's 312-byte header.
    if (dsBytes < kDataSpaceHeaderSize) dsBytes = kDataSpaceHeaderSize;
    static const int16_t kKinds[4] = {2, 1, 8, 2};
    int16_t kind = kKinds[flags & 3];
    ExecSetMultithreaded((flags & 0x20) != 0);

    UHandle ds = Filled(NewFake(dsBytes), in, dsBytes);
    UHandle td = tdBytes ? Filled(DSNewHandle(static_cast<int32_t>(tdBytes)), in, tdBytes) : nullptr;
    UHandle pane = paneBytes ? Filled(DSNewHandle(static_cast<int32_t>(paneBytes)), in, paneBytes) : nullptr;
    UHandle code = NewFake(kCodeBytes);

    Instrument vi = {};
    Instrument* viPtr = &vi;
    vi.kind = kind;
    // At subroutine priority set-up copies copy 1 into copy 4 through the
    // value's type: the loader has filled handles in data with its own
    // (the test's bytes are no handles), so only types without them, and
    // only types a VI's values have.
    bool valid = td && tdBytes >= 4 && TDValidate(*td, tdBytes, kTDNativeOrder, gQVRTVersion, 1) == noErr;
    bool copyable = !(flags & 0x10) || !valid || !HoldsHandlesOrUncopyable(*td, tdBytes);
    vi.flags = (flags & 0x10) && copyable ? kVISubroutine : 0;
    vi.flags2 = ((flags & 0x04) ? 0x40000000u : 0) | ((flags & 0x08) ? 0x80000u : 0);
    vi.conPaneTypes = pane;
    vi.code = code;
    CProcs table = {};
    // The 312-byte header is the engine's own, zeroed at creation; the
    // loader stores these words.
    {
        memset(*ds, 0, kDataSpaceHeaderSize);
        VIDataSpace* d = reinterpret_cast<VIDataSpace*>(*ds);
        d->cprocs = &table;
        d->typeDesc = td;
        d->ownHandle = reinterpret_cast<DSHandle>(ds);
        d->vi = &viPtr;
        d->codeBase = *code;
        vi.dataSpace = d->ownHandle;

        auto setup = [&] { return kind == 8 ? SetupDefaultDataSpace(d) : SetupCodeDataSpace(d); };
        std::vector<uint8_t> before(*ds, *ds + dsBytes);
        MgErr err = setup();
        Expect(err == noErr || err == kDSRefused, "a set-up's result");
        if (err == kDSRefused) {
            Expect(memcmp(before.data(), *ds, dsBytes) == 0, "a refused set-up wrote");
            Expect((vi.flags & kVINotExecutable) != 0, "a refused set-up left the VI executable");
        } else {
            std::vector<uint8_t> once(*ds, *ds + dsBytes);
            Expect(setup() == noErr, "a second set-up");
            Expect(memcmp(once.data(), *ds, dsBytes) == 0, "a second set-up wrote");
            if (kind != 8) {
                Expect(TeardownCodeDataSpace(d) == noErr, "tear-down");
                Expect(setup() == noErr, "set-up after a tear-down");
                TeardownCodeDataSpace(d);
            }
        }
    }
    DSHDisposeHandle(code);
    if (pane) DSDisposeHandle(pane);
    if (td) DSDisposeHandle(td);
    DSHDisposeHandle(ds);
    ExecSetMultithreaded(0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzStartEngine(OnFatal);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    Run(in);
    return 0;
}
