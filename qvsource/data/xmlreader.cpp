// The XML data reader (see xmlreader.h). One routine per kind of element:
// the type element's opening tag, the inner elements (Name, Val, NumElts,
// Dimsize, Choice), and one case per type reading; ReadValue dispatches by
// the TD's code.
#include "qvsource/data/xmlreader.h"

#include <cstring>

#include "mgsource/diag.h"
#include "mgsource/memory.h"
#include "mgsource/numtext.h"
#include "mgsource/pathmgr.h"
#include "qvsource/data/arrayresize.h"

namespace {

constexpr const char kSrc[] = "XMLDataReader";

// The 24 type element names, and the closing tag of each (search patterns
// 0-23 of the reader).
constexpr int32_t kNameCount = 24;
enum : int32_t {
    kI8, kI16, kI32, kU8, kU16, kU32, kSGL, kDBL, kEXT, kBoolean, kString, kPath, kCluster, kArray,
    kEB, kEW, kEL, kQvVariant, kRefnum, kCSG, kCDB, kCXT, kDAQChannel, kWDT,
};
constexpr const char* kNames[kNameCount] = {
    "I8",  "I16",  "I32",    "U8",   "U16",     "U32",   "SGL",     "DBL", "EXT", "Boolean", "String", "Path",
    "Cluster", "Array", "EB", "EW",  "EL",      "QvVariant", "Refnum", "CSG", "CDB", "CXT", "DAQChannel", "WDT",
};
constexpr const char* kCloseTags[kNameCount] = {
    "</I8>",  "</I16>",  "</I32>",    "</U8>",   "</U16>",     "</U32>",   "</SGL>",     "</DBL>",
    "</EXT>", "</Boolean>", "</String>", "</Path>", "</Cluster>", "</Array>", "</EB>", "</EW>",
    "</EL>",  "</QvVariant>", "</Refnum>", "</CSG>", "</CDB>", "</CXT>", "</DAQChannel>", "</WDT>",
};
// The other kept patterns.
enum : int32_t { kPatEndOpen = kNameCount, kPatVariantWord, kPatArrayOpen };
static_assert(kPatArrayOpen + 1 == kXMLPatternCount);

// The inner elements.
enum : int32_t { kInName, kInVal, kInNumElts, kInDimsize, kInChoice };
constexpr const char* kInnerNames[] = {"Name", "Val", "NumElts", "Dimsize", "Choice"};
constexpr const char* kInnerClose[] = {"</Name>", "</Val>", "</NumElts>", "</Dimsize>", "</Choice>"};

constexpr char kNotAPathText[] = "<Not A Path>";

bool Equal(const uint8_t* a, uint32_t n, const char* b) {
    size_t m = strlen(b);
    return n == m && memcmp(a, b, m) == 0;
}

int32_t FindName(const uint8_t* a, uint32_t n) {
    for (int32_t i = 0; i < kNameCount; ++i)
        if (Equal(a, n, kNames[i])) return i;
    return -1;
}

// The names an element may carry for a TD code with a reading (bits by
// name index), or 0 for a code without one.
uint32_t AcceptedNames(uint8_t c) {
    auto b = [](int32_t i) { return 1u << i; };
    switch (c) {
        case tc::I8:
        case tc::U8:
        case tc::EB: return b(kI8) | b(kU8) | b(kEB);
        case tc::I16:
        case tc::U16:
        case tc::EW: return b(kI16) | b(kU16) | b(kEW);
        case tc::I32:
        case tc::U32:
        case tc::EL: return b(kI32) | b(kU32) | b(kEL);
        case tc::SGL:
        case tc::SGLUnit: return b(kSGL);
        case tc::DBL:
        case tc::DBLUnit: return b(kDBL);
        case tc::EXT:
        case tc::EXTUnit: return b(kEXT);
        case tc::CSG:
        case tc::CSGUnit: return b(kCSG);
        case tc::CDB:
        case tc::CDBUnit: return b(kCDB);
        case tc::CXT:
        case tc::CXTUnit: return b(kCXT);
        case tc::Boolean: return b(kBoolean);
        case tc::Refnum: return b(kRefnum);
        case tc::String:
        case tc::String33:
        case tc::DAQChannel: return b(kString) | b(kDAQChannel);
        case tc::Path: return b(kPath);
        case tc::QvVariant: return b(kQvVariant);
        case tc::WDT: return b(kWDT);
        case tc::Cluster: return b(kCluster);
        case tc::Array: return b(kArray);
        default: return 0;
    }
}

// Digits only; an empty content passes.
bool AllDigits(const uint8_t* p, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
        if (p[i] < '0' || p[i] > '9') return false;
    return true;
}

// The value of a digit run, saturated above 2^32 (no count or size is
// that large).
int64_t DigitsValue(const uint8_t* p, uint32_t n) {
    int64_t v = 0;
    for (uint32_t i = 0; i < n; ++i) {
        v = v * 10 + (p[i] - '0');
        if (v > 0xFFFFFFFFll) return 0x100000000ll;
    }
    return v;
}

// A C decimal integer at the start of the content: leading white space, a
// sign, the digits after it (0 when there are none), saturated.
int64_t LeadingInteger(const uint8_t* p, uint32_t n) {
    uint32_t i = 0;
    while (i < n && (p[i] == ' ' || (p[i] >= '\t' && p[i] <= '\r'))) ++i;
    bool neg = false;
    if (i < n && (p[i] == '+' || p[i] == '-')) neg = p[i++] == '-';
    int64_t v = 0;
    for (; i < n && p[i] >= '0' && p[i] <= '9'; ++i)
        if (v < 0x100000000ll) v = v * 10 + (p[i] - '0');
    return neg ? -v : v;
}

}  // namespace

XMLDataReader::XMLDataReader(const uint8_t* text, uint32_t length, uint32_t version, uint32_t options,
                             uint32_t flags)
    : flags_(flags), version_(version), options_(options) {
    for (Hit& h : hits_) h = {0, -2};  // -2: nothing kept yet
    if (!text || !length) return;
    if (length > 0x7FFFFFFFu) {
        error_ = mFullErr;
        return;
    }
    text_ = static_cast<uint8_t*>(DSNewPtr(static_cast<int32_t>(length)));
    if (!text_) {
        error_ = mFullErr;
        return;
    }
    memcpy(text_, text, length);
    length_ = length;
}

XMLDataReader::~XMLDataReader() {
    if (error_) DBPrintf("XMLDataReader finished with %d error", static_cast<int>(error_));
    if (text_) DSDisposePtr(text_);
    if (scratch_) DSDisposePtr(scratch_);
}

MgErr XMLDataReader::GetError() { return error_; }

bool XMLDataReader::Fail(MgErr err) {
    if (!error_) error_ = err;
    return false;
}

// ---- searching ----

int64_t XMLDataReader::FindBytes(const char* bytes, uint32_t from, Hit* hit) {
    // A kept hit answers every later search that starts at or before it,
    // and a kept miss every later search: the text does not change.
    if (hit && hit->at != -2 && from >= hit->from && (hit->at < 0 || hit->at >= from)) return hit->at;
    // Patterns are short and start with a byte that is rare in the text
    // ("<", "Q"): a byte search and a compare at each candidate.
    size_t n = strlen(bytes);
    int64_t at = -1;
    const uint8_t* end = text_ + length_;
    for (const uint8_t* p = text_ + (from < length_ ? from : length_); static_cast<size_t>(end - p) >= n; ++p) {
        p = static_cast<const uint8_t*>(memchr(p, bytes[0], static_cast<size_t>(end - p) - n + 1));
        if (!p) break;
        if (memcmp(p + 1, bytes + 1, n - 1) == 0) {
            at = p - text_;
            break;
        }
    }
    if (hit) *hit = {from, at};
    return at;
}

int64_t XMLDataReader::Find(int32_t pattern, uint32_t from) {
    const char* bytes = pattern < kNameCount         ? kCloseTags[pattern]
                        : pattern == kPatEndOpen     ? "</"
                        : pattern == kPatVariantWord ? "QvVariant"
                                                     : "<Array>";
    return FindBytes(bytes, from, &hits_[pattern]);
}

// ---- tags ----

// lt, gt and the name between them (up to a blank before gt).
struct Tag {
    uint32_t lt, gt, nameEnd;
};

static bool FindTag(const uint8_t* text, uint32_t length, uint32_t from, Tag* t) {
    if (from >= length) return false;
    const void* lt = memchr(text + from, '<', length - from);
    if (!lt) return false;
    t->lt = static_cast<uint32_t>(static_cast<const uint8_t*>(lt) - text);
    const void* gt = memchr(text + t->lt, '>', length - t->lt);
    if (!gt) return false;
    t->gt = static_cast<uint32_t>(static_cast<const uint8_t*>(gt) - text);
    // The blank search ends at the tag's ">".
    const void* b = memchr(text + t->lt, ' ', t->gt - t->lt);
    t->nameEnd = b ? static_cast<uint32_t>(static_cast<const uint8_t*>(b) - text) : t->gt;
    return true;
}

bool XMLDataReader::ReadTypeTag() {
    if (error_) return false;
    Tag t;
    if (!FindTag(text_, length_, pos_, &t)) return Fail(xmlNoTypeElement);
    int32_t name = FindName(text_ + t.lt + 1, t.nameEnd - t.lt - 1);
    if (name < 0) return Fail(xmlNoTypeElement);
    element_ = name;
    pos_ = t.gt + 1;
    if (Find(name, pos_) < 0) return Fail(xmlNoClosingTag);
    return true;
}

bool XMLDataReader::ReadInner(int32_t which) {
    if (error_) return false;
    Tag t;
    if (!FindTag(text_, length_, pos_, &t)) return Fail(xmlNoInnerElement);
    if (!Equal(text_ + t.lt + 1, t.nameEnd - t.lt - 1, kInnerNames[which])) return Fail(xmlNoInnerElement);
    int64_t end = Find(kPatEndOpen, t.gt + 1);
    const char* close = kInnerClose[which];
    uint32_t closeLength = static_cast<uint32_t>(strlen(close));
    if (end < 0 || length_ - end < closeLength || memcmp(text_ + end, close, closeLength) != 0)
        return Fail(xmlNoClosingTag);
    contentStart_ = t.gt + 1;
    contentLength_ = static_cast<uint32_t>(end) - contentStart_;
    pos_ = static_cast<uint32_t>(end) + closeLength;
    if (which == kInName) {
        nameStart_ = contentStart_;
        nameLength_ = contentLength_;
    }
    return which == kInVal ? ReadEndTag() : true;
}

// The type element's end after its Val: "</" and its name; the byte after
// them stands for the ">" whatever it is.
bool XMLDataReader::ReadEndTag() {
    if (error_) return false;
    int64_t at = Find(kPatEndOpen, pos_);
    const char* name = kNames[element_];
    uint32_t n = static_cast<uint32_t>(strlen(name));
    if (at < 0 || length_ - at - 2 < n || memcmp(text_ + at + 2, name, n) != 0) return Fail(xmlNoClosingTag);
    uint64_t next = static_cast<uint64_t>(at) + 2 + n + 1;
    pos_ = static_cast<uint32_t>(next < length_ ? next : length_);
    return true;
}

// The next "</" must be this closing tag; the position moves past it.
bool XMLDataReader::ExpectClose(int32_t name) {
    if (error_) return false;
    int64_t at = Find(kPatEndOpen, pos_);
    const char* close = kCloseTags[name];
    uint32_t n = static_cast<uint32_t>(strlen(close));
    if (at < 0 || length_ - at < n || memcmp(text_ + at, close, n) != 0) return Fail(xmlNoClosingTag);
    pos_ = static_cast<uint32_t>(at) + n;
    return true;
}

// The bytes decoded into the scratch block: the earliest of the three
// entities becomes its byte and the scan goes on after that byte, so the
// result is never longer. Its length, or -1 (error 2) without memory.
int32_t XMLDataReader::Decode(uint32_t start, uint32_t length) {
    if (length + 1 > scratchSize_) {
        if (scratch_) DSDisposePtr(scratch_);
        scratch_ = static_cast<uint8_t*>(DSNewPtr(static_cast<int32_t>(length + 1)));
        scratchSize_ = scratch_ ? length + 1 : 0;
        if (!scratch_) {
            Fail(mFullErr);
            return -1;
        }
    }
    const uint8_t* in = text_ + start;
    uint32_t o = 0;
    for (uint32_t i = 0; i < length;) {
        if (in[i] == '&') {
            uint32_t left = length - i;
            if (left >= 4 && memcmp(in + i, "&lt;", 4) == 0) {
                scratch_[o++] = '<';
                i += 4;
                continue;
            }
            if (left >= 4 && memcmp(in + i, "&gt;", 4) == 0) {
                scratch_[o++] = '>';
                i += 4;
                continue;
            }
            if (left >= 5 && memcmp(in + i, "&amp;", 5) == 0) {
                scratch_[o++] = '&';
                i += 5;
                continue;
            }
        }
        scratch_[o++] = in[i++];
    }
    return static_cast<int32_t>(o);
}

// ---- the readings ----

MgErr XMLDataReader::ReadNumber(uint8_t code, void* data) {
    if (!ReadInner(kInVal)) return error_;
    int32_t display;
    NumKind kind;
    if (code == tc::Boolean) {
        kind = kNumU8;
        display = kDispUDec;
    } else if (TDIsUnitCode(code)) {
        kind = static_cast<NumKind>(code - tc::SGLUnit + tc::SGL);
        display = -5;
    } else {
        kind = static_cast<NumKind>(code);
        display = code <= tc::I32 ? kDispDec : code <= tc::U32 ? kDispUDec : -5;
    }
    if (!TextToNum(text_ + contentStart_, static_cast<int32_t>(contentLength_), kind, data, display, nullptr,
                   kNumNone))
        Fail(xmlBadValue);
    return error_;
}

MgErr XMLDataReader::ReadEnum(const TD* td, uint8_t code, void* data) {
    int32_t count = TDGetU16(td, 4);
    const uint8_t* item = td + 6;
    for (int32_t i = 0; i < count; ++i, item += item[0] + 1) {
        if (!ReadInner(kInChoice)) return error_;
        int32_t n = Decode(contentStart_, contentLength_);
        if (n < 0) return error_;
        if (n != item[0] || memcmp(scratch_, item + 1, static_cast<size_t>(n)) != 0) return Fail(xmlChoiceMismatch), error_;
    }
    if (!ReadInner(kInVal)) return error_;
    int64_t v = LeadingInteger(text_ + contentStart_, contentLength_);
    NumKind kind = code == tc::EB ? kNumU8 : code == tc::EW ? kNumU16 : kNumU32;
    if (v < 0 || v > count - 1) {
        uint32_t stored = v < 0 || count == 0 ? 0 : static_cast<uint32_t>(count - 1);
        memcpy(data, &stored, static_cast<size_t>(NumKindSize(kind)));  // little-endian: the low bytes
        return error_;
    }
    if (!TextToNum(text_ + contentStart_, static_cast<int32_t>(contentLength_), kind, data, kDispUDec, nullptr,
                   kNumNone))
        Fail(xmlBadValue);
    return error_;
}

MgErr XMLDataReader::ReadRefnum(void* data) {
    if (!ReadInner(kInVal)) return error_;
    const uint8_t* p = text_ + contentStart_;
    if (contentLength_ < 2 || p[0] != '0' || p[1] != 'x') return Fail(xmlBadValue), error_;
    if (!TextToNum(p + 2, static_cast<int32_t>(contentLength_ - 2), kNumU32, data, kDispHex, nullptr, kNumNone))
        Fail(xmlBadValue);
    return error_;
}

MgErr XMLDataReader::ReadString(const TD* td, uint8_t code, void* data) {
    if (!ReadInner(kInVal)) return error_;
    const uint8_t* bytes = text_ + contentStart_;
    int32_t n = static_cast<int32_t>(contentLength_);
    if (code != tc::String33) {
        n = Decode(contentStart_, contentLength_);
        if (n < 0) return error_;
        bytes = scratch_;
    }
    // A string of fixed or bounded length keeps its capacity, as every
    // other operation expects of it: the text beyond it is dropped.
    int32_t L = code == tc::String33 || TDSize(td) < 8 ? -1 : TDGetI32(td, 4);
    int32_t size = n + 4;
    if (L != -1) {
        int32_t capacity = L & 0x7FFFFFFF;
        if (n > capacity) n = capacity;
        size = capacity + 4;
    }
    LStrHandle h;
    memcpy(&h, data, sizeof h);
    if (h) {
        if (DSGetHandleSize(reinterpret_cast<UHandle>(h)) != size &&
            DSSetHandleSize(reinterpret_cast<UHandle>(h), size))
            return Fail(mgCorrupt), error_;
    } else {
        h = reinterpret_cast<LStrHandle>(DSNewHClr(size));
        if (!h) return Fail(mgCorrupt), error_;
        memcpy(data, &h, sizeof h);
    }
    memcpy((*h)->str, bytes, static_cast<size_t>(n));
    (*h)->cnt = n;
    return error_;
}

MgErr XMLDataReader::ReadPath(void* data) {
    if (!ReadInner(kInVal)) return error_;
    int32_t n = Decode(contentStart_, contentLength_);
    if (n < 0) return error_;
    Path var;  // unaligned in packed data: worked on in a local
    memcpy(&var, data, sizeof var);
    MgErr err = FTextToPath(scratch_, n, &var);
    memcpy(data, &var, sizeof var);
    if (err) return Fail(xmlBadValue), error_;
    if (Equal(scratch_, static_cast<uint32_t>(n), kNotAPathText)) FNotAPath(var);
    return error_;
}

// The variant's value is not read: the position moves past the element's
// matching closing tag, nested variants counted.
MgErr XMLDataReader::SkipVariant() {
    int64_t e = Find(kQvVariant, pos_);
    if (e < 0) return Fail(xmlNoClosingTag), error_;
    int64_t o = Find(kPatVariantWord, pos_);
    if (o < 0 || e < o) {
        pos_ = static_cast<uint32_t>(e + 12);
        return error_;
    }
    int64_t depth = 1, closed = 0;
    do {
        e = Find(kQvVariant, pos_);
        if (e < 0) return Fail(xmlNoClosingTag), error_;
        ++closed;
        for (int64_t w = Find(kPatVariantWord, pos_); w >= 0 && w < e; w = Find(kPatVariantWord, w + 1)) ++depth;
        pos_ = static_cast<uint32_t>(e + 12);
    } while (closed < depth);
    return error_;
}

MgErr XMLDataReader::ReadWaveform(const TD* td, void* data) {
    if (ReadValue(td + 6, data)) return error_;
    ExpectClose(kWDT);
    return error_;
}

// A NumElts or Dimsize element read as a count (all digits, empty is 0).
bool XMLDataReader::ReadCount(int32_t which, int64_t* value) {
    if (!ReadInner(which)) return false;
    const uint8_t* p = text_ + contentStart_;
    if (!AllDigits(p, contentLength_)) return Fail(xmlBadValue);
    *value = DigitsValue(p, contentLength_);
    return true;
}

MgErr XMLDataReader::ReadCluster(const TD* td, void* data) {
    int64_t n = 0;
    if (!ReadCount(kInNumElts, &n)) return error_;
    int32_t count = TDGetU16(td, 4);
    if (n != count) return Fail(xmlBadValue), error_;
    uint8_t* base = static_cast<uint8_t*>(data);
    const TD* e = td + 6;
    int32_t off = 0;
    for (int32_t i = 0; i < count && !error_; ++i, e += TDSize(e)) {
        off = AlignDatum(e, off);
        ReadValue(e, base + off);
        off += DataSize(e);
    }
    if (!error_) ExpectClose(kCluster);
    return error_;
}

// After an array whose first size is 0: past the matching "</Array>",
// nested arrays counted (the writer puts one skeleton there, or nothing).
bool XMLDataReader::SkipEmptyArrayRest() {
    for (int64_t depth = 1; depth > 0;) {
        int64_t close = Find(kArray, pos_), open = Find(kPatArrayOpen, pos_);
        if (close < 0 && open < 0) return Fail(xmlNoClosingTag);
        if (open >= 0 && (close < 0 || open < close)) {
            ++depth;
            pos_ = static_cast<uint32_t>(open + 7);
        } else {
            --depth;
            pos_ = static_cast<uint32_t>(close + 8);
        }
    }
    return true;
}

MgErr XMLDataReader::ReadArray(const TD* td, void* data) {
    int32_t ndims = TDGetU16(td, 4);
    const TD* elem = td + 6 + 4 * ndims;
    // The sizes: on the stack for the usual few dimensions.
    int32_t local[8];
    int32_t* sizes = local;
    if (ndims > 8) {
        sizes = static_cast<int32_t*>(static_cast<void*>(DSNewPtr(4 * ndims)));
        if (!sizes) return Fail(mFullErr), error_;
    }
    // The handle may lie unaligned in packed data: worked on in a local.
    ArrayHandle h;
    memcpy(&h, data, sizeof h);
    ReadArrayWithSizes(td, elem, ndims, sizes, &h);
    memcpy(data, &h, sizeof h);
    if (sizes != local) DSDisposePtr(sizes);
    return error_;
}

void XMLDataReader::ReadArrayWithSizes(const TD* td, const TD* elem, int32_t ndims, int32_t* sizes,
                                       ArrayHandle* h) {
    for (int32_t i = 0; i < ndims; ++i) {
        int64_t size = 0;
        if (!ReadCount(kInDimsize, &size)) return;
        if (size > 0x7FFFFFFF) return (void)Fail(mgCorrupt);
        sizes[i] = static_cast<int32_t>(size);
    }
    int32_t count = NumElemsFromDims(ndims, sizes);
    if (count < 0) return (void)Fail(mgCorrupt);
    if (!(options_ & kXMLReadFixedArrays) && TDArrayPreallocElems(td) != -1) return (void)Fail(mgArgErr);
    // Every element spells at least kXMLLeastElementText bytes and its
    // data size: more than the rest of the text holds is refused before
    // anything is allocated.
    int64_t least = DataSize(elem) > kXMLLeastElementText ? DataSize(elem) : kXMLLeastElementText;
    if (static_cast<int64_t>(count) * least > static_cast<int64_t>(length_ - pos_)) return (void)Fail(mgCorrupt);
    int32_t n = count == 0 && EmptyWithSizes(ndims, sizes, count) ? -1 : count;
    if (ArrayHandleResize(elem, ndims, h, n)) return (void)Fail(mgCorrupt);
    if (*h) memcpy((**h)->dimSize, sizes, 4 * static_cast<size_t>(ndims));
    int32_t header = AlignDatum(elem, 4 * ndims), step = DataSize(elem);
    for (int32_t i = 0; i < count && !error_; ++i)
        ReadValue(elem, reinterpret_cast<uint8_t*>(**h) + header + static_cast<int64_t>(i) * step);
    if (error_) return;
    if (ndims > 0 && sizes[0] == 0) SkipEmptyArrayRest();
    else ExpectClose(kArray);
}

MgErr XMLDataReader::ReadValue(const TD* td, void* data) {
    ReadTypeTag();
    ReadInner(kInName);
    const TD* t = TDSkipNamed(td).Get();
    uint8_t c = TDCode(t);
    uint32_t accepted = AcceptedNames(c);
    if (!accepted) {
        if (c != tc::OpaqueBlock) {
            DevAssertSite site(kSrc, __LINE__, kEmptyCtx, 0);
            DevAssert(&site, "reading unexpected type (0x%x)", static_cast<unsigned>(c));
        }
        error_ = xmlNoReading;
        return error_;
    }
    if (!data || error_) return error_;
    if (!(accepted & (1u << element_))) return Fail(xmlTypeMismatch), error_;
    switch (c) {
        case tc::EB:
        case tc::EW:
        case tc::EL: return ReadEnum(t, c, data);
        case tc::Refnum: return ReadRefnum(data);
        case tc::String:
        case tc::String33:
        case tc::DAQChannel: return ReadString(t, c, data);
        case tc::Path: return ReadPath(data);
        case tc::QvVariant: return SkipVariant();
        case tc::WDT: return ReadWaveform(t, data);
        case tc::Cluster: return ReadCluster(t, data);
        case tc::Array: return ReadArray(t, data);
        default: return ReadNumber(c, data);
    }
}
