// Spreadsheet strings (see sprdsheet.h).
#include "qvsource/exec/sprdsheet.h"

#include <cstring>

#include "mgsource/bytestream.h"
#include "mgsource/memory.h"
#include "mgsource/numtext.h"
#include "mgsource/support.h"
#include "qvsource/data/arrayresize.h"
#include "qvsource/data/dataopsint.h"
#include "qvsource/exec/strgsupp.h"

using dataops::Field;
using dataops::Get;
using dataops::Put;

namespace {

constexpr int64_t kMaxTextBytes = 0x7FFFFFFF - 4;
constexpr int64_t kMaxElements = 0x7FFFFFFF;
const uint8_t kTab[] = {'\t'};
const uint8_t kStringFormat[] = {'%', 's'};
const uint8_t kNumberFormat[] = {'%', 'g'};

// The element type of an array TD, when it is one the text can hold.
struct SheetType {
    int32_t ndims = 0;
    const TD* elemTD = nullptr;
    bool isString = false;
};

bool SheetTypeOf(const TD* arrayTD, SheetType* t) {
    if (!arrayTD) return false;
    const TD* a = TDSkipNamed(arrayTD).Get();
    if (!TDIsArray(a)) return false;
    t->ndims = TDGetU16(a, 4);
    if (t->ndims < 1) return false;
    t->elemTD = TDSkipNamed(TDArrayElemTD(a)).Get();
    uint32_t code = TDCode(t->elemTD);
    t->isString = code == tc::String;
    return t->isString || (code >= tc::I8 && code <= tc::CXT);
}

struct Bytes {
    const uint8_t* p;
    int32_t n;
};

Bytes FormatOrDefault(const uint8_t* fmt, int32_t len, bool isString) {
    if (fmt && len > 0) return Bytes{fmt, len};
    return isString ? Bytes{kStringFormat, 2} : Bytes{kNumberFormat, 2};
}
Bytes DelimiterOrDefault(const uint8_t* delim, int32_t len) {
    return delim && len > 0 ? Bytes{delim, len} : Bytes{kTab, 1};
}
Bytes LineEnd() {
    if (gCRLFLStr && *gCRLFLStr) return Bytes{(*gCRLFLStr)->str, (*gCRLFLStr)->cnt};
    return Bytes{reinterpret_cast<const uint8_t*>("\r\n"), 2};
}

// ---- writing ----

// Measures (out null) or writes the text of an array slice, walking its
// levels with one counter and one element cursor per dimension.
class SheetWriter {
  public:
    SheetWriter(const ArraySliceDim* dims, int32_t ndims, uintptr_t first, const TD* elemTD, Bytes fmt, Bytes delim,
                int32_t* counters, uintptr_t* cursors)
        : dims_(dims), n_(ndims), first_(first), elemTD_(elemTD), fmt_(fmt), delim_(delim), crlf_(LineEnd()),
          counter_(counters), cursor_(cursors) {}

    // The bytes measured, or written into out (at most room); -1 when a
    // measure passes the largest text.
    int64_t SpreadsheetRows(uint8_t* out, int64_t room);

  private:
    int32_t Size(int32_t k) const { return dims_[k].size; }
    void Put(Bytes b);
    void Element(uintptr_t at);
    void Header();

    const ArraySliceDim* dims_;
    int32_t n_;
    uintptr_t first_;
    const TD* elemTD_;
    Bytes fmt_, delim_, crlf_;
    int32_t* counter_;
    uintptr_t* cursor_;
    uint8_t* out_ = nullptr;
    int64_t room_ = 0, len_ = 0;
};

void SheetWriter::Put(Bytes b) {
    if (out_) {
        int64_t n = b.n < room_ - len_ ? b.n : room_ - len_;
        if (n > 0) std::memcpy(out_ + len_, b.p, static_cast<size_t>(n));
        len_ += n;
    } else {
        len_ += b.n;
    }
}

void SheetWriter::Element(uintptr_t at) {
    const void* data = reinterpret_cast<const void*>(at);
    if (!out_) {
        int64_t e = FormatSizeEstimate(elemTD_, data, fmt_.p, fmt_.n, 0);
        len_ += e > 0 ? e : 0;
        return;
    }
    // The measure is an upper bound, so whatever fits the room fits the text.
    int64_t room = room_ - len_;
    if (room <= 0) return;
    uint8_t* at0 = out_ + len_;
    uint8_t* end = FormatIntoBuffer(elemTD_, data, fmt_.p, fmt_.n, at0, static_cast<int32_t>(room), 0);
    len_ += end - at0;
}

// "[" i0 ", " i1 ", " ... "]" CR LF, the last two indices 0.
void SheetWriter::Header() {
    counter_[n_ - 2] = counter_[n_ - 1] = 0;
    for (int32_t i = 0; i < n_; ++i) {
        char num[kIntCStrSize];
        int32_t len = I32ToDecCStr(counter_[i], num);
        Put(Bytes{reinterpret_cast<const uint8_t*>(i == 0 ? "[" : " "), 1});
        Put(Bytes{reinterpret_cast<const uint8_t*>(num), len});
        Put(Bytes{reinterpret_cast<const uint8_t*>(i + 1 < n_ ? "," : "]"), 1});
    }
    Put(crlf_);
}

int64_t SheetWriter::SpreadsheetRows(uint8_t* out, int64_t room) {
    out_ = out;
    room_ = room;
    len_ = 0;
    int32_t k = 0;
    cursor_[0] = first_;
    counter_[0] = 0;
    if (Size(0) < 1) return 0;
    for (;;) {
        // The start of index counter_[k] of level k.
        if (k == n_ - 3) Header();
        if (k == n_ - 1) {
            Element(cursor_[k]);
        } else {
            cursor_[k + 1] = cursor_[k];
            counter_[++k] = 0;
            if (Size(k) >= 1) continue;
            --k;  // an empty level writes nothing
        }
        // After index counter_[k] of level k: its separators, then the next
        // index, or the parent's.
        for (;;) {
            if (!out_ && len_ > kMaxTextBytes) return -1;
            cursor_[k] += static_cast<uintptr_t>(static_cast<intptr_t>(dims_[k].stride));
            bool last = counter_[k] + 1 >= Size(k);
            if (k == n_ - 1) Put(last ? crlf_ : delim_);
            if (k == n_ - 3) Put(crlf_);
            if (!last) {
                ++counter_[k];
                break;
            }
            if (k == 0) return len_;
            --k;
        }
    }
}

// ---- reading ----

// The one reading of fields that both the count and the fill use.
class FieldSplitter {
  public:
    enum Stop : uint8_t { kDelimiter, kLineEnd, kEnd };

    FieldSplitter(const uint8_t* text, int32_t n, Bytes delim, bool lines)
        : p_(text), end_(text + n), delim_(delim), lines_(lines) {}

    const uint8_t* Pos() const { return p_; }
    bool AtEnd() const { return p_ >= end_; }
    // The field at the position: up to the next delimiter (passed), line
    // end or the end (neither passed).
    Stop Field(const uint8_t** from, const uint8_t** to) {
        *from = p_;
        uint8_t d0 = delim_.p[0];
        for (const uint8_t* q = p_; q < end_; ++q) {
            uint8_t c = *q;
            if (lines_ && (c == '\r' || c == '\n')) {
                *to = p_ = q;
                return kLineEnd;
            }
            if (c == d0 && end_ - q >= delim_.n && std::memcmp(q, delim_.p, static_cast<size_t>(delim_.n)) == 0) {
                *to = q;
                p_ = q + delim_.n;
                return kDelimiter;
            }
        }
        *to = p_ = end_;
        return kEnd;
    }
    // The rest up to the line end (or the end).
    void RestOfLine(const uint8_t** from, const uint8_t** to) {
        *from = p_;
        while (p_ < end_ && !(lines_ && (*p_ == '\r' || *p_ == '\n'))) ++p_;
        *to = p_;
    }
    void SkipLine() {
        const uint8_t *a, *b;
        RestOfLine(&a, &b);
        PassLineEnd();
    }
    // CR LF, CR or LF.
    void PassLineEnd() {
        if (p_ < end_ && *p_ == '\r') {
            if (++p_ < end_ && *p_ == '\n') ++p_;
        } else if (p_ < end_ && *p_ == '\n') {
            ++p_;
        }
    }
    // The end of the line at the position.
    const uint8_t* LineEndFrom() const {
        const uint8_t* q = p_;
        while (q < end_ && *q != '\r' && *q != '\n') ++q;
        return q;
    }
    void MoveTo(const uint8_t* p) { p_ = p; }

  private:
    const uint8_t* p_;
    const uint8_t* end_;
    Bytes delim_;
    bool lines_;
};

// Pages, rows per page and columns of a text.
struct SheetShape {
    int64_t pages = 1, rows = 0, columns = 0;
};

SheetShape CountShape(const uint8_t* text, int32_t n, Bytes delim, int32_t ndims) {
    FieldSplitter sp(text, n, delim, ndims >= 2);
    SheetShape s;
    int64_t perPage = -1;
    bool sawLineEnd = false;
    if (ndims >= 3) sp.SkipLine();  // the first page's header
    for (;;) {
        const uint8_t* rowStart = sp.Pos();
        const uint8_t *a, *b;
        int64_t delims = 0;
        FieldSplitter::Stop stop;
        while ((stop = sp.Field(&a, &b)) == FieldSplitter::kDelimiter) ++delims;
        bool bytes = sp.Pos() > rowStart;
        int64_t fields = bytes ? delims + 1 : 0;
        if (stop == FieldSplitter::kEnd) {
            if (bytes) {
                if (fields > s.columns) s.columns = fields;
                ++s.rows;
            }
            if (!sawLineEnd) s.rows = 1;
            break;
        }
        sawLineEnd = true;
        if (ndims >= 3 && !bytes) {  // an empty line ends a page; the next header is passed
            if (perPage < 0) perPage = s.rows;
            sp.PassLineEnd();
            sp.SkipLine();
            continue;
        }
        if (fields > s.columns) s.columns = fields;
        ++s.rows;
        sp.PassLineEnd();
    }
    // A last page cut short still counts, and a text whose pages never
    // ended is one page of all its rows: no row read is dropped.
    if (ndims >= 3 && perPage > 0) {
        s.pages = (s.rows + perPage - 1) / perPage;
        s.rows = perPage;
    }
    return s;
}

// Empty elements before the fill: an unreadable field, or one past the
// text's end, gives 0 or an empty string.
void ClearElements(uint8_t* first, int64_t count, int32_t size, bool isString) {
    if (!isString) {
        std::memset(first, 0, static_cast<size_t>(count * size));
        return;
    }
    for (int64_t i = 0; i < count; ++i) {
        LStrHandle h = Get<LStrHandle>(first + 4 * i);
        if (h && *h) (*h)->cnt = 0;
    }
}

// The product of the sizes, saturated past the element limit.
int64_t SaturatedProduct(const int64_t* dims, int32_t n) {
    int64_t p = 1;
    for (int32_t i = 0; i < n; ++i) {
        if (dims[i] <= 0) return 0;
        p = p > kMaxElements / dims[i] ? kMaxElements + 1 : p * dims[i];
    }
    return p;
}

}  // namespace

extern "C" MgErr ArrayToSpreadsheetString(const ArraySlice* array, const TD* arrayTD, int32_t fmtLen,
                                          const uint8_t* fmt, LStrHandle* result, int32_t delimLen,
                                          const uint8_t* delim) {
    SheetType type;
    if (!result || !array || !SheetTypeOf(arrayTD, &type)) return mgArgErr;
    int32_t n = type.ndims;
    UPtr block = DSNewPClr(n * static_cast<int32_t>(sizeof(ArraySliceDim) + sizeof(int32_t) + sizeof(uintptr_t)));
    if (!block) return mFullErr;
    ArraySliceDim* dims = reinterpret_cast<ArraySliceDim*>(block);
    int32_t* counters = reinterpret_cast<int32_t*>(dims + n);
    uintptr_t* cursors = reinterpret_cast<uintptr_t*>(counters + n);
    std::memcpy(dims, array->dims, sizeof(ArraySliceDim) * static_cast<size_t>(n));
    MgErr err = NumElemsFromDimPairs(n, dims) < 0 ? mFullErr : noErr;
    if (err == noErr) {
        SheetWriter w(dims, n, reinterpret_cast<uintptr_t>(Get<uint8_t*>(&array->first)), type.elemTD,
                      FormatOrDefault(fmt, fmtLen, type.isString), DelimiterOrDefault(delim, delimLen), counters,
                      cursors);
        int64_t measured = w.SpreadsheetRows(nullptr, 0);
        Field<UHandle> out(result);
        if (measured < 0 || measured > kMaxTextBytes) {
            err = mFullErr;
        } else if ((err = DSSetHSzOrNew(out.addr(), static_cast<int32_t>(measured) + 4)) == noErr) {
            LStr* s = reinterpret_cast<LStr*>(**out);
            int64_t written = w.SpreadsheetRows(s->str, measured);
            s->cnt = static_cast<int32_t>(written);
            // A shrink that cannot be had leaves a larger block.
            DSSetHandleSize(*out, static_cast<int32_t>(written) + 4);
        }
    }
    DSDisposePtr(block);
    return err;
}

extern "C" MgErr SpreadsheetStringToArray(int32_t textLen, const uint8_t* text, int32_t fmtLen, const uint8_t* fmt,
                                          const TD* arrayTD, ArrayHandle* array, int32_t delimLen,
                                          const uint8_t* delim) {
    SheetType type;
    if (!array || !SheetTypeOf(arrayTD, &type)) return mgArgErr;
    int32_t n = type.ndims;
    Field<ArrayHandle> field(array);
    ArrayHandle* h = field.addr();
    if (!text || textLen <= 0) {
        MgErr err = ArrayHandleResize(type.elemTD, n, h, 0);
        DSDisposeHandle(reinterpret_cast<UHandle>(*h));
        *h = nullptr;
        return err;
    }
    Bytes d = DelimiterOrDefault(delim, delimLen);
    Bytes f = FormatOrDefault(fmt, fmtLen, type.isString);
    SheetShape shape = CountShape(text, textLen, d, n);
    int64_t total = shape.pages * shape.rows * shape.columns;
    if (shape.rows > kMaxElements || shape.columns > kMaxElements || total > kMaxElements ||
        (shape.pages > 1 && shape.rows * shape.columns > kMaxElements / shape.pages))
        return mFullErr;
    MgErr err = ArrayHandleResize(type.elemTD, n, h, static_cast<int32_t>(total));
    if (err != noErr || !*h) return err;

    // Sizes in 64 bits while the page headers raise them.
    int64_t dims64[64];
    int64_t* dims = n <= 64 ? dims64 : reinterpret_cast<int64_t*>(DSNewPtr(8 * n));
    if (!dims) return mFullErr;
    for (int32_t i = 0; i < n; ++i) dims[i] = 1;
    dims[n - 1] = shape.columns;
    if (n >= 2) dims[n - 2] = shape.rows;

    int32_t size = DataSize(type.elemTD);
    uint8_t* elem = reinterpret_cast<uint8_t*>(**h) + AlignDatum(type.elemTD, 4 * n);
    ClearElements(elem, total, size, type.isString);
    FieldSplitter sp(text, textLen, d, n >= 2);
    int64_t done = 0;
    for (int64_t g = 0; g < shape.pages && done < total && !sp.AtEnd() && err == noErr; ++g) {
        if (n >= 3) {
            const uint8_t* lineEnd = sp.LineEndFrom();
            const uint8_t* q = sp.Pos();
            if (q < lineEnd && *q == '[') ++q;
            for (int32_t i = 0; i < n - 2; ++i) {
                int64_t index = DecStrToNum(&q, static_cast<int32_t>(lineEnd - q), kNumI32);
                if (index >= dims[i]) dims[i] = index + 1;
                while (q < lineEnd && *q != ',') ++q;
                if (q < lineEnd) ++q;
            }
            sp.MoveTo(lineEnd);
            sp.PassLineEnd();
        }
        for (int64_t r = 0; r < shape.rows && done < total && !sp.AtEnd(); ++r) {
            for (int64_t c = 0; c < shape.columns; ++c) {
                const uint8_t *a, *b;
                if (c + 1 < shape.columns)
                    sp.Field(&a, &b);
                else
                    sp.RestOfLine(&a, &b);
                // An empty field stays the cleared element. A field that
                // could not be read is one too, but a string that could not
                // be had is an error.
                if (b > a && err == noErr) {
                    MemByteStream field(const_cast<uint8_t*>(a), static_cast<int32_t>(b - a));
                    MgErr scan = noErr;
                    ScanFromStream(type.elemTD, f.p, f.n, &field, nullptr, elem, 0, &scan, 0);
                    if (scan == mFullErr) err = mFullErr;
                }
                elem += size;
            }
            done += shape.columns;
            sp.PassLineEnd();
        }
        if (n >= 3) sp.PassLineEnd();
    }
    // Headers that do not add up to the pages read give way to the shape.
    if (SaturatedProduct(dims, n) != total) {
        for (int32_t i = 0; i < n; ++i) dims[i] = 1;
        dims[n - 1] = shape.columns;
        if (n >= 2) dims[n - 2] = shape.rows;
        if (n >= 3) dims[n - 3] = shape.pages;
    }
    for (int32_t i = 0; i < n; ++i) (**h)->dimSize[i] = static_cast<int32_t>(dims[i]);
    if (dims != dims64) DSDisposePtr(dims);
    return err;
}
