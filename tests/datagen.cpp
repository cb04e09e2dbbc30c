// Random values from TDs and their deep comparison (see datagen.h).
#include "tests/datagen.h"

#include <cstring>

#include "mgsource/memory.h"
#include "mgsource/pathmgr.h"
#include "qvsource/data/arrayresize.h"
#include "qvsource/data/dataops.h"

namespace {

// The dimension count is the word at offset 4 of an array TD. The dimension sizes follow from
// offset 6, 4 bytes each.
int32_t NDims(const TD* a) { return TDGetU16(a, 4); }

// Data is packed: handle fields may lie at any address.
template <class T>
T Load(const void* at) {
    T v;
    memcpy(&v, at, sizeof v);
    return v;
}
template <class T>
void Store(void* at, T v) {
    memcpy(at, &v, sizeof v);
}
const TD* Elem(const TD* a) { return TDArrayElemTD(a).Get(); }

// Walks a cluster's or union's element TDs, which lie back to back from offset 6, and passes each
// with its data offset. It stops and returns false as soon as fn does. The offsets have a meaning
// for clusters only, since a union's elements share their place.
template <class Fn>
bool EachElement(const TD* cluster, Fn fn) {
    int32_t n = TDGetU16(cluster, 4);
    const TD* e = cluster + 6;
    int32_t off = 0;
    for (int32_t i = 0; i < n; ++i, e += TDSize(e)) {
        // Align first, then add the element's size after the call: an I8 followed by an I32 gets
        // offsets 0 and 1, as the data is packed.
        off = AlignDatum(e, off);
        if (!fn(e, off)) return false;
        off += DataSize(e);
    }
    return true;
}

// Holds the caller's generator by reference, so successive values continue one random sequence and
// a seed reproduces them all. Fill picks the method for a type, and Array and clusters call Fill
// again for their parts.
struct Gen {
    std::mt19937& rng;
    int32_t maxText, maxDim;

    // Gives 0 to n - 1. For n of 0 or less it gives 0 without drawing a number, so empty enums and
    // zero dimensions need no check by the caller.
    int32_t Below(int32_t n) { return n <= 0 ? 0 : static_cast<int32_t>(rng() % static_cast<uint32_t>(n)); }
    void Bytes(uint8_t* p, int32_t n) {
        for (int32_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(rng());
    }
    double Real() { return std::uniform_real_distribution<double>(-1e6, 1e6)(rng); }
    void Ext(uint8_t* p) {
        long double x = Real();
        // An extended number takes 10 bytes in the data, while a long double is larger in memory
        // because of padding, which must not be copied.
        memcpy(p, &x, 10);
    }

    void Numeric(uint32_t code, const TD* td, uint8_t* p) {
        if (TDIsEnumCode(code)) {
            int32_t items = TDGetU16(td, 4);
            // Stays within the enum's items. The low bytes of v are copied, as many as the enum's
            // data has.
            uint32_t v = static_cast<uint32_t>(Below(items));
            memcpy(p, &v, static_cast<size_t>(DataSize(td)));
            return;
        }
        // The low four bits of the code select the number format. Floating-point formats get
        // finite values from Real, since random bytes could spell a NaN; the other formats take
        // random bytes.
        switch (code & 15) {
            case tc::SGL: {
                float f = static_cast<float>(Real());
                memcpy(p, &f, 4);
                return;
            }
            case tc::DBL: {
                double d = Real();
                memcpy(p, &d, 8);
                return;
            }
            case tc::CSG: {
                float f[2] = {static_cast<float>(Real()), static_cast<float>(Real())};
                memcpy(p, f, 8);
                return;
            }
            case tc::CDB: {
                double d[2] = {Real(), Real()};
                memcpy(p, d, 16);
                return;
            }
            case tc::EXT: Ext(p); return;
            case tc::CXT:
                Ext(p);
                Ext(p + 10);
                return;
            default: Bytes(p, DataSize(td)); return;
        }
    }

    // A length word of -1 means a string of free length, which gets a new handle. Other values
    // mean a preallocated block, which is filled in place and keeps its handle.
    MgErr String(const TD* td, uint8_t* p) {
        LStrHandle h = Load<LStrHandle>(p);
        int32_t L = TDGetI32(td, 4);
        if (L == -1) {
            int32_t n = Below(maxText + 1);
            // A length of 0 leaves the initial value half of the time and otherwise makes a handle
            // with count 0, so both forms of an empty string turn up.
            if (n == 0 && Below(2)) return noErr;  // null or empty
            LStrHandle s = reinterpret_cast<LStrHandle>(DSNewHandle(n + 4));
            if (!s) return mFullErr;
            (*s)->cnt = n;
            Bytes((*s)->str, n);
            // The old handle goes only after the new one exists, so a failed allocation leaves the
            // value as it was.
            if (h) DSDisposeHandle(reinterpret_cast<UHandle>(h));
            Store(p, s);
            return noErr;
        }
        if (!h) return noErr;
        // The low 31 bits are the capacity. With the top bit set the count is exactly that:
        // 0x80000005 gives 5 characters. Without it, 5 gives 0 to 5.
        int32_t cap = L & 0x7FFFFFFF;
        int32_t n = L < -1 ? cap : Below(cap + 1);
        (*h)->cnt = n;
        Bytes((*h)->str, n);
        return noErr;
    }

    MgErr Path(uint8_t* p) {
        ::Path h = Load<::Path>(p);
        // Path parts are length-prefixed: a count byte, then the text.
        static const uint8_t kVol[] = {1, 'C'};
        static const uint8_t kName[] = {3, 'a', 'b', 'c'};
        ::Path q = nullptr;
        switch (Below(3)) {
            case 0:  // the empty path (an array's new elements have none yet)
                if (h) return noErr;
                q = FEmptyPath(nullptr);
                break;
            case 1: q = FNotAPath(nullptr); break;
            default: q = FMakePath(nullptr, kAbsPath, kVol, kName, nullptr); break;
        }
        if (!q) return mFullErr;
        // As with strings, the replacement must exist before the old path is disposed of.
        if (h) FDisposePath(h);
        Store(p, q);
        return noErr;
    }

    // Chooses the dimension sizes, makes room for them where the array is not preallocated, writes
    // the sizes and then fills the elements. A return before the sizes are written leaves no
    // element filled.
    MgErr Array(const TD* td, uint8_t* p) {
        ArrayHandle h = Load<ArrayHandle>(p);
        const TD* elem = Elem(td);
        int32_t nd = NDims(td);
        int32_t s = DataSize(elem);
        // The elements start after one 4-byte size per dimension, moved up to the element's
        // alignment.
        int32_t hdr = AlignDatum(elem, 4 * nd);
        bool packed = TDCode(TDSkipNamed(elem).Get()) == tc::OldBoolean;
        std::vector<int32_t> sizes(static_cast<size_t>(nd));
        int32_t fixed = TDArrayPreallocElems(td);
        if (fixed != -1) {
            // A preallocated array with no block, or with more than 4096 elements, keeps its
            // initial value.
            if (!h || (fixed & 0x7FFFFFFF) > 4096) return noErr;
            for (int32_t i = 0; i < nd; ++i) {
                int32_t d = TDGetI32(td, 6 + 4 * i);
                // Below -1, the low 31 bits are the exact size; otherwise the size is drawn from 0
                // to d. Neither exceeds the preallocated dimension.
                sizes[i] = d < -1 ? (d & 0x7FFFFFFF) : Below(d + 1);
            }
        } else {
            for (int32_t i = 0; i < nd; ++i) sizes[i] = Below(maxDim + 1);
            int32_t n = NumElemsFromDims(nd, sizes.data());
            MgErr err = ArrayHandleResize(elem, nd, &h, n);
            // Stored before the error check, so that the value holds whatever handle the resize
            // left and the caller can still free it.
            Store(p, h);
            if (err != noErr) return err;
            if (!h) return noErr;
        }
        // The resize was given only the total number of elements, so the separate sizes are
        // written here. The walk over the elements and DataEqual both depend on them.
        memcpy(*h, sizes.data(), 4 * sizes.size());
        int32_t n = NumElemsFromDims(nd, sizes.data());
        uint8_t* first = reinterpret_cast<uint8_t*>(*h) + hdr;
        if (packed) {
            // Rows of ceil(last / 16) words, the bits past a row's end clear.
            int32_t last = sizes[nd - 1];
            int32_t perRow = (last + 15) / 16;
            // A last dimension of 0 gives no words per row, and the test avoids dividing by it.
            int32_t rows = perRow ? PackedBitArrayWords(nd, sizes.data()) / perRow : 0;
            for (int32_t r = 0; r < rows; ++r)
                for (int32_t w = 0; w < perRow; ++w) {
                    int32_t bits = std::min(16, last - 16 * w);
                    // Bits fill a word from the top. For a last dimension of 20, the second word
                    // holds 4 bits, so the mask is 0xF000. DataEqual compares whole words, so
                    // stray low bits would count as differences.
                    uint16_t v = static_cast<uint16_t>(rng()) & static_cast<uint16_t>(0xFFFF << (16 - bits));
                    memcpy(first + 2 * (r * perRow + w), &v, 2);
                }
            return noErr;
        }
        for (int32_t i = 0; i < n; ++i) {
            MgErr err = Fill(elem, first + i * s);
            if (err != noErr) return err;
        }
        return noErr;
    }

    MgErr Union(const TD* td, uint8_t* p) {
        int32_t k = Below(TDGetU16(td, 4));
        const TD* e = TDSkipNamed(NthTDPtr(td, k)).Get();
        // The selector is the element's own first word: only an element
        // without handles can hold it.
        if (TDHasHandles(td) || DataSize(e) < 2 || TDCode(e) == tc::Cluster) return noErr;
        int16_t sel = static_cast<int16_t>(k);
        // The order matters: clear the whole union, fill the selected element, then write the
        // selector over its first two bytes. Filling last would replace the selector with random
        // bytes.
        memset(p, 0, static_cast<size_t>(DataSize(td)));
        Bytes(p, DataSize(e));
        memcpy(p, &sel, 2);
        return noErr;
    }

    // Fills data that InitData has set up.
    MgErr Fill(const TD* td, uint8_t* p) {
        // Names and waveform wrappers are taken off first, so a waveform is filled through its
        // inner type.
        td = TDSkipNamedAndWDT(td).Get();
        uint32_t code = TDCode(td);
        switch (code) {
            case tc::Void:
            case tc::Wrap62:
            case tc::StrSlice:
            case tc::ArraySlice:
            case tc::QvVariant:
            case tc::OleVariant: return noErr;
            case tc::OldBoolean: {
                // The value is the top bit of the word, the bit that Cmp tests.
                uint16_t v = Below(2) ? 0x8000 : 0;
                memcpy(p, &v, 2);
                return noErr;
            }
            case tc::Boolean: *p = static_cast<uint8_t>(Below(2)); return noErr;
            case tc::String:
            case tc::String33:
            case tc::DAQChannel: return String(td, p);
            case tc::AZHandle: {
                UHandle h = Load<UHandle>(p);
                int32_t n = Below(maxText + 1);
                // The handle itself is kept and resized, as its size is the length of the data. A
                // missing handle counts as a failed allocation.
                if (!h || AZSetHandleSize(h, n) != noErr) return mFullErr;
                Bytes(*h, n);
                return noErr;
            }
            case tc::Path: return Path(p);
            case tc::Array: return Array(td, p);
            case tc::Cluster: {
                MgErr err = noErr;
                // The lambda ends the walk at the first error, and err carries that error out
                // because EachElement returns just a bool.
                EachElement(td, [&](const TD* e, int32_t off) {
                    err = Fill(e, p + off);
                    return err == noErr;
                });
                return err;
            }
            case tc::Union: return Union(td, p);
            case tc::Refnum: {
                uint32_t v = static_cast<uint32_t>(rng());
                memcpy(p, &v, 4);
                return noErr;
            }
            case tc::Wrap61:
                // Random bytes in a handle field would later be followed as a pointer, so an inner
                // type with handles keeps its initial value.
                if (!TDHasHandles(td + 4)) Bytes(p, DataSize(td));
                return noErr;
            case tc::FixedBlock:
            case tc::OpaqueBlock: Bytes(p, DataSize(td)); return noErr;
            default:
                if (TDIsNumericCode(code)) Numeric(code, td, p);
                return noErr;
        }
    }
};

bool Usable(const TD* td) {
    td = TDSkipNamed(td).Get();
    switch (TDCode(td)) {
        case tc::ConPane:
        case tc::CodeF2: return false;
        case tc::OleVariant: return TDGetU16(td, 4) == 1;
        case tc::Refnum: {
            uint32_t kind = TDGetU16(td, 4);
            return kind != 14 && kind != 15;
        }
        case tc::Array:
        case tc::ArraySlice: return Usable(Elem(td));
        // The inner TD lies at a different offset in each wrapper: 6 bytes in for WDT, 4 for
        // Wrap61.
        case tc::WDT: return Usable(td + 6);
        case tc::Wrap61: return Usable(td + 4);
        case tc::Cluster:
        case tc::Union:
            return EachElement(td, [](const TD* e, int32_t) { return Usable(e); });
        default: return true;
    }
}

std::string Hex(const uint8_t* p, int32_t n) {
    std::string s;
    char b[4];
    for (int32_t i = 0; i < n; ++i) {
        snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

// Compares recursively and stops at the first difference. The location grows on the way down, so a
// failure reads like "value.1[2]: string": element 1 of the cluster, then element 2 of the array.
struct Cmp {
    std::string* why;
    bool Fail(const std::string& where) {
        if (why) *why = where;
        return false;
    }

    bool Equal(const TD* td, const uint8_t* a, const uint8_t* b, const std::string& at) {
        td = TDSkipNamedAndWDT(td).Get();
        uint32_t code = TDCode(td);
        switch (code) {
            case tc::String:
            case tc::String33:
            case tc::DAQChannel: {
                LStrHandle x = Load<LStrHandle>(a), y = Load<LStrHandle>(b);
                // A null handle counts as length 0, and the text is compared only when the length
                // is not 0, so null is never followed.
                int32_t nx = x ? (*x)->cnt : 0, ny = y ? (*y)->cnt : 0;
                if (nx != ny || (nx && memcmp((*x)->str, (*y)->str, static_cast<size_t>(nx))))
                    return Fail(at + ": string");
                return true;
            }
            case tc::AZHandle: {
                UHandle x = Load<UHandle>(a), y = Load<UHandle>(b);
                int32_t nx = x ? AZGetHandleSize(x) : 0, ny = y ? AZGetHandleSize(y) : 0;
                if (nx != ny || (nx && memcmp(*x, *y, static_cast<size_t>(nx)))) return Fail(at + ": AZ handle");
                return true;
            }
            case tc::Path: {
                ::Path x = Load<::Path>(a), y = Load<::Path>(b);
                // Unlike a string, a null path equals only another null path, not an empty one.
                if (!x || !y) return x == y ? true : Fail(at + ": path null");
                int32_t nx = FPathDataSize(x), ny = FPathDataSize(y);
                if (nx != ny || memcmp(*x, *y, static_cast<size_t>(nx))) return Fail(at + ": path");
                return true;
            }
            case tc::Array: {
                ArrayHandle x = Load<ArrayHandle>(a), y = Load<ArrayHandle>(b);
                int32_t nd = NDims(td);
                // A null array counts as having every size 0. It therefore equals an array of 0 by
                // 0 but differs from one of 0 by 3, though both are without elements.
                for (int32_t i = 0; i < nd; ++i)
                    if ((x ? (*x)->dimSize[i] : 0) != (y ? (*y)->dimSize[i] : 0)) return Fail(at + ": array sizes");
                if (!x || !y) return true;
                const TD* elem = Elem(td);
                int32_t hdr = AlignDatum(elem, 4 * nd), s = DataSize(elem);
                const uint8_t* px = reinterpret_cast<const uint8_t*>(*x) + hdr;
                const uint8_t* py = reinterpret_cast<const uint8_t*>(*y) + hdr;
                if (TDCode(TDSkipNamed(elem).Get()) == tc::OldBoolean) {
                    int32_t w = PackedBitArrayWords(nd, (*x)->dimSize);
                    return memcmp(px, py, 2 * static_cast<size_t>(w)) ? Fail(at + ": packed Booleans") : true;
                }
                int32_t n = NumElemsFromDims(nd, (*x)->dimSize);
                for (int32_t i = 0; i < n; ++i)
                    if (!Equal(elem, px + i * s, py + i * s, at + "[" + std::to_string(i) + "]")) return false;
                return true;
            }
            case tc::Cluster: {
                int32_t i = 0;
                return EachElement(td, [&](const TD* e, int32_t off) {
                    return Equal(e, a + off, b + off, at + "." + std::to_string(i++));
                });
            }
            case tc::Union: {
                int16_t sx, sy;
                memcpy(&sx, a, 2);
                memcpy(&sy, b, 2);
                if (sx != sy) return Fail(at + ": selector");
                // Equal selectors outside the element list select nothing, so there is no more to
                // compare.
                if (sx < 0 || sx >= TDGetU16(td, 4)) return true;
                return Equal(NthTDPtr(td, sx), a, b, at + "|" + std::to_string(sx));
            }
            case tc::OldBoolean: {
                uint16_t x, y;
                memcpy(&x, a, 2);
                memcpy(&y, b, 2);
                return (x & 0x8000) == (y & 0x8000) ? true : Fail(at + ": old Boolean");
            }
            case tc::QvVariant:
                // Variants are equal only when they are the same pointer; their contents are not
                // looked at.
                return Load<void*>(a) == Load<void*>(b) ? true : Fail(at + ": variant");
            default: {
                // Everything else is compared by its raw bytes, so 0.0 and -0.0 differ while two
                // NaNs with the same bits are equal. A type without data is equal.
                int32_t n = DataSize(td);
                if (n > 0 && memcmp(a, b, static_cast<size_t>(n)))
                    return Fail(at + ": bytes " + Hex(a, n) + " vs " + Hex(b, n));
                return true;
            }
        }
    }
};

}  // namespace

bool DataGenUsable(const TD* td) { return Usable(td); }

// An error part way leaves some parts random and the rest as InitData set them.
MgErr RandomData(const TD* td, void* data, std::mt19937& rng, int32_t maxText, int32_t maxDim) {
    MgErr err = InitData(td, data);
    if (err != noErr) return err;
    Gen g{rng, maxText, maxDim};
    return g.Fill(td, static_cast<uint8_t*>(data));
}

bool DataEqual(const TD* td, const void* a, const void* b, std::string* why) {
    Cmp c{why};
    return c.Equal(td, static_cast<const uint8_t*>(a), static_cast<const uint8_t*>(b), "value");
}

// words is sized from size, so size must stay declared before it. Dividing by 8 rounds down and
// the 2 makes up for it: 12 bytes get 3 words, and 0 bytes still get 2.
DataBuffer::DataBuffer(const TD* td) : size(DataSize(td)), words(static_cast<size_t>(size) / 8 + 2, 0) {}
