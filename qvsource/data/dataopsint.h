// What the data operations' files (dataops.cpp, datacopy.cpp,
// dsdefaults.cpp) share: the walk over a cluster's elements, the union's
// selected element, string kinds from the length word and array counts
// bounded by their blocks. Internal to those files.
#pragma once
#include "mgsource/memory.h"
#include "qvsource/data/datatype.h"

namespace dataops {

// Data is packed: a handle or pointer field may lie at any address. Its
// value is read into a local and written back when the Field goes, so
// that *f and f.addr() are used as the field and its address would be.
// Nothing else may write the field while a Field of it lives.
template <class T>
class Field {
  public:
    explicit Field(void* at) : at_(at) { memcpy(&v_, at, sizeof v_); }
    ~Field() { memcpy(at_, &v_, sizeof v_); }
    Field(const Field&) = delete;
    Field& operator=(const Field&) = delete;
    T& operator*() { return v_; }
    T* addr() { return &v_; }

  private:
    void* at_;
    T v_;
};
template <class T>
T Get(const void* at) {
    T v;
    memcpy(&v, at, sizeof v);
    return v;
}
template <class T>
void Put(void* at, const T& v) {
    memcpy(at, &v, sizeof v);
}

constexpr char kSrc[] = "data";
void Report(int32_t line, const char* msg);
// Reports a connector pane, CodeF2 or OLE variant of a kind other than 1
// (true: the datum has no data to act on).
bool ReportNoData(const TD* td, int32_t line);

inline int32_t NDims(const TD* arrayTD) { return TDGetU16(arrayTD, 4); }
inline const TD* ElemTD(const TD* arrayTD) { return arrayTD + 6 + 4 * NDims(arrayTD); }
inline int32_t DimWord(const TD* arrayTD, int32_t i) { return TDGetI32(arrayTD, 6 + 4 * i); }

// String kinds by the TD's length word L: -1 variable, >= 0 preallocated,
// bit 31 set bounded; the capacity is L's low 31 bits (0 for variable).
inline int32_t StrLengthWord(const TD* td) { return TDGetI32(td, 4); }
inline bool StrBounded(int32_t L) { return L < -1; }
inline int32_t StrCapacity(int32_t L) { return L == -1 ? 0 : (L & 0x7FFFFFFF); }

// Calls fn(element TD, element data) for each element of the cluster at
// its aligned offset, in order, while fn answers true.
template <class Fn>
void ForEachElement(const TD* cluster, uint8_t* data, Fn fn) {
    int32_t n = TDGetU16(cluster, 4);
    const TD* e = cluster + 6;
    int32_t off = 0;
    for (int32_t i = 0; i < n; ++i, e += TDSize(e)) {
        off = AlignDatum(e, off);
        if (!fn(e, data + off)) return;
        off += DataSize(e);
    }
}

inline int16_t Selector(const uint8_t* data) {
    int16_t s;
    memcpy(&s, data, 2);
    return s;
}
// The union's selected element TD, or null for an invalid selector (and
// for a union whose data is too short to hold one).
inline const TD* SelectedElement(const TD* unionTD, const uint8_t* data) {
    if (DataSize(unionTD) < 2) return nullptr;
    int16_t s = Selector(data);
    if (s < 0 || s >= TDGetU16(unionTD, 4)) return nullptr;
    return NthTDPtr(unionTD, s);
}

// The fields of a cluster laid out once, so that a walk over many array
// elements of one cluster type does not measure every field again.
struct FieldLayout {
    const TD* td;
    int32_t offset;
    int32_t size;
    bool handles;  // holds data handles
};
constexpr int32_t kMaxLayoutFields = 16;
struct ClusterLayout {
    int32_t count;
    FieldLayout fields[kMaxLayoutFields];
};
// False when td is not a cluster or has more fields than the layout holds.
bool LayoutOf(const TD* td, ClusterLayout* out);

// Frees the handle in the variable (when there is one) and nulls it; the
// free's result.
inline MgErr DSDisposeAndNull(UHandle* h) {
    MgErr err = *h ? DSDisposeHandle(*h) : noErr;
    *h = nullptr;
    return err;
}

// Elements a block has room for after the header (0 for null).
int32_t ArrayCapacity(UHandle h, int32_t hdr, int32_t s);
// The element count of the array's handle by its sizes, never more than
// its block holds (a negative count is reported and counts as 0).
int32_t ArrayLiveCount(const TD* arrayTD, ArrayHandle h, int32_t line);

}  // namespace dataops
