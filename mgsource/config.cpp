// Configuration values: the typed preferences of the application's section
// of the preference file, read, written and removed through the
// private-profile calls, so that every read sees the file as it is on disk.
// Each read uses a buffer of its own call, so reads may overlap.
#include "mgsource/config.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "mgsource/diag.h"
#include "mgsource/enginecalls.h"
#include "mgsource/inifile.h"
#include "mgsource/memory.h"
#include "mgsource/mgstring.h"
#include "mgsource/numtext.h"
#include "mgsource/pathmgr.h"
#include "mgsource/printf.h"
#include "mgsource/sort.h"
#include "mgsource/support.h"

namespace {

// The profile call stores at most 299 characters and a NUL, so a longer value reaches the readers
// cut to that length.
constexpr int32_t kReadBufSize = 300;
constexpr char kTransparent[] = "transparent";

// RQVPrepareConfigFile is given gPrefPath without a size, so the two constants have to agree.
static_assert(kCfgPrefPathSize == kConfigPathSize);
// Empty until CfgSetupPrefFile has run; CfgGetDefault and CfgWrite take an empty first byte to
// mean that there is no file yet.
char gPrefPath[kCfgPrefPathSize] = {};

const char* Section() { return gAppRecord.name; }

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The C text of a key: its bytes up to the first NUL.
void KeyText(ConstPStr key, char* out) { PToCStr(key, out); }

// Reads "10,20,110,220" as top 10, left 20, bottom 110, right 220. The rectangle is stored only
// after all four numbers have been read, so a failure leaves it untouched; text after the fourth
// number is ignored.
MgErr ReadRect(const char* t, Rect* r) {
    int16_t v[4];
    for (int i = 0; i < 4; ++i) {
        char* end;
        long n = strtol(t, &end, 10);
        if (end == t) return cfgBadValue;
        // Only the low 16 bits are kept: 65535 becomes -1 and 70000 becomes 4464.
        v[i] = static_cast<int16_t>(static_cast<uint32_t>(n));
        t = end;
        if (i < 3) {
            // A text such as "1,2" stops here after its last number; stepping on would carry the
            // scan past the terminating NUL.
            if (!*t) return cfgBadValue;
            ++t;  // one separator of any kind
        }
    }
    r->top = v[0];
    r->left = v[1];
    r->bottom = v[2];
    r->right = v[3];
    return noErr;
}

// The handle receives a length byte and the text, without a NUL. A null handle is replaced by a
// new one, which then belongs to the caller; an existing one is resized.
MgErr ReadPStr(const char* t, UHandle* var) {
    size_t n = strlen(t);
    // The length byte can count no more than 255.
    if (n >= 256) return cfgBadValue;
    UHandle h = *var;
    if (!h) {
        h = AZNewHandle(static_cast<int32_t>(n) + 1);
        if (!h) return cfgNoMem;
        *var = h;
    } else if (AZSetHandleSize(h, static_cast<int32_t>(n) + 1) != noErr) {
        return cfgNoMem;
    }
    (*h)[0] = static_cast<uint8_t>(n);
    // The handle is dereferenced again here, because resizing may have moved its block.
    memcpy(*h + 1, t, n);
    return noErr;
}

// The whole text must equal one of the words, in any letter case; "1" or "0" gives cfgBadValue and
// leaves *v as it was.
MgErr ReadBool(const char* t, int32_t* v) {
    static const struct {
        const char* text;
        int32_t value;
    } kWords[] = {{"true", 1}, {"yes", 1}, {"on", 1}, {"false", 0}, {"no", 0}, {"off", 0}};
    for (const auto& w : kWords) {
        if (CStrCaseCmp(t, w.text)) continue;
        *v = w.value;
        return noErr;
    }
    return cfgBadValue;
}

MgErr PathErr(MgErr err) { return err == mFullErr ? cfgNoMem : cfgBadValue; }

// Callers derive the head from the handle at each use, so that no pointer into the list is kept
// across an insertion.
ObjListHead* ListHead(HObjList h) { return reinterpret_cast<ObjListHead*>(*h); }

// The list is emptied (its paths released) and then filled item by item.
MgErr ReadPathList(const char* t, HObjList* var) {
    HObjList h = *var;
    // The list must already exist; unlike ReadPStr, this reader does not create one.
    if (!h || !*h) return cfgNoMem;
    for (int32_t i = 0; i < ListHead(h)->count; ++i)
        if (ListHead(h)->items[i]) FDisposePath(reinterpret_cast<Path>(ListHead(h)->items[i]));
    // The released paths must drop out of the count before anything below can fail, or the caller
    // would find them still listed.
    ListHead(h)->count = 0;
    while (*t) {
        while (*t == ';' || IsBlank(*t)) ++t;
        if (!*t) break;
        // An item runs up to the next semicolon or the end. Empty items are skipped, so "a;;b"
        // gives two paths, but blanks before a semicolon stay part of the item.
        const char* end = strchr(t, ';');
        if (!end) end = t + strlen(t);
        Path p = nullptr;
        MgErr err = FTextToPath(reinterpret_cast<const uint8_t*>(t), static_cast<int32_t>(end - t), &p);
        if (err) {
            // A failed conversion may still have left a path in p, which no list owns yet.
            FDisposePath(p);
            return PathErr(err);
        }
        // Once inserted, the path belongs to the list; if the insertion fails it is still held
        // here and has to be released.
        if (p && HObjListInsert(h, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)), ListHead(h)->count)) {
            FDisposePath(p);
            return cfgNoMem;
        }
        t = end;
    }
    return noErr;
}

// Fills an existing list with numbers. On a bad item the numbers before it remain in the list,
// though the result is cfgBadValue.
MgErr ReadLongList(const char* t, HObjList* var) {
    HObjList h = *var;
    if (!h || !*h) return cfgNoMem;
    ListHead(h)->count = 0;
    while (*t) {
        while (*t == ';' || IsBlank(*t)) ++t;
        char* end;
        long n = strtol(t, &end, 10);
        if (end == t) return cfgBadValue;
        if (HObjListInsert(h, static_cast<uint32_t>(n), ListHead(h)->count)) return cfgNoMem;
        // Whatever single character follows a number counts as its separator, so "7,8" reads like
        // "7;8".
        t = *end ? end + 1 : end;
    }
    return noErr;
}

// The items read so far stand in the handle whatever happens.
MgErr ReadStrList(const char* t, CPStrHandle* var) {
    // Collects the strings back to back, each behind its length byte: "ab;c" becomes 2 a b 1 c
    // with a count of 2, and the handle takes 4 + 5 = 9 bytes.
    std::string packed;
    int32_t count = 0;
    MgErr err = noErr;
    // An empty text means no strings at all, whereas "a;" means two, the second of them empty.
    if (*t) {
        for (;;) {
            const char* end = strchr(t, ';');
            size_t n = end ? static_cast<size_t>(end - t) : strlen(t);
            // Too long for a length byte. Leaving the loop rather than the function lets the
            // earlier strings be stored before the error is returned.
            if (n > 255) {
                err = cfgBadValue;
                break;
            }
            packed += static_cast<char>(n);
            packed.append(t, n);
            ++count;
            if (!end) break;
            t = end + 1;
        }
    }
    int32_t size = static_cast<int32_t>(sizeof(int32_t) + packed.size());
    CPStrHandle h = *var;
    if (!h) {
        h = reinterpret_cast<CPStrHandle>(AZNewHandle(size));
        if (!h) return cfgNoMem;
        *var = h;
    } else if (AZSetHandleSize(reinterpret_cast<UHandle>(h), size) != noErr) {
        return cfgNoMem;
    }
    (*h)->cnt = count;
    memcpy((*h)->str, packed.data(), packed.size());
    return err;
}

// Expects a quoted name, a size and optional style letters: "Arial" 12 BI gives size 12, weight
// 1000 and style 2.
MgErr ReadFont(const char* t, int32_t* font) {
    const char* q = strchr(t, '"');
    if (!q) return cfgBadValue;
    const char* q2 = strchr(q + 1, '"');
    // The name must fit behind a length byte in the 256-byte buffer.
    if (!q2 || q2 - q - 1 > 255) return cfgBadValue;
    uint8_t name[256];
    name[0] = static_cast<uint8_t>(q2 - q - 1);
    memcpy(name + 1, q + 1, name[0]);
    t = q2 + 1;
    while (IsBlank(*t)) ++t;
    const char* end = strchr(t, ' ');
    if (!end) end = t + strlen(t);
    uint16_t size = 0;
    if (!TextToNum(reinterpret_cast<const uint8_t*>(t), static_cast<int32_t>(end - t), kNumU16, &size, kDispDec,
                   nullptr, 0))
        return cfgBadValue;
    int32_t style = 0, weight = 0;
    // Letters count in either case and any order, and unknown characters are passed over. Bold is
    // carried by the weight; the other letters set style bits.
    for (t = end; *t; ++t) {
        switch (ToUpper(static_cast<uint8_t>(*t))) {
            case 'B': weight = 1000; break;
            case 'I': style |= 2; break;
            case 'O': style |= 8; break;
            case 'S': style |= 1; break;
            case 'U': style |= 4; break;
            default: break;
        }
    }
    *font = TNewFont(name, size, style, weight);
    return noErr;
}

MgErr Convert(int32_t type, const char* t, void* value) {
    int32_t len = static_cast<int32_t>(strlen(t));
    const uint8_t* u = reinterpret_cast<const uint8_t*>(t);
    switch (type) {
        case kCfgColor: {
            uint32_t c;
            // Only the first 11 characters are compared, the length of the word itself.
            if (!StrNCaseCmp(t, kTransparent, 11)) {
                c = kCfgTransparent;
            } else {
                const uint8_t* p = u;
                // The result is taken without a check, so a colour never gives cfgBadValue.
                c = static_cast<uint32_t>(HexStrToNum(&p, len, kNumU32));
            }
            *static_cast<uint32_t*>(value) = c;
            return noErr;
        }
        case kCfgRect: return ReadRect(t, static_cast<Rect*>(value));
        case kCfgPStr: return ReadPStr(t, static_cast<UHandle*>(value));
        case kCfgBool: return ReadBool(t, static_cast<int32_t*>(value));
        case kCfgLong: {
            // Parsed into a local, so the caller's value survives a text that does not read.
            int32_t v;
            if (!TextToNum(u, len, kNumI32, &v, kDispDec, nullptr, 0)) return cfgBadValue;
            *static_cast<int32_t*>(value) = v;
            return noErr;
        }
        case kCfgPath: {
            MgErr err = FTextToPath(u, len, static_cast<Path*>(value));
            return err ? PathErr(err) : noErr;
        }
        case kCfgPathList: return ReadPathList(t, static_cast<HObjList*>(value));
        case kCfgFont: return ReadFont(t, static_cast<int32_t*>(value));
        case kCfgStrList: return ReadStrList(t, static_cast<CPStrHandle*>(value));
        case kCfgFloat: {
            float f;
            if (!TextToNum(u, len, kNumSgl, &f, 0, nullptr, 0)) return cfgBadValue;
            *static_cast<float*>(value) = f;
            return noErr;
        }
        case kCfgLongList: return ReadLongList(t, static_cast<HObjList*>(value));
        default: return cfgBadType;
    }
}

// CfgGetDefault or the profile call takes the outer quotes off again. Quotes inside the text are
// not escaped.
std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

MgErr PathText(Path p, std::string* out) {
    LStrHandle s = nullptr;
    MgErr err = FPathToAZString(p, &s);
    if (!err && s) out->assign(reinterpret_cast<const char*>((*s)->str), static_cast<size_t>((*s)->cnt));
    // The text has been copied by now, and the temporary string is released whether or not the
    // conversion succeeded.
    if (s) AZDisposeHandle(reinterpret_cast<UHandle>(s));
    return err;
}

// The buffer has room for the longest caller, a font name of up to 255 bytes with its quotes and
// size.
std::string Printed(const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    SPrintfvSized(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// The counterpart of Convert: each type is written in a form its reader accepts. CfgWrite touches
// the file only when this succeeds.
MgErr WriteText(int32_t type, const void* value, std::string* out) {
    switch (type) {
        case kCfgColor: {
            uint32_t c = *static_cast<const uint32_t*>(value);
            char hex[8];
            // The mask holds the text to six digits, so it fits with its NUL: 0xFF gives 0000ff.
            // It also clears the bit that marks transparent, which is why the next line compares
            // the unmasked value.
            snprintf(hex, sizeof hex, "%06lx", static_cast<unsigned long>(c & 0xFFFFFFu));  // lower-case digits
            *out = c == kCfgTransparent ? std::string(kTransparent) : std::string(hex);
            return noErr;
        }
        case kCfgRect: {
            const Rect* r = static_cast<const Rect*>(value);
            *out = Printed("%d,%d,%d,%d", r->top, r->left, r->bottom, r->right);
            return noErr;
        }
        case kCfgPStr: {
            UHandle h = *static_cast<const UHandle*>(value);
            std::string s;
            if (h && *h) s.assign(reinterpret_cast<const char*>(*h + 1), (*h)[0]);
            *out = Quoted(s);
            return noErr;
        }
        case kCfgBool: *out = *static_cast<const int32_t*>(value) ? "True" : "False"; return noErr;
        case kCfgLong: *out = Printed("%ld", *static_cast<const int32_t*>(value)); return noErr;
        case kCfgPath: return PathText(*static_cast<const Path*>(value), out);
        case kCfgPathList:
        case kCfgLongList: {
            HObjList h = *static_cast<const HObjList*>(value);
            std::string s;
            // A null or empty handle is written as an empty list.
            for (int32_t i = 0; h && *h && i < ListHead(h)->count; ++i) {
                if (i) s += ';';
                uint32_t item = ListHead(h)->items[i];
                if (type == kCfgLongList) {
                    s += Printed("%ld", static_cast<int32_t>(item));
                    continue;
                }
                std::string p;
                MgErr err = PathText(reinterpret_cast<Path>(item), &p);
                // One path without text fails the whole write, so no shortened list reaches the
                // file.
                if (err) return err;
                s += p;
            }
            *out = type == kCfgLongList ? s : Quoted(s);
            return noErr;
        }
        case kCfgFont: {
            // The font manager may fill nothing: start from the empty font.
            uint8_t name[256] = {};
            int32_t size = 0, style = 0, weight = 0;
            TGetFontInfo(*static_cast<const int32_t*>(value), name, &size, &style, &weight);
            // Here %p prints the length-prefixed name, not an address. The closing blank separates
            // the size from the letters, as ReadFont needs.
            std::string s = Printed("\"%p\" %d ", name, size);
            // ReadFont turns this letter into weight 1000, so the exact weight does not survive a
            // write and a read.
            if (weight > 0) s += 'B';
            if (style & 2) s += 'I';
            if (style & 1) s += 'S';
            if (style & 4) s += 'U';
            if (style & 8) s += 'O';
            *out = s;
            return noErr;
        }
        case kCfgStrList: {
            CPStrHandle h = *static_cast<const CPStrHandle*>(value);
            std::string s;
            if (h && *h) {
                const uint8_t* p = (*h)->str;
                for (int32_t i = 0; i < (*h)->cnt; ++i) {
                    // Strings are joined without escapes, so one that contains a semicolon reads
                    // back as two.
                    if (i) s += ';';
                    s.append(reinterpret_cast<const char*>(p + 1), p[0]);
                    p += 1 + p[0];
                }
            }
            *out = Quoted(s);
            return noErr;
        }
        case kCfgFloat: *out = Printed("%f", static_cast<double>(*static_cast<const float*>(value))); return noErr;
        default: return cfgBadType;
    }
}

}  // namespace

extern "C" void CfgSetupPrefFile(void) {
    RQVPrepareConfigFile(gPrefPath);
    DBPrintf("Preference file = %s", gPrefPath);
}

extern "C" MgErr CfgGetDefault(int32_t type, ConstPStr key, void* value) {
    if (type < kCfgColor || type > kCfgLongList) return cfgBadType;
    // Before the set-up there is no file, and without the application's
    // name no section to read.
    if (!key || !value || !Section() || !gPrefPath[0]) return cfgMissing;
    char k[256];
    KeyText(key, k);
    char buf[kReadBufSize];
    // With an empty default, a missing key and an empty value look the same, and both end as
    // cfgMissing.
    GetPrivateProfileStringA(Section(), k, "", buf, kReadBufSize, gPrefPath);
    size_t n = strlen(buf);
    if (n == 0) return cfgMissing;
    char* t = buf;
    // Strips one matching pair of either quote. The length test keeps a lone quote from serving as
    // both ends, and a font text keeps its quotes because it ends in something else.
    if (n >= 2 && (t[0] == '"' || t[0] == '\'') && t[n - 1] == t[0]) {
        t[n - 1] = 0;
        ++t;
    }
    // Building a string list can throw, and no exception may leave a function with C linkage.
    try {
        return Convert(type, t, value);
    } catch (const std::bad_alloc&) {
        return cfgNoMem;
    }
}

extern "C" MgErr CfgWrite(int32_t type, ConstPStr key, const void* value) {
    if (type < kCfgColor || type > kCfgLongList) return cfgBadType;
    if (!key || !value) return mgArgErr;
    if (!gPrefPath[0]) return fIOErr;
    char k[256];
    KeyText(key, k);
    std::string text;
    try {
        MgErr err = WriteText(type, value, &text);
        if (err) return err;
    } catch (const std::bad_alloc&) {
        return cfgNoMem;
    }
    if (WritePrivateProfileStringA(Section(), k, text.c_str(), gPrefPath)) return noErr;
    // The error code has to be fetched before another system call can replace it.
    return GetLastError() == ERROR_ACCESS_DENIED ? fNoPerm : fIOErr;
}

extern "C" MgErr CfgRemove(int32_t type, ConstPStr key) {
    (void)type;
    if (!key || !Section()) return noErr;
    char k[256];
    KeyText(key, k);
    // A null value deletes the key itself, where an empty string would leave it with no value. The
    // result is ignored, so removing an absent key succeeds too.
    WritePrivateProfileStringA(Section(), k, nullptr, gPrefPath);
    return noErr;
}

extern "C" MgErr CfgGetPrefFilePath(Path* path) {
    if (!path) return mgArgErr;
    return FTextToPath(reinterpret_cast<const uint8_t*>(gPrefPath), StrLen(gPrefPath), path);
}

extern "C" MgErr CfgGetPrefSectionName(LStrHandle* handle) {
    if (!handle) return mgArgErr;
    // Without an application name the caller receives an empty string rather than an error.
    const char* name = Section() ? Section() : "";
    return LStrHSet(handle, StrLen(name), name);
}
