// The built-in TDs: 367 ready-made type descriptors that code names by slot
// number, and the four array-of-waveform TDs, all constant data in read-only
// memory (a write to one faults instead of changing a TD every user
// shares). Each TD is written below in the notation of the slot list and
// laid out at compile time by the builders, so that sizes, label pads and
// counts come from one place.
#include "qvsource/data/builtintd.h"

#include <cstddef>
#include <utility>

namespace {

// ---- byte blocks built at compile time ----
template <size_t N>
struct Bytes {
    // The array is a plain public member, so the type stays an aggregate: builders fill it with
    // braces, and an object made with empty braces starts as all zero bytes, which Pad relies on.
    uint8_t b[N];
};
// An array of length 0 is not allowed in C++, so the empty block is a type without the member b.
// Code that touches b has to exclude this case at compile time.
template <>
struct Bytes<0> {};

// Copies one part behind what has been written so far and moves at past it. The caller's buffer
// must have room for all parts; Cat ensures this by adding up the same lengths that are copied.
template <size_t N>
constexpr void Put(uint8_t* out, size_t& at, const Bytes<N>& part) {
    // Has to be if constexpr: for an empty part the loop would not compile, since that type has no
    // b.
    if constexpr (N > 0)
        for (size_t i = 0; i < N; ++i) out[at++] = part.b[i];
}

// Joins any number of blocks into one whose length is the sum of theirs. The lengths are part of
// the types, so the result's type is known at compile time, and the comma fold copies the parts
// from left to right.
template <size_t... Ns>
constexpr auto Cat(const Bytes<Ns>&... parts) {
    // The added 0 gives the sum a value when there are no parts at all.
    Bytes<(Ns + ... + 0)> out{};
    if constexpr ((Ns + ... + 0) > 0) {
        size_t at = 0;
        (Put(out.b, at, parts), ...);
    }
    return out;
}

// Stores the low byte first, whatever machine compiles it. 0x4000 becomes 00 40, and the unit
// exponent -2 becomes FE FF.
constexpr Bytes<2> W16(int32_t v) {
    return {{static_cast<uint8_t>(v & 0xFF), static_cast<uint8_t>((v >> 8) & 0xFF)}};
}
constexpr Bytes<4> W32(int32_t v) {
    // The conversion to unsigned makes the shifts well defined for negative values, so -1 becomes
    // four FF bytes.
    uint32_t u = static_cast<uint32_t>(v);
    return {{static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u >> 16),
             static_cast<uint8_t>(u >> 24)}};
}
// A short string from a literal (its terminating NUL is not part of it).
template <size_t K>
constexpr Bytes<K> PStrOf(const char (&s)[K]) {
    // K counts the literal's closing NUL, and that place is taken over by the count byte, so K
    // bytes are exactly enough: "dt" has K = 3 and gives 02 64 74. The count is one byte, so a
    // text may have at most 255 characters. A \0 written out in the literal counts as a character.
    Bytes<K> out{};
    out.b[0] = static_cast<uint8_t>(K - 1);
    for (size_t i = 0; i + 1 < K; ++i) out.b[i + 1] = static_cast<uint8_t>(s[i]);
    return out;
}
// Padded to an even length with a zero byte.
template <size_t N>
constexpr auto Pad(const Bytes<N>& in) {
    // Rounds the length up to the next even number: 3 becomes 4, and 4 stays 4. The pad byte is
    // zero because the result starts out cleared and only the first N bytes are overwritten.
    Bytes<(N + 1) & ~size_t{1}> out{};
    size_t at = 0;
    Put(out.b, at, in);
    return out;
}

// Recovers the length from a block's type. Td needs it as a constant, and a local variable such as
// body can supply it through its type but not through its value.
template <class T>
struct BytesSize;
template <size_t N>
struct BytesSize<Bytes<N>> {
    static constexpr size_t value = N;
};

// ---- labels ----
struct NoLabel {};
// Differs from NoLabel in the bytes: I32(S) takes 6 bytes with the label flag set, I32() takes 4
// with the flag clear.
struct EmptyLabel {};  // the label flag with an empty label: two zero bytes
template <size_t K>
struct Label {
    Bytes<K> text;
};
// Passed where a builder requires a label argument but the TD shall have none. It adds no bytes
// and leaves the flag clear.
constexpr NoLabel NL{};
constexpr EmptyLabel S{};
template <size_t K>
constexpr Label<K> L(const char (&s)[K]) {
    return {PStrOf(s)};
}

// The type of the label selects one of three overloads, so the number of label bytes is fixed at
// compile time and no label costs nothing.
constexpr Bytes<0> LabelBytes(NoLabel) { return {}; }
constexpr Bytes<2> LabelBytes(EmptyLabel) { return {{0, 0}}; }
template <size_t K>
constexpr auto LabelBytes(const Label<K>& l) {
    // The padding keeps the whole TD at an even size. The label "code" takes 5 bytes with its
    // count and is padded to 6.
    return Pad(l.text);
}
template <class Lb>
constexpr bool kLabelled = !std::is_same_v<Lb, NoLabel>;

// A TD: header, then the parts, then the label.
template <class Lb, size_t... Ns>
constexpr auto Td(uint8_t code, Lb lb, const Bytes<Ns>&... parts) {
    // The label comes after all parts, so a part's offset within the TD does not depend on whether
    // there is a label. SlotPtr relies on such a fixed offset.
    auto body = Cat(parts..., LabelBytes(lb));
    // The size counts the header's own 4 bytes. I32() has size 4, and I32(L("code")) has 4 + 6 =
    // 10.
    constexpr size_t n = 4 + BytesSize<decltype(body)>::value;
    // The size has to fit the 16-bit word that starts the TD. A descriptor that grows too long or
    // gets an odd length stops the build instead of being stored with a wrong size.
    static_assert(n % 2 == 0 && n <= 0xFFFE);
    // The header is the size word, the type code and the flag byte, in that order. Nested TDs are
    // built by this same function, so each of them begins with a size of its own.
    return Cat(W16(static_cast<int32_t>(n)), Bytes<2>{{code, kLabelled<Lb> ? kTDLabelFlag : uint8_t{0}}}, body);
}

// ---- the TDs of the slot list's notation ----
#define BUILTIN_HEADER_ONLY(name, code) \
    template <class Lb = NoLabel>       \
    constexpr auto name(Lb lb = {}) {   \
        return Td(code, lb);            \
    }
// Each line below makes a builder for a TD that has no data beyond its type code. The default
// label lets it be called with empty parentheses, which gives the 4-byte form.
BUILTIN_HEADER_ONLY(Void, tc::Void)
BUILTIN_HEADER_ONLY(I8, tc::I8)
BUILTIN_HEADER_ONLY(I16, tc::I16)
BUILTIN_HEADER_ONLY(I32, tc::I32)
BUILTIN_HEADER_ONLY(I64, tc::I64)
BUILTIN_HEADER_ONLY(U8, tc::U8)
BUILTIN_HEADER_ONLY(U16, tc::U16)
BUILTIN_HEADER_ONLY(U32, tc::U32)
BUILTIN_HEADER_ONLY(U64, tc::U64)
BUILTIN_HEADER_ONLY(SGL, tc::SGL)
BUILTIN_HEADER_ONLY(DBL, tc::DBL)
BUILTIN_HEADER_ONLY(EXT, tc::EXT)
BUILTIN_HEADER_ONLY(CSG, tc::CSG)
BUILTIN_HEADER_ONLY(CDB, tc::CDB)
BUILTIN_HEADER_ONLY(CXT, tc::CXT)
BUILTIN_HEADER_ONLY(Boolean, tc::Boolean)
BUILTIN_HEADER_ONLY(QvVariant, tc::QvVariant)
#undef BUILTIN_HEADER_ONLY

// String-like TDs: the length word -1 (variable).
template <class Lb = NoLabel>
constexpr auto String(Lb lb = {}) {
    // Without a label the TD is 8 bytes long, the header and the length word.
    return Td(tc::String, lb, W32(-1));
}
template <class Lb = NoLabel>
constexpr auto PathTD(Lb lb = {}) {
    return Td(tc::Path, lb, W32(-1));
}
template <class Lb = NoLabel>
constexpr auto String33(Lb lb = {}) {
    return Td(tc::String33, lb, W32(-1));
}
// Has a class word behind the length word, 10 bytes without a label. The label has no default
// here, so each use must pass one or NL.
template <class Lb>
constexpr auto DAQChannel(Lb lb, int32_t channelClass) {
    return Td(tc::DAQChannel, lb, W32(-1), W16(channelClass));
}
template <class Lb>
constexpr auto AZHandle(Lb lb, int32_t handleType) {
    return Td(tc::AZHandle, lb, W16(handleType));
}
template <class Lb = NoLabel>
constexpr auto OleVariant(Lb lb = {}) {
    return Td(tc::OleVariant, lb, W16(1));
}
// The count word comes from the number of arguments and cannot disagree with the list. The item's
// place in the list is all that the TD records about its value, so inserting or reordering items
// changes the meaning of stored numbers.
template <class Lb, size_t... K>
constexpr auto Enum(Lb lb, uint8_t code, const char (&... items)[K]) {
    // The items are padded once as a whole and not one by one, so a reader must step from item to
    // item by the count bytes.
    return Td(code, lb, W16(sizeof...(K)), Pad(Cat(PStrOf(items)...)));
}
// A unit-list entry {unit code, exponent}.
constexpr Bytes<4> U(int32_t unit, int32_t exponent) { return Cat(W16(unit), W16(exponent)); }
template <class Lb, class... E>
constexpr auto EXTUnit(Lb lb, const E&... entries) {
    // The count word is followed by 4 bytes for each entry, so three entries make a TD of 4 + 2 +
    // 12 = 18 bytes.
    return Td(tc::EXTUnit, lb, W16(sizeof...(E)), entries...);
}
// One or two variable dimensions.
template <class Lb, size_t N>
constexpr auto Array(Lb lb, const Bytes<N>& elem) {
    // The element TD starts at offset 4 + 2 + 4 = 10, behind the header, the dimension count and
    // one dimension. SlotPtr uses that offset, so a change of this layout must be made there too.
    return Td(tc::Array, lb, W16(1), W32(-1), elem);
}
template <class Lb, size_t N>
constexpr auto Array2(Lb lb, const Bytes<N>& elem) {
    // The second dimension word moves the element TD to offset 14.
    return Td(tc::Array, lb, W16(2), W32(-1), W32(-1), elem);
}
template <class Lb, size_t... Ns>
constexpr auto Cluster(Lb lb, const Bytes<Ns>&... elems) {
    // The element TDs follow the count word directly, each with its own size. The count covers
    // direct elements and not what is nested in them. With no elements it is 0 and the TD has 6
    // bytes.
    return Td(tc::Cluster, lb, W16(sizeof...(Ns)), elems...);
}
template <class Lb, size_t... Ns>
constexpr auto Union(Lb lb, const Bytes<Ns>&... elems) {
    return Td(tc::Union, lb, W16(sizeof...(Ns)), elems...);
}
template <class Lb>
constexpr auto Refnum(Lb lb, int32_t kind) {
    return Td(tc::Refnum, lb, W16(kind));
}
// For kinds that carry the type they refer to: a complete TD follows the kind word, and the
// refnum's own label, if any, comes after it.
template <class Lb, size_t N>
constexpr auto RefnumOf(Lb lb, int32_t kind, const Bytes<N>& inner) {
    return Td(tc::Refnum, lb, W16(kind), inner);
}
template <class Lb, size_t K>
constexpr auto RefnumStr(Lb lb, int32_t kind, const char (&s)[K]) {
    // The text is padded by itself, so what follows it starts at an even offset. "Instr" takes 6
    // bytes with its count, which makes a TD of 12.
    return Td(tc::Refnum, lb, W16(kind), Pad(PStrOf(s)));
}
// Kind 8: the class word, then (for class words other than 1) the class
// block, a 4-byte Void TD.
template <class Lb>
constexpr auto Refnum8(Lb lb, int32_t classWord) {
    // The sizes add up to 4 + 2 + 2 + 4 = 12 bytes without a label.
    return Td(tc::Refnum, lb, W16(8), W16(classWord), Void());
}
template <class Lb>
constexpr auto Refnum8Class1(Lb lb) {
    // Ends after the class word, so this TD has 8 bytes. A reader must look at the class word
    // before it expects a class block.
    return Td(tc::Refnum, lb, W16(8), W16(1));
}
template <class Lb>
constexpr auto ConPane0(Lb lb) {
    return Td(tc::ConPane, lb, W16(0), W16(0));
}
template <class Lb, size_t K, size_t N>
constexpr auto NamedTD(Lb lb, const char (&name)[K], const Bytes<N>& inner) {
    // The name is padded before the inner TD, so that TD starts at an even offset. The label
    // belongs to the named TD and not to the inner one.
    return Td(tc::Named, lb, W32(0), Pad(PStrOf(name)), inner);
}
template <size_t N>
constexpr auto WDT(int32_t kind, const Bytes<N>& inner) {
    // Takes no label. The kind word and the content are passed separately, so the caller has to
    // choose a cluster that belongs to the kind.
    return Td(tc::WDT, NL, W16(kind), inner);
}

// ---- the waveform TDs: an array of one variable dimension of WDT ----
// The samples of each kind: DBL, I16, two dimensions of U8 (digital), DBL.
template <int Kind>
constexpr auto WaveformSamples() {
    // The branches return blocks of different types, so the choice has to be made by if constexpr.
    // Kinds 1 and 4 both use the last branch and differ only in the kind word that WDT adds.
    if constexpr (Kind == 2) return Array(L("Y"), I16());
    else if constexpr (Kind == 3) return Array2(L("Bus"), U8());
    else return Array(L("Y"), DBL());
}
template <int Kind>
constexpr auto WaveformCluster() {
    // Kind 3 spells this label with a capital T. Labels are part of the TD's bytes, so the two
    // spellings give different descriptors.
    auto dt = [] {
        if constexpr (Kind == 3) return DBL(L("dT"));
        else return DBL(L("dt"));
    }();
    // The elements come in a fixed order: start, step, samples, error, high-resolution start,
    // attributes. For kind 1 they take 8 + 8 + 16 + 50 + 24 + 16 bytes, which with the 6 bytes in
    // front makes 128.
    return Cluster(NL, DBL(L("t0")), dt, WaveformSamples<Kind>(),
                   Cluster(L("error"), Boolean(L("status")), I32(L("code")), String(L("source"))),
                   Cluster(L("hi res t0"), DBL(), DBL()), QvVariant(L("attributes")));
}
// A variable template, so each kind has one object with static storage whose address can be used
// in constant tables. For kind 1 it is 10 + 6 + 128 = 144 bytes long.
template <int Kind>
constexpr auto kWaveformArray = Array(NL, WDT(Kind, WaveformCluster<Kind>()));

// ---- the slot list ----
template <int N>
struct Idx {};
// Slots without a TD of their own.
struct NullSlot {};
// Marks a slot that points into another descriptor instead of having bytes of its own. SlotPtr
// recognises it by its type.
struct WaveformSlot {};  // the element of the array of DBL waveforms

// Each slot is an overload chosen by its number's own type, because the descriptors have different
// lengths and so different return types. A number defined twice or left out stops the build.
constexpr auto Slot(Idx<0>) { return Void(); }
// Slots 1 to 14 have to stay the numeric types in this order: NumericArrayResize uses the kind
// taken from a type code directly as an index into BuiltinTDs.
constexpr auto Slot(Idx<1>) { return I8(); }
constexpr auto Slot(Idx<2>) { return I16(); }
constexpr auto Slot(Idx<3>) { return I32(); }
constexpr auto Slot(Idx<4>) { return I64(); }
constexpr auto Slot(Idx<5>) { return U8(); }
constexpr auto Slot(Idx<6>) { return U16(); }
constexpr auto Slot(Idx<7>) { return U32(); }
constexpr auto Slot(Idx<8>) { return U64(); }
constexpr auto Slot(Idx<9>) { return SGL(); }
constexpr auto Slot(Idx<10>) { return DBL(); }
constexpr auto Slot(Idx<11>) { return EXT(); }
constexpr auto Slot(Idx<12>) { return CSG(); }
constexpr auto Slot(Idx<13>) { return CDB(); }
constexpr auto Slot(Idx<14>) { return CXT(); }
constexpr auto Slot(Idx<15>) { return String(); }
constexpr auto Slot(Idx<16>) { return Boolean(); }
constexpr auto Slot(Idx<17>) { return AZHandle(NL, 0); }
// A cluster without elements: the count word is 0 and the TD is 6 bytes long.
constexpr auto Slot(Idx<18>) { return Cluster(NL); }
constexpr auto Slot(Idx<19>) { return Array(NL, Void()); }
constexpr auto Slot(Idx<20>) { return Cluster(NL, Void()); }
constexpr auto Slot(Idx<21>) { return Array(NL, Boolean()); }
constexpr auto Slot(Idx<22>) { return Array(NL, Cluster(NL, DBL(), DBL())); }
constexpr auto Slot(Idx<23>) { return Array2(NL, Void()); }
// Nine elements with empty labels take 6 bytes each, so the TD has 6 + 9 x 6 = 60 bytes. Without
// the S it would be 42 bytes long and a different descriptor.
constexpr auto Slot(Idx<24>) { return Cluster(NL, I32(S), I32(S), I32(S), I32(S), I32(S), I32(S), I32(S), I32(S), I32(S)); }
constexpr auto Slot(Idx<25>) { return Array(NL, String()); }
constexpr auto Slot(Idx<26>) { return Array(NL, EXT()); }
constexpr auto Slot(Idx<27>) { return Array2(NL, DBL()); }
constexpr auto Slot(Idx<28>) { return Array(NL, U8()); }
constexpr auto Slot(Idx<29>) { return Union(NL, Cluster(NL, U16())); }
constexpr auto Slot(Idx<30>) { return Cluster(NL, I32(), U32(), Array(NL, Cluster(NL, U32(), U32(), String()))); }
constexpr auto Slot(Idx<31>) { return PathTD(); }
constexpr auto Slot(Idx<32>) { return Array(NL, Cluster(NL, Void())); }
constexpr auto Slot(Idx<33>) { return String33(); }
constexpr auto Slot(Idx<34>) { return Cluster(NL, Array(NL, EXT()), Array(NL, EXT())); }
constexpr auto Slot(Idx<35>) { return Refnum(NL, 2); }
constexpr auto Slot(Idx<36>) { return Array2(NL, U8()); }
constexpr auto Slot(Idx<37>) { return Refnum(NL, 3); }
constexpr auto Slot(Idx<38>) { return Cluster(NL, I32(), I32(), I32(), Array(NL, I32())); }
constexpr auto Slot(Idx<39>) { return Refnum(NL, 0); }
constexpr auto Slot(Idx<40>) { return ConPane0(NL); }
// Has thirteen direct elements. Parentheses decide which level an element belongs to, and a
// misplaced one can still compile and give another valid descriptor, so edit the long entries with
// care.
constexpr auto Slot(Idx<41>) { return Cluster(NL, Array(NL, Cluster(NL, I32(), I8(), I8(), I16(), I16(), I16(), I16(), I16(), String(), I32(), Array(NL, Cluster(NL, I16(), I16())), U32(), U32(), I16(), I16(), Cluster(NL, I32(), Array(NL, I16()), I16()))), I32(), I32(), Cluster(NL, Boolean(), Boolean(), Boolean(), Boolean()), Array(NL, Cluster(NL, U32(), U32(), U16(), U8(), U8(), U32(), String(), DBL(), DBL(), DBL(), U32(), I16(), I16(), U32(), U32(), I16(), I16(), I16(), I16(), Boolean(), Boolean(), Boolean())), I32(), I32(), DBL(), DBL(), DBL(), DBL(), Array(NL, Cluster(NL, String(), Boolean(), Boolean(), Boolean())), Array(NL, Cluster(NL, I16(), I16(), I32(), U32(), U32(), I16(), I16(), Cluster(NL, I16(), I16(), I16(), I16())))); }
constexpr auto Slot(Idx<42>) { return Array(NL, I32()); }
constexpr auto Slot(Idx<43>) { return Array(NL, Cluster(NL, Array(NL, Cluster(NL, EXT(), EXT())))); }
constexpr auto Slot(Idx<44>) { return Array(NL, I16()); }
constexpr auto Slot(Idx<45>) { return Array(NL, Cluster(NL, DBL(), U32())); }
constexpr auto Slot(Idx<46>) { return Array2(NL, String()); }
constexpr auto Slot(Idx<47>) { return Cluster(NL, I32(), I32(), I32(), I32(), I32(), I32(), I32(), I32(), U32(), Array(NL, String()), Array(NL, String()), I32(), I32(), Array(NL, Cluster(NL, I32(), I32(), U32(), I32(), I32(), I32(), I32(), I32(), I32(), I32(), I32(), I32())), String(), Array2(NL, String()), I32(), I32()); }
constexpr auto Slot(Idx<48>) { return Cluster(NL, Boolean(S), U8(S), Boolean(S), Boolean(S), Cluster(S, U32(S), U32(S)), Cluster(S, U32(S), U32(S)), String(S), Boolean(S)); }
// The label on an array is placed behind the element TD, so Array(S, String()) has 10 + 8 + 2 = 20
// bytes and its element still starts at offset 10.
constexpr auto Slot(Idx<49>) { return Cluster(NL, Cluster(S, U32(S), U32(S)), Array(S, String()), Array(S, Cluster(NL, U32(), U32()))); }
constexpr auto Slot(Idx<50>) { return Cluster(NL, Cluster(S, U32(S), U32(S)), U32(S), Cluster(S, U32(S), U32(S)), U32(S), Boolean(S), Cluster(S, U32(S), U32(S))); }
constexpr auto Slot(Idx<51>) { return Cluster(NL, Cluster(S, U32(S), U32(S)), U32(S), Cluster(S, U32(S), U32(S)), Cluster(S, U32(S), U32(S))); }
constexpr auto Slot(Idx<52>) { return Cluster(NL, U32(S), Cluster(S, U8(S), U8(S)), Cluster(S, U32(S), U32(S))); }
constexpr auto Slot(Idx<53>) { return Cluster(NL, Cluster(S, U32(S), U32(S)), Cluster(S, U8(S), U8(S)), Cluster(S, U32(S), U32(S)), Cluster(S, U32(S), U32(S)), Array(S, String()), Array(S, I32())); }
constexpr auto Slot(Idx<54>) { return Cluster(NL, Cluster(S, U32(S), U32(S)), I32(S), Cluster(S, U32(S), U32(S)), Cluster(S, U8(S), Cluster(S, U8(S), U8(S)), Cluster(S, DBL(S), DBL(S), DBL(S)), Boolean(S), U8(S), Boolean(S))); }
constexpr auto Slot(Idx<55>) { return Cluster(NL, Cluster(S, U32(S), U32(S)), Boolean(S), Boolean(S), Boolean(S), Boolean(S), Cluster(S, U32(S), U32(S)), Cluster(S, U32(S), U32(S)), Cluster(S, U8(S), Cluster(S, DBL(S), DBL(S)), U8(S), Cluster(S, U8(S), U8(S)), Cluster(S, DBL(S), DBL(S), DBL(S)), Boolean(S), U8(S), Boolean(S)), Cluster(S, U8(S), Cluster(S, DBL(S), DBL(S)), U8(S), Cluster(S, U8(S), U8(S)), Cluster(S, DBL(S), DBL(S), DBL(S)), Boolean(S), U8(S), Boolean(S)), Cluster(S, Boolean(S), U32(S), U32(S), Array(S, Cluster(NL, DBL(), U32())), U8(S), Cluster(S, DBL(S), DBL(S)), U8(S), Cluster(S, U8(S), U8(S)), Cluster(S, DBL(S), DBL(S), DBL(S)), Boolean(S), U8(S), Boolean(S)), Boolean(S), Array(S, U32()), U8(S), Array2(S, U32())); }
constexpr auto Slot(Idx<56>) { return Cluster(NL, U32(S), U32(S), Boolean(S), Array(S, U32()), Array(S, U32()), Array(S, U32())); }
constexpr auto Slot(Idx<57>) { return Cluster(NL, Cluster(S, U32(S), U32(S)), Boolean(S), Boolean(S), Boolean(S), Boolean(S), Boolean(S), Cluster(S, U32(S), U32(S)), Cluster(S, U32(S), U32(S)), Cluster(S, U8(S), Cluster(S, DBL(S), DBL(S)), U8(S), Cluster(S, U8(S), U8(S)), Cluster(S, DBL(S), DBL(S), DBL(S)), Boolean(S), U8(S), Boolean(S)), Cluster(S, U8(S), Cluster(S, DBL(S), DBL(S)), U8(S), Cluster(S, U8(S), U8(S)), Cluster(S, DBL(S), DBL(S), DBL(S)), Boolean(S), U8(S), Boolean(S)), U32(S), String(S), Cluster(S, U32(S), U8(S), U8(S), U8(S), U32(S), U8(S), U8(S), I16(S)), U8(S)); }
// Has the elements of slot 57 with one Boolean fewer near the front and without the U8 at the end,
// so the offsets in the two differ.
constexpr auto Slot(Idx<58>) { return Cluster(NL, Cluster(S, U32(S), U32(S)), Boolean(S), Boolean(S), Boolean(S), Boolean(S), Cluster(S, U32(S), U32(S)), Cluster(S, U32(S), U32(S)), Cluster(S, U8(S), Cluster(S, DBL(S), DBL(S)), U8(S), Cluster(S, U8(S), U8(S)), Cluster(S, DBL(S), DBL(S), DBL(S)), Boolean(S), U8(S), Boolean(S)), Cluster(S, U8(S), Cluster(S, DBL(S), DBL(S)), U8(S), Cluster(S, U8(S), U8(S)), Cluster(S, DBL(S), DBL(S), DBL(S)), Boolean(S), U8(S), Boolean(S)), U32(S), String(S), Cluster(S, U32(S), U8(S), U8(S), U8(S), U32(S), U8(S), U8(S), I16(S))); }
constexpr auto Slot(Idx<59>) { return Cluster(NL, U32(S), U16(S)); }
constexpr auto Slot(Idx<60>) { return Cluster(NL, Array(NL, U32()), Array2(NL, U8()), Cluster(NL, U32(), U32(), U32(), U32())); }
constexpr auto Slot(Idx<61>) { return Refnum(NL, 4); }
constexpr auto Slot(Idx<62>) { return RefnumOf(NL, 1, Void()); }
constexpr auto Slot(Idx<63>) { return Cluster(NL, Cluster(S, U32(S), U32(S)), Cluster(S, U8(S), U8(S)), Cluster(S, U32(S), U32(S)), Boolean(S), Boolean(S), Cluster(S, Boolean(S), U32(S), U32(S), Array(S, Cluster(NL, DBL(), U32())), U8(S), Cluster(S, U8(S), U8(S)), Cluster(S, DBL(S), DBL(S), DBL(S)), Boolean(S), U8(S), Boolean(S))); }
constexpr auto Slot(Idx<64>) { return Cluster(NL, U32(S), Cluster(S, String(S), U32(S), U8(S), U8(S), Boolean(S), Boolean(S), U32(S), U32(S), I32(S), Cluster(S, DBL(S), DBL(S))), Array(S, Cluster(NL, String(), U32(), U8(), U8(), Boolean(), Boolean(), U32(), U32(), I32(), Cluster(NL, DBL(), DBL()))), Array(S, U32())); }
// These are the first twelve elements of slot 55, which continues with a U8 and a 2-D array of
// U32.
constexpr auto Slot(Idx<65>) { return Cluster(NL, Cluster(S, U32(S), U32(S)), Boolean(S), Boolean(S), Boolean(S), Boolean(S), Cluster(S, U32(S), U32(S)), Cluster(S, U32(S), U32(S)), Cluster(S, U8(S), Cluster(S, DBL(S), DBL(S)), U8(S), Cluster(S, U8(S), U8(S)), Cluster(S, DBL(S), DBL(S), DBL(S)), Boolean(S), U8(S), Boolean(S)), Cluster(S, U8(S), Cluster(S, DBL(S), DBL(S)), U8(S), Cluster(S, U8(S), U8(S)), Cluster(S, DBL(S), DBL(S), DBL(S)), Boolean(S), U8(S), Boolean(S)), Cluster(S, Boolean(S), U32(S), U32(S), Array(S, Cluster(NL, DBL(), U32())), U8(S), Cluster(S, DBL(S), DBL(S)), U8(S), Cluster(S, U8(S), U8(S)), Cluster(S, DBL(S), DBL(S), DBL(S)), Boolean(S), U8(S), Boolean(S)), Boolean(S), Array(S, U32())); }
// The inner cluster has 14 bytes for its pair, 6 for the empty cluster and 6 of its own, so 26.
// With the refnum's 6 in front the TD has 32 bytes.
constexpr auto Slot(Idx<66>) { return RefnumOf(NL, 1, Cluster(NL, Cluster(NL, U32(), U16()), Cluster(NL))); }
constexpr auto Slot(Idx<67>) { return Cluster(NL, I32(S), U32(S)); }
constexpr auto Slot(Idx<68>) { return Cluster(NL, U32(S), U32(S), Boolean(S), Boolean(S), Boolean(S), Boolean(S), Boolean(S), U32(S), Cluster(S, I32(), I32()), Cluster(S, U32(), U32()), Cluster(S, I32(), I32()), Cluster(S, I32(), I32()), Array(S, String()), Array(S, String()), Cluster(S, I32(), I32()), U32(S), U32(S), Cluster(S, U32(S), U32(S))); }
constexpr auto Slot(Idx<69>) { return Array(NL, DBL()); }
// The entry U(2, -1) is stored as 02 00 FF FF. The exponent is signed, so a reader has to extend
// the sign of the second word.
constexpr auto Slot(Idx<70>) { return EXTUnit(NL, U(2, -1), U(3, 2), U(4, 1)); }
constexpr auto Slot(Idx<71>) { return EXTUnit(NL, U(2, 1), U(5, 1)); }
constexpr auto Slot(Idx<72>) { return EXTUnit(NL, U(2, -1), U(3, 1)); }
constexpr auto Slot(Idx<73>) { return EXTUnit(NL, U(2, -2), U(3, 3), U(4, -1)); }
constexpr auto Slot(Idx<74>) { return EXTUnit(NL, U(7, -1)); }
constexpr auto Slot(Idx<75>) { return EXTUnit(NL, U(3, -1)); }
constexpr auto Slot(Idx<76>) { return EXTUnit(NL, U(2, -2), U(3, 2), U(4, 1), U(6, -1), U(7, -1)); }
constexpr auto Slot(Idx<77>) { return Cluster(NL, Cluster(S, U32(S), U32(S)), U8(S), Cluster(S, Cluster(S, I32(S), I32(S)), Cluster(S, Boolean(S), Boolean(S), Boolean(S), Boolean(S)))); }
constexpr auto Slot(Idx<78>) { return Cluster(NL, U16(), I16(), Array(NL, Cluster(NL, U32(), U32(), String()))); }
constexpr auto Slot(Idx<79>) { return Cluster(NL, I32(S), U32(S), I32(S), I32(S), Boolean(S), Boolean(S), I32(S), I32(S), Array(S, String()), Array(S, I32()), Array(S, I32())); }
// The cluster's own label comes after its elements: 6 bytes in front, then 12 + 10 + 16 for the
// three elements, then 10 for "error IO", which gives 54.
constexpr auto Slot(Idx<80>) { return Cluster(L("error IO"), Boolean(L("status")), I32(L("code")), String(L("source"))); }
constexpr auto Slot(Idx<81>) { return Enum(L("select mode"), tc::EW, "existing file", "new file", "new or existing file", "existing dir", "new dir", "new or existing dir", "existing file (use QPKs)", "new file (use QPKs)", "new or existing file (use QPKs)"); }
constexpr auto Slot(Idx<82>) { return Enum(L("open mode"), tc::EW, "read/write", "read-only", "write-only", "write-only (truncate)"); }
constexpr auto Slot(Idx<83>) { return Enum(L("deny mode"), tc::EW, "deny read/write", "deny write-only", "deny none"); }
// The items take 6 + 4 + 8 = 18 bytes, already an even number, so no pad byte is added.
constexpr auto Slot(Idx<84>) { return Enum(L("pos mode"), tc::EW, "start", "end", "current"); }
// The items take 6 + 5 + 12 = 23 bytes and get one zero byte behind the last, which is not part of
// any item.
constexpr auto Slot(Idx<85>) { return Enum(L("date mode"), tc::EW, "short", "long", "abbreviated"); }
// One item with an empty text, not a list without items: the count word is 1, followed by a zero
// count byte and a pad byte, 8 bytes in all. Slots 87 and 88 differ from this in the type code
// alone.
constexpr auto Slot(Idx<86>) { return Enum(NL, tc::EB, ""); }
constexpr auto Slot(Idx<87>) { return Enum(NL, tc::EW, ""); }
constexpr auto Slot(Idx<88>) { return Enum(NL, tc::EL, ""); }
constexpr auto Slot(Idx<89>) { return Refnum(NL, 5); }
constexpr auto Slot(Idx<90>) { return RefnumStr(NL, 14, "Instr"); }
// Class word 1 has no class block, so this slot needs its own builder. Refnum8 with 1 would append
// a Void TD.
constexpr auto Slot(Idx<91>) { return Refnum8Class1(NL); }
constexpr auto Slot(Idx<92>) { return Cluster(NL, DBL(), DBL(), DBL(), DBL(), DBL(), DBL(), DBL(), DBL(), DBL(), I16(), I16(), I16(), I16(), I16(), I16(), U32(), U32(), Array(NL, Cluster(NL, DBL(), U32()))); }
// Horizontal comes first here. The array elements of slot 348 have the same two labels in the
// opposite order, so the two types are not interchangeable.
constexpr auto Slot(Idx<93>) { return Cluster(L("Point"), I16(L("Horizontal")), I16(L("Vertical"))); }
constexpr auto Slot(Idx<94>) { return Enum(L("Control Online Help"), tc::EW, "Contents", "Key", "Close"); }
constexpr auto Slot(Idx<95>) { return Array(NL, U16()); }
constexpr auto Slot(Idx<96>) { return Array(NL, U32()); }
constexpr auto Slot(Idx<97>) { return Cluster(NL, Cluster(S, U32(S), U32(S))); }
constexpr auto Slot(Idx<98>) { return DAQChannel(NL, 0); }
constexpr auto Slot(Idx<99>) { return Cluster(NL, Array(NL, U32())); }
constexpr auto Slot(Idx<100>) { return OleVariant(); }
constexpr auto Slot(Idx<101>) { return RefnumStr(NL, 7, "\x0F"); }
constexpr auto Slot(Idx<102>) { return Array(NL, SGL()); }
constexpr auto Slot(Idx<103>) { return Array2(NL, SGL()); }
constexpr auto Slot(Idx<104>) { return Array(NL, OleVariant()); }
constexpr auto Slot(Idx<105>) { return Array2(NL, OleVariant()); }
constexpr auto Slot(Idx<106>) { return Cluster(NL, I32(), I32(), Array(NL, Cluster(NL, I32(), I32(), U8(), U8(), I16())), Array(NL, String()), Cluster(NL, I32(), I32(), I32())); }
constexpr auto Slot(Idx<107>) { return Enum(L("Mode"), tc::EW, "Standard", "Buffered", "CRLF", "Immediate"); }
constexpr auto Slot(Idx<108>) { return Array(NL, Refnum(NL, 5)); }
constexpr auto Slot(Idx<109>) { return Cluster(L("Rectangle"), I16(L("left")), I16(L("top")), I16(L("right")), I16(L("bottom"))); }
// Has the same bytes as slot 97 but is a separate object at another address. Code that wants to
// know whether two TDs are equal must compare their content and not their pointers.
constexpr auto Slot(Idx<110>) { return Cluster(NL, Cluster(S, U32(S), U32(S))); }
constexpr auto Slot(Idx<111>) { return Refnum(NL, 9); }
constexpr auto Slot(Idx<112>) { return Cluster(NL, Boolean(), String()); }
constexpr auto Slot(Idx<113>) { return Enum(L("VIRef Reservation"), tc::EL, "No Reservation", "Reserved for Editing", "Reserved for Calling"); }
constexpr auto Slot(Idx<114>) { return Refnum8(NL, 0x2); }
constexpr auto Slot(Idx<115>) { return Enum(L("VI exec state"), tc::EL, "Bad", "Idle", "Run top level", "Running"); }
// Repeats the descriptor of slot 48 byte for byte under a second number. A change to one of them
// does not reach the other.
constexpr auto Slot(Idx<116>) { return Cluster(NL, Boolean(S), U8(S), Boolean(S), Boolean(S), Cluster(S, U32(S), U32(S)), Cluster(S, U32(S), U32(S)), String(S), Boolean(S)); }
constexpr auto Slot(Idx<117>) { return Enum(L("Print Format"), tc::EL, "Custom", "Standard", "Using Panel", "Using SubVI", "Complete"); }
constexpr auto Slot(Idx<118>) { return Enum(L("HTML Image Format"), tc::EL, "PNG", "JPEG", "GIF"); }
constexpr auto Slot(Idx<119>) { return Enum(L("Priority"), tc::EL, "invalid priority", "background priority", "normal priority", "above normal priority", "high priority", "time critical priority", "subroutine"); }
constexpr auto Slot(Idx<120>) { return Enum(L("Prefferred Execution System"), tc::EL, "invalid execution system", "user interface", "standard", "instrument i/o", "data acquisition", "other 1", "other 2", "same as caller"); }
constexpr auto Slot(Idx<121>) { return Array(NL, PathTD()); }
constexpr auto Slot(Idx<122>) { return Array(NL, Cluster(NL, PathTD(L("path")), Enum(L("type"), tc::EL, "Instrument", "Control", "CIN", "External subroutine", "Shared library", "Run-time menu", "Help file", "Palette menu"), U32(L("iState")), U16(L("iStyle")), U16(L("wStyle")), U16(L("buttons")), U32(L("viflags")), U32(L("viflags2")), Array(L("links"), U32()))); }
constexpr auto Slot(Idx<123>) { return Enum(L("ApplicationKind"), tc::EL, "invalid app kind", "Development System", "Run Time System", "Student Edition", "Embedded Quenvo"); }
constexpr auto Slot(Idx<124>) { return Enum(L("ApplicationOSTarget"), tc::EL, "invalid OS target", "Mac OS", "Windows 3.1", "Windows 95/NT", "Solaris 1", "Solaris 2", "HP-UX", "PowerMAX", "Linux", "Irix", "Rhapsody", "BeOS", "AIX", "OSF1", "VxWorks", "PharLap", "Carbon"); }
constexpr auto Slot(Idx<125>) { return Enum(L("ApplicationCPUTarget"), tc::EL, "invalid CPU target", "Motorola 68K", "PowerPC", "Intel x86", "SPARC", "PA-RISC", "MIPS", "Alpha"); }
constexpr auto Slot(Idx<126>) { return Array(NL, Cluster(NL, Cluster(L("bounds"), I16(L("left")), I16(L("top")), I16(L("right")), I16(L("bottom"))), I16(L("depth")))); }
// The literal has a count byte and a closing zero of its own, and PStrOf counts both as text. The
// stored bytes are 05, 03, the three letters and 00.
constexpr auto Slot(Idx<127>) { return RefnumStr(NL, 15, "\x03IVI\0"); }
constexpr auto Slot(Idx<128>) { return Enum(L("VI Type"), tc::EL, "invalid VI type", "Standard VI", "Control VI", "Global VI", "Polymorphic VI", "Configuration VI"); }
constexpr auto Slot(Idx<129>) { return Enum(L("VI Lock State"), tc::EL, "invalid lock state", "Not Locked", "Locked (No Password)", "Password-protected"); }
// The \0 written in the label "typedesc" makes its count byte 9 instead of 8. Without it the
// padding would give the same total length, but the bytes would differ.
constexpr auto Slot(Idx<130>) { return Cluster(L("ConPaneData"), I16(L("resID")), I16(L("permutation")), I32(L("funcode")), Array(L("termAry"), Cluster(NL, U16(L("flags")), Array(L("typedesc\0"), I16()), String(L("name"))))); }
constexpr auto Slot(Idx<131>) { return Array(NL, Cluster(NL, String(L("name")), Array(L("type desc"), I16()), String(L("flat data")))); }
constexpr auto Slot(Idx<132>) { return Cluster(L("Metrics"), U32(L("# nodes")), U32(L("# signals")), U32(L("# structures")), U32(L("# diagrams")), U32(L("diag depth")), U32(L("# controls")), U32(L("# indicators")), U32(L("# inputs")), U32(L("# outputs")), U32(L("# global reads")), U32(L("# global writes")), U32(L("# local reads")), U32(L("# local writes")), U32(L("# attr reads")), U32(L("# attr writes")), U32(L("# cins")), U32(L("# dlls")), U32(L("diagram width")), U32(L("diagram height"))); }
constexpr auto Slot(Idx<133>) { return Cluster(NL, I32(), Array(NL, String())); }
constexpr auto Slot(Idx<134>) { return RefnumStr(NL, 11, "Visoq"); }
constexpr auto Slot(Idx<135>) { return Refnum8(NL, 0x3); }
// The same descriptor as slots 0 and 293, each with its own address.
constexpr auto Slot(Idx<136>) { return Void(); }
// slots 137-236: kind-8 refnums of these class words
constexpr uint16_t kClasses137[] = {0x4, 0x6, 0x7, 0x8, 0x9, 0xa, 0xb, 0xc, 0xd, 0xe, 0xf, 0x10, 0x11, 0x12, 0x13, 0x22, 0x23, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f, 0x24, 0x25, 0x26, 0x5, 0x27, 0x28, 0x29, 0x2a, 0x2b, 0x2c, 0x4000, 0x4001, 0x4002, 0x4003, 0x4004, 0x4005, 0x4006, 0x4007, 0x4008, 0x4009, 0x400a, 0x400b, 0x400c, 0x400d, 0x400e, 0x400f, 0x4010, 0x4011, 0x4012, 0x4013, 0x4014, 0x4015, 0x4016, 0x4017, 0x4018, 0x4019, 0x401a, 0x401b, 0x401c, 0x401d, 0x401e, 0x401f, 0x4020, 0x4021, 0x4022, 0x4023, 0x4024, 0x4025, 0x4026, 0x4027, 0x4028, 0x4029, 0x402a, 0x402b, 0x402c, 0x402d, 0x402e, 0x402f, 0x4030, 0x4031, 0x4032, 0x4033, 0x4034, 0x4035, 0x4036, 0x4037, 0x4038, 0x4039, 0x403a, 0x20, 0x21};
// One template serves the whole range. The constraint keeps it away from other numbers, so a slot
// that nobody defined remains a build error instead of reading beyond the class list.
template <int N>
    requires(N >= 137 && N <= 236)
constexpr auto Slot(Idx<N>) {
    // The class word is found by position and not by a formula, as the list is not sorted. Slot
    // 176 takes index 39, which is 0x4000, and the last slot, 236, takes index 99, which is 0x21.
    return Refnum8(NL, kClasses137[N - 137]);
}
constexpr auto Slot(Idx<237>) { return Cluster(NL, I32(L("Left")), I32(L("Top"))); }
constexpr auto Slot(Idx<238>) { return Cluster(NL, U32(L("Width")), U32(L("Height"))); }
constexpr auto Slot(Idx<239>) { return Array(NL, Cluster(NL, U32(), U32())); }
constexpr auto Slot(Idx<240>) { return Cluster(NL, U8(L("Format")), U8(L("Precision"))); }
constexpr auto Slot(Idx<241>) { return Cluster(NL, U32(L("Text Color")), U32(L("BG Color"))); }
constexpr auto Slot(Idx<242>) { return Cluster(NL, U32(L("Selection Start")), U32(L("Selection End"))); }
constexpr auto Slot(Idx<243>) { return Cluster(NL, Cluster(L("Mouse Pos"), I32(L("X")), I32(L("Y"))), Cluster(L("Mouse Modifiers"), Boolean(L("Button Down")), Boolean(L("Shift Mod")), Boolean(L("Menu Mod")), Boolean(L("Option Mod")))); }
constexpr auto Slot(Idx<244>) { return Cluster(NL, I32(), I32()); }
constexpr auto Slot(Idx<245>) { return Cluster(NL, U32(), U32()); }
constexpr auto Slot(Idx<246>) { return Cluster(NL, Boolean(L("Interp.")), U32(L("Low Color")), U32(L("High Color")), Array(L("Color Array"), Cluster(NL, DBL(), U32())), U8(L("Scale Style")), Cluster(L("Format&Prec."), U8(L("Format")), U8(L("Precision"))), Cluster(L("Range"), DBL(L("Min")), DBL(L("Max")), DBL(L("Inc"))), Boolean(L("Flipped")), U8(L("Map Mode")), Boolean(L("Editable"))); }
constexpr auto Slot(Idx<247>) { return Cluster(NL, DBL(L("Minimum")), DBL(L("Maximum")), DBL(L("Increment")), DBL(L("Minor Incr")), DBL(L("Start"))); }
constexpr auto Slot(Idx<248>) { return Cluster(NL, U32(L("FG Color")), U32(L("BG Color"))); }
constexpr auto Slot(Idx<249>) { return Cluster(NL, U32(L("X Color")), U32(L("Y Color"))); }
constexpr auto Slot(Idx<250>) { return Cluster(NL, U8(L("X Scale Fit")), Cluster(L("Xo and delta X"), DBL(L("Xo")), DBL(L("delta X"))), U8(L("X style")), Cluster(L("X Format & Precision"), U8(L("X Format")), U8(L("X Precision"))), Cluster(L("X Range"), DBL(L("X Minimum")), DBL(L("X Maximum")), DBL(L("X Increment"))), Boolean(L("X Flipped")), U8(L("X Mapping Mode")), Boolean(L("X Editable"))); }
constexpr auto Slot(Idx<251>) { return Cluster(NL, DBL(L("Offset")), DBL(L("Multiplier"))); }
constexpr auto Slot(Idx<252>) { return Cluster(NL, DBL(L("Yo")), DBL(L("deltaY"))); }
constexpr auto Slot(Idx<253>) { return Cluster(NL, U8(L("Style")), Cluster(L("Format & Precision"), U8(L("Format")), U8(L("Precision"))), Cluster(L("Range"), DBL(L("Minimum")), DBL(L("Maximum")), DBL(L("Increment"))), Boolean(L("Flipped")), U8(L("Mapping")), Boolean(L("Editable"))); }
constexpr auto Slot(Idx<254>) { return Cluster(NL, U32(L("Plot Color")), U8(L("Plot Interpolation")), U8(L("Point Style")), U8(L("Line Style")), U32(L("Fill/Pt. Color")), U8(L("Line Width")), U8(L("Bar Plot Style")), I16(L("Fill To"))); }
constexpr auto Slot(Idx<255>) { return Cluster(NL, String(L("Cursor Name")), U32(L("Cursor Color")), U8(L("Cursor Style")), U8(L("Cursor Point Style")), Boolean(L("Cursor Name Visible")), Boolean(L("Allow Drag")), U32(L("Cursor Locked")), U32(L("Cursor Plot")), I32(L("Cursor Index")), Cluster(L("Cursor Position"), DBL(L("Cursor X")), DBL(L("Cursor Y")))); }
// Has the same element types in the same order as slot 255. Just two labels differ, Row and Column
// in place of Plot and Index.
constexpr auto Slot(Idx<256>) { return Cluster(NL, String(L("Cursor Name")), U32(L("Cursor Color")), U8(L("Cursor Style")), U8(L("Cursor Point Style")), Boolean(L("Cursor Name Visible")), Boolean(L("Allow Drag")), U32(L("Cursor Locked")), U32(L("Cursor Row")), I32(L("Cursor Column")), Cluster(L("Cursor Position"), DBL(L("Cursor X")), DBL(L("Cursor Y")))); }
// The element has the types of slot 255 in the same order under shorter labels, so the layout
// agrees while the descriptors do not compare equal byte for byte.
constexpr auto Slot(Idx<257>) { return Array(NL, Cluster(NL, String(L("Name")), U32(L("Color")), U8(L("Hair Style")), U8(L("Point Style")), Boolean(L("Name Visible")), Boolean(L("Trackable")), U32(L("Lock Style")), U32(L("Plot Number")), I32(L("Marker Index")), Cluster(L("Location"), DBL(L("X")), DBL(L("Y"))))); }
// Four colour elements come before the same eight element types that slot 250 has for the X scale,
// so shared handling has to skip the first four.
constexpr auto Slot(Idx<258>) { return Cluster(NL, Boolean(L("Interpolate Color")), U32(L("Low Color")), U32(L("High Color")), Array(L("Color Array"), Cluster(NL, DBL(), U32())), U8(L("Z Scale Fit")), Cluster(L("Zo and delta Z"), DBL(L("Zo")), DBL(L("delta Z"))), U8(L("Z Style")), Cluster(L("Z Format & Precision"), U8(L("Z Format")), U8(L("Z Precision"))), Cluster(L("Z Range"), DBL(L("Z Minimum")), DBL(L("Z Maximum")), DBL(L("Z Increment"))), Boolean(L("Z Flipped")), U8(L("Z Mapping Mode")), Boolean(L("Z Editable"))); }
constexpr auto Slot(Idx<259>) { return Cluster(NL, DBL(L("Cursor X")), DBL(L("Cursor Y"))); }
constexpr auto Slot(Idx<260>) { return Cluster(NL, DBL(L("Zo")), DBL(L("deltaZ"))); }
constexpr auto Slot(Idx<261>) { return Cluster(NL, DBL(L("X Minimum")), DBL(L("X Maximum")), DBL(L("X Increment"))); }
constexpr auto Slot(Idx<262>) { return Cluster(NL, DBL(L("Y Minimum")), DBL(L("Y Maximum")), DBL(L("Y Increment"))); }
constexpr auto Slot(Idx<263>) { return Cluster(NL, DBL(L("Z Minimum")), DBL(L("Z Maximum")), DBL(L("Z Increment"))); }
constexpr auto Slot(Idx<264>) { return Cluster(NL, U8(L("Y Scale Fit")), Cluster(L("Yo and delta Y"), DBL(L("Yo")), DBL(L("delta Y"))), U8(L("Y Style")), Cluster(L("Y Format & Precision"), U8(L("Y Format")), U8(L("Y Precision"))), Cluster(L("Y Range"), DBL(L("Y Minimum")), DBL(L("Y Maximum")), DBL(L("Y Increment"))), Boolean(L("Y Flipped")), U8(L("Y Mapping Mode")), Boolean(L("Y Editable"))); }
// This variant type is a bare header of 4 bytes, while the OleVariant of slot 100 has a further
// word and 6 bytes.
constexpr auto Slot(Idx<265>) { return QvVariant(); }
constexpr auto Slot(Idx<266>) { return Cluster(NL, Refnum8(L("Refnum"), 0x3), Enum(L("Relative Dir"), tc::EL, "Right", "Left", "Top", "Bottom", "Top Right", "Top Left", "Bottom Right", "Bottom Left"), Cluster(L("Offset"), I16(L("Horizontal")), I16(L("Vertical")))); }
constexpr auto Slot(Idx<267>) { return Cluster(NL, String(L("Creator")), String(L("Toolkit")), I32(L("Version"))); }
constexpr auto Slot(Idx<268>) { return Cluster(NL, Boolean(L("Interpolate Color")), U32(L("Low Color")), U32(L("High Color")), Array(L("Color Array"), Cluster(NL, DBL(), U32())), U8(L("Style")), Cluster(L("Format & Precision"), U8(L("Format")), U8(L("Precision"))), Cluster(L("Range"), DBL(L("Minimum")), DBL(L("Maximum")), DBL(L("Increment"))), Boolean(L("Flipped")), U8(L("Mapping Mode")), Boolean(L("Editable"))); }
// Byte for byte the descriptor of slot 253, stored a second time.
constexpr auto Slot(Idx<269>) { return Cluster(NL, U8(L("Style")), Cluster(L("Format & Precision"), U8(L("Format")), U8(L("Precision"))), Cluster(L("Range"), DBL(L("Minimum")), DBL(L("Maximum")), DBL(L("Increment"))), Boolean(L("Flipped")), U8(L("Mapping")), Boolean(L("Editable"))); }
// These two numbers are part of the table but give a null pointer, so code that looks up slots by
// number must check for null before reading the TD.
template <int N>
    requires(N == 270 || N == 366)
constexpr NullSlot Slot(Idx<N>) {
    return {};
}
constexpr auto Slot(Idx<271>) { return Array(NL, QvVariant()); }
constexpr auto Slot(Idx<272>) { return Refnum(NL, 13); }
// slots 273-290: arrays of kind-8 refnums of these class words
constexpr uint16_t kClasses273[] = {0x24, 0x6, 0x4, 0x12, 0x400e, 0x4023, 0x4024, 0x4010, 0x4011, 0x4037, 0x4002, 0x4039, 0x403a, 0x4001, 0x402a, 0x400f, 0x4000, 0x402c};
template <int N>
    requires(N >= 273 && N <= 290)
constexpr auto Slot(Idx<N>) {
    // Each of these wraps the 12-byte refnum in an array, which makes 22 bytes. Slot 273 takes
    // index 0, class word 0x24.
    return Array(NL, Refnum8(NL, kClasses273[N - 273]));
}
constexpr auto Slot(Idx<291>) { return Array2(NL, U32()); }
constexpr auto Slot(Idx<292>) { return Cluster(NL, String(L("Font Name")), U16(L("Size")), Boolean(L("Bold")), Boolean(L("Italic")), Boolean(L("Underline")), Boolean(L("Strikeout")), U32(L("Color"))); }
constexpr auto Slot(Idx<293>) { return Void(); }
// The same bytes as slot 44, at an address of its own.
constexpr auto Slot(Idx<294>) { return Array(NL, I16()); }
constexpr auto Slot(Idx<295>) { return Enum(L("Access Mode"), tc::EW, "read/write", "read-only", "write-only"); }
constexpr auto Slot(Idx<296>) { return Enum(L("Operation Mode"), tc::EW, "open", "open or create", "create or replace", "create or replace - no confirm", "create"); }
constexpr auto Slot(Idx<297>) { return Cluster(NL, DBL(L("Minimum")), DBL(L("Maximum")), DBL(L("Increment"))); }
// This slot has no bytes of its own. Its pointer leads into the waveform array of kind 1, so the
// slot and that array share one element descriptor.
template <int N>
    requires(N == 298)
constexpr WaveformSlot Slot(Idx<N>) {
    return {};
}
constexpr auto Slot(Idx<299>) { return Refnum8(NL, 0x2e); }
constexpr auto Slot(Idx<300>) { return Refnum8(NL, 0x2f); }
constexpr auto Slot(Idx<301>) { return Cluster(NL, Boolean(L("Control")), Boolean(L("Shift")), String(L("Key"))); }
// Labelled and unlabelled elements are mixed in one cluster. The label flag is set for each
// element separately, so a reader must test it on each of them.
constexpr auto Slot(Idx<302>) { return Cluster(NL, I32(), Array(NL, Cluster(NL, U32(), String(), U32(S), U32(S)))); }
constexpr auto Slot(Idx<303>) { return Cluster(NL, I32(), U32(S), U32(S), Array(NL, Cluster(NL, U32(), I32(), String(), U32(S), U32(S)))); }
// slots 304-308: kind-8 refnums of these class words
constexpr uint16_t kClasses304[] = {0x30, 0x31, 0x32, 0x33, 0x34};
template <int N>
    requires(N >= 304 && N <= 308)
constexpr auto Slot(Idx<N>) {
    return Refnum8(NL, kClasses304[N - 304]);
}
constexpr auto Slot(Idx<309>) { return Cluster(NL, Cluster(NL, String(), String(), U32(), PathTD())); }
// Has the four types of the inner cluster of slot 309, here with labels and without the enclosing
// cluster.
constexpr auto Slot(Idx<310>) { return Cluster(L("Browse Options"), String(L("Prompt")), String(L("Match Pattern")), U32(L("Mode")), PathTD(L("Start Path"))); }
constexpr auto Slot(Idx<311>) { return Refnum(NL, 16); }
constexpr auto Slot(Idx<312>) { return Array(NL, Refnum(NL, 16)); }
// Continues the class words that end at 0x403a in the list for slots 137 to 236. The next ones are
// spread over slots 330, 332 to 339, 347 and 362 to 364, so slot and class word do not advance
// together.
constexpr auto Slot(Idx<313>) { return Refnum8(NL, 0x403b); }
// Channel classes 1 to 4 are in slots 314 to 317, while class 0 is in slot 98.
constexpr auto Slot(Idx<314>) { return DAQChannel(NL, 1); }
constexpr auto Slot(Idx<315>) { return DAQChannel(NL, 2); }
constexpr auto Slot(Idx<316>) { return DAQChannel(NL, 3); }
constexpr auto Slot(Idx<317>) { return DAQChannel(NL, 4); }
constexpr auto Slot(Idx<318>) { return Enum(L("FlowpostMode"), tc::EL, "No Flowpost", "Publish", "Subscribe", "Publish & Subscribe"); }
constexpr auto Slot(Idx<319>) { return Cluster(NL, DBL(), DBL(), Array(NL, U8()), I32()); }
constexpr auto Slot(Idx<320>) { return Cluster(NL, Enum(L("Code"), tc::EL, "Invalid Status", "Unconnected", "Active", "Idle", "Error", "Connecting"), String(L("Text"))); }
// slots 321-323: kind-8 refnums of these class words
constexpr uint16_t kClasses321[] = {0x35, 0x36, 0x37};
template <int N>
    requires(N >= 321 && N <= 323)
constexpr auto Slot(Idx<N>) {
    return Refnum8(NL, kClasses321[N - 321]);
}
// The array whose element is the refnum of slot 322. The element is a copy inside this TD and not
// a pointer to that slot.
constexpr auto Slot(Idx<324>) { return Array(NL, Refnum8(NL, 0x36)); }
constexpr auto Slot(Idx<325>) { return Enum(L("Page Enabled State"), tc::EL, "Page Enabled", "Page Disabled", "Page Disabled & Grayed"); }
constexpr auto Slot(Idx<326>) { return Enum(L("Tab Size"), tc::EL, "Size Tabs To Text", "Size All Tabs to Widest Tab", "FixedTab Size"); }
constexpr auto Slot(Idx<327>) { return Enum(L("Conpane Wiring Rule"), tc::EW, "Invalid Wire Rule", "Required", "Recommended", "Optional"); }
constexpr auto Slot(Idx<328>) { return Refnum8(NL, 0x38); }
constexpr auto Slot(Idx<329>) { return Cluster(L("Wizard Data"), I32(L("Wizard ID")), I32(L("Wizard Version")), I32(L("Wizard Data Version")), String(L("Wizard Data String"))); }
constexpr auto Slot(Idx<330>) { return Refnum8(NL, 0x403c); }
constexpr auto Slot(Idx<331>) { return Enum(L("Scale Mode"), tc::EW, "No Scaling", "Scale All Objects", "Scale Single Object"); }
// slots 332-339: kind-8 refnums of these class words
constexpr uint16_t kClasses332[] = {0x403d, 0x403e, 0x403f, 0x4040, 0x4041, 0x4042, 0x4043, 0x4044};
template <int N>
    requires(N >= 332 && N <= 339)
constexpr auto Slot(Idx<N>) {
    // Slot 332 takes index 0, class word 0x403d, and slot 339 takes index 7, class word 0x4044.
    return Refnum8(NL, kClasses332[N - 332]);
}
constexpr auto Slot(Idx<340>) { return Enum(L("Typedef Type"), tc::EL, "not a typedef", "typedef", "strict typedef"); }
constexpr auto Slot(Idx<341>) { return Array(NL, Refnum8(NL, 0x403c)); }
constexpr auto Slot(Idx<342>) { return Cluster(NL, U32(L("Major Color")), U32(L("Minor Color"))); }
constexpr auto Slot(Idx<343>) { return Cluster(NL, I32(), I32(), I32(), I32(), Array(NL, Cluster(NL, I32(), Cluster(NL, I16(), I16())))); }
// The label stands behind the inner String TD: 6 + 8 + 16 = 30 bytes. It labels the refnum, while
// the String itself has none.
constexpr auto Slot(Idx<344>) { return RefnumOf(L("Notifier Refnum"), 17, String()); }
constexpr auto Slot(Idx<345>) { return RefnumOf(L("Queue Refnum"), 18, String()); }
constexpr auto Slot(Idx<346>) { return Array(NL, RefnumOf(L("Notifier Refnum"), 17, String())); }
constexpr auto Slot(Idx<347>) { return Refnum8(NL, 0x4045); }
constexpr auto Slot(Idx<348>) { return Array(NL, Cluster(NL, I16(L("Vertical")), I16(L("Horizontal")))); }
constexpr auto Slot(Idx<349>) { return Cluster(NL, I32(L("Row")), I32(L("Column"))); }
constexpr auto Slot(Idx<350>) { return Array(NL, Cluster(NL, U32(L("Device ID")), String(L("Device Name")))); }
constexpr auto Slot(Idx<351>) { return Refnum(NL, 19); }
constexpr auto Slot(Idx<352>) { return Cluster(NL, I32(), Array(NL, Cluster(NL, I32(), I32(), I32(), I32(), I32(), String())), Cluster(NL, I32(), I32(), I32())); }
constexpr auto Slot(Idx<353>) { return Cluster(NL, I32(), Array(NL, Cluster(NL, U32(), String()))); }
constexpr auto Slot(Idx<354>) { return Cluster(NL, I32(), Array(NL, Cluster(NL, U32(), I32(), String()))); }
constexpr auto Slot(Idx<355>) { return Array(NL, Cluster(NL, String(L("VI Name")), String(L("Remote")), Cluster(L("dataout"), U32(L("t0")), U32(L("dt")), Array(L("bytes"), U32())), Cluster(L("datain"), U32(L("t0")), U32(L("dt")), Array(L("bytes"), U32())))); }
constexpr auto Slot(Idx<356>) { return Array(NL, Cluster(NL, String(L("VI Name")), String(L("Remote")), I32(L("status")), U32(L("create time")), U32(L("status time")), U32(L("ctrlend time")))); }
// The label belongs to the named TD on the outside and so comes after the complete enum, which has
// no label itself. The thirteen items are numbered by their order.
constexpr auto Slot(Idx<357>) { return NamedTD(L("Event Type"), "qveventtype.ctl", Enum(NL, tc::EL, "Null", "Timeout", "Value Changed", "Panel Closing", "App Exiting", "Menu Selection (User)", "Menu Selection (App)", "Mouse Down", "Mouse Up", "Mouse Move", "Key Down", "Key Repeat", "Key Up")); }
constexpr auto Slot(Idx<358>) { return Cluster(NL, Boolean(L("Shift")), Boolean(L("Ctrl")), Boolean(L("Alt")), Boolean(L("Cmd")), Boolean(L("Opt"))); }
constexpr auto Slot(Idx<359>) { return Cluster(NL, Boolean(L("Num Pad")), Boolean(L("Menu Key"))); }
constexpr auto Slot(Idx<360>) { return Cluster(NL, Boolean(L("Double Click")), Boolean(L("Menu Key"))); }
// The 35 items are told apart by position alone. Counting from 0, F1 is item 23 and F12 is item
// 34, so a new key can be added only at the end without moving the others.
constexpr auto Slot(Idx<361>) { return NamedTD(NL, "eventvkey.ctl", Enum(NL, tc::EW, "ASCII", "Enter", "Shift", "Ctrl", "Alt", "Cmd", "Opt", "Caps", "NumLock", "Clear", "Break", "Up", "Down", "Left", "Right", "Insert", "Delete", "Home", "End", "PageUp", "PageDown", "Escape", "Help", "F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10", "F11", "F12")); }
// slots 362-364: kind-8 refnums of these class words
constexpr uint16_t kClasses362[] = {0x4046, 0x4047, 0x4048};
template <int N>
    requires(N >= 362 && N <= 364)
constexpr auto Slot(Idx<N>) {
    return Refnum8(NL, kClasses362[N - 362]);
}
// Has the same label as slot 326 but different item texts, so a label is not enough to identify a
// slot.
constexpr auto Slot(Idx<365>) { return Enum(L("Tab Size"), tc::EL, "Size Tabs To Contents", "Size All Tabs to Largest Tab", "Fixed Tab Size"); }

// ---- the table ----
template <int N>
constexpr auto kSlot = Slot(Idx<N>{});

// Turns a slot number into the address stored in the table. It decides by the type that Slot
// returns, so a marker type never causes a kSlot object to be made for its number.
template <int N>
constexpr const TD* SlotPtr() {
    using T = decltype(Slot(Idx<N>{}));
    if constexpr (std::is_same_v<T, NullSlot>)
        return nullptr;
    else if constexpr (std::is_same_v<T, WaveformSlot>)
        return kWaveformArray<1>.b + 10;  // the array's element TD: 6 + 4 x 1 dimension
    else
        return kSlot<N>.b;
}

// The index sequence is expanded in ascending order, so entry i holds the pointer for slot i.
// Every number below the table's size must have a Slot overload, otherwise this does not compile.
template <size_t... I>
constexpr std::array<const TD*, sizeof...(I)> MakeTable(std::index_sequence<I...>) {
    return {SlotPtr<static_cast<int>(I)>()...};
}

// Every slot has its TD; two say null.
template <size_t... I>
constexpr int32_t NullSlots(std::index_sequence<I...>) {
    // Looks at the return types and calls no Slot function. Each true adds 1 to the sum.
    constexpr bool kNull[] = {std::is_same_v<decltype(Slot(Idx<static_cast<int>(I)>{})), NullSlot>...};
    int32_t n = 0;
    for (bool b : kNull) n += b;
    return n;
}
// Fails the build if a slot is made null, or a null one filled, without this number being changed
// as well. It checks how many there are and not which ones.
static_assert(NullSlots(std::make_index_sequence<kBuiltinTDCount>{}) == 2);

}  // namespace

// The table is a compile-time constant, so no code has to run to fill it and it can be used during
// the start-up of other parts. It holds pointers only; the bytes are in the separate slot objects.
constexpr std::array<const TD*, kBuiltinTDCount> BuiltinTDs = MakeTable(std::make_index_sequence<kBuiltinTDCount>{});

// Entry i belongs to waveform kind i + 1. The first entry is the array that slot 298 points into,
// 10 bytes before that slot's address.
constexpr std::array<const TD*, 4> BuiltinWaveformArrayTDs = {kWaveformArray<1>.b, kWaveformArray<2>.b,
                                                               kWaveformArray<3>.b, kWaveformArray<4>.b};
