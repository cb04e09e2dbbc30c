// The XML writer: one element per value, walked by the TD, appended to a
// bounded buffer or only counted. Lines are composed in fixed scratch
// buffers and appended whole; only path texts take a heap block.
#include "qvsource/data/xmlwriter.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "mgsource/diag.h"
#include "mgsource/memory.h"
#include "mgsource/mgerrors.h"
#include "mgsource/numtext.h"
#include "mgsource/pathmgr.h"
#include "mgsource/printf.h"
#include "qvsource/data/qvvariant.h"

namespace {

constexpr int32_t kLineSize = 256;  // one formatted line
constexpr int32_t kNumSize = 254;   // one number text
// 2^62 leaves room in both directions: the sum of two capped numbers is at most 2^63, which does
// not wrap in 64 bits unsigned, and a capped count still converts to a positive int64_t in
// WriteArray.
constexpr uint64_t kCountCap = uint64_t(1) << 62;

// Element names by the type code after named wrappers; null for Default.
const char* ElementName(uint32_t code) {
    // Unit variants share the name of the plain type, so the text does not tell them apart. The
    // null for other codes is what WriteValue turns into "Default".
    switch (code) {
        case tc::I8: return "I8";
        case tc::I16: return "I16";
        case tc::I32: return "I32";
        case tc::U8: return "U8";
        case tc::U16: return "U16";
        case tc::U32: return "U32";
        case tc::SGL: case tc::SGLUnit: return "SGL";
        case tc::DBL: case tc::DBLUnit: return "DBL";
        case tc::EXT: case tc::EXTUnit: return "EXT";
        case tc::CSG: case tc::CSGUnit: return "CSG";
        case tc::CDB: case tc::CDBUnit: return "CDB";
        case tc::CXT: case tc::CXTUnit: return "CXT";
        case tc::EB: return "EB";
        case tc::EW: return "EW";
        case tc::EL: return "EL";
        case tc::Boolean: return "Boolean";
        case tc::String: case tc::String33: return "String";
        case tc::DAQChannel: return "DAQChannel";
        case tc::Path: return "Path";
        case tc::Array: return "Array";
        case tc::Cluster: return "Cluster";
        case tc::WDT: return "WDT";
        case tc::QvVariant: return "QvVariant";
        case tc::Refnum: return "Refnum";
        default: return nullptr;
    }
}

// Copies byte by byte, so the address need not be aligned for T.
template <class T>
T Load(const void* at) {
    T v;
    memcpy(&v, at, sizeof v);
    return v;
}

// Only the 10 stored bytes are copied, because in an array or a complex value the next datum may
// follow directly. The zero start fills the rest of the long double. This relies on the x86 80-bit
// layout.
long double LoadExt(const void* at) {
    long double v = 0;
    memcpy(&v, at, 10);
    return v;
}

// The test of the real-number rule, in double precision; NaN is not small.
bool IsSmall(double x) { return (x > 0 && x < 0.1) || (x < 0 && x > -0.1); }

// Takes the kind of a real part, not a complex kind, and treats whatever is neither single nor
// double as 10-byte extended. A float 0.1 widens to about 0.1000000015 and so is not small, while
// 0.05 is; zero is not small either.
bool PartIsSmall(const void* part, NumKind kind) {
    switch (kind) {
        case kNumSgl: return IsSmall(Load<float>(part));
        case kNumDbl: return IsSmall(Load<double>(part));
        default: return IsSmall(static_cast<double>(LoadExt(part)));
    }
}

// The distance from the real to the imaginary part of a complex value, as in WriteComplex. Complex
// kinds must not be passed: they would give 10.
int32_t PartSize(NumKind kind) { return kind == kNumSgl ? 4 : kind == kNumDbl ? 8 : 10; }

// The real text of one value of a real kind: code 6 when small, else -5.
int32_t RealText(const void* v, NumKind kind, char* buf) {
    return NumToText(v, kind, PartIsSmall(v, kind) ? 6 : -5, reinterpret_cast<CStr>(buf), kNumSize);
}

// An unsigned sum that wrapped is smaller than its operand, which is what the first test catches;
// the second applies the cap.
uint64_t SatAdd(uint64_t a, uint64_t b) { return a + b < a || a + b > kCountCap ? kCountCap : a + b; }
uint64_t SatMul(uint64_t a, uint64_t b) {
    uint64_t r;
    return __builtin_mul_overflow(a, b, &r) || r > kCountCap ? kCountCap : r;
}

// A line built piece by piece in a fixed buffer; pieces that would not fit
// are cut (the fixed lines of the writer never come near the size).
struct Line {
    // 764 bytes. The longest line is a complex value in two separate texts: 5 + 254 + 2 + 254 + 2
    // + 8 = 525.
    char text[kLineSize + kNumSize * 2];
    int32_t n = 0;
    void Add(const void* s, int32_t k) {
        if (k > static_cast<int32_t>(sizeof text) - n) k = static_cast<int32_t>(sizeof text) - n;
        memcpy(text + n, s, static_cast<size_t>(k));
        n += k;
    }
    void Add(const char* s) { Add(s, static_cast<int32_t>(strlen(s))); }
};

}  // namespace

XMLDataWriter::XMLDataWriter(uint8_t* buffer, uint32_t capacity) : capacity_(capacity), buffer_(buffer) {}

XMLDataWriter::~XMLDataWriter() {
    if (error_ != noErr) DBPrintf("XMLDataWriter finished with %d error", static_cast<int>(error_));
}

bool XMLDataWriter::Reserve(uint64_t n) {
    if (error_ != noErr) return false;
    // With a buffer, length_ stays at or below capacity_, so the subtraction cannot wrap, whereas
    // length_ + n could. With capacity 100 and length 90, 10 more bytes fit and 11 are refused.
    // Without a buffer the test is skipped, so counting mode does not latch an error here.
    if (buffer_ && n > capacity_ - length_) {
        error_ = mgCorrupt;
        return false;
    }
    length_ = SatAdd(length_, n);
    return true;
}

void XMLDataWriter::WriteBytes(const void* bytes, uint64_t count) {
    if (!Reserve(count)) return;
    // Reserve has already added count to length_, so the place for these bytes starts count before
    // the new end.
    if (buffer_ && count) MoveBlock(bytes, buffer_ + length_ - count, static_cast<int32_t>(count));
}

void XMLDataWriter::WriteText(const char* text) {
    char line[kLineSize];
    int32_t n = SPrintfSized(reinterpret_cast<CStr>(line), kLineSize, reinterpret_cast<ConstCStr>(text));
    WriteBytes(line, static_cast<uint64_t>(n));
}

void XMLDataWriter::WriteLine(const char* fmt, ...) {
    char line[kLineSize];
    va_list args;
    va_start(args, fmt);
    int32_t n = SPrintfvSized(reinterpret_cast<CStr>(line), kLineSize, reinterpret_cast<ConstCStr>(fmt), args);
    va_end(args);
    WriteBytes(line, static_cast<uint64_t>(n));
}

void XMLDataWriter::WritePStr(ConstPStr s) {
    // The first byte is the length, so the text starts one byte on and holds at most 255 bytes.
    if (s) WriteBytes(s + 1, s[0]);
}

uint64_t XMLDataWriter::WriteEscaped(const void* bytes, uint64_t count) {
    uint64_t before = length_;
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    const uint8_t* end = p + count;
    // The start of the plain bytes not yet written. They go out in one append when an entity is
    // met and once more at the end: "a<b" becomes the appends "a", "&lt;" and "b", 6 bytes in all.
    // After a refusal the remaining appends do nothing, so the result counts only what fitted.
    const uint8_t* run = p;
    for (; p < end; ++p) {
        const char* entity = *p == '<' ? "&lt;" : *p == '>' ? "&gt;" : *p == '&' ? "&amp;" : nullptr;
        if (!entity) continue;
        WriteBytes(run, static_cast<uint64_t>(p - run));
        WriteBytes(entity, strlen(entity));
        run = p + 1;
    }
    WriteBytes(run, static_cast<uint64_t>(end - run));
    return length_ - before;
}

// ---- scalars ----

namespace {
constexpr char kEmptyVal[] = "<Val></Val>\r\n";

// The 64-bit parameter holds the full signed and unsigned 32-bit ranges, so the cast back loses
// nothing: 4294967295 stays positive on its way to the unsigned conversion.
void AddDecimal(Line& l, int64_t v, bool isSigned) {
    char digits[kIntCStrSize];
    int32_t k = isSigned ? I32ToDecCStr(static_cast<int32_t>(v), reinterpret_cast<CStr>(digits))
                         : U32ToDecCStr(static_cast<uint32_t>(v), reinterpret_cast<CStr>(digits));
    l.Add(digits, k);
}
}  // namespace

// Each line is built whole and appended in one call, so it is either written completely or
// refused; a Val line of these types is not cut in the middle.
#define XML_INT_SLOT(Name, T, isSigned)                    \
    void XMLDataWriter::Name(const T* v) {                 \
        if (!v) return WriteBytes(kEmptyVal, 13);          \
        Line l;                                            \
        l.Add("<Val>", 5);                                 \
        AddDecimal(l, Load<T>(v), isSigned);               \
        l.Add("</Val>\r\n", 8);                            \
        WriteBytes(l.text, static_cast<uint64_t>(l.n));    \
    }
XML_INT_SLOT(WriteI8, int8_t, true)
XML_INT_SLOT(WriteU8, uint8_t, false)
XML_INT_SLOT(WriteI16, int16_t, true)
XML_INT_SLOT(WriteU16, uint16_t, false)
XML_INT_SLOT(WriteI32, int32_t, true)
XML_INT_SLOT(WriteU32, uint32_t, false)
XML_INT_SLOT(WriteBoolean, uint8_t, false)
#undef XML_INT_SLOT

void XMLDataWriter::WriteReal(const void* v, NumKind kind) {
    if (!v) return WriteBytes(kEmptyVal, 13);
    Line l;
    l.Add("<Val>", 5);
    char num[kNumSize];
    // The arguments are evaluated before Add runs, so num is already filled when it is copied, and
    // the result of RealText is its length.
    l.Add(num, RealText(v, kind, num));
    l.Add("</Val>\r\n", 8);
    WriteBytes(l.text, static_cast<uint64_t>(l.n));
}

void XMLDataWriter::WriteComplex(const void* v, NumKind kind) {
    if (!v) return WriteBytes(kEmptyVal, 13);
    // Holds only while each complex kind in NumKind stands exactly three places after the real
    // kind of its parts. Reordering that enum would break the part size and the smallness test.
    NumKind part = static_cast<NumKind>(kind - 3);
    const uint8_t* re = static_cast<const uint8_t*>(v);
    const uint8_t* im = re + PartSize(part);
    bool reSmall = PartIsSmall(re, part), imSmall = PartIsSmall(im, part);
    Line l;
    l.Add("<Val>", 5);
    char num[kNumSize];
    // One call of NumToText takes a single format code for both parts, so it serves only when both
    // are small or neither is. For 2 and 0.05 the parts need codes -5 and 6, so they are formatted
    // one by one and joined here.
    if (reSmall == imSmall) {
        l.Add(num, NumToText(v, kind, reSmall ? 6 : -5, reinterpret_cast<CStr>(num), kNumSize));
    } else {
        // Each part alone: a negative imaginary part follows the "+".
        l.Add(num, RealText(re, part, num));
        l.Add(" +", 2);
        l.Add(num, RealText(im, part, num));
        l.Add(" i", 2);
    }
    l.Add("</Val>\r\n", 8);
    WriteBytes(l.text, static_cast<uint64_t>(l.n));
}

void XMLDataWriter::WriteSGL(const float* v) { WriteReal(v, kNumSgl); }
void XMLDataWriter::WriteDBL(const double* v) { WriteReal(v, kNumDbl); }
void XMLDataWriter::WriteEXT(const void* v) { WriteReal(v, kNumExt); }
void XMLDataWriter::WriteCSG(const float* v) { WriteComplex(v, kNumCSgl); }
void XMLDataWriter::WriteCDB(const double* v) { WriteComplex(v, kNumCDbl); }
void XMLDataWriter::WriteCXT(const void* v) { WriteComplex(v, kNumCExt); }

void XMLDataWriter::WriteRefnum(const uint32_t* v) {
    if (!v) return WriteBytes(kEmptyVal, 13);
    // The doubled backslash passes a backslash and an n to the formatter, which makes CR LF of
    // them. The number is padded to eight digits: 255 gives 0x000000ff.
    WriteLine("<Val>0x%08x</Val>\\n", Load<uint32_t>(v));
}

void XMLDataWriter::WriteDimsize(int32_t n) {
    // A zero size is written as empty content, not as the digit 0. WriteArray writes the digit
    // itself for a null handle, so the two cases differ in the text.
    if (n == 0) return WriteBytes("<Dimsize></Dimsize>\r\n", 21);
    WriteLine("<Dimsize>%d</Dimsize>\\n", n);
}

void XMLDataWriter::WriteNumElts(int32_t n) {
    if (n == 0) return WriteBytes("<NumElts></NumElts>\r\n", 21);
    WriteLine("<NumElts>%d</NumElts>\\n", n);
}

// ---- strings and paths ----

void XMLDataWriter::WriteString(const LStrHandle* s) {
    WriteBytes("<Val>", 5);
    // A negative count is taken as 0; cast to unsigned it would become an enormous length.
    WriteEscaped((**s)->str, static_cast<uint64_t>(std::max<int32_t>((**s)->cnt, 0)));
    WriteBytes("</Val>\r\n", 8);
}

void XMLDataWriter::WriteRawString(const LStrHandle* s) {
    WriteBytes("<Val>", 5);
    WriteBytes((**s)->str, static_cast<uint64_t>(std::max<int32_t>((**s)->cnt, 0)));
    WriteBytes("</Val>\r\n", 8);
}

// The path's whole text, escaped: a text cut at a line buffer's size would
// lose the value. A scratch block that cannot be had leaves the Val line out.
void XMLDataWriter::WritePath(const Path* p) {
    if (!p) return WriteBytes(kEmptyVal, 13);
    Path path = Load<Path>(p);
    LStr probe;
    // The count of -1 makes the first call a measuring one: it leaves the length of the text in
    // probe.cnt, from which the block is sized. The block needs 4 bytes for its own count in front
    // of the characters.
    probe.cnt = -1;
    FPathToText(path, &probe);
    LStr* text = reinterpret_cast<LStr*>(DSNewPClr(probe.cnt + 4 + 13 + 1));
    if (!text) return;
    FPathToText(path, text);
    WriteBytes("<Val>", 5);
    WriteEscaped(text->str, static_cast<uint64_t>(text->cnt));
    WriteBytes("</Val>\r\n", 8);
    DSDisposePtr(text);
}

// ---- enums ----

void XMLDataWriter::WriteEnum(const TD* td, const void* data, int32_t width) {
    const TD* e = TDSkipNamed(td).Get();
    // The enum TD keeps its item count at offset 4 and the names from offset 6, each a length byte
    // followed by its characters with no padding between them. "Red" therefore takes 4 bytes, and
    // the step is item[0] + 1.
    int32_t n = TDGetU16(e, 4);
    const uint8_t* item = e + 6;
    for (int32_t i = 0; i < n; ++i, item += item[0] + 1) {
        WriteBytes("<Choice>", 8);
        WriteEscaped(item + 1, item[0]);
        WriteBytes("</Choice>\r\n", 11);
    }
    // The Choice lines come from the TD alone, so they are written even without data.
    if (!data) return WriteBytes(kEmptyVal, 13);
    // Every width is widened unsigned to 32 bits, so one number writer serves all three and a
    // stored byte of 200 stays 200.
    uint32_t v = width == 1 ? Load<uint8_t>(data) : width == 2 ? Load<uint16_t>(data) : Load<uint32_t>(data);
    WriteU32(&v);
}

void XMLDataWriter::WriteEB(const TD* td, const void* data) { WriteEnum(td, data, 1); }
void XMLDataWriter::WriteEW(const TD* td, const void* data) { WriteEnum(td, data, 2); }
void XMLDataWriter::WriteEL(const TD* td, const void* data) { WriteEnum(td, data, 4); }

// ---- arrays and clusters ----

// Elements that take no memory all lie at one address, so they all write
// the same text: it is written once and repeated (counted at once in
// counting mode), not walked element by element.
void XMLDataWriter::WriteElementsOf(const TD* elem, const uint8_t* first, int64_t count) {
    int32_t size = DataSize(elem);
    // The first element is walked normally and its text serves as the pattern. If it takes 30
    // bytes and count is 1000, counting mode adds 30 * 999 = 29970 in one step. With a buffer the
    // pattern is copied from start; each copy lands behind it, so source and target do not
    // overlap.
    if (size == 0 && count > 1) {
        uint64_t start = length_;
        uint64_t one = WriteValue(elem, first);
        if (error_ != noErr || one == 0) return;
        if (!buffer_) {
            Reserve(SatMul(one, static_cast<uint64_t>(count - 1)));
            return;
        }
        for (int64_t i = 1; i < count && error_ == noErr; ++i) WriteBytes(buffer_ + start, one);
        return;
    }
    // A refused append refuses every later one, so the walk ends there.
    for (int64_t i = 0; i < count && error_ == noErr; ++i) WriteValue(elem, first + i * size);
}

void XMLDataWriter::WriteArray(const TD* td, const void* data) {
    const TD* a = TDSkipNamed(td).Get();
    int32_t ndims = TDGetU16(a, 4);
    // The element TD follows the 6 leading bytes and one 4-byte word per dimension: for two
    // dimensions it starts at offset 14.
    const TD* elem = a + 6 + 4 * ndims;
    ArrayHandle h = data ? Load<ArrayHandle>(data) : nullptr;
    // A null handle still yields a complete body: a 0 for each dimension and then the element's
    // skeleton. An allocated array with a zero dimension writes its Dimsize lines but no element.
    if (!h) {
        for (int32_t i = 0; i < ndims; ++i) WriteBytes("<Dimsize>0</Dimsize>\r\n", 22);
        WriteValue(elem, nullptr);
        return;
    }
    const uint8_t* block = reinterpret_cast<const uint8_t*>(*h);
    uint64_t count = 1;
    for (int32_t i = 0; i < ndims; ++i) {
        int32_t d = Load<int32_t>(block + 4 * i);
        WriteDimsize(d);
        // A negative dimension counts as 0, which makes the whole array empty. For 3 by 4 the
        // product is 12. Saturation keeps an overflowing product from wrapping to a small, wrong
        // count.
        count = SatMul(count, static_cast<uint64_t>(d > 0 ? d : 0));
    }
    // The elements start after the dimension words, rounded up to the element's alignment;
    // skipping the rounding would misread arrays whose element needs more than 4-byte alignment.
    WriteElementsOf(elem, block + AlignDatum(elem, 4 * ndims), static_cast<int64_t>(count));
}

// Expects the TD already stripped of named wrappers, as WriteValue passes it, because it reads the
// count at offset 4 directly. WriteArray and WriteEnum strip the wrappers themselves.
void XMLDataWriter::WriteCluster(const TD* td, const uint8_t* data) {
    int32_t n = TDGetU16(td, 4);
    WriteNumElts(n);
    const TD* e = td + 6;
    int32_t off = 0;
    for (int32_t i = 0; i < n && error_ == noErr; ++i, e += TDSize(e)) {
        // The offset must be aligned for each part before use and advanced by its size afterwards,
        // in this order, to follow the layout in memory. If a 1-byte part precedes one aligned to
        // 4, the offset goes from 1 to 4.
        off = AlignDatum(e, off);
        WriteValue(e, data ? data + off : nullptr);
        off += DataSize(e);
    }
}

// ---- the element ----

uint64_t XMLDataWriter::WriteValue(const TD* td, const void* data) {
    // Parts, elements and variant contents come back through this method, so the length is noted
    // on entry and the result covers everything nested inside, tags included.
    uint64_t before = length_;
    const TD* t = TDSkipNamed(td).Get();
    uint32_t code = TDCode(t);
    const char* name = ElementName(code);
    if (!name) name = "Default";
    size_t nameLen = strlen(name);
    Line open;
    open.Add("<", 1);
    open.Add(name, static_cast<int32_t>(nameLen));
    open.Add(">\r\n<Name>", 9);
    WriteBytes(open.text, static_cast<uint64_t>(open.n));
    // The label is taken from td, not from the stripped t, since stripping the wrappers may lose
    // it. A TD without a label gives an empty Name line.
    WritePStr(TDLabelled(td) ? TDGetName(td) : nullptr);
    WriteBytes("</Name>\r\n", 9);

    const uint8_t* d = static_cast<const uint8_t*>(data);
    switch (code) {
        case tc::I8: WriteI8(reinterpret_cast<const int8_t*>(d)); break;
        case tc::I16: WriteI16(reinterpret_cast<const int16_t*>(d)); break;
        case tc::I32: WriteI32(reinterpret_cast<const int32_t*>(d)); break;
        case tc::U8: WriteU8(d); break;
        case tc::U16: WriteU16(reinterpret_cast<const uint16_t*>(d)); break;
        case tc::U32: WriteU32(reinterpret_cast<const uint32_t*>(d)); break;
        case tc::SGL: case tc::SGLUnit: WriteSGL(reinterpret_cast<const float*>(d)); break;
        case tc::DBL: case tc::DBLUnit: WriteDBL(reinterpret_cast<const double*>(d)); break;
        case tc::EXT: case tc::EXTUnit: WriteEXT(d); break;
        case tc::CSG: case tc::CSGUnit: WriteCSG(reinterpret_cast<const float*>(d)); break;
        case tc::CDB: case tc::CDBUnit: WriteCDB(reinterpret_cast<const double*>(d)); break;
        case tc::CXT: case tc::CXTUnit: WriteCXT(d); break;
        case tc::Boolean: WriteBoolean(d); break;
        case tc::Refnum: WriteRefnum(reinterpret_cast<const uint32_t*>(d)); break;
        case tc::EB: WriteEB(td, d); break;
        case tc::EW: WriteEW(td, d); break;
        case tc::EL: WriteEL(td, d); break;
        case tc::String:
        case tc::DAQChannel:
        case tc::String33: {
            LStrHandle s = d ? Load<LStrHandle>(d) : nullptr;
            if (!s) WriteBytes(kEmptyVal, 13);
            else if (code == tc::String33) WriteRawString(&s);
            else WriteString(&s);
            break;
        }
        case tc::Path: WritePath(reinterpret_cast<const Path*>(d)); break;
        case tc::Array: WriteArray(td, d); break;
        case tc::Cluster: WriteCluster(t, d); break;
        // The inner TD starts 6 bytes into this one and describes the same data, so its whole
        // element is nested within the WDT element.
        case tc::WDT: WriteValue(t + 6, d); break;
        case tc::QvVariant: {
            // The variant supplies its own TD, so its content is written as a full element of that
            // type. A null variant leaves only the Name line between the tags.
            const QvVariant* v = d ? Load<const QvVariant*>(d) : nullptr;
            if (v) WriteValue(v->GetTD(), v->GetDataPtr());
            break;
        }
        // Types without a form end up with just their Name line inside a Default element; their
        // data is not written.
        default: break;
    }
    // Resetting the count is enough to reuse the buffer, as only the first n bytes are ever
    // appended.
    open.n = 0;
    open.Add("</", 2);
    open.Add(name, static_cast<int32_t>(nameLen));
    open.Add(">\r\n", 3);
    WriteBytes(open.text, static_cast<uint64_t>(open.n));
    return length_ - before;
}

uint64_t XMLSize(const TD* td, const void* data) {
    // Without a buffer the capacity of 0 plays no part, and the value is walked by the same code
    // that writes it. A result of 2^62 means the count was capped.
    XMLDataWriter w(nullptr, 0);
    return w.WriteValue(td, data);
}
