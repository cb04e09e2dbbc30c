// VI flex data: the exact bytes of small blocks, the tags as they read
// back, blocks made by the independent encoder read, written and read
// again, random values through writer and reader, malformed blocks,
// types that cannot be written, allocation failures, and the variant
// operations and the export built on them.
#include <gtest/gtest.h>
#include <dlfcn.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "mgsource/memory.h"
#include "mgsource/mgerrors.h"
#include "qvsource/data/builtintd.h"
#include "qvsource/data/datahooks.h"
#include "qvsource/data/dataops.h"
#include "qvsource/data/measuredata.h"
#include "qvsource/data/qvvariant.h"
#include "qvsource/data/qvvariantiface.h"
#include "qvsource/data/tblstr.h"
#include "qvsource/data/viflexdata.h"
#include "tests/datagen.h"
#include "tests/tdbuild.h"
#include "tests/testsupport.h"

namespace {

using Bytes = std::vector<uint8_t>;
const TD* const kI16 = BuiltinTDs[2];
const TD* const kI32 = BuiltinTDs[3];
const TD* const kDBL = BuiltinTDs[10];
const TD* const kBool = BuiltinTDs[16];
const TD* const kVariantTD = BuiltinTDs[265];

// Little-endian block pieces.
struct Form {
    // The item's bytes alone, starting at its tag. Block() puts the length word in front, so cases
    // can also join bare items or embed one in another.
    Bytes b;
    Form& U16(uint32_t v) {
        // Low byte first, and just the low 16 bits are kept: 0x0102 goes in as 02 01.
        b.push_back(static_cast<uint8_t>(v));
        b.push_back(static_cast<uint8_t>(v >> 8));
        return *this;
    }
    // The wide parameter lets callers pass size sums without a cast. The value is cut to 32 bits,
    // so -1 becomes FF FF FF FF and a negative size can be placed in a malformed block.
    Form& I32(int64_t s) {
        uint32_t v = static_cast<uint32_t>(s);
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    // Adds no pad byte of its own, so a case with an odd number of bytes has to spell out the
    // trailing 0.
    Form& Raw(std::initializer_list<int> bytes) {
        for (int x : bytes) b.push_back(static_cast<uint8_t>(x));
        return *this;
    }
    Form& Add(const Bytes& more) {
        b.insert(b.end(), more.begin(), more.end());
        return *this;
    }
    // The block: its length word, then the item.
    Bytes Block() const { return Form().I32(static_cast<int64_t>(b.size()) + 4).Add(b).b; }
};

Bytes FromHex(const std::string& hex) {
    Bytes out;
    // Two digits make one byte, so "2a00" gives 2A 00, and a last unpaired digit is dropped. An
    // empty string gives no bytes, which callers check for; text that is not hex makes stoi throw.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}
std::string ToHex(const Bytes& b) {
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t x : b) {
        s += kDigits[x >> 4];
        s += kDigits[x & 15];
    }
    return s;
}

// The variant's flex block through its interface, and the answer.
Bytes Flatten(QvVariant& v, int32_t* result = nullptr) {
    // The sink owns the text, so the bytes are copied out before it goes out of scope. They are
    // returned whatever the answer was, so a caller that cares must pass result and check it.
    TBLStr sink;
    int32_t r = v.iface->FlattenToSink(&v, sink.AsStringObject());
    if (result) *result = r;
    return Bytes(sink.Bytes(), sink.Bytes() + sink.Length());
}

// The block read into v (aligned as the interface hands it).
MgErr Read(QvVariant& v, const Bytes& block) {
    // Words rather than bytes give the reader a four-byte aligned start. The count rounds up and
    // adds one zero word: a 12-byte block gets (12 + 3) / 4 + 1 = 4 words.
    std::vector<uint32_t> aligned((block.size() + 3) / 4 + 1);
    memcpy(aligned.data(), block.data(), block.size());
    return SetFromFlexBlock(&v, reinterpret_cast<const uint8_t*>(aligned.data()));
}

class VIFlexDataTest : public ::testing::Test {
  protected:
    // Variants are usable just between these two calls. Those declared in a test body are
    // destroyed before TearDown runs; one made with NewQvVariant must be destroyed by the test
    // itself.
    void SetUp() override { InitQvVariants(); }
    void TearDown() override { ExitQvVariants(); }
};


ArrayHandle NewI16Array(int32_t rows, int32_t cols) {
    // Eight bytes hold the two dimension sizes and the two-byte elements follow, so 2 x 3 takes 8
    // + 12 = 20 bytes. The caller disposes of the handle.
    ArrayHandle h = reinterpret_cast<ArrayHandle>(DSNewHClr(8 + 2 * rows * cols));
    (*h)->dimSize[0] = rows;
    (*h)->dimSize[1] = cols;
    // In memory the last index runs fastest. An element's value names its place: row 1, column 2
    // holds 12, so a swapped order shows in the numbers.
    int16_t* e = reinterpret_cast<int16_t*>(reinterpret_cast<uint8_t*>(*h) + 8);
    for (int32_t r = 0; r < rows; ++r)
        for (int32_t c = 0; c < cols; ++c) e[r * cols + c] = static_cast<int16_t>(10 * r + c);
    return h;
}

}  // namespace

TEST_F(VIFlexDataTest, SmallBlocksByte) {
    // A Boolean true: length 8, tag, 0xFF, pad.
    QvVariant b;
    uint8_t yes = 1;
    ASSERT_EQ(b.SetData(&yes, kBool, false), noErr);
    // The length word counts itself: 4 + 2 for the tag + 2 for the value and its pad = 8. True is
    // stored as 0xFF although the value in memory is 1.
    EXPECT_EQ(Flatten(b), Form().U16(0x0102).Raw({0xFF, 0}).Block());

    // A 2 x 3 I16 array: first index fastest.
    tdb::B arrTD = tdb::Arr(tdb::I16(), {-1, -1});
    ArrayHandle h = NewI16Array(2, 3);
    QvVariant a;
    ASSERT_EQ(a.SetData(&h, arrTD.data(), false), noErr);
    Form f;
    // After the tag come the dimension count, the element's description and then the sizes. The
    // description's length 6 covers its own four bytes and the two-byte tag.
    f.U16(0x0800).U16(2).I32(6).U16(0x0200).I32(2).I32(3);
    // Memory holds 0 1 2 10 11 12; the block walks down each column first, which gives 0 10, 1 11,
    // 2 12.
    for (int v : {0, 10, 1, 11, 2, 12}) f.U16(static_cast<uint32_t>(v));
    Bytes block = Flatten(a);
    EXPECT_EQ(block, f.Block());
    QvVariant back;
    ASSERT_EQ(Read(back, block), noErr);
    EXPECT_EQ(QvVariant::Compare(a, back), 0);
    DSDisposeHandle(reinterpret_cast<UHandle>(h));

    // A 3-byte String: tag, count, bytes, pad.
    LStrHandle s = NewTestLStr("abc");
    QvVariant sv;
    ASSERT_EQ(sv.SetData(&s, BuiltinTDs[15], false), noErr);
    // The count 3 leaves out the pad byte, which is there just to bring the item to an even
    // length.
    EXPECT_EQ(Flatten(sv), Form().U16(0x0900).I32(3).Raw({'a', 'b', 'c', 0}).Block());
    DSDisposeHandle(reinterpret_cast<UHandle>(s));

    // A cluster {U8, I32}: descriptions with their lengths, then the U8
    // padded and the I32.
    tdb::B cluTD = tdb::Clu({tdb::U8(), tdb::I32()});
    // Cluster data is packed: the U8 is at offset 0 and the I32 at offset 1, five bytes in all.
    // The I32 is therefore unaligned and is copied in with memcpy.
    uint8_t cdata[5] = {7};
    int32_t nine = 9;
    memcpy(cdata + 1, &nine, 4);
    QvVariant c;
    ASSERT_EQ(c.SetData(cdata, cluTD.data(), false), noErr);
    EXPECT_EQ(Flatten(c), Form().U16(0x0801).U16(2).I32(6).U16(0x0101).I32(6).U16(0x0300).Raw({7, 0}).I32(9).Block());
}

TEST_F(VIFlexDataTest, TagsReadBackAsTheirTypes) {
    struct Case {
        const char* what;
        Bytes item;
        tdb::B td;
        Bytes data;  // the value's bytes in memory (strings: the text)
    };
    // Several tags read back as a type that is written with another tag. A wide string keeps the
    // low byte of each character, so 0x0142 becomes 'B'. In the three odd DBL tags the high byte
    // sets how much is stored: 1, 2 and 4 stand for one, two and eight bytes, and the rest of the
    // DBL is zero. In the last row the entry's length 6 covers itself and the two bytes after it,
    // so the reader steps over it to the I8 tag.
    const Case cases[] = {
        {"U16", Form().U16(0x0201).Raw({0x34, 0x12}).b, tdb::U16(), {0x34, 0x12}},
        {"String33", Form().U16(0x0904).I32(1).Raw({'z', 0}).b, tdb::Str(-1, {}, tc::String33), {'z'}},
        {"wide String", Form().U16(0x0A00).I32(2).U16(0x0041).U16(0x0142).b, tdb::Str(), {'A', 'B'}},
        {"16 raw bytes", Form().U16(0x0502).Raw({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}).b,
         tdb::Str(), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
        {"older Boolean", Form().U16(0x0202).Raw({1, 0}).b, tdb::Leaf(tc::OldBoolean), {1, 0}},
        {"I32 of 0x0303", Form().U16(0x0303).I32(-2).b, tdb::I32(), {0xFE, 0xFF, 0xFF, 0xFF}},
        {"DBL of 0x0107", Form().U16(0x0107).Raw({0xAB, 0}).b, tdb::DBL(), {0xAB, 0, 0, 0, 0, 0, 0, 0}},
        {"DBL of 0x0299", Form().U16(0x0299).Raw({1, 2}).b, tdb::DBL(), {1, 2, 0, 0, 0, 0, 0, 0}},
        {"DBL of 0x04FF", Form().U16(0x04FF).Raw({1, 2, 3, 4, 5, 6, 7, 8}).b, tdb::DBL(), {1, 2, 3, 4, 5, 6, 7, 8}},
        {"entries before the tag", Form().U16(0x4007).I32(6).U16(0).U16(0x0100).Raw({0x80, 0}).b, tdb::I8(), {0x80}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QvVariant v;
        ASSERT_EQ(Read(v, Form().Add(c.item).Block()), noErr);
        ASSERT_NE(v.td, nullptr);
        // The sizes must agree before the memcmp, or it could read past the shorter descriptor.
        ASSERT_EQ(TDSize(v.td), static_cast<int32_t>(c.td.size()));
        EXPECT_EQ(memcmp(v.td, c.td.data(), c.td.size()), 0);
        // A string's data is a four-byte handle, whose own bytes differ from run to run, so the
        // text behind it is compared instead.
        if (TDCode(v.td) == tc::String || TDCode(v.td) == tc::String33) {
            LStrHandle s;
            memcpy(&s, v.data, 4);
            EXPECT_EQ(TestLStrText(s), std::string(c.data.begin(), c.data.end()));
        } else {
            EXPECT_EQ(Bytes(v.data, v.data + DataSize(v.td)), c.data);
        }
    }
    // The empty variant reads as the empty variant, not one holding it.
    QvVariant empty;
    // The inner length 10 is 4 for itself, 2 for the tag 0x0305 and 4 for the zero that follows
    // it.
    EXPECT_EQ(Read(empty, Form().U16(0x0902).I32(10).U16(0x0305).I32(0).Block()), noErr);
    EXPECT_TRUE(empty.IsEmpty());
    // A passed-over tag at the top describes no data.
    QvVariant none;
    // This answer differs from the mgNotAFolder that malformed blocks give, so the two cases stay
    // apart for a caller.
    EXPECT_EQ(Read(none, Form().U16(0x0A01).Block()), mgArgErr);
    EXPECT_TRUE(none.IsEmpty());
}

TEST_F(VIFlexDataTest, WaveformsAreDetected) {
    for (int16_t kind : {kWaveformDBL, kWaveformI16, kWaveformDigital}) {
        SCOPED_TRACE(kind);
        Form y;
        // A digital waveform's samples are a two-dimensional U8 array; the other two kinds have
        // one dimension of DBL or I16. The samples' type is the one thing in the description that
        // tells the kinds apart.
        if (kind == kWaveformDigital) y.U16(0x0800).U16(2).I32(6).U16(0x0101);
        else y.U16(0x0800).U16(1).I32(6).U16(kind == kWaveformDBL ? 0x0402 : 0x0200);
        Form err, hires;
        // The error cluster is Boolean, I32 and String; the one after it holds two DBLs. Each is
        // built as a bare description, since its length is known only once it is complete.
        err.U16(0x0801).U16(3).I32(6).U16(0x0102).I32(6).U16(0x0300).I32(6).U16(0x0900);
        hires.U16(0x0801).U16(2).I32(6).U16(0x0402).I32(6).U16(0x0402);
        Form f;
        // The outer cluster has six elements, whose descriptions all come before the first value:
        // t0, dt, samples, error, high-resolution t0, attributes. The order counts, as the reader
        // recognises a waveform by this layout.
        f.U16(0x0801).U16(6).I32(6).U16(0x0402).I32(6).U16(0x0402);
        // Each description's length includes its own four bytes: the error cluster's 22 bytes get
        // the length 26, the digital samples' 10 bytes get 14.
        for (const Form* part : {&y, &err, &hires}) f.I32(static_cast<int64_t>(part->b.size()) + 4).Add(part->b);
        f.I32(6).U16(0x0902);
        // Values: t0 2.0, dt 0.5, no samples, error {false, 0, ""}, hi res t0, null attributes.
        double t0 = 2.0, dt = 0.5;
        Bytes t0b(8), dtb(8);
        memcpy(t0b.data(), &t0, 8);
        memcpy(dtb.data(), &dt, 8);
        f.Add(t0b).Add(dtb);
        f.I32(0);
        // An array stores one size per dimension, so the two-dimensional digital samples need a
        // second zero to be empty.
        if (kind == kWaveformDigital) f.I32(0);
        f.Raw({0, 0}).I32(0).I32(0);
        f.Add(Bytes(16, 0));
        f.I32(10).U16(0x0305).I32(0);
        QvVariant v;
        ASSERT_EQ(Read(v, f.Block()), noErr);
        // The block says cluster, but the reader has turned the matching layout into the waveform
        // type.
        ASSERT_EQ(TDCode(v.td), tc::WDT);
        EXPECT_EQ(WDTKind(v.td), kind);
        EXPECT_EQ(MeasureDataGet<double>(v.data, offsetof(MeasureData, t0)), 2.0);
        EXPECT_EQ(MeasureDataGet<double>(v.data, offsetof(MeasureData, dt)), 0.5);
        // Written again as its cluster.
        EXPECT_EQ(Flatten(v), f.Block());
    }
}

namespace {
// One run of the independent encoder (mode "encode": JSON values to block
// hex) or decoder ("decode": block hex to JSON) over many lines; a line
// it refuses answers "refused".
std::vector<std::string> Python(const std::string& mode, const std::vector<std::string>& lines) {
    TempDir dir;
    std::string in = dir.Path() + "/in.txt";
    std::string text;
    // One value per line, so that answer i belongs to line i. A line with a newline inside would
    // shift the ones after it.
    for (const std::string& l : lines) text += l + "\n";
    FILE* f = fopen(in.c_str(), "w");
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    // The first argument is the path of flexdata.py; its folder goes on the module path so the
    // import works from the temporary folder. A FlexError answers for its line alone, while
    // another exception ends the run and shows up in the exit status.
    std::string script =
        "import sys, json, os; sys.path.insert(0, os.path.dirname(sys.argv[1])); import flexdata as f\n"
        "for line in open(sys.argv[2]):\n"
        "    line = line.strip()\n"
        "    try:\n"
        "        print(f.encode_block(json.loads(line)).hex() if sys.argv[3] == 'encode' else "
        "json.dumps(f.decode_block(bytes.fromhex(line))))\n"
        "    except f.FlexError:\n"
        "        print('refused')\n";
    std::string py = dir.Path() + "/run.py";
    f = fopen(py.c_str(), "w");
    fwrite(script.data(), 1, script.size(), f);
    fclose(f);
    int status = 0;
    std::string out = RunCommand("python3 " + py + " " FLEXDATA_PY " " + in + " " + mode, &status);
    EXPECT_EQ(status, 0);
    std::vector<std::string> result;
    size_t at = 0;
    // Takes the text up to each newline; a last piece without one is not counted as an answer.
    for (size_t nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) result.push_back(out.substr(at, nl - at));
    EXPECT_EQ(result.size(), lines.size());
    // Callers index the answers by line number, so a run that stopped early is filled up with
    // empty strings rather than leaving those indexes out of range.
    result.resize(lines.size());
    return result;
}
}  // namespace

TEST_F(VIFlexDataTest, IndependentBlocksReadWriteAndReadAgain) {
    if (!HavePython()) GTEST_SKIP() << "no python3";
    // The Raw rows give the tag in decimal: 263 is 0x0107, one stored byte and its pad, and 1031
    // is 0x0407, eight stored bytes. The rows go through the encoder in a single run, since
    // starting Python for each would be slow.
    const char* values[] = {
        R"(["U16", 65000])",
        R"(["String33", "odd"])",
        R"(["Wide", "AB"])",
        R"(["Raw", 263, "2a00"])",
        R"(["Raw", 1031, "0102030405060708"])",
        R"(["Boolean", true])",
        R"(["EXT", -1.25])",
        R"(["CXT", [1.5, -2.0]])",
        R"(["CSG", [1.5, -2.0]])",
        R"(["Array", "String", [2, 2], [["String", "a"], ["String", "bc"], ["String", ""], ["String", "def"]]])",
        R"(["Array", "Boolean", [3], [["Boolean", true], ["Boolean", false], ["Boolean", true]]])",
        R"(["Cluster", [["U8", 7], ["Cluster", [["Boolean", false], ["EXT", 3.0]]], ["String", "x"]]])",
        R"(["Array", "Variant", [2], [["Variant", ["I32", 4], [["a", ["Variant", ["U8", 1], []]]]], ["Variant", null, []]]])",
        R"(["Cluster", [["Variant", ["DBL", 1.5], []], ["I8", -3]]])",
        R"(["Variant", ["I32", 5], [["A", ["Variant", ["DBL", 1.5], []]], ["B", ["Variant", ["String", "q"], [["n", ["Variant", ["I16", 2], []]]]]]]])",
        R"(["Variant", ["Variant", ["I16", 3], [["in", ["Variant", ["U8", 1], []]]]], [["out", ["Variant", ["String", "x"], []]]]])",
        R"(["Waveform", 1, [["DBL", 0.0], ["DBL", 1.0], ["Array", "DBL", [2], [["DBL", 1.0], ["DBL", 2.0]]], ["Cluster", [["Boolean", false], ["I32", 0], ["String", ""]]], ["Cluster", [["DBL", 0], ["DBL", 0]]], ["Variant", null, []]]])",
        R"(["Waveform", 2, [["DBL", 0.0], ["DBL", 1.0], ["Array", "I16", [2], [["I16", 1], ["I16", -2]]], ["Cluster", [["Boolean", true], ["I32", 5], ["String", "e"]]], ["Cluster", [["DBL", 1], ["DBL", 2]]], ["Variant", ["I32", 1], []]]])",
        R"(["Waveform", 3, [["DBL", 0.0], ["DBL", 1.0], ["Array", "U8", [2, 1], [["U8", 1], ["U8", 2]]], ["Cluster", [["Boolean", false], ["I32", 0], ["String", ""]]], ["Cluster", [["DBL", 0], ["DBL", 0]]], ["Variant", null, []]]])",
    };
    std::vector<std::string> blocks = Python("encode", std::vector<std::string>(std::begin(values), std::end(values)));
    std::vector<std::string> written(blocks.size());
    for (size_t i = 0; i < blocks.size(); ++i) {
        SCOPED_TRACE(values[i]);
        Bytes block = FromHex(blocks[i]);
        ASSERT_FALSE(block.empty());
        // Through the interface: the attributes of the top item belong to
        // the variant that SetFromFlexData nests, so they are written too.
        QvVariant first, second;
        TBLStr source(block.data(), static_cast<int32_t>(block.size()));
        ASSERT_EQ(first.iface->SetFromFlexData(&first, source.AsStringObject()), noErr);
        // Starts at -1 so that an answer that was never set cannot pass for noErr.
        int32_t r = -1;
        Bytes out = Flatten(first, &r);
        ASSERT_EQ(r, noErr);
        TBLStr again(out.data(), static_cast<int32_t>(out.size()));
        ASSERT_EQ(second.iface->SetFromFlexData(&second, again.AsStringObject()), noErr);
        EXPECT_EQ(QvVariant::Compare(first, second), 0);
        written[i] = ToHex(out);
    }
    // What the writer wrote decodes to what the encoder's block does.
    std::vector<std::string> want = Python("decode", blocks), got = Python("decode", written);
    for (size_t i = 0; i < blocks.size(); ++i) {
        // Two refusals would compare equal, so the encoder's own block has to decode first.
        EXPECT_NE(want[i], "refused") << values[i];
        EXPECT_EQ(got[i], want[i]) << values[i];
    }
}

// Two-dimensional arrays of each element size, with column counts below,
// at and past whole blocks of columns: the elements end the block first
// index fastest, and read back to the same array.
TEST_F(VIFlexDataTest, TwoDimensionalArraysKeepFirstIndexFastest) {
    struct Elem {
        uint8_t code;
        int32_t size;
    };
    for (Elem e : {Elem{tc::U8, 1}, Elem{tc::I16, 2}, Elem{tc::I32, 4}, Elem{tc::DBL, 8}}) {
        for (auto [rows, cols] : {std::pair{3, 8}, std::pair{5, 19}, std::pair{4, 3}, std::pair{1, 17}}) {
            tdb::B td = tdb::Arr(tdb::Leaf(e.code), {-1, -1});
            int32_t n = rows * cols;
            ArrayHandle h = reinterpret_cast<ArrayHandle>(DSNewHClr(8 + e.size * n));
            (*h)->dimSize[0] = rows;
            (*h)->dimSize[1] = cols;
            uint8_t* mem = reinterpret_cast<uint8_t*>(*h) + 8;
            Bytes expected;
            // The byte pattern repeats only after 256 bytes, since 7 is odd, so neighbouring
            // elements differ and a misplaced one is noticed.
            for (int32_t i = 0; i < n * e.size; ++i) mem[i] = static_cast<uint8_t>(i * 7 + 1);
            // Columns outside, rows inside: for 3 x 8 bytes this takes offsets 0, 8, 16, then 1,
            // 9, 17, with the values 1, 57, 113, then 8, 64, 120.
            for (int32_t c = 0; c < cols; ++c)
                for (int32_t r = 0; r < rows; ++r)
                    expected.insert(expected.end(), mem + (r * cols + c) * e.size, mem + (r * cols + c + 1) * e.size);
            // Blocks keep items even: 5 x 19 single bytes make 95, padded to 96.
            if (expected.size() % 2) expected.push_back(0);
            QvVariant v, back;
            ASSERT_EQ(v.SetData(&h, td.data(), false), noErr);
            // Disposed of before the variant is written, so the block can come out right only if
            // the variant has a copy of its own.
            DSDisposeHandle(reinterpret_cast<UHandle>(h));
            Bytes block = Flatten(v);
            // Without this, stepping back from the end in the next check could land before the
            // block's start.
            ASSERT_GE(block.size(), expected.size());
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), block.end() - static_cast<long>(expected.size())))
                << int(e.code) << " " << rows << " x " << cols;
            ASSERT_EQ(Read(back, block), noErr);
            EXPECT_EQ(QvVariant::Compare(v, back), 0) << int(e.code) << " " << rows << " x " << cols;
        }
    }
}

TEST_F(VIFlexDataTest, RandomValuesWriteReadAndWriteTheSame) {
    // A fixed seed gives the same number sequence on each run, so a failing i can be looked at
    // again.
    std::mt19937 rng(2144);
    // Types the form carries, built at random up to three levels deep.
    std::function<tdb::B(int)> type = [&](int depth) -> tdb::B {
        static const uint8_t kLeaves[] = {tc::I8,  tc::I16, tc::I32, tc::U8,  tc::U16, tc::U32, tc::SGL,
                                          tc::DBL, tc::EXT, tc::CSG, tc::CDB, tc::CXT, tc::Boolean};
        // From the third level on, only picks 0 to 2 are possible, which are leaves and strings;
        // that is what ends the recursion.
        int pick = static_cast<int>(rng() % (depth < 3 ? 6 : 3));
        switch (pick) {
            case 0: return tdb::Leaf(kLeaves[rng() % sizeof kLeaves]);
            case 1: return rng() % 2 ? tdb::Str() : tdb::Str(-1, {}, tc::String33);
            case 2: return tdb::Leaf(kLeaves[rng() % sizeof kLeaves]);
            case 3: {
                // An array's element is never an array itself.
                tdb::B elem = type(depth + 1);
                while (TDCode(elem.data()) == tc::Array) elem = type(depth + 1);
                return tdb::Arr(elem, std::vector<int32_t>(1 + rng() % 2, -1));
            }
            case 4: {
                // One to four elements: a cluster of none is refused by the reader.
                std::vector<tdb::B> elems(1 + rng() % 4);
                for (auto& e : elems) e = type(depth + 1);
                return tdb::Clu(elems);
            }
            default: return tdb::Variant();
        }
    };
    int compound = 0;
    for (int i = 0; i < 300; ++i) {
        tdb::B td = type(0);
        DataBuffer data(td.data());
        ASSERT_EQ(RandomData(td.data(), data.data(), rng), noErr);
        QvVariant v, back;
        ASSERT_EQ(v.SetData(data.data(), td.data(), false), noErr);
        FreeData(td.data(), data.data());
        int32_t r = -1;
        Bytes block = Flatten(v, &r);
        ASSERT_EQ(r, noErr) << i;
        // Read as the interface reads, into a nested variant.
        TBLStr source(block.data(), static_cast<int32_t>(block.size()));
        ASSERT_EQ(back.iface->SetFromFlexData(&back, source.AsStringObject()), noErr) << i;
        // Bytes are compared instead of variants because back holds a variant around the value, so
        // its type is not v's. That extra level must leave no trace in the block.
        EXPECT_EQ(Flatten(back), block) << i;
        // Counts blocks over 40 bytes, so that a change to the generator cannot quietly reduce the
        // test to bare leaves.
        compound += block.size() > 40;
    }
    // The values are not all small ones.
    EXPECT_GT(compound, 50);
}

TEST_F(VIFlexDataTest, MalformedBlocksAreRefused) {
    // Nested arrays and clusters, levels deep.
    auto nested = [](int levels) {
        Form f;
        // The innermost I32 is level 1, and each turn wraps it in a one-element cluster. nested(2)
        // is therefore one cluster around an I32, with the description length 2 + 4 = 6.
        f.U16(0x0300);
        for (int i = 1; i < levels; ++i) {
            Form outer;
            outer.U16(0x0801).U16(1).I32(static_cast<int64_t>(f.b.size()) + 4).Add(f.b);
            f = outer;
        }
        return f;
    };
    Form deep = nested(129), fine = nested(128);
    Form deepData = deep;
    // However deep the clusters go, the only data is the one I32, so both blocks are complete and
    // differ just in depth.
    deepData.I32(1);
    Form fineData = fine;
    fineData.I32(1);
    // A cluster of 0x4000 I32 elements takes more than 0xFFFE TD bytes.
    Form big;
    big.U16(0x0801).U16(0x4000);
    // Every element has its description and its value, so nothing but the size of the resulting TD
    // is wrong with this block.
    for (int i = 0; i < 0x4000; ++i) big.I32(6).U16(0x0300);
    for (int i = 0; i < 0x4000; ++i) big.I32(i);
    struct Case {
        const char* what;
        Bytes block;
    };
    // The first two rows are aimed at 32-bit arithmetic: 0x10000 x 0x10000 wraps to 0 and would
    // look like an empty array, and 0x7FFFFFFF x 4 wraps to -4. The two early-end rows change just
    // the length word: the I32's 10 becomes 8, half its value, and 8 for the array stops right
    // after the dimension count. The bytes beyond are still in the buffer, so only the length can
    // reveal the error.
    const Case cases[] = {
        {"sizes whose product passes the block",
         Form().U16(0x0800).U16(2).I32(6).U16(0x0101).I32(0x10000).I32(0x10000).Block()},
        {"sizes whose product overflows", Form().U16(0x0800).U16(2).I32(6).U16(0x0101).I32(0x7FFFFFFF).I32(4).Block()},
        {"a negative size", Form().U16(0x0800).U16(1).I32(6).U16(0x0101).I32(-1).Block()},
        {"an array of no dimensions", Form().U16(0x0800).U16(0).I32(6).U16(0x0101).Raw({1, 0}).Block()},
        {"an array of arrays",
         Form().U16(0x0800).U16(1).I32(12).U16(0x0800).U16(1).I32(6).U16(0x0101).I32(0).Block()},
        {"a TD over 0xFFFE bytes", big.Block()},
        {"129 levels", deepData.Block()},
        {"0x0A01 inside a cluster", Form().U16(0x0801).U16(1).I32(6).U16(0x0A01).Block()},
        {"0x0A01 as an array's element", Form().U16(0x0800).U16(1).I32(6).U16(0x0A01).I32(0).Block()},
        {"a cluster of no elements", Form().U16(0x0801).U16(0).Block()},
        {"an element's L past its cluster", Form().U16(0x0801).U16(1).I32(0x100).U16(0x0300).I32(1).Block()},
        {"an array's L past the block", Form().U16(0x0800).U16(1).I32(0x7FFFFFF0).U16(0x0101).I32(0).Block()},
        {"an entry's L past the block", Form().U16(0x4002).I32(0x1000).U16(0x0300).I32(1).Block()},
        {"a string count past the block", Form().U16(0x0900).I32(0x7FFFFFFF).Raw({'a', 'b'}).Block()},
        {"a wide count past the block", Form().U16(0x0A00).I32(0x40000000).U16('a').Block()},
        {"a variant's L past its cluster",
         Form().U16(0x0801).U16(2).I32(6).U16(0x0902).I32(6).U16(0x0101).I32(0x40).U16(0x0300).I32(1).Block()},
        {"a variant's item malformed", Form().U16(0x0902).I32(8).U16(0x0801).U16(0).Block()},
        {"an unreadable tag", Form().U16(0x0503).Block()},
        {"another class", Form().U16(0x2000).Block()},
        {"kind 0x1FFF", Form().U16(0x1FFF).Block()},
        {"a block that ends early", []{ Bytes b = Form().U16(0x0300).I32(1).Block(); b[0] -= 2; return b; }()},
        {"a block that ends in the description", []{ Bytes b = Form().U16(0x0800).U16(1).I32(6).U16(0x0300).I32(0).Block(); b[0] = 8; return b; }()},
        {"a length word below 6", Form().Block()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QvVariant v;
        int32_t one = 1;
        // The variant starts out holding a value, so being empty afterwards proves that a failed
        // read also drops the old contents.
        v.SetData(&one, kI32, false);
        EXPECT_EQ(Read(v, c.block), mgNotAFolder);
        EXPECT_TRUE(v.IsEmpty());
    }
    QvVariant ok;
    // 128 levels are accepted, which pins the limit and shows that the 129-level block fails for
    // its depth alone.
    EXPECT_EQ(Read(ok, fineData.Block()), noErr);
}

TEST_F(VIFlexDataTest, TypesWithoutATagAreNotWritten) {
    // A path, a union, a 64-bit integer, a refnum, and an empty variant.
    tdb::B path = tdb::OldStr({}, tc::Path);
    tdb::B uni = tdb::Clu({tdb::I32(), tdb::DBL()}, {}, tc::Union);
    tdb::B i64 = tdb::Leaf(tc::I64);
    // One element without a tag is enough to refuse the whole cluster, even though the I32 before
    // it could be written.
    tdb::B inCluster = tdb::Clu({tdb::I32(), tdb::Leaf(tc::I64)});
    for (const tdb::B* td : {&path, &uni, &i64, &inCluster}) {
        QvVariant v;
        DataBuffer data(td->data());
        ASSERT_EQ(InitData(td->data(), data.data()), noErr);
        ASSERT_EQ(v.SetData(data.data(), td->data(), false), noErr);
        FreeData(td->data(), data.data());
        const TD* t = td->data();
        // Called with the type but neither data nor sink, so the -1 is an answer about the type
        // alone.
        EXPECT_EQ(FlattenToVIFlexData(&v, &t, nullptr, nullptr, kFlexTypes, 0), -1);
        // The sink starts with text in it to show that a refused write leaves the earlier contents
        // and adds no partial block.
        TBLStr sink("kept");
        EXPECT_EQ(v.iface->FlattenToSink(&v, sink.AsStringObject()), mgNotAFolder);
        EXPECT_EQ(TestLStrText(sink.str), "kept");
    }
    QvVariant empty;
    EXPECT_EQ(empty.iface->FlattenToSink(&empty, TBLStr().AsStringObject()), mgNotAFolder);
}

TEST_F(VIFlexDataTest, FailingAllocationsLeaveAnEmptyVariant) {
    if (!HavePython()) GTEST_SKIP() << "no python3";
    // The value mixes an array of strings, a nested variant and attributes at two levels, so that
    // failures fall at many different points of the read.
    Bytes block = FromHex(Python("encode", {R"(["Variant", ["Cluster", [["Array", "String", [2], [["String", "a"], ["String", "b"]]], ["Variant", ["I32", 1], [["x", ["Variant", ["U8", 2], []]]]]]], [["A", ["Variant", ["DBL", 1.5], []]]]])"})[0]);
    ASSERT_FALSE(block.empty());
    QvVariant want;
    ASSERT_EQ(Read(want, block), noErr);
    // Lets one more allocation through on each round and stops at the first read that succeeds, so
    // the number of allocations need not be known here.
    for (int n = 0;; ++n) {
        QvVariant v;
        MgErr err;
        {
            // The inner scope ends the failures before the checks, which may need memory
            // themselves.
            NoMemory fail(n);
            err = Read(v, block);
        }
        if (err == noErr) {
            EXPECT_EQ(QvVariant::Compare(v, want), 0);
            break;
        }
        // The TD or data block of the top: 2; anything later: 42.
        EXPECT_TRUE(err == mFullErr || err == mgNotAFolder) << n << " " << err;
        // With n at 0 or 1 the failure hits the TD or the data block of the top item; from 2 on it
        // hits something nested, which is reported like a malformed block.
        EXPECT_EQ(err == mFullErr, n < 2) << n;
        EXPECT_TRUE(v.IsEmpty()) << n;
    }
}

TEST_F(VIFlexDataTest, SetFromFlexDataLeavesANestedVariant) {
    Bytes block = Form().U16(0x0300).I32(77).Block();
    TBLStr source(block.data(), static_cast<int32_t>(block.size()));
    QvVariant v;
    double half = 0.5;
    int32_t one = 1;
    ASSERT_EQ(v.SetData(&half, kDBL, false), noErr);
    ASSERT_EQ(v.iface->SetFromFlexData(&v, source.AsStringObject()), noErr);
    // The value read is not put in place of the DBL directly: v now holds a variant, and the I32
    // is inside that one.
    EXPECT_EQ(TDCode(v.td), tc::QvVariant);
    int32_t got = 0;
    // GetData asks for an I32 and gets it through the nested variant, so callers need not unwrap
    // it first.
    EXPECT_EQ(v.GetData(&got, kI32), noErr);
    EXPECT_EQ(got, 77);
    EXPECT_EQ(v.iface->GetFlexType(&v), kFlexVariantTag);

    // A malformed block still leaves a variant holding an empty one.
    Bytes bad = Form().U16(0x0503).Block();
    TBLStr badSource(bad.data(), static_cast<int32_t>(bad.size()));
    // Unlike Read on a bad block, which leaves v itself empty, v keeps the variant type here.
    EXPECT_EQ(v.iface->SetFromFlexData(&v, badSource.AsStringObject()), mgNotAFolder);
    EXPECT_EQ(TDCode(v.td), tc::QvVariant);

    // Without memory for the temporary variant nothing changes.
    QvVariant w;
    ASSERT_EQ(w.SetData(&one, kI32, false), noErr);
    {
        // With 0 the very first allocation fails, before w has been touched, so it still has its
        // I32 type afterwards.
        NoMemory fail(0);
        EXPECT_EQ(w.iface->SetFromFlexData(&w, source.AsStringObject()), mFullErr);
    }
    EXPECT_EQ(TDCode(w.td), tc::I32);
}

TEST_F(VIFlexDataTest, FlexTypeOfEachCode) {
    // A tag of 0 means the code has no flex type of its own. That is not the same as unwritable:
    // String33 answers 0 here, yet the random values above include it and are written without
    // error.
    const std::pair<uint8_t, int32_t> cases[] = {
        {tc::I8, 0x0100},      {tc::U8, 0x0101},      {tc::Boolean, 0x0102}, {tc::OldBoolean, 0x0102},
        {tc::I16, 0x0200},     {tc::U16, 0x0201},     {tc::I32, 0x0300},     {tc::U32, 0x0301},
        {tc::SGL, 0x0302},     {tc::DBLUnit, 0x0402}, {tc::CSG, 0x0403},     {tc::EXT, 0x0500},
        {tc::CDB, 0x0501},     {tc::CXT, 0x0600},     {tc::Array, 0x0800},   {tc::Cluster, 0x0801},
        {tc::String, 0x0900},  {tc::QvVariant, 0x0902}, {tc::EB, 0},         {tc::EW, 0},
        {tc::EL, 0},           {tc::String33, 0},     {tc::DAQChannel, 0},   {tc::Path, 0},
        {tc::I64, 0},          {tc::Union, 0},        {tc::Named, 0},        {tc::Refnum, 0},
    };
    for (auto [code, tag] : cases) EXPECT_EQ(GetFlexType(code), tag) << int{code};
    QvVariant v;
    int16_t x = 3;
    ASSERT_EQ(v.SetData(&x, kI16, false), noErr);
    EXPECT_EQ(v.iface->GetFlexType(&v), 0x0200);
}

TEST_F(VIFlexDataTest, ALibraryFlattensThroughTheExport) {
    // The library is handed the export as a function pointer, so it has no need to link against
    // the code under test.
    void* lib = dlopen(RTCORE_TEST_LIBS "/flexcaller.dll", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    typedef int (*Run)(void (*)(QvVariant**, LStrHandle*), QvVariant*, QvVariant*, LStrHandle*);
    Run run = reinterpret_cast<Run>(dlsym(lib, "RunFlexCases"));
    ASSERT_NE(run, nullptr);
    QvVariant* v = NewQvVariant();
    uint8_t yes = 1;
    ASSERT_EQ(v->SetData(&yes, kBool, false), noErr);
    tdb::B path = tdb::OldStr({}, tc::Path);
    // A path has no tag, so this variant gives the library a case that must be refused next to the
    // Boolean that can be written.
    QvVariant* bad = NewQvVariant();
    DataBuffer data(path.data());
    ASSERT_EQ(InitData(path.data(), data.data()), noErr);
    ASSERT_EQ(bad->SetData(data.data(), path.data(), false), noErr);
    FreeData(path.data(), data.data());
    LStrHandle s = NewTestLStr("before");
    EXPECT_EQ(run(FlattenToVIFlexDataDLL, v, bad, &s), 0);
    // Both variants came from NewQvVariant, so the test has to destroy them, and must do so before
    // TearDown ends the variant support.
    DestroyQvVariant(v, kQvVariantFreeFlag);
    DestroyQvVariant(bad, kQvVariantFreeFlag);
    // The library gets the handle's address and can change it, so it may be null by now.
    if (s) DSDisposeHandle(reinterpret_cast<UHandle>(s));
    dlclose(lib);
}
