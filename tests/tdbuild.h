// TDs written by the tests: each builder lays out one TD as its bytes, in
// native order or (with Big) in standard order, so that a test states the
// TD it means and the bytes it expects side by side.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "qvsource/data/datatype.h"

namespace tdb {

using B = std::vector<uint8_t>;
// A label: none, or a text (an empty text is the flag with an empty label).
using Lab = std::optional<std::string>;

// The byte order of what the builders write: native unless a Big lives.
inline bool& BigOrder() {
    // A static inside an inline function is one flag for the whole program, so all files that
    // include this header share the same order.
    static bool big = false;
    return big;
}
// The member initializer saves the old order before the constructor body sets the new one, so
// nested objects unwind correctly. The order is read while bytes are being written and finished
// TDs aren't converted, so a whole TD has to be built within one lifetime.
struct Big {
    bool saved = BigOrder();
    Big() { BigOrder() = true; }
    ~Big() { BigOrder() = saved; }
};

// Keeps the low 16 bits: 0x1234 becomes 34 12 in native order and 12 34 in standard order. The
// native branch writes the low byte first, so it fits little-endian hosts.
inline B W16(uint32_t v) {
    if (BigOrder()) return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
}
inline B W32(int32_t s) {
    // Going through unsigned keeps the shifts well defined for negative values; -1 becomes four FF
    // bytes.
    uint32_t v = static_cast<uint32_t>(s);
    if (BigOrder())
        return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                static_cast<uint8_t>(v)};
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}
inline B Raw(std::initializer_list<int> bytes) {
    B b;
    for (int x : bytes) b.push_back(static_cast<uint8_t>(x));
    return b;
}
// A short string padded to even with a zero byte.
inline B PStrPadded(const std::string& s) {
    // "a" gives 01 61, "ab" gives 02 61 62 00 and an empty text gives 00 00. The length is a
    // single byte, so texts have to stay within 255 characters.
    B b;
    b.reserve(s.size() + 2);
    b.push_back(static_cast<uint8_t>(s.size()));
    for (char c : s) b.push_back(static_cast<uint8_t>(c));
    if (b.size() % 2) b.push_back(0);
    return b;
}
inline B Cat(std::initializer_list<B> parts) {
    B out;
    for (const B& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
inline B CatAll(const std::vector<B>& parts) {
    B out;
    for (const B& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Header, the fields and inner TDs, then the label; extra flag bits beside
// the label flag.
inline B Make(uint8_t code, const B& body, const Lab& label = {}, uint8_t flags = 0) {
    // An empty label isn't the same as none: it adds the two bytes 00 00 and sets the label flag.
    B lab = label ? PStrPadded(*label) : B{};
    uint8_t f = static_cast<uint8_t>(flags | (label ? kTDLabelFlag : 0));
    // The size word counts the whole TD, its own 4-byte header included: I32("a") is 4 + 0 + 2 =
    // 6. It has 16 bits, so a TD above 65535 bytes can't be stated this way.
    B out = W16(static_cast<uint32_t>(4 + body.size() + lab.size()));
    // Code and flags trade places between the orders, as the two halves of one 16-bit word would.
    // In native order the flags are byte 3, which some tests patch directly.
    if (BigOrder()) {
        out.push_back(f);
        out.push_back(code);
    } else {
        out.push_back(code);
        out.push_back(f);
    }
    out.insert(out.end(), body.begin(), body.end());
    out.insert(out.end(), lab.begin(), lab.end());
    return out;
}

inline B Leaf(uint8_t code, const Lab& l = {}) { return Make(code, {}, l); }
inline B I8(const Lab& l = {}) { return Leaf(tc::I8, l); }
inline B I16(const Lab& l = {}) { return Leaf(tc::I16, l); }
inline B I32(const Lab& l = {}) { return Leaf(tc::I32, l); }
inline B U8(const Lab& l = {}) { return Leaf(tc::U8, l); }
inline B U16(const Lab& l = {}) { return Leaf(tc::U16, l); }
inline B U32(const Lab& l = {}) { return Leaf(tc::U32, l); }
inline B SGL(const Lab& l = {}) { return Leaf(tc::SGL, l); }
inline B DBL(const Lab& l = {}) { return Leaf(tc::DBL, l); }
inline B EXT(const Lab& l = {}) { return Leaf(tc::EXT, l); }
inline B Bool(const Lab& l = {}) { return Leaf(tc::Boolean, l); }
inline B Void(const Lab& l = {}) { return Leaf(tc::Void, l); }
inline B Variant(const Lab& l = {}) { return Leaf(tc::QvVariant, l); }
// String-like codes with their length word (-1 variable).
inline B Str(int32_t length = -1, const Lab& l = {}, uint8_t code = tc::String) { return Make(code, W32(length), l); }
// The older form has no length word, so an unlabelled one is 4 bytes where Str gives 8.
inline B OldStr(const Lab& l = {}, uint8_t code = tc::String) { return Make(code, {}, l); }
// The channel class stays in native order in both byte orders.
inline B DAQ(int32_t channelClass, const Lab& l = {}) {
    // The class bytes go through Raw, which ignores the byte order, while the length word before
    // them follows it.
    return Make(tc::DAQChannel, Cat({W32(-1), Raw({channelClass & 0xFF, (channelClass >> 8) & 0xFF})}), l);
}
inline B AZH(uint32_t type, const Lab& l = {}) { return Make(tc::AZHandle, W16(type), l); }
// The names are packed without padding of their own, and one zero byte evens out the whole list:
// {"a", "b"} needs none, {"ab"} needs one.
inline B Enum(uint8_t code, const std::vector<std::string>& items, const Lab& l = {}) {
    B body = W16(static_cast<uint32_t>(items.size()));
    size_t start = body.size();
    for (const auto& s : items) {
        body.push_back(static_cast<uint8_t>(s.size()));
        for (char c : s) body.push_back(static_cast<uint8_t>(c));
    }
    if ((body.size() - start) % 2) body.push_back(0);
    return Make(code, body, l);
}
inline B Unit(uint8_t code, const std::vector<std::pair<int, int>>& entries, const Lab& l = {}) {
    B body = W16(static_cast<uint32_t>(entries.size()));
    // The cast keeps the low 16 bits of each number, so -1 is written as FFFF.
    for (auto [c, e] : entries) body = Cat({body, W16(static_cast<uint16_t>(c)), W16(static_cast<uint16_t>(e))});
    return Make(code, body, l);
}
// Dimension count, one 32-bit word for each dimension, then the element TD: Arr(I32()) is 4 + 2 +
// 4 + 4 = 14 bytes.
inline B Arr(const B& elem, const std::vector<int32_t>& dims = {-1}, const Lab& l = {}, uint8_t code = tc::Array) {
    B body = W16(static_cast<uint32_t>(dims.size()));
    for (int32_t d : dims) body = Cat({body, W32(d)});
    return Make(code, Cat({body, elem}), l);
}
inline B Clu(const std::vector<B>& elems, const Lab& l = {}, uint8_t code = tc::Cluster) {
    return Make(code, Cat({W16(static_cast<uint32_t>(elems.size())), CatAll(elems)}), l);
}
inline B Ref(uint32_t kind, const Lab& l = {}) { return Make(tc::Refnum, W16(kind), l); }
inline B RefOf(uint32_t kind, const B& inner, const Lab& l = {}) { return Make(tc::Refnum, Cat({W16(kind), inner}), l); }
inline B RefStr(uint32_t kind, const std::string& s, const Lab& l = {}) {
    return Make(tc::Refnum, Cat({W16(kind), PStrPadded(s)}), l);
}
// Class 1 has nothing after its class word, so a block passed for it is dropped. Other classes
// carry one, a Void TD by default.
inline B Ref8(uint32_t cls, const B& block = Void(), const Lab& l = {}) {
    return Make(tc::Refnum, Cat({W16(8), W16(cls), cls == 1 ? B{} : block}), l);
}
// The name belongs to the body and comes before the inner TD. The label is separate and ends the
// outer TD.
inline B Named(const std::string& name, const B& inner, const Lab& l = {}, int32_t word = 0) {
    return Make(tc::Named, Cat({W32(word), PStrPadded(name), inner}), l);
}
// The count word comes from terms alone and flags isn't checked against it. Pass one flag word for
// each terminal, or a reader takes the bytes that follow at the wrong offsets.
inline B ConPane(const std::vector<uint16_t>& flags, const std::vector<B>& terms, uint16_t pane = 0,
                 const Lab& l = {}) {
    B body = Cat({W16(static_cast<uint32_t>(terms.size())), W16(pane)});
    for (uint16_t f : flags) body = Cat({body, W16(f)});
    return Make(tc::ConPane, Cat({body, CatAll(terms)}), l);
}
inline B Wrap(uint8_t code, const B& inner, const Lab& l = {}) { return Make(code, inner, l); }
inline B Fixed(int32_t count, const Lab& l = {}) { return Make(tc::FixedBlock, W32(count), l); }
inline B Opaque(int32_t count, int16_t align, const Lab& l = {}) {
    return Make(tc::OpaqueBlock, Cat({W32(count), W16(static_cast<uint16_t>(align))}), l);
}
inline B Ole(uint32_t kind = 1, const Lab& l = {}) { return Make(tc::OleVariant, W16(kind), l); }
inline B F2(int32_t word, const Lab& l = {}) { return Make(tc::CodeF2, W32(word), l); }
// A waveform's inner cluster (t0, dt, samples, error, hi res t0, attributes), and the WDT around one.
inline B WaveformCluster(int kind) {
    B samples = kind == 2 ? Arr(I16(), {-1}, "Y") : kind == 3 ? Arr(U8(), {-1, -1}, "Bus") : Arr(DBL(), {-1}, "Y");
    // Kind 3 differs in two places, the spelling "dT" and the two-dimensional "Bus" samples. Kinds
    // other than 2 and 3 get DBL samples.
    return Clu({DBL("t0"), DBL(kind == 3 ? "dT" : "dt"), samples, Clu({Bool("status"), I32("code"), Str(-1, "source")}, "error"),
                Clu({DBL(), DBL()}, "hi res t0"), Variant("attributes")});
}
// The kind word and the cluster are independent here, so the caller has to pass the same kind to
// both.
inline B WDT(int kind, const B& inner) { return Make(tc::WDT, Cat({W16(static_cast<uint32_t>(kind)), inner})); }

// Points into the vector's own storage. A temporary may be passed, but the pointer is good only
// until the end of that full expression.
inline const TD* P(const B& b) { return b.data(); }
inline TD* P(B& b) { return b.data(); }

}  // namespace tdb
