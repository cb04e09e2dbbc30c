// Paths: records, names, joining, comparison, text and the flattened forms.
// Every operation gathers what it needs into a local copy before it resizes
// the destination, so a destination may be one of the sources and a failure
// leaves the destination as it was.
#include "mgsource/pathmgr.h"

#include <cstdarg>
#include <cstring>
#include <vector>

#include "mgsource/diag.h"
#include "mgsource/memory.h"
#include "mgsource/mgstring.h"
#include "platform/dirs.h"

namespace {

// Reads path records into a list of names, edits that list and packs it back into a handle. Text
// and old-style flattened data pass through the same Names form, while the "PTH0" form copies the
// record's bytes and checks them on the way in. Public functions test their arguments with IsPath
// or IsPathOrNot, take names out with Read, change or combine them, and finish in Store or
// StoreInto, which do the resizing. Normalize is the shared step that cancels up-levels after
// parsing and joining. No state is kept between calls.
constexpr const char kSource[] = "pathmgr";
// The record keeps its count in a signed 16-bit field, so 32768 names would read back as a
// negative count and fail Valid.
constexpr int32_t kMaxNames = 32767;

char CurrentDriveLetter();  // at the end of the file

// The file manager's NextCharOffset: every character is one byte here.
inline int32_t NextCharOffset(const uint8_t*) { return 1; }

// Byte copies let these helpers work at odd addresses, which occur because names and flattened
// data are packed without regard to alignment.
int16_t Get16(const uint8_t* p) {
    int16_t v;
    memcpy(&v, p, 2);
    return v;
}
void Put16(uint8_t* p, int16_t v) { memcpy(p, &v, 2); }
uint32_t GetBE32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}
// With swap set the bytes are taken as big-endian; otherwise they are in the machine's own order.
// Put32 must be called with the same flag to round-trip.
uint32_t Get32(const uint8_t* p, bool swap) {
    if (swap) return GetBE32(p);
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}
void Put32(uint8_t* p, uint32_t v, bool swap) {
    if (swap) {
        p[0] = static_cast<uint8_t>(v >> 24), p[1] = static_cast<uint8_t>(v >> 16);
        p[2] = static_cast<uint8_t>(v >> 8), p[3] = static_cast<uint8_t>(v);
    } else {
        memcpy(p, &v, 4);
    }
}
void Swap16At(uint8_t* p) { std::swap(p[0], p[1]); }

int32_t HSize(Path p) { return p && *p ? AZGetHandleSize(p) : 0; }
int16_t TypeOf(Path p) { return Get16(*p); }
int16_t CountOf(Path p) { return Get16(*p + 2); }

// Checks the head only: the names may still run past the end of the handle, which is why callers
// go through Read instead of walking the record themselves.
bool Valid(Path p) {
    if (HSize(p) < kPathHeadSize) return false;
    int16_t t = TypeOf(p);
    return t >= 0 && t <= 3 && CountOf(p) >= 0;
}
bool IsPath(Path p) { return Valid(p) && TypeOf(p) != kNotAPath; }
// Wider than IsPath: it also admits the not-a-path value, whatever its count field holds.
bool IsPathOrNot(Path p) { return HSize(p) >= kPathHeadSize && (TypeOf(p) == kNotAPath || Valid(p)); }
bool AbsOrUNC(int16_t t) { return t == kAbsPath || t == kUNCPath; }

// A path's names, copied out: type, then each name as its PStr bytes.
struct Names {
    // A Names left untouched therefore stands for the empty absolute path, which is what empty or
    // null text turns into.
    int16_t type = kAbsPath;
    std::vector<std::vector<uint8_t>> list;  // each without its length byte

    void Add(const uint8_t* s, int32_t n) { list.emplace_back(s, s + n); }
    int32_t Count() const { return static_cast<int32_t>(list.size()); }
    // Sums in 64 bits and saturates at INT32_MAX, which Store treats as too large. Names "C" and
    // "abc" give 4 + 2 + 4 = 10 bytes.
    int32_t RecordSize() const {
        int64_t n = kPathHeadSize;
        for (auto& s : list) n += 1 + static_cast<int64_t>(s.size());
        return n > INT32_MAX ? INT32_MAX : static_cast<int32_t>(n);
    }
};

// Names of a record, never reading past the handle (a record that ends early
// gives the names that are wholly there).
Names Read(Path p) {
    Names r;
    int32_t size = HSize(p);
    if (size < kPathHeadSize) return r;
    r.type = TypeOf(p);
    int32_t count = CountOf(p);
    const uint8_t* b = *p;
    int32_t off = kPathHeadSize;
    // The count in the head is a claim, not a bound. An 8-byte handle with count 2 and the name
    // "abc" ends after one name, so the result's Count can be lower than CountOf.
    for (int32_t i = 0; i < count && off < size; ++i) {
        int32_t n = b[off];
        if (off + 1 + n > size) break;
        r.Add(b + off + 1, n);
        off += 1 + n;
    }
    return r;
}

// Writes the names into the existing handle p, resized to fit exactly.
MgErr Store(Path p, const Names& n) {
    if (n.Count() > kMaxNames) return mgArgErr;
    int32_t size = n.RecordSize();
    if (size == INT32_MAX) return mFullErr;
    // The resize is the last step that can fail, so nothing in the record is overwritten before it
    // has succeeded.
    MgErr err = AZSetHandleSize(p, size);
    if (err != noErr) return err;
    // The data pointer is fetched after the resize, because resizing a handle may move its block.
    uint8_t* b = *p;
    Put16(b, n.type);
    Put16(b + 2, static_cast<int16_t>(n.Count()));
    int32_t off = kPathHeadSize;
    for (auto& s : n.list) {
        b[off] = static_cast<uint8_t>(s.size());
        if (!s.empty()) memcpy(b + off + 1, s.data(), s.size());
        off += 1 + static_cast<int32_t>(s.size());
    }
    return noErr;
}

bool NameEqual(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (ToLower(a[i]) != ToLower(b[i])) return false;
    return true;
}
int32_t NameCmp(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    // 256 bytes suffice because names come from records, where a one-byte length caps them at 255.
    // Longer vectors must not be passed in.
    uint8_t pa[256], pb[256];
    pa[0] = static_cast<uint8_t>(a.size());
    pb[0] = static_cast<uint8_t>(b.size());
    if (!a.empty()) memcpy(pa + 1, a.data(), a.size());
    if (!b.empty()) memcpy(pb + 1, b.data(), b.size());
    return PStrCaseCmp(pa, pb);
}

// Cancels each empty name against the real name before it until none is left to cancel. C, a, b,
// "", c becomes C, a, c, whereas "", "", a stays as it is because leading up-levels have nothing
// to remove.
void Normalize(Names& n) {
    for (;;) {
        int32_t i = 0;
        while (i < n.Count() && n.list[i].empty()) ++i;  // leading up-levels stay
        // Starts one past the first real name, so when the loop stops inside the list, entry i is
        // an up-level and entry i - 1 is a real name. If every name is empty, i runs past the end
        // and the outer loop ends.
        for (++i; i < n.Count() && !n.list[i].empty(); ++i) {
        }
        if (i >= n.Count()) break;
        n.list.erase(n.list.begin() + (i - 1), n.list.begin() + (i + 1));
    }
    // Cancelling can remove the volume itself, so the type is worked out again from the new first
    // name. This is what lets FAddPath cross volumes: C, a joined with "", "", D, x leaves D, x as
    // an absolute path.
    if (AbsOrUNC(n.type) && n.Count() > 0) {
        if (n.list[0].empty())
            n.type = kRelPath;
        else
            n.type = n.list[0][0] == '\\' ? kUNCPath : kAbsPath;
    }
}

// The native text; out null counts only.
int32_t WriteText(Path p, uint8_t* out) {
    // Anything that is not a path, including the not-a-path value, yields zero bytes of text.
    // Callers run this once with null to size a buffer and again to fill it; no terminator is
    // written.
    if (!IsPath(p)) return 0;
    Names n = Read(p);
    int32_t len = 0;
    auto emit = [&](const void* s, int32_t k) {
        if (out) memcpy(out + len, s, static_cast<size_t>(k));
        len += k;
    };
    // An empty relative path needs visible text, since empty text would parse back as the empty
    // absolute path.
    if (n.type == kRelPath && n.Count() == 0) emit(".", 1);
    for (int32_t i = 0; i < n.Count(); ++i) {
        auto& s = n.list[i];
        if (i > 0) emit("\\", 1);
        if (s.empty())
            emit("..", 2);
        else
            emit(s.data(), static_cast<int32_t>(s.size()));
        if (i == 0 && n.type == kAbsPath) emit(":", 1);
    }
    // A volume alone gets a trailing backslash: the single name C is written as "C:\", while C,
    // foo is "C:\foo".
    if (n.type == kAbsPath && n.Count() == 1 && !n.list[0].empty()) emit("\\", 1);
    return len;
}

// Reuses p when given, shrinking it to the bare head. On failure null is returned and a given p is
// not disposed, so the caller still owns it.
Path NewBare(int16_t type, Path p) {
    if (!p) {
        p = FNewPathHandle(kPathHeadSize);
        if (!p) return nullptr;
    } else if (AZSetHandleSize(p, kPathHeadSize) != noErr) {
        return nullptr;
    }
    Put16(*p, type);
    Put16(*p + 2, 0);
    return p;
}

// Stores n into *var, allocating the handle when the variable holds none.
MgErr StoreInto(Path* var, const Names& n) {
    // Remembers who made the handle: on failure a new one is disposed and the variable set back to
    // null, while a caller's handle is kept.
    bool fresh = !*var;
    if (fresh) {
        *var = FNewPathHandle(kPathHeadSize);
        if (!*var) return mFullErr;
    }
    MgErr err = Store(*var, n);
    if (err != noErr && fresh) {
        AZDisposeHandle(*var);
        *var = nullptr;
    }
    return err;
}

// One name of the text: "." dropped, ".." one level up, at most 255 bytes.
void AddTextName(Names& n, const uint8_t* s, int32_t len) {
    if (len == 1 && s[0] == '.') return;
    if (len == 2 && s[0] == '.' && s[1] == '.') len = 0;
    // The cut at 255 keeps the length within the record's one-byte prefix. For ".." the length is
    // already 0, which adds the empty name that means one level up.
    n.Add(s, len > 255 ? 255 : len);
}

// The first run of characters decides the type. "C:\a" gives absolute C, a; "a\b" gives relative
// a, b; "\a" gives the current drive, then a; "\\s\t\a" gives a UNC path whose first name is
// "\\s\t". The result is not normalized; FTextToPath does that next.
Names ParseText(const uint8_t* t, int32_t len) {
    Names n;
    if (len <= 0) return n;
    int32_t i = 0;
    // Moves i to the next separator or the end and returns where the run began, so the run is
    // t[start] up to t[i]. An empty run leaves i equal to start.
    auto runTo = [&](bool colonEnds) {
        int32_t start = i;
        while (i < len && t[i] != '\\' && !(colonEnds && t[i] == ':')) i += NextCharOffset(t + i);
        if (i > len) i = len;
        return start;
    };
    auto skip = [&](uint8_t c) {
        while (i < len && t[i] == c) ++i;
    };
    int32_t first = runTo(true);
    if (i == first && len >= 2 && t[0] == '\\' && t[1] == '\\') {
        skip('\\');
        int32_t srv = runTo(true), srvLen = i - srv;
        skip('\\');
        int32_t shr = runTo(true), shrLen = i - shr;
        // The server and share must fit one name with three backslashes: 2 + 1 + 252 = 255. A
        // server of 251 bytes still leaves room for one byte of share.
        if (srvLen > 251) srvLen = 251;
        if (shrLen > 252 - srvLen) shrLen = 252 - srvLen;
        std::vector<uint8_t> name{'\\', '\\'};
        name.insert(name.end(), t + srv, t + srv + srvLen);
        name.push_back('\\');
        name.insert(name.end(), t + shr, t + shr + shrLen);
        n.list.push_back(std::move(name));
        n.type = kUNCPath;
    } else if (i == first) {
        uint8_t drive = static_cast<uint8_t>(ToUpper(static_cast<uint8_t>(CurrentDriveLetter())));
        n.Add(&drive, 1);
    } else {
        // Only a colon after the first run makes it a volume. A run ended by a backslash or by the
        // end of the text is an ordinary name, so the path is relative.
        if (i == len || t[i] == '\\') n.type = kRelPath;
        AddTextName(n, t + first, i - first);
    }
    skip(':');
    for (;;) {
        // Runs of backslashes count as one separator, and a trailing one adds no name because the
        // next run is empty and ends the loop.
        skip('\\');
        int32_t start = runTo(false);
        if (i == start) break;
        AddTextName(n, t + start, i - start);
    }
    return n;
}

}  // namespace

extern "C" {

// ---- construction, type and disposal ----

Path FNewPathHandle(int32_t size) { return AZNewHClr(size); }
Path FEmptyPath(Path p) { return NewBare(kAbsPath, p); }
Path FNotAPath(Path p) { return NewBare(kNotAPath, p); }

Path FMakePath(Path p, int32_t type, ...) {
    if (p && !IsPathOrNot(p)) return nullptr;
    if (type < 0 || type > 3) return nullptr;
    Names n;
    n.type = static_cast<int16_t>(type);
    va_list ap;
    // The argument list must end with a null pointer, as the loop has no other way to know where
    // the names stop.
    va_start(ap, type);
    while (ConstPStr s = va_arg(ap, ConstPStr)) n.Add(s + 1, s[0]);
    va_end(ap);
    if (type == kAbsPath && n.Count() > 0 && n.list[0].empty()) {
        if (p) AZDisposeHandle(p);
        return nullptr;
    }
    // Only a handle made here is disposed when storing fails; a given p stays with the caller.
    bool fresh = !p;
    if (fresh && !(p = FNewPathHandle(kPathHeadSize))) return nullptr;
    if (Store(p, n) != noErr) {
        if (fresh) AZDisposeHandle(p);
        return nullptr;
    }
    return p;
}

MgErr FDisposePath(Path p) { return AZDisposeHandle(p); }

MgErr FSetPathType(Path p, int32_t type) {
    // Changes the type field alone and leaves the names as they are. The not-a-path value can be
    // neither the source nor the target.
    if (!IsPath(p) || !(type == kAbsPath || type == kRelPath || type == kUNCPath)) return mgArgErr;
    Put16(*p, static_cast<int16_t>(type));
    return noErr;
}

MgErr FGetPathType(Path p, int32_t* type) {
    bool ok = IsPathOrNot(p);
    if (type) *type = ok ? TypeOf(p) : kNotAPath;
    return ok && type ? noErr : mgArgErr;
}

MgErr FPathCpy(Path dst, Path src) {
    if (!dst || !IsPathOrNot(src)) return mgArgErr;
    if (dst == src) return noErr;
    return Store(dst, Read(src));
}

MgErr FPathToPath(Path* var) {
    if (!var || !IsPathOrNot(*var)) return mgArgErr;
    // The copy is built completely before the variable is changed, so on failure it still holds
    // the old handle. That old handle is not disposed on success either; whoever else holds it
    // keeps it.
    Path q = FNewPathHandle(kPathHeadSize);
    if (!q) return mFullErr;
    MgErr err = FPathCpy(q, *var);
    if (err != noErr) {
        AZDisposeHandle(q);
        return err;
    }
    *var = q;
    return noErr;
}

int32_t FPathDataSize(Path p) {
    if (!IsPathOrNot(p)) {
        DBAssert(kSource, 1609, "FPathDataSize: not a path", kEmptyCtx);
        return 0;
    }
    // Measures the names that are really there, so the result can differ from the handle's size if
    // the record ends early or has slack behind it.
    return Read(p).RecordSize();
}

// ---- tests ----

Bool32 FIsAPath(Path p) { return IsPath(p); }
Bool32 FIsAPathOrNotAPath(Path p) { return IsPathOrNot(p); }
Bool32 FIsAnAbsPath(Path p) { return IsPath(p) && AbsOrUNC(TypeOf(p)); }
Bool32 FIsAPathOfType(Path p, int32_t type) { return IsPath(p) && TypeOf(p) == type; }
Bool32 FIsEmptyPath(Path p) { return IsPath(p) && CountOf(p) == 0; }
int32_t FDepth(Path p) { return IsPath(p) ? CountOf(p) : -1; }

// ---- names ----

MgErr FAppendName(Path p, ConstPStr name) {
    if (!IsPath(p) || !name) return mgArgErr;
    // An empty name means one level up, which may only be appended to a relative path. It is
    // stored as given, without being cancelled against the name before it.
    if (name[0] == 0 && AbsOrUNC(TypeOf(p))) return mgArgErr;
    Names n = Read(p);
    n.Add(name + 1, name[0]);
    return Store(p, n);
}

MgErr FDirName(Path p, Path q) {
    if (!IsPath(p) || !q) return mgArgErr;
    Names n = Read(p);
    // A UNC path's single name is its share, which has no parent. An absolute path with only a
    // volume does: it becomes the empty absolute path.
    if (n.Count() == 0 || (n.type == kUNCPath && n.Count() == 1)) return mgArgErr;
    n.list.pop_back();
    return Store(q, n);
}

MgErr FName(Path p, UHandle name) {
    if (!IsPath(p) || !name) return mgArgErr;
    Names n = Read(p);
    if (n.Count() == 0) return mgArgErr;
    auto& s = n.list.back();
    MgErr err = AZSetHandleSize(name, 1 + static_cast<int32_t>(s.size()));
    if (err != noErr) return err;
    (*name)[0] = static_cast<uint8_t>(s.size());
    if (!s.empty()) memcpy(*name + 1, s.data(), s.size());
    return noErr;
}

MgErr FNthName(Path p, int32_t k, PStr buf) {
    if (!buf) return mgArgErr;
    // The buffer is emptied before the checks, so a caller that ignores the error reads an empty
    // name. A negative k is taken as 0, and names are counted from 0.
    buf[0] = 0;
    if (!IsPath(p)) return mgArgErr;
    Names n = Read(p);
    if (k < 0) k = 0;
    if (k >= n.Count()) return mgArgErr;
    auto& s = n.list[k];
    buf[0] = static_cast<uint8_t>(s.size());
    if (!s.empty()) memcpy(buf + 1, s.data(), s.size());
    return noErr;
}

MgErr FNamePtr(Path p, PStr buf) {
    if (FDepth(p) <= 0) {
        if (buf) buf[0] = 0;
        return mgArgErr;
    }
    return FNthName(p, FDepth(p) - 1, buf);
}

MgErr FVolName(Path p, Path q) {
    if (!IsPath(p) || !q || !AbsOrUNC(TypeOf(p))) return mgArgErr;
    Names n = Read(p);
    if (n.Count() == 0) return mgArgErr;
    n.list.resize(1);
    return Store(q, n);
}

// ---- joining, relating, comparing ----

MgErr FNormalizePath(Path p) {
    if (!IsPath(p)) return mgArgErr;
    Names n = Read(p);
    Normalize(n);
    return Store(p, n);
}

// A relative path is appended and its up-levels cancelled: C, a, b with "", c gives C, a, c. A rel
// of another type is accepted only when the base is the empty absolute path, and is then copied
// unchanged.
MgErr FAddPath(Path base, Path rel, Path out) {
    if (!out || !IsPath(base) || !IsPath(rel)) return mgArgErr;
    Names b = Read(base), r = Read(rel);
    if (r.type == kRelPath) {
        b.list.insert(b.list.end(), r.list.begin(), r.list.end());
        Normalize(b);
        return Store(out, b);
    }
    if (b.type == kAbsPath && b.Count() == 0) return Store(out, r);
    return mgArgErr;
}

// Drops the common leading names, climbs once for each name left in from, then descends into to.
// From C, a, b to C, a, c gives "", c. With different volumes nothing is common, so the result
// climbs past the volume and names the new one, which FAddPath resolves.
MgErr FRelPath(Path from, Path to, Path out) {
    if (!out || !FIsAnAbsPath(from) || !FIsAnAbsPath(to)) return mgArgErr;
    Names f = Read(from), t = Read(to), r;
    r.type = kRelPath;
    int32_t common = 0, limit = f.Count() < t.Count() ? f.Count() : t.Count();
    while (common < limit && NameEqual(f.list[common], t.list[common])) ++common;
    for (int32_t i = common; i < f.Count(); ++i) r.list.emplace_back();
    r.list.insert(r.list.end(), t.list.begin() + common, t.list.end());
    return Store(out, r);
}

// Returns 0 for equal paths, -1 when they cannot be compared or differ in type, and otherwise the
// position, counted from 1, of the first differing name. C, a against C, a, b gives 3. This is no
// ordering; FPathCmpLexical provides that.
int32_t FPathCmp(Path a, Path b) {
    if (!a && !b) return 0;
    if (!a || !b || HSize(a) < kPathHeadSize || HSize(b) < kPathHeadSize) return -1;
    Names x = Read(a), y = Read(b);
    if (x.type != y.type) return -1;
    int32_t limit = x.Count() < y.Count() ? x.Count() : y.Count();
    for (int32_t i = 0; i < limit; ++i)
        if (!NameEqual(x.list[i], y.list[i])) return i + 1;
    return x.Count() == y.Count() ? 0 : limit + 1;
}

// Orders null first, then absolute and UNC paths together, then relative ones, then everything
// else. Within a group names decide one by one, and a path that is a prefix of the other comes
// first.
int32_t FPathCmpLexical(Path a, Path b) {
    if (a == b) return 0;
    if (!a) return -1;
    if (!b) return 1;
    auto rank = [](Path p) {
        int16_t t = HSize(p) >= kPathHeadSize ? TypeOf(p) : kNotAPath;
        return AbsOrUNC(t) ? 0 : t == kRelPath ? 1 : 2;
    };
    int ra = rank(a), rb = rank(b);
    if (ra != rb) return ra < rb ? -1 : 1;
    // Handles of the last group count as equal to each other, whatever their contents.
    if (ra == 2) return 0;
    Names x = Read(a), y = Read(b);
    int32_t limit = x.Count() < y.Count() ? x.Count() : y.Count();
    for (int32_t i = 0; i < limit; ++i)
        if (int32_t c = NameCmp(x.list[i], y.list[i])) return c;
    return x.Count() - y.Count();
}

// ---- text ----

MgErr FTextToPath(const uint8_t* text, int32_t length, Path* var) {
    if (!var) return mgArgErr;
    Names n;
    if (text) n = ParseText(text, length);
    if (n.Count() > kMaxNames) return mgArgErr;
    // Without this step up-levels in the text would stay in the record: "C:\a\..\b" parses as C,
    // a, "", b and is stored as C, b.
    Normalize(n);
    return StoreInto(var, n);
}

MgErr FStringToPath(LStrHandle s, Path* var) {
    if (s && *s) return FTextToPath((*s)->str, (*s)->cnt, var);
    return FTextToPath(nullptr, 0, var);
}

MgErr FPathToText(Path p, LStr* buf) {
    if (!buf) return mgArgErr;
    buf->cnt = WriteText(p, buf->cnt < 0 ? nullptr : buf->str);
    return noErr;
}

namespace {
// Measures, sizes the handle, then writes. The ds flag picks the zone for both resizing and
// allocating, so a handle passed in must belong to that zone. The extra 4 bytes hold the string's
// count.
MgErr TextToLStr(Path p, LStrHandle* s, bool ds) {
    if (!s) return mgArgErr;
    int32_t n = WriteText(p, nullptr);
    UHandle h = reinterpret_cast<UHandle>(*s);
    if (h) {
        MgErr err = ds ? DSSetHandleSize(h, 4 + n) : AZSetHandleSize(h, 4 + n);
        if (err != noErr) return err;
    } else {
        h = ds ? DSNewHandle(4 + n) : AZNewHandle(4 + n);
        if (!h) return mFullErr;
        *s = reinterpret_cast<LStrHandle>(h);
    }
    (**s)->cnt = WriteText(p, (**s)->str);
    return noErr;
}
}  // namespace

MgErr FPathToDSString(Path p, LStrHandle* s) { return TextToLStr(p, s, true); }
MgErr FPathToAZString(Path p, LStrHandle* s) { return TextToLStr(p, s, false); }

UHandle FPathToAZCStr(Path p) {
    int32_t n = WriteText(p, nullptr);
    UHandle h = AZNewHandle(n + 1);
    if (!h) return nullptr;
    WriteText(p, *h);
    (*h)[n] = 0;
    return h;
}

MgErr FPathToCStrPtr(Path p, CStr* out) {
    if (!out) return mgArgErr;
    constexpr int32_t kBlock = 264, kMaxText = 260;
    *out = reinterpret_cast<CStr>(AZNewPtr(kBlock));
    if (!*out) return mFullErr;
    // The text is measured before any of it is written, so an overlong path never overruns the
    // block. At the limit, 260 bytes and the terminator take 261 of the 264.
    int32_t n = WriteText(p, nullptr);
    if (n > kMaxText) return mFullErr;  // the block stays with the caller
    WriteText(p, reinterpret_cast<uint8_t*>(*out));
    (*out)[n] = 0;
    return noErr;
}

// ---- flattening ----

int32_t FFlattenPath(Path p, void* buf) { return FFlattenPathEx(p, buf, 1); }

// With a null buf it returns the bytes needed, so callers can size a buffer first. The body is the
// whole handle: a 10-byte record takes 18 bytes, and a null path takes 12.
int32_t FFlattenPathEx(Path p, void* buf, Bool32 swap) {
    int32_t size = HSize(p);
    if (!buf) return size ? size + 8 : kFlatNullPathSize;
    uint8_t* out = static_cast<uint8_t*>(buf);
    memcpy(out, "PTH0", 4);
    Put32(out + 4, static_cast<uint32_t>(size), swap);
    if (!size) {
        memset(out + 8, 0, 4);
        return kFlatNullPathSize;
    }
    memcpy(out + 8, *p, static_cast<size_t>(size));
    // Only the two 16-bit head fields have a byte order; the names are single bytes and are copied
    // as they are.
    if (swap && size >= kPathHeadSize) {
        // The record is in native (little-endian) order.
        Swap16At(out + 8);
        Swap16At(out + 10);
    }
    return size + 8;
}

// Passes swap as 1 to match what FFlattenPath writes.
int32_t FUnFlattenPath(const void* buf, Path* var) { return FUnFlattenPathEx(buf, var, kUnboundedFlatLen, 1); }

static int32_t UnFlattenPathAt(const void* buf, Path* var, int32_t length, Bool32 swap) {
    if (length > kUnboundedFlatLen) length = kUnboundedFlatLen;  // so that length + 1 exists
    // One more than the buffer length can never be a real byte count, so callers detect bad data
    // by comparing the result with the length they passed.
    const int32_t bad = length + 1;
    const uint8_t* in = static_cast<const uint8_t*>(buf);
    if (!in || length < 4) return bad;
    // Data without the tag is taken to be in the old form, which begins directly with a length.
    if (memcmp(in, "PTH0", 4) != 0) return FUnFlattenOldPath(buf, var, length, swap);
    if (length < 8) return bad;
    // Held in 64 bits so that adding 8 to a length near the 32-bit limit cannot wrap and slip past
    // the check.
    int64_t bodyLen = Get32(in + 4, swap);
    if (bodyLen + 8 > length) return bad;
    int32_t body = static_cast<int32_t>(bodyLen);
    if (body < kPathHeadSize) {
        // A flattened null path: "PTH0", 0 and a zero word.
        int32_t taken = body == 0 ? kFlatNullPathSize : body + 8;
        if (taken > length || (var && *var)) return bad;
        return taken;
    }
    // With no variable the call only reports how many bytes the path takes; the names are not
    // checked in that case.
    if (!var) return body + 8;
    const uint8_t* rec = in + 8;
    int16_t type = swap ? static_cast<int16_t>(rec[0] << 8 | rec[1]) : Get16(rec);
    int16_t count = swap ? static_cast<int16_t>(rec[2] << 8 | rec[3]) : Get16(rec + 2);
    if (type < 0 || type > 3 || count < 0) return bad;
    int64_t off = kPathHeadSize;
    // Walks all the names before any handle is touched, so malformed data leaves the caller's path
    // unchanged. Each name must start and end within the body.
    for (int32_t i = 0; i < count; ++i) {
        if (off >= body) return bad;
        off += 1 + static_cast<int64_t>(rec[off]);
        if (off > body) return bad;
    }
    // Any slack after the names stays out of the handle, which must be as
    // large as its record.
    int32_t size = static_cast<int32_t>(off);
    bool fresh = !*var;
    Path h = fresh ? FNewPathHandle(size) : *var;
    if (!h) return bad;
    if (!fresh && AZSetHandleSize(h, size) != noErr) return bad;
    memcpy(*h, rec, static_cast<size_t>(size));
    // The copied head may still be in big-endian order, so both fields are written again from the
    // decoded values.
    Put16(*h, type);
    Put16(*h + 2, count);
    *var = h;
    // Counts the whole body, slack included, so that a reader of packed data lands on the next
    // item. A 10-byte body holding only the name "abc" gives an 8-byte handle but returns 18.
    return body + 8;
}

static int32_t UnFlattenOldPathAt(const void* buf, Path* var, int32_t length, Bool32 swap) {
    DBPrintf("unflattening oldstyle flattened path");
    if (length > kUnboundedFlatLen) length = kUnboundedFlatLen;
    const int32_t bad = length + 1;
    const uint8_t* in = static_cast<const uint8_t*>(buf);
    if (!in || length < 4) return bad;
    int64_t l = Get32(in, swap);
    if (!var) return l + 4 > length ? bad : static_cast<int32_t>(l + 4);
    // Names may use neither more than the stated length nor more than the buffer, so the smaller
    // of the two bounds the loop below.
    int64_t usable = l + 4 < length ? l + 4 : length;
    // A length too small to hold the name count stands for a null path: it takes 8 bytes and is
    // accepted only when the variable holds no handle.
    if (l < 4) return *var || length < 8 ? bad : 8;
    if (usable < 8) return bad;
    uint32_t count = Get32(in + 4, swap);
    if (count > static_cast<uint32_t>(kMaxNames)) return bad;
    Names n;
    int64_t off = 8;
    for (uint32_t i = 0; i < count; ++i) {
        if (off >= usable) return bad;
        // Each name with its length byte is padded to an even size: "ab" takes 3 bytes rounded up
        // to 4, and "abc" takes exactly 4.
        int64_t len = in[off], padded = (1 + len + 1) & ~int64_t(1);
        if (off + padded > usable) return bad;
        n.Add(in + off + 1, static_cast<int32_t>(len));
        off += padded;
    }
    // In the old form a leading empty name marks a relative path. It is removed once the type is
    // set, as it would otherwise read as one level up.
    if (n.Count() > 0 && n.list[0].empty()) {
        n.type = kRelPath;
        n.list.erase(n.list.begin());
    }
    if (StoreInto(var, n) != noErr) return bad;
    return static_cast<int32_t>(off);
}

// The variable may lie at any address in packed data (a path inside a
// cluster): it is read and written with byte copies.
static int32_t ThroughLocal(Path* var, int32_t (*read)(const void*, Path*, int32_t, Bool32), const void* buf,
                            int32_t length, Bool32 swap) {
    // A null variable is passed on as null, because the readers take that as a request for the
    // size alone.
    if (!var) return read(buf, nullptr, length, swap);
    Path local;
    memcpy(&local, var, sizeof local);
    int32_t r = read(buf, &local, length, swap);
    // Copied back after failures too, which is harmless because the readers change the local only
    // when they succeed.
    memcpy(var, &local, sizeof local);
    return r;
}

int32_t FUnFlattenPathEx(const void* buf, Path* var, int32_t length, Bool32 swap) {
    return ThroughLocal(var, UnFlattenPathAt, buf, length, swap);
}

int32_t FUnFlattenOldPath(const void* buf, Path* var, int32_t length, Bool32 swap) {
    return ThroughLocal(var, UnFlattenOldPathAt, buf, length, swap);
}

}  // extern "C"

// ---- the current drive ----
namespace {
// The first character of the operating system's current directory; the
// boot drive when it has none.
char CurrentDriveLetter() {
    char text[MAX_PATH + 1];
    DWORD n = GetCurrentDirectoryA(sizeof text, text);
    // GetCurrentDirectoryA returns the length without the terminator when the text fits, but the
    // size needed, terminator included, when it does not. A result of at least the buffer size
    // therefore means nothing usable was written, and a larger buffer is tried once.
    if (n > 0 && n < sizeof text) return text[0];
    if (n >= sizeof text) {
        std::vector<char> longer(n + 1);
        DWORD m = GetCurrentDirectoryA(static_cast<DWORD>(longer.size()), longer.data());
        if (m > 0 && m < longer.size()) return longer[0];
    }
    return 'C';
}
}  // namespace
