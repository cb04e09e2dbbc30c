// The call chain and error clusters (see callchain.h).
//
// Locks: the chain is walked under the starting data space's counted mutex
// (+64), which keeps its caller from changing under the walk; names are
// made after it is released.
#include "qvsource/exec/callchain.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "mgsource/cbslots.h"
#include "mgsource/diag.h"
#include "mgsource/memory.h"
#include "mgsource/mgstring.h"
#include "mgsource/printf.h"
#include "mgsource/threads.h"
#include "qvsource/exec/dsdebug.h"
#include "qvsource/exec/exec.h"
#include "qvsource/loader/loaderhooks.h"
#include "qvsource/loader/qvinit.h"

namespace {

constexpr char kSrc[] = "probe";
constexpr char kDefaultFormat[] = "%P:  %P";
constexpr char kJoin[] = "->";
constexpr ResType kDataNameType = MemTag("DNm#");
constexpr ResType kStrListType = MemTag("STR#");
constexpr uint32_t kLockedVI = 0x80000;
constexpr int16_t kCustomProbeKind = 2;

// The attribute sits on a separate prototype because GCC does not accept it after the declarator
// of a definition. With it the compiler checks the arguments against the format.
void Report(int32_t line, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void Report(int32_t line, const char* fmt, ...) {
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    DevAssertSite site(kSrc, line, kEmptyCtx, 0);
    // The finished text goes through "%s", so a percent sign inside a name is not read as a
    // directive a second time.
    DevAssert(&site, "%s", text);
}

// A text by pointer and length.
struct Text {
    const uint8_t* bytes = nullptr;
    int32_t length = 0;
};

// The result borrows the source's bytes, so it lasts no longer than the source and its handle's
// current block. A null source, an empty handle or an unknown kind leaves bytes null, which
// BuildErrorCluster takes as no source at all; a source of length 0 still counts as one.
Text SourceText(int32_t kind, const void* source) {
    Text t;
    if (!source) return t;
    switch (kind) {
        case kErrSourceLStr: {
            LStrHandle h = static_cast<LStrHandle>(const_cast<void*>(source));
            if (*h) {
                t.bytes = (*h)->str;
                t.length = (*h)->cnt;
            }
            break;
        }
        case kErrSourceCStr:
            t.bytes = static_cast<const uint8_t*>(source);
            t.length = static_cast<int32_t>(strlen(static_cast<const char*>(source)));
            break;
        case kErrSourcePStr:
            t.bytes = static_cast<const uint8_t*>(source) + 1;
            t.length = static_cast<const uint8_t*>(source)[0];
            break;
        default: break;
    }
    return t;
}

// The format of a source with a chain: string 1 of the list when it holds
// exactly two "%P" and no other directive, else the default. Kept once
// read (for the file it was read from).
struct ErrFormat {
    // Stays false until the first ReadFormat; a file of 0 is a valid key too, and then the default
    // format is the one kept.
    bool read = false;
    RsrcRefnum file = 0;
    uint8_t format[256] = {};
    uint8_t noSource[256] = {};
};
ErrFormat gFormat;
uint8_t gFormatSpin = 0;

// The text must be at most 255 bytes, since the length byte holds no more and dst is not checked.
void SetPStr(PStr dst, const char* text) {
    size_t n = strlen(text);
    dst[0] = static_cast<uint8_t>(n);
    memcpy(dst + 1, text, n);
}

// Each percent sign must be followed by P, so "%P:  %P" passes, while "%P 100%" fails at its last
// byte and "%P" alone fails the count of two. Fill relies on this to place both the source and the
// chain.
bool WellFormed(const uint8_t* p) {
    int32_t marks = 0;
    for (int32_t i = 1; i <= p[0]; ++i) {
        if (p[i] != '%') continue;
        if (i == p[0] || p[i + 1] != 'P') return false;
        ++marks;
        ++i;
    }
    return marks == 2;
}

// Both buffers must hold 256 bytes. They are copied out while the spin flag is held, so the caller
// can go on using them after another thread has read a different file's strings.
void ReadFormat(uint8_t* format, uint8_t* noSource) {
    while (__atomic_test_and_set(&gFormatSpin, __ATOMIC_ACQUIRE)) __builtin_ia32_pause();
    RsrcRefnum file = EngineRsrcFile();
    // A change of engine file makes the kept strings stale as surely as never having read them.
    if (!gFormat.read || gFormat.file != file) {
        uint8_t s[256];
        if (file && RGetIndString(file, s, kErrFormatList, 1) == noErr && WellFormed(s))
            memcpy(gFormat.format, s, 1u + s[0]);
        else
            SetPStr(gFormat.format, kDefaultFormat);
        // Without string 2 the word for a missing source is empty, and the text then starts with
        // whatever follows the first "%P".
        if (!file || RGetIndString(file, gFormat.noSource, kErrFormatList, 2) != noErr) gFormat.noSource[0] = 0;
        gFormat.file = file;
        gFormat.read = true;
    }
    memcpy(format, gFormat.format, 256);
    memcpy(noSource, gFormat.noSource, 256);
    __atomic_clear(&gFormatSpin, __ATOMIC_RELEASE);
}

// The format with its two "%P" replaced by a and b, into *out.
MgErr Fill(const uint8_t* format, Text a, Text b, LStrHandle* out) {
    // With the default format, a source "Add" and a chain "A.vi->B.vi" this builds "Add:
    // A.vi->B.vi". The text is complete before LStrHSet touches *out, so running out of memory in
    // the vector leaves *out as it was.
    std::vector<uint8_t> text;
    try {
        int32_t mark = 0;
        for (int32_t i = 1; i <= format[0]; ++i) {
            if (format[i] == '%' && i < format[0] && format[i + 1] == 'P') {
                // The first mark takes a, any later one b.
                Text t = mark++ == 0 ? a : b;
                text.insert(text.end(), t.bytes, t.bytes + t.length);
                ++i;
            } else {
                text.push_back(format[i]);
            }
        }
    } catch (const std::bad_alloc&) {
        return mFullErr;
    }
    return LStrHSet(out, static_cast<int32_t>(text.size()), text.data());
}

bool IsCustomProbe(VIHandle vi) {
    // The handle and its block are tested first, because the remaining tests read through both.
    return vi && *vi && (*vi)->kind == kCustomProbeKind && !((*vi)->flags2 & kLockedVI) && (*vi)->probeWord[0];
}

// The data spaces of the loaded VIs: no chain is longer.
int32_t DataSpaceCount() {
    // A VI can own several data spaces, linked through chain, so both lists are walked. The cap
    // keeps the count from overflowing.
    int32_t n = 0;
    for (VIHandle vi = LoadedVIListHead(); vi && *vi; vi = (*vi)->nextLoaded)
        for (DSHandle d = (*vi)->dataSpace; d && *d && n < INT32_MAX / 2; d = (*d)->chain) ++n;
    return n;
}

// One entry of the chain: a VI's name, or the probe text of a signal.
struct Entry {
    VIHandle vi;
    int32_t probeSignal;  // > 0: "*** PROBE of signal #n"
};

MgErr NameOf(const Entry& e, LStrHandle* out, int32_t* length) {
    char name[256];
    // A probe entry carries no VI, so the signal number has to be tested before the VI is used.
    if (e.probeSignal > 0)
        snprintf(name, sizeof name, "*** PROBE of signal #%d", static_cast<int>(e.probeSignal));
    else
        VIReportName(e.vi, name, sizeof name);
    int32_t n = static_cast<int32_t>(strlen(name));
    *length = n;
    return LStrHSet(out, n, name);
}

CallChainArray* ArrayOf(UHandle h) { return reinterpret_cast<CallChainArray*>(*h); }

}  // namespace

void CallChainForgetFormat() { gFormat.read = false; }

void DisposeCallChain(UHandle chain) {
    if (!chain) return;
    if (*chain && DSGetHandleSize(chain) >= 4) {
        CallChainArray* a = ArrayOf(chain);
        // The count is believed only as far as the handle reaches: a size of 12 has room for two
        // names, whatever the count says. Null slots are skipped, so a chain that GetCallChain
        // left half filled can be passed here.
        int32_t room = (DSGetHandleSize(chain) - 4) / 4;
        for (int32_t i = 0; i < a->count && i < room; ++i)
            if (a->names[i]) DSDisposeHandle(reinterpret_cast<UHandle>(a->names[i]));
    }
    DSDisposeHandle(chain);
}

// *chain must be a handle that holds a valid array or is smaller than four bytes. It is resized in
// place and never replaced. On a failure the counts stay 0, but the array may already hold some
// names and is still the caller's to dispose.
extern "C" MgErr GetCallChain(VIDataSpace* ds, UHandle* chain, int32_t* count, int32_t* totalLength) {
    if (count) *count = 0;
    if (totalLength) *totalLength = 0;
    if (!ds || !chain || !*chain) return mgArgErr;
    ExecContext* c = InKernel() ? GetCurrentEC() : nullptr;
    // Only the data space of the queue element now running on this thread is accepted; any other
    // starting point is an argument error.
    if (!c || !c->currentQE || c->currentQE->dataSpace != ds) return mgArgErr;
    std::vector<Entry> entries;
    int32_t bound = DataSpaceCount();
    bool cut = false;
    try {
        ThMutexLock(ds->rights.rights);
        int32_t levels = 0;
        for (VIDataSpace* cur = ds; cur;) {
            // Levels count data spaces, not entries, since a probe adds two entries for one level.
            // With three data spaces loaded a fourth level means the links run in a circle; the
            // walk stops there, keeps what it has and reports after the unlock.
            if (++levels > bound) {
                cut = true;
                break;
            }
            VIHandle vi = cur->vi;
            entries.push_back({vi, 0});
            // A custom probe with a waiter continues at the data space it was started for, not at
            // a caller. A probe P on signal 3 of A gives P, "*** PROBE of signal #3", then A and
            // A's callers.
            if (IsCustomProbe(vi) && cur->probeWaiter) {
                entries.push_back({nullptr, static_cast<int32_t>((*vi)->probeWord[2])});
                cur = cur->probeWaiter->dataSpace;
            } else {
                cur = GetCallerDS(cur, nullptr);
            }
        }
        ThMutexUnlock(ds->rights.rights);
    } catch (const std::bad_alloc&) {
        // Growing the vector can throw while the mutex is held, so this path has to release it as
        // well.
        ThMutexUnlock(ds->rights.rights);
        return mFullErr;
    }
    if (cut) Report(__LINE__, "GetCallChain: the chain is longer than the data spaces that exist");
    int32_t n = static_cast<int32_t>(entries.size());
    // Names past the new count go before the array shrinks.
    CallChainArray* a = ArrayOf(*chain);
    // A handle too small for the count has no old names to reuse or dispose.
    int32_t had = DSGetHandleSize(*chain) >= 4 ? a->count : 0;
    for (int32_t i = n; i < had; ++i) {
        if (a->names[i]) DSDisposeHandle(reinterpret_cast<UHandle>(a->names[i]));
        a->names[i] = nullptr;
    }
    // The count drops before the resize, so the array is still consistent if the resize fails.
    // Going from five names to three, slots 3 and 4 are disposed and cleared and the count becomes
    // 3.
    if (had > n) a->count = n;
    if (DSSetHandleSize(*chain, 4 + 4 * n) != noErr) return mFullErr;
    // The resize may have moved the block, so the old pointer is no longer usable.
    a = ArrayOf(*chain);
    // New slots are cleared before the count covers them; otherwise NameOf or DisposeCallChain
    // would take leftover bytes for handles.
    for (int32_t i = had; i < n; ++i) a->names[i] = nullptr;
    a->count = n;
    int32_t total = 0;
    for (int32_t i = 0; i < n; ++i) {
        int32_t length = 0;
        // The slot is copied out and written back around NameOf, because the allocation inside may
        // move blocks and a pointer into the array could go stale. An old name's handle is reused
        // for the new text.
        LStrHandle name = ArrayOf(*chain)->names[i];
        MgErr err = NameOf(entries[i], &name, &length);
        ArrayOf(*chain)->names[i] = name;
        if (err != noErr) return mFullErr;
        total += length;
    }
    if (count) *count = n;
    if (totalLength) *totalLength = total;
    return noErr;
}

extern "C" int32_t CallChain(UHandle chain) {
    if (!chain) return mgArgErr;
    ExecContext* c = InKernel() ? GetCurrentEC() : nullptr;
    if (!c || !c->currentQE || !c->currentQE->dataSpace) return mgArgErr;
    // Working on a copy is enough, as GetCallChain resizes the handle without replacing it. The
    // caller reads the number of names from the array's own count.
    UHandle h = chain;
    return GetCallChain(c->currentQE->dataSpace, &h, nullptr, nullptr);
}

extern "C" MgErr CallChainText(int32_t count, const LStrHandle* names, LStrHandle* out) {
    if (!out || (count > 0 && !names)) return mgArgErr;
    // Summed in 64 bits so that long names cannot wrap. Names of 3, 4 and 5 bytes give 2 * 2 + 12
    // = 16, and a handle of 20 bytes with the count.
    int64_t total = count > 1 ? 2LL * (count - 1) : 0;
    for (int32_t i = 0; i < count; ++i) total += names[i] ? (*names[i])->cnt : 0;
    // The margin keeps 4 + total within an int32_t.
    if (total > INT32_MAX - 8) return mFullErr;
    int32_t size = static_cast<int32_t>(4 + total);
    if (!*out) {
        if (!(*out = reinterpret_cast<LStrHandle>(DSNewHandle(size)))) return mFullErr;
    } else if (DSSetHandleSize(reinterpret_cast<UHandle>(*out), size) != noErr) {
        return mFullErr;
    }
    uint8_t* p = (**out)->str;
    for (int32_t i = 0; i < count; ++i) {
        // The joiner goes before every name but the first, even when the name is null, which
        // matches the sum above.
        if (i) {
            memcpy(p, kJoin, 2);
            p += 2;
        }
        if (names[i]) {
            memcpy(p, (*names[i])->str, static_cast<size_t>((*names[i])->cnt));
            p += (*names[i])->cnt;
        }
    }
    (**out)->cnt = static_cast<int32_t>(total);
    return noErr;
}

// The cluster is packed: a status byte, the code at offset 1 and the string handle at offset 5,
// hence the memcpy for the unaligned fields. The handle there must be null or valid, since it is
// reused. Status and code are stored even when the text cannot be made.
extern "C" MgErr BuildErrorCluster(void* cluster, int32_t status, int32_t code, int32_t kind, const void* source,
                                   VIDataSpace* ds) {
    if (!cluster) return mgArgErr;
    uint8_t* c = static_cast<uint8_t*>(cluster);
    c[0] = status ? 1 : 0;
    memcpy(c + 1, &code, 4);
    // The chain; a failure only drops it.
    LStrHandle chainText = nullptr;
    if (ds) {
        UHandle chain = DSNewHClr(4);
        int32_t n = 0;
        if (chain && GetCallChain(ds, &chain, &n, nullptr) == noErr && n > 0)
            if (CallChainText(n, ArrayOf(chain)->names, &chainText) != noErr && chainText) {
                DSDisposeHandle(reinterpret_cast<UHandle>(chainText));
                chainText = nullptr;
            }
        // The joined text is a copy, so the chain and its names can go here, also after a failure.
        DisposeCallChain(chain);
    }
    Text src = SourceText(kind, source);
    bool haveSource = src.bytes != nullptr;
    Text chain;
    if (chainText) {
        chain.bytes = (*chainText)->str;
        chain.length = (*chainText)->cnt;
    }
    LStrHandle text = nullptr;
    memcpy(&text, c + 5, 4);
    // Building apart keeps the source readable to the end, even when it is the cluster's own
    // string.
    LStrHandle made = nullptr;  // the new text, when it is built apart
    MgErr err;
    if (haveSource && chainText) {
        uint8_t format[256], noSource[256];
        ReadFormat(format, noSource);
        err = Fill(format, src, chain, &made);
    } else if (chainText) {
        uint8_t format[256], noSource[256];
        ReadFormat(format, noSource);
        // With no source, the list's second string takes the first "%P".
        Text word{noSource + 1, noSource[0]};
        err = Fill(format, word, chain, &made);
    } else {
        err = LStrHSet(&made, src.length, src.bytes);
    }
    if (err == noErr) {
        // An empty text may come back without a handle.
        err = made && *made ? LStrHSet(&text, (*made)->cnt, (*made)->str) : LStrHSet(&text, 0, nullptr);
        // The cluster gets a real handle even for an empty text: four zero bytes are a string of
        // length 0.
        if (err == noErr && !text && !(text = reinterpret_cast<LStrHandle>(DSNewHClr(4)))) err = mFullErr;
    }
    if (err != noErr) {
        err = mFullErr;
        // What fits of the source goes into the string that is there.
        if (haveSource && text && *text) {
            // This needs no memory: a source of 10 bytes over a string of 4 stores the first 4.
            // The bytes may overlap, hence memmove.
            int32_t n = src.length < (*text)->cnt ? src.length : (*text)->cnt;
            memmove((*text)->str, src.bytes, static_cast<size_t>(n));
            (*text)->cnt = n;
        }
    }
    // Written back after a failure too, as the handle may have been created or changed on the way.
    memcpy(c + 5, &text, 4);
    if (made) DSDisposeHandle(reinterpret_cast<UHandle>(made));
    if (chainText) DSDisposeHandle(reinterpret_cast<UHandle>(chainText));
    return err;
}

// Kind 0 prefers the data name and falls back to the plain string, kind 1 reads the plain string,
// and kind 2 shows both when they differ. Any other kind succeeds with an empty name. The out
// buffer must hold 256 bytes.
extern "C" MgErr GetDiagramNameString(RsrcRefnum file, int32_t id, int32_t index, PStr out, int32_t kind) {
    if (!out) return mgArgErr;
    out[0] = 0;
    uint8_t user[256], data[256];
    auto dataName = [&](PStr dst) {
        PStr p = nullptr;
        MgErr err = RGetIndStringPtr(file, &p, id, index, kDataNameType);
        if (err == noErr && p) memcpy(dst, p, 1u + p[0]);
        // A null pointer without an error is turned into not found, so success means that dst was
        // filled.
        return err == noErr && p ? noErr : (err ? err : rFNotFound);
    };
    switch (kind) {
        case 0: {
            if (dataName(out) == noErr) return noErr;
            DevAssertSite site(kSrc, __LINE__, kEmptyCtx, 0);
            DevAssert(&site, "Missing data name '%4c'(%ld)[%ld]", kDataNameType, static_cast<long>(id),
                      static_cast<long>(index));
            return RGetIndString(file, out, id, index);
        }
        case 1: return RGetIndString(file, out, id, index);
        case 2: {
            MgErr userErr = RGetIndString(file, user, id, index);
            MgErr dataErr = dataName(data);
            if (userErr != noErr) {
                Report(__LINE__, "GetDiagramNameString(%ld, %ld): no user name!", static_cast<long>(id),
                       static_cast<long>(index));
                SetPStr(out, "???");
                // The placeholder is shown, but the error still tells the caller that there was no
                // name.
                return userErr;
            }
            if (dataErr != noErr) {
                Report(__LINE__, "GetDiagramNameString(%ld, %ld): no data name!", static_cast<long>(id),
                       static_cast<long>(index));
                memcpy(out, user, 1u + user[0]);
                return noErr;
            }
            if (PStrCmp(user, data) == 0) {
                memcpy(out, user, 1u + user[0]);
                return noErr;
            }
            char both[600];
            int32_t n = SPrintfSized(both, sizeof both, "%p\n[%p]", user, data);
            // Two names of 255 bytes fit the buffer but not a Pascal string, so the result is cut
            // to 255 bytes.
            if (n > 255) n = 255;
            out[0] = static_cast<uint8_t>(n);
            memcpy(out + 1, both, static_cast<size_t>(n));
            return noErr;
        }
        default: return noErr;
    }
}

extern "C" MgErr SetPrimErrorWithArg(void* cluster, int32_t status, int32_t code, int32_t primitive,
                                     int32_t argument, VIDataSpace* ds) {
    uint8_t name[256];
    RsrcRefnum file = EngineRsrcFile();
    bool named = file && GetDiagramNameString(file, primitive, 1, name, 1) == noErr;
    if (named && argument > 0) {
        char arg[32];
        int n = snprintf(arg, sizeof arg, " (arg %d)", static_cast<int>(argument));
        // A name of 250 bytes leaves room for 5, so " (arg 3)" is cut to " (arg".
        int room = 255 - name[0];
        if (n > room) n = room;
        memcpy(name + 1 + name[0], arg, static_cast<size_t>(n));
        name[0] = static_cast<uint8_t>(name[0] + n);
    }
    // Without a name the source is null, and BuildErrorCluster uses its no-source wording.
    return BuildErrorCluster(cluster, status, code, named ? kErrSourcePStr : 0, named ? name : nullptr, ds);
}

extern "C" MgErr SetPrimError(void* cluster, int32_t status, int32_t code, int32_t primitive, VIDataSpace* ds) {
    return SetPrimErrorWithArg(cluster, status, code, primitive, 0, ds);
}

extern "C" MgErr ErrClusterFromContext(void* cluster, int32_t status, int32_t code, uint32_t word, void* context) {
    (void)word;
    // The word compiled code passes is a data space only when it carries
    // the data-space tag.
    VIDataSpace* ds = static_cast<VIDataSpace*>(context);
    // The tag is read through the pointer, so context must be null or point to readable memory.
    // Without the tag the cluster gets no chain, and its text is empty.
    if (ds && ds->tag != kDataSpaceTag) ds = nullptr;
    return BuildErrorCluster(cluster, status, code, kErrSourceCStr, nullptr, ds);
}

namespace {
const ExportEntry kEntries[] = {
    {"CallChain", RoutineOf(CallChain)},
};
}  // namespace

const ExportSection kCallChainExports = {kEntries, static_cast<int32_t>(sizeof kEntries / sizeof kEntries[0])};
