// The token scanner on outside strings and lists: byte 0 holds the
// empty-token flag (bit 0), byte 1 the delimiter count (0-3) and byte 2
// the operator count (0-6); each list text is a length byte (0-4) and its
// bytes; the rest (at most 256 bytes) is the string. The calls fed back
// with their offsets give the same tokens with and without a cache; a
// cache built for these lists, then used with other lists, gives indices
// inside them and reads nothing outside.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzzsupport.h"
#include "mgsource/memory.h"
#include "qvsource/exec/tokenscan.h"

// Feeds one fuzz input to ScanStringForTokens again and again, each call starting at the offset
// the last one gave. LLVMFuzzerTestOneInput builds the delimiter and operator lists and the string
// as handles. Scan then runs every step twice, without and with a cache, and the two results must
// match. After that the same cache object, filled by the first loop, goes into a second loop with
// changed operators, so stale cache contents are put to use. The cache must therefore outlive both
// loops and is freed after them.
const char* const kFuzzModel = "token scanner";

namespace {

// Builds the array by hand: a 4-byte count, then one 4-byte string handle per item, so item 2 sits
// at byte 12. The caller owns the result and frees it with FreeList.
ArrayHandle ListOf(const std::vector<std::string>& items) {
    ArrayHandle h = reinterpret_cast<ArrayHandle>(DSNewHClr(4 + 4 * static_cast<int32_t>(items.size())));
    if (!h) return nullptr;
    (*h)->dimSize[0] = static_cast<int32_t>(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        UHandle s = DSNewHandle(4 + static_cast<int32_t>(items[i].size()));
        // The block came cleared, so a string that could not be allocated leaves a null handle in
        // its slot.
        if (!s) continue;
        reinterpret_cast<LStr*>(*s)->cnt = static_cast<int32_t>(items[i].size());
        std::memcpy(*s + 4, items[i].data(), items[i].size());
        std::memcpy(reinterpret_cast<uint8_t*>(*h) + 4 + 4 * i, &s, 4);
    }
    return h;
}

// The strings go first, since their handles can be read only while the array block still exists.
void FreeList(ArrayHandle h) {
    if (!h) return;
    for (int32_t i = 0; i < (*h)->dimSize[0]; ++i) {
        UHandle s;
        std::memcpy(&s, reinterpret_cast<uint8_t*>(*h) + 4 + 4 * i, 4);
        DSDisposeHandle(s);
    }
    DSDisposeHandle(reinterpret_cast<UHandle>(h));
}

void FreeCache(TokenCache* c) {
    DSDisposeHandle(c->delimIndex);
    DSDisposeHandle(c->opIndex);
    DSDisposeHandle(c->tables);
    *c = TokenCache{nullptr, nullptr, nullptr, 0};
}

struct Call {
    std::string token;
    int32_t index, offset;
    MgErr err;
};

Call Scan(LStrHandle s, ArrayHandle d, ArrayHandle o, int32_t offset, bool empty, TokenCache* cache) {
    LStrHandle token = nullptr;
    // 99 lies above any operator index (at most 5), so a scan that returns no error without
    // setting the index fails the range check.
    Call c{"", 99, offset, noErr};
    c.err = ScanStringForTokens(s, d, o, &c.offset, empty, &token, &c.index, cache);
    // The token is copied out before its handle is disposed.
    if (token) c.token.assign(reinterpret_cast<const char*>((*token)->str), static_cast<size_t>((*token)->cnt));
    DSDisposeHandle(reinterpret_cast<UHandle>(token));
    return c;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzStartEngine([](const char*) {});
    MemSetAllocator(&kBoardAllocator);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3 || size > 512) return 0;
    FuzzInput in(data, size);
    bool empty = in.Byte() & 1;
    int nd = in.Byte() % 4, no = in.Byte() % 7;
    size_t at = 3;
    auto text = [&] {
        std::string t;
        if (at >= size) return t;
        // A length byte of 7 gives 7 % 5 = 2 bytes; near the end of the input the text just comes
        // out shorter.
        size_t len = data[at++] % 5;
        for (; len > 0 && at < size; --len) t += static_cast<char>(data[at++]);
        return t;
    };
    std::vector<std::string> delims, ops;
    for (int i = 0; i < nd; ++i) delims.push_back(text());
    for (int i = 0; i < no; ++i) ops.push_back(text());
    std::string str(reinterpret_cast<const char*>(data + (at < size ? at : size)), size - (at < size ? at : size));
    if (str.size() > 256) str.resize(256);

    ArrayHandle d = nd ? ListOf(delims) : nullptr, o = no ? ListOf(ops) : nullptr;
    LStrHandle s = reinterpret_cast<LStrHandle>(DSNewHandle(4 + static_cast<int32_t>(str.size())));
    if (!s || (nd && !d) || (no && !o)) {
        DSDisposeHandle(reinterpret_cast<UHandle>(s));
        FreeList(d);
        FreeList(o);
        return 0;
    }
    (*s)->cnt = static_cast<int32_t>(str.size());
    std::memcpy((*s)->str, str.data(), str.size());

    TokenCache cache{nullptr, nullptr, nullptr, 0};
    int32_t offset = 0;
    // With empty tokens allowed the offset may stand still, so the cap of 300 is what ends such a
    // run.
    for (int call = 0; call < 300; ++call) {
        Call plain = Scan(s, d, o, offset, empty, nullptr);
        Call cached = Scan(s, d, o, offset, empty, &cache);
        if (plain.err || cached.err) break;  // out of memory
        Expect(plain.token == cached.token, "cached token differs");
        Expect(plain.index == cached.index, "cached index differs");
        Expect(plain.offset == cached.offset, "cached offset differs");
        Expect(plain.index >= -2 && plain.index < no, "index outside the operators");
        if (plain.index == kTokenNone || plain.offset < 0) break;
        Expect(plain.offset > offset || (empty && plain.offset >= offset), "offset did not move on");
        offset = plain.offset;
    }

    // The same cache with other lists: one operator fewer, changed texts.
    std::vector<std::string> other = ops;
    // With 6 operators before, index 5 was valid; now 4 is the highest, so an index left over in
    // the cache shows up.
    if (!other.empty()) other.pop_back();
    for (std::string& t : other) t += "x";
    ArrayHandle o2 = other.empty() ? nullptr : ListOf(other);
    offset = 0;
    // A null o2 is right when no operators are left; otherwise it means a failed allocation and
    // the loop is skipped.
    for (int call = 0; call < 300 && (other.empty() || o2); ++call) {
        Call c = Scan(s, d, o2, offset, empty, &cache);
        if (c.err) break;
        Expect(c.index >= -2 && c.index < static_cast<int32_t>(other.size()), "index outside the other operators");
        if (c.index == kTokenNone || c.offset < 0) break;
        offset = c.offset;
    }
    FreeCache(&cache);
    FreeList(o2);
    FreeList(d);
    FreeList(o);
    DSDisposeHandle(reinterpret_cast<UHandle>(s));
    return 0;
}
