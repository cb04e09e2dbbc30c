// Values for the tests of the format and scan slots: a TD and data per value
// at addresses that stay put, and the argument block of them. Strings and
// paths are real handles, disposed (whatever the slot left in their
// variable) when the values go.
#pragma once
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "mgsource/memory.h"
#include "mgsource/pathmgr.h"
#include "qvsource/exec/strgsupp.h"
#include "tests/tdbuild.h"

// A TD of a code with no fields.
inline tdb::B LeafTD(uint8_t code) { return tdb::B{4, 0, code, 0}; }

class StrgValues {
  public:
    StrgValues() = default;
    StrgValues(const StrgValues&) = delete;
    StrgValues& operator=(const StrgValues&) = delete;
    ~StrgValues() { Clear(); }

    void Clear() {
        for (size_t i = 0; i < data_.size(); ++i) {
            uint8_t code = TDCode(TDSkipNamed(tds_[i].data()).Get());
            void* h = nullptr;
            if (data_[i].size() >= sizeof h) memcpy(&h, data_[i].data(), sizeof h);
            if (code == tc::String || code == tc::DAQChannel) DSDisposeHandle(static_cast<UHandle>(h));
            if (code == tc::Path && h) FDisposePath(static_cast<Path>(h));
        }
        tds_.clear();
        data_.clear();
    }

    StrgValues& Add(const tdb::B& td, const void* bytes, size_t n) {
        tds_.push_back(td);
        data_.emplace_back(static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + n);
        if (data_.back().empty()) data_.back().push_back(0);
        return *this;
    }
    template <class T>
    StrgValues& Num(uint8_t code, T v) {
        return Add(LeafTD(code), &v, sizeof v);
    }
    // An extended value (10 bytes), or a complex one of two.
    StrgValues& Ext(long double v, uint8_t code = tc::EXT) {
        uint8_t b[10];
        memcpy(b, &v, 10);
        return Add(LeafTD(code), b, 10);
    }
    StrgValues& Cxt(long double re, long double im) {
        uint8_t b[20];
        memcpy(b, &re, 10);
        memcpy(b + 10, &im, 10);
        return Add(LeafTD(tc::CXT), b, 20);
    }
    StrgValues& Str(const std::string& s, uint8_t code = tc::String) {
        LStrHandle h = reinterpret_cast<LStrHandle>(DSNewHandle(static_cast<int32_t>(s.size()) + 4));
        (*h)->cnt = static_cast<int32_t>(s.size());
        memcpy((*h)->str, s.data(), s.size());
        return Add(code == tc::DAQChannel ? tdb::DAQ(0) : tdb::Str(), &h, sizeof h);
    }
    StrgValues& NullStr() {
        LStrHandle h = nullptr;
        return Add(tdb::Str(), &h, sizeof h);
    }
    StrgValues& Slice(const std::string& s) {
        slices_.push_back(s);
        StrSlice sl{reinterpret_cast<const uint8_t*>(slices_.back().data()), static_cast<int32_t>(s.size()), 1};
        return Add(LeafTD(tc::StrSlice), &sl, sizeof sl);
    }
    StrgValues& PathOf(const std::string& text) {
        Path p = nullptr;
        FTextToPath(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int32_t>(text.size()), &p);
        return Add(LeafTD(tc::Path), &p, sizeof p);
    }
    StrgValues& NullPath() {
        Path p = nullptr;
        return Add(LeafTD(tc::Path), &p, sizeof p);
    }
    StrgValues& Enum(uint8_t code, const std::vector<std::string>& items, uint32_t index) {
        int32_t size = code == tc::EB ? 1 : code == tc::EW ? 2 : 4;
        return Add(tdb::Enum(code, items), &index, static_cast<size_t>(size));
    }
    StrgValues& Bool(bool b) {
        uint8_t v = b ? 1 : 0;
        return Add(LeafTD(tc::Boolean), &v, 1);
    }
    // A DBL (or SGL) with units: entries {unit row code, exponent}.
    StrgValues& UnitDbl(const std::vector<std::pair<int, int>>& entries, double v) {
        return Add(tdb::Unit(tc::DBLUnit, entries), &v, sizeof v);
    }
    // A TD and value of any layout.
    StrgValues& Raw(const tdb::B& td, const std::vector<uint8_t>& data) { return Add(td, data.data(), data.size()); }

    int32_t N() const { return static_cast<int32_t>(data_.size()); }
    void* Data(size_t i) { return data_[i].data(); }
    const TD* Td(size_t i) const { return tds_[i].data(); }
    LStrHandle StrAt(size_t i) const {
        LStrHandle h;
        memcpy(&h, data_[i].data(), sizeof h);
        return h;
    }
    Path PathAt(size_t i) const {
        Path p;
        memcpy(&p, data_[i].data(), sizeof p);
        return p;
    }
    // The argument block of all values, made afresh (index word 0).
    FormatArgBlock* Block() {
        block_.assign(4 + 8 * data_.size(), 0);
        for (size_t i = 0; i < data_.size(); ++i) {
            FormatArgPair p{tds_[i].data(), data_[i].data()};
            memcpy(block_.data() + 4 + 8 * i, &p, sizeof p);
        }
        return reinterpret_cast<FormatArgBlock*>(block_.data());
    }
    int32_t Index() const {
        int32_t v = 0;
        if (block_.size() >= 4) memcpy(&v, block_.data(), 4);
        return v;
    }

  private:
    std::deque<tdb::B> tds_;
    std::deque<std::vector<uint8_t>> data_;
    std::deque<std::string> slices_;
    std::vector<uint8_t> block_;
};

// Volts (kg m^2 s^-3 A^-1) and seconds, as unit TD entries.
inline const std::vector<std::pair<int, int>> kVoltUnit = {{2, -3}, {3, 2}, {4, 1}, {5, -1}};
inline const std::vector<std::pair<int, int>> kSecondUnit = {{2, 1}};

// While one lives, the largest block asked of the memory zones is kept.
class LargestBlock {
  public:
    LargestBlock() {
        static const MemAllocator tracking = {
            [](size_t n) -> void* {
                Note(n);
                return malloc(n);
            },
            [](void* p, size_t n) -> void* {
                Note(n);
                return realloc(p, n);
            },
            free};
        Max() = 0;
        MemSetAllocator(&tracking);
    }
    ~LargestBlock() { MemSetAllocator(nullptr); }
    LargestBlock(const LargestBlock&) = delete;
    LargestBlock& operator=(const LargestBlock&) = delete;
    size_t Largest() const { return Max(); }

  private:
    static std::atomic<size_t>& Max() {
        static std::atomic<size_t> m{0};
        return m;
    }
    static void Note(size_t n) {
        size_t m = Max();
        while (n > m && !Max().compare_exchange_weak(m, n)) {
        }
    }
};
