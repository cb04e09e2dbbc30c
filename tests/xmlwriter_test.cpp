// The XML writer and FlattenToXMLString: exact texts of every body kind,
// the number texts against Python's formatting, the XML size against the
// written length for every built-in TD, the size bound, and the text read
// by independent readers (xmllint, Python's xml.etree).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "mgsource/memory.h"
#include "mgsource/pathmgr.h"
#include "qvsource/data/builtintd.h"
#include "qvsource/data/dataops.h"
#include "qvsource/data/dataopsint.h"
#include "qvsource/data/measuredata.h"
#include "qvsource/data/qvvariant.h"
#include "qvsource/data/xmlflatten.h"
#include "qvsource/data/xmlwriter.h"
#include "tests/datagen.h"
#include "tests/tdbuild.h"
#include "tests/testsupport.h"

using namespace tdb;

namespace {

// Lines joined with CR LF after each, as the writer ends every line.
std::string Lines(std::initializer_list<const char*> lines) {
    // Each line adds two bytes for its CR LF, so Lines(...).size() can also serve as an expected
    // byte count when a test checks only a size.
    std::string s;
    for (const char* l : lines) s += std::string(l) + "\r\n";
    return s;
}

// The text of (td, data) through FlattenToXMLString; the XML size must be
// the text's length.
std::string Xml(const TD* td, const void* data) {
    // The handle starts null and FlattenToXMLString sets it through the pointer; this helper owns
    // the result and disposes it after copying the text out.
    LStrHandle s = nullptr;
    EXPECT_EQ(FlattenToXMLString(&s, &td, 0, data, 0), 0);
    std::string text = TestLStrText(s);
    // Without data the string holds the skeleton's size in zero bytes and no text.
    if (data) {
        EXPECT_EQ(XMLSize(td, data), text.size());
    } else {
        // The extra 4 bytes are the string's count field, which stands before the text in the
        // handle's block.
        EXPECT_EQ(DSGetHandleSize(reinterpret_cast<UHandle>(s)), static_cast<int32_t>(XMLSize(td, data)) + 4);
    }
    if (s) DSDisposeHandle(reinterpret_cast<UHandle>(s));
    return text;
}
std::string Xml(const B& td, const void* data) { return Xml(td.data(), data); }

// The Val line's content of a scalar element.
std::string ValOf(const std::string& xml) {
    // Finds the first Val pair, so for nested elements it gives the first value in the text. The
    // result "?" means no Val line at all, which keeps that case apart from an empty value, "".
    // The 5 is the length of "<Val>".
    size_t a = xml.find("<Val>"), b = xml.find("</Val>");
    return a == std::string::npos || b == std::string::npos ? "?" : xml.substr(a + 5, b - a - 5);
}

// A value of a TD in its own zero-filled block, initialised, disposed at the end.
struct Value {
    // The block has at least 9 bytes, so Ptr() is not null even for a TD whose data takes no room.
    // The vector gets its full size here and is not resized, so pointers into it hold for the
    // object's life.
    explicit Value(const TD* t) : td(t), data(static_cast<size_t>(std::max(DataSize(t), 1)) + 8, 0) {
        EXPECT_EQ(InitData(td, data.data()), 0);
    }
    // The end passed here is the end of the TD's data, without the spare bytes. Handles that a
    // test has put into the block are disposed here too, so a test must not dispose them itself.
    ~Value() { DisposeData(td, data.data(), data.data() + DataSize(td)); }
    uint8_t* Ptr() { return data.data(); }
    const TD* td;
    std::vector<uint8_t> data;
};

using dataops::Get;
using dataops::Put;

// Pins a whole text at once: a cluster's head lines, then each element in order, with the negative
// number as it is and the "<" of the string escaped.
TEST(XmlWriter, TheTwelveLineExample) {
    B td = Clu({I32("n"), Str(-1, "s")}, "rec");
    Value v(td.data());
    // The index counts from 0, so 1 is the string. Its TD is needed to align the string's offset
    // after the 4 bytes of the I32.
    const TD* s = NthTDPtr(td.data(), 1);
    Put<int32_t>(v.Ptr(), -7);
    // The handle already in the string's slot is disposed first, because Put overwrites the slot
    // and the old handle could no longer be reached. The new handle then belongs to v.
    DSDisposeHandle(*reinterpret_cast<UHandle*>(v.Ptr() + AlignDatum(s, 4)));
    Put(v.Ptr() + AlignDatum(s, 4), NewTestLStr("a<b"));
    EXPECT_EQ(Xml(td, v.Ptr()), Lines({"<Cluster>", "<Name>rec</Name>", "<NumElts>2</NumElts>", "<I32>",
                                       "<Name>n</Name>", "<Val>-7</Val>", "</I32>", "<String>", "<Name>s</Name>",
                                       "<Val>a&lt;b</Val>", "</String>", "</Cluster>"}));
}

// Scalars: the whole element, data given and not.
TEST(XmlWriter, ScalarElements) {
    struct Case {
        B td;
        std::vector<uint8_t> data;  // empty: no data
        std::string text;
    };
    // Gives the value's bytes as they lie in memory, which is the form in which WriteValue takes
    // data.
    auto bytes = [](auto v) {
        std::vector<uint8_t> b(sizeof v);
        memcpy(b.data(), &v, sizeof v);
        return b;
    };
    // The table fixes several less obvious texts. A label is written unescaped, so "b&<" stays as
    // it is. A Boolean writes its stored byte, here 7. The 64-bit integers give a Default element
    // without a Val line. A named TD shows its label "lab" and not its type name "nm". A type with
    // a unit writes the same element as the plain one.
    const Case cases[] = {
        {I8("a"), bytes(int8_t(-128)), Lines({"<I8>", "<Name>a</Name>", "<Val>-128</Val>", "</I8>"})},
        {U8(), bytes(uint8_t(255)), Lines({"<U8>", "<Name></Name>", "<Val>255</Val>", "</U8>"})},
        {I16(), bytes(int16_t(-32768)), Lines({"<I16>", "<Name></Name>", "<Val>-32768</Val>", "</I16>"})},
        {U16(), bytes(uint16_t(65535)), Lines({"<U16>", "<Name></Name>", "<Val>65535</Val>", "</U16>"})},
        {I32(), bytes(int32_t(INT32_MIN)), Lines({"<I32>", "<Name></Name>", "<Val>-2147483648</Val>", "</I32>"})},
        {U32(), bytes(uint32_t(0xFFFFFFFF)), Lines({"<U32>", "<Name></Name>", "<Val>4294967295</Val>", "</U32>"})},
        {U32(), {}, Lines({"<U32>", "<Name></Name>", "<Val></Val>", "</U32>"})},
        {Bool("b&<"), bytes(uint8_t(7)), Lines({"<Boolean>", "<Name>b&<</Name>", "<Val>7</Val>", "</Boolean>"})},
        {DBL("x"), bytes(0.05), Lines({"<DBL>", "<Name>x</Name>", "<Val>5.00000E-2</Val>", "</DBL>"})},
        {Ref(3), bytes(uint32_t(0xBEEF)), Lines({"<Refnum>", "<Name></Name>", "<Val>0x0000BEEF</Val>", "</Refnum>"})},
        {Ref(3), {}, Lines({"<Refnum>", "<Name></Name>", "<Val></Val>", "</Refnum>"})},
        {Leaf(tc::I64), bytes(int64_t(5)), Lines({"<Default>", "<Name></Name>", "</Default>"})},
        {Named("nm", Leaf(tc::U64), "lab"), bytes(uint64_t(5)), Lines({"<Default>", "<Name>lab</Name>", "</Default>"})},
        {Unit(tc::DBLUnit, {{1, 1}}, "u"), bytes(2.5), Lines({"<DBL>", "<Name>u</Name>", "<Val>2.50000</Val>", "</DBL>"})},
    };
    for (const Case& c : cases) {
        // A writer with no buffer and capacity 0 only counts, and its result must be the text's
        // length. The second writer below gets exactly that many bytes, so the case also shows
        // that a full buffer is not an error.
        XMLDataWriter w(nullptr, 0);
        EXPECT_EQ(w.WriteValue(c.td.data(), c.data.empty() ? nullptr : c.data.data()), c.text.size());
        std::vector<uint8_t> buf(c.text.size());
        XMLDataWriter out(buf.data(), static_cast<uint32_t>(buf.size()));
        out.WriteValue(c.td.data(), c.data.empty() ? nullptr : c.data.data());
        EXPECT_EQ(std::string(buf.begin(), buf.end()), c.text);
        EXPECT_EQ(out.Error(), 0);
    }
}

// Real and complex value texts: the small rule per part, the special values.
TEST(XmlWriter, NumberTexts) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    // Nonzero values below 0.1 in magnitude take the exponent form, without leading zeros in the
    // exponent; the others have five decimals. So -0.0999 gives -9.99000E-2, while 0.1 itself
    // gives 0.10000 and zero stays 0.00000.
    const std::pair<double, const char*> reals[] = {
        {0.05, "5.00000E-2"}, {0.1, "0.10000"}, {-0.1, "-0.10000"}, {0, "0.00000"}, {nan, "NaN"}, {-inf, "-Inf"},
        {inf, "Inf"}, {3.14159265, "3.14159"}, {-2.5, "-2.50000"}, {-0.0999, "-9.99000E-2"}, {1e-300, "1.00000E-300"},
    };
    for (auto [x, text] : reals) {
        EXPECT_EQ(ValOf(Xml(DBL(), &x)), text) << x;
        // The float is checked only for chosen values, since narrowing can change the text: 1e-300
        // becomes 0 as a float and falls under the rule for zero.
        float f = static_cast<float>(x);
        if (x == 0.05 || x == 0.1 || std::isnan(x) || std::isinf(x)) {
            EXPECT_EQ(ValOf(Xml(SGL(), &f)), text) << x;
        }
        // An EXT datum is 10 bytes, while a long double may take more in memory for padding, so
        // just the first 10 are copied.
        uint8_t ext[10];
        long double e = x;
        memcpy(ext, &e, 10);
        EXPECT_EQ(ValOf(Xml(EXT(), ext)), text) << x;
    }
    // Each part follows the small rule by itself, but the sign between them depends on both. With
    // 1 and -0.05 a plus stands before the minus, "+-5.00000E-2"; with 0.05 and -0.02, both small,
    // there is none, and neither is there with 1 and -2.
    const struct {
        double re, im;
        const char* text;
    } complexes[] = {
        {1, 2, "1.00000 +2.00000 i"},       {1, -2, "1.00000 -2.00000 i"},
        {1, 0.05, "1.00000 +5.00000E-2 i"}, {1, -0.05, "1.00000 +-5.00000E-2 i"},
        {0.05, 3, "5.00000E-2 +3.00000 i"}, {0.05, -0.02, "5.00000E-2 -2.00000E-2 i"},
        {1, nan, "1.00000 +NaN i"},         {0, -inf, "0.00000 -Inf i"},
    };
    for (const auto& c : complexes) {
        double cdb[2] = {c.re, c.im};
        EXPECT_EQ(ValOf(Xml(Leaf(tc::CDB), cdb)), c.text) << c.re << " " << c.im;
        float csg[2] = {static_cast<float>(c.re), static_cast<float>(c.im)};
        if (c.re != 0.05 && c.im != 0.05 && c.im != -0.05 && c.im != -0.02) {
            EXPECT_EQ(ValOf(Xml(Leaf(tc::CSG), csg)), c.text) << c.re << " " << c.im;
        }
        // The two parts lie back to back, so the imaginary one starts at byte 10 and not at the
        // size of a long double.
        uint8_t cxt[20];
        long double re = c.re, im = c.im;
        memcpy(cxt, &re, 10);
        memcpy(cxt + 10, &im, 10);
        EXPECT_EQ(ValOf(Xml(Leaf(tc::CXT), cxt)), c.text) << c.re << " " << c.im;
    }
}

TEST(XmlWriter, StringsEnumsAndEscaping) {
    B enumTD = Enum(tc::EW, {"a<", "b&c", ""}, "e");
    const std::string choices = Lines({"<Choice>a&lt;</Choice>", "<Choice>b&amp;c</Choice>", "<Choice></Choice>"});
    EXPECT_EQ(Xml(enumTD, nullptr).size(), 0u);  // no data: an empty string
    // The choices belong to the type and are therefore counted without data as well; only the Val
    // line is empty. They are escaped like string values, and an empty choice still gets its line.
    EXPECT_EQ(XMLSize(enumTD.data(), nullptr),
              Lines({"<EW>", "<Name>e</Name>"}).size() + choices.size() + Lines({"<Val></Val>", "</EW>"}).size());
    uint16_t item = 7;  // out of range: written as stored
    EXPECT_EQ(Xml(enumTD, &item), Lines({"<EW>", "<Name>e</Name>"}) + choices + Lines({"<Val>7</Val>", "</EW>"}));

    // The zero byte is appended as a char, because a literal converted to std::string would end at
    // it. The cases expect quotes, control bytes and 0xFF to pass unchanged; only <, > and & are
    // escaped, and for String33 not even those, though its element is named String as well.
    const std::string raw = std::string("q\"'<>&\x01\xff") + '\0' + "z";
    struct Case {
        B td;
        const char* name;
        std::string val;
    } cases[] = {
        {Str(-1, "s<"), "String", "q\"'&lt;&gt;&amp;\x01\xff" + std::string(1, '\0') + "z"},
        {Str(-1, {}, tc::String33), "String", raw},
        {DAQ(0), "DAQChannel", "q\"'&lt;&gt;&amp;\x01\xff" + std::string(1, '\0') + "z"},
    };
    for (const Case& c : cases) {
        LStrHandle h = NewTestLStr(raw);
        std::string text = Xml(c.td, &h);
        // The text up to the first CR LF is the opening tag, which names the element.
        EXPECT_EQ(text.substr(0, text.find("\r\n")), std::string("<") + c.name + ">");
        EXPECT_EQ(ValOf(text), c.val);
        DSDisposeHandle(reinterpret_cast<UHandle>(h));
        // A null handle and a handle with count 0 must both give an empty Val line; ValOf would
        // return "?" if the line were left out.
        h = nullptr;
        EXPECT_EQ(ValOf(Xml(c.td, &h)), "");  // a null handle
        h = NewTestLStr("");
        EXPECT_EQ(ValOf(Xml(c.td, &h)), "");
        DSDisposeHandle(reinterpret_cast<UHandle>(h));
    }
}

TEST(XmlWriter, Paths) {
    Path p = nullptr;
    // The count 10 is that of the characters after C++ has read the escapes, so each double
    // backslash counts once.
    ASSERT_EQ(FTextToPath(reinterpret_cast<const uint8_t*>("C:\\a&b\\<c>"), 10, &p), 0);
    EXPECT_EQ(Xml(Str(-1, "p", tc::Path), &p), Lines({"<Path>", "<Name>p</Name>", "<Val>C:\\a&amp;b\\&lt;c&gt;</Val>", "</Path>"}));
    // A text of more than 252 bytes is written whole.
    std::string longText = "C:";
    // Each part is a backslash, "dir" and six digits, 10 bytes, so the text has 2 + 30 * 10 = 302
    // bytes. Starting the numbers at 100000 keeps every part the same length.
    for (int i = 0; i < 30; ++i) longText += "\\dir" + std::to_string(100000 + i);
    ASSERT_EQ(FTextToPath(reinterpret_cast<const uint8_t*>(longText.data()), static_cast<int32_t>(longText.size()), &p), 0);
    EXPECT_EQ(ValOf(Xml(Str(-1, {}, tc::Path), &p)), longText);
    // The same path is turned into the not-a-path value, whose text is empty. It is still an
    // allocated path and has to be disposed below, unlike the null path tested after it.
    FNotAPath(p);
    EXPECT_EQ(ValOf(Xml(Str(-1, {}, tc::Path), &p)), "");
    FDisposePath(p);
    Path none = nullptr;
    EXPECT_EQ(ValOf(Xml(Str(-1, {}, tc::Path), &none)), "");
}

TEST(XmlWriter, ArraysClustersWaveformsVariants) {
    // A 2 x 3 I16 array reached through a named wrapper.
    B arr = Named("n", Arr(I16("e"), {-1, -1}), "a");
    Value v(arr.data());
    ArrayHandle h = nullptr;
    const TD* a = TDSkipNamed(arr.data()).Get();
    // The block holds two 4-byte sizes and then 2 * 3 elements of 2 bytes: 8 + 12 = 20 bytes, with
    // element i at byte 8 + 2 * i.
    h = reinterpret_cast<ArrayHandle>(DSNewHClr(8 + 12));
    int32_t dims[2] = {2, 3};
    memcpy(*h, dims, 8);
    for (int16_t i = 0; i < 6; ++i) memcpy(reinterpret_cast<uint8_t*>(*h) + 8 + 2 * i, &i, 2);
    // Whatever handle the slot holds is released before the new one is stored over it. From then
    // on v owns h, so this test does not dispose it.
    UHandle old;
    memcpy(&old, v.Ptr(), 4);
    if (old) DSDisposeHandle(old);
    memcpy(v.Ptr(), &h, 4);
    std::string text = Xml(arr, v.Ptr());
    std::string expect = Lines({"<Array>", "<Name>a</Name>", "<Dimsize>2</Dimsize>", "<Dimsize>3</Dimsize>"});
    // Elements follow in storage order with no grouping by row, and each one repeats the full
    // element with the name "e" from the element's TD.
    for (int i = 0; i < 6; ++i)
        expect += Lines({"<I16>", "<Name>e</Name>"}) + "<Val>" + std::to_string(i) + "</Val>\r\n</I16>\r\n";
    EXPECT_EQ(text, expect + "</Array>\r\n");
    (void)a;

    // A handle holding size 0, and a null handle.
    memcpy(*h, "\0\0\0\0\0\0\0\0", 8);
    // Sizes of 0 in a live handle give empty Dimsize lines and no element. A null handle is
    // written differently: Dimsize 0 for each dimension and one element without a value, the same
    // text as the skeleton counted for no data.
    EXPECT_EQ(Xml(arr, v.Ptr()),
              Lines({"<Array>", "<Name>a</Name>", "<Dimsize></Dimsize>", "<Dimsize></Dimsize>", "</Array>"}));
    std::string skeleton = Lines({"<Array>", "<Name>a</Name>", "<Dimsize>0</Dimsize>", "<Dimsize>0</Dimsize>",
                                  "<I16>", "<Name>e</Name>", "<Val></Val>", "</I16>", "</Array>"});
    EXPECT_EQ(XMLSize(arr.data(), nullptr), skeleton.size());
    ArrayHandle null = nullptr;
    EXPECT_EQ(Xml(arr, &null), skeleton);

    // The "x" only supplies a pointer that is not null, since null would mean no data and yield no
    // text; an empty cluster has no bytes to read. Its NumElts line is empty, not 0.
    EXPECT_EQ(Xml(Clu({}, "c"), "x"), Lines({"<Cluster>", "<Name>c</Name>", "<NumElts></NumElts>", "</Cluster>"}));

    // A variant holding nothing, and one holding an I32.
    QvVariant* var = NewQvVariant();
    EXPECT_EQ(Xml(Variant("v"), &var), Lines({"<QvVariant>", "<Name>v</Name>", "<Default>", "<Name></Name>",
                                              "</Default>", "</QvVariant>"}));
    B i32 = I32("k");
    int32_t k = 42;
    ASSERT_EQ(var->SetData(&k, i32.data(), 0), 0);
    EXPECT_EQ(Xml(Variant(), &var), Lines({"<QvVariant>", "<Name></Name>", "<I32>", "<Name>k</Name>", "<Val>42</Val>",
                                           "</I32>", "</QvVariant>"}));
    // The test made this variant itself and no Value holds it, so it is destroyed by hand. A null
    // variant pointer, tested next, writes no inner element, whereas a variant holding nothing
    // writes a Default element.
    DestroyQvVariant(var, 0);
    QvVariant* nullVar = nullptr;
    EXPECT_EQ(Xml(Variant(), &nullVar), Lines({"<QvVariant>", "<Name></Name>", "</QvVariant>"}));

    // A waveform: the WDT element around its inner cluster's element.
    const TD* wdt = nullptr;
    ASSERT_EQ(WaveformTD(&wdt, 1), 0);
    // Without data FlattenToXMLString gives no text to look at, so the skeleton is written below
    // by a writer of its own into a buffer of the counted size.
    std::string w = Xml(wdt, nullptr);
    EXPECT_EQ(w, "");
    std::string ws;
    {
        std::vector<uint8_t> buf(static_cast<size_t>(XMLSize(wdt, nullptr)));
        XMLDataWriter wr(buf.data(), static_cast<uint32_t>(buf.size()));
        wr.WriteValue(wdt, nullptr);
        ws.assign(buf.begin(), buf.end());
    }
    // rfind with position 0 can match only at the start, so this tests the beginning of the text.
    // The last check takes 20 bytes because "</Cluster>" and "</WDT>" with their CR LF are 12 + 8
    // bytes.
    EXPECT_EQ(ws.rfind("<WDT>\r\n<Name>", 0), 0u) << ws;
    EXPECT_NE(ws.find("</Name>\r\n<Cluster>\r\n"), std::string::npos) << ws;
    EXPECT_EQ(ws.substr(ws.size() - 20), "</Cluster>\r\n</WDT>\r\n");
}


// ---- independent references ----

std::string WriteFile(const TempDir& dir, const std::string& name, const std::string& text) {
    std::string path = dir.Path() + "/" + name;
    // Binary mode keeps each CR LF as written. The stream is a temporary, closed at the end of the
    // statement, so the file is complete before a command reads it.
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// A JSON string of bytes, one character per byte.
std::string JsonBytes(const uint8_t* p, int32_t n) {
    std::string s = "\"";
    char buf[8];
    for (int32_t i = 0; i < n; ++i) {
        uint8_t c = p[i];
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            s += static_cast<char>(c);
        } else {
            snprintf(buf, sizeof buf, "\\u%04x", c);
            s += buf;
        }
    }
    return s + "\"";
}

std::string JsonReal(long double x) {
    // NaN, Infinity and -Infinity are not standard JSON, but Python's json module reads these
    // spellings.
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x < 0 ? "-Infinity" : "Infinity";
    char buf[40];
    // Seventeen significant digits bring a double back exactly. An extended value is rounded to
    // double first, so the model carries no more than double precision.
    snprintf(buf, sizeof buf, "%.17g", static_cast<double>(x));
    return buf;
}

// The value of (td, data) in the model of tests/xmlform.py: what a second
// writer needs to write the same text (data null: the skeleton).
std::string Model(const TD* td, const uint8_t* d) {
    // The type comes from the TD inside any named wrappers, but the label is taken from the outer
    // td, which is the one the writer shows. A label is a length byte followed by its text.
    const TD* t = TDSkipNamed(td).Get();
    uint32_t code = TDCode(t);
    const uint8_t* label = TDLabelled(td) ? td + TDLabelOffset(td) : nullptr;
    std::string name = label ? JsonBytes(label + 1, label[0]) : "\"\"";
    // head opens the JSON object and val closes it, so a case that does not use val must add the
    // closing brace itself. val writes null when d is null whatever it is given, but its argument
    // is built first, so each case must still avoid reading d.
    auto head = [&](const char* type) { return std::string("{\"type\": \"") + type + "\", \"name\": " + name; };
    auto val = [&](const std::string& v) { return ", \"value\": " + (d ? v : std::string("null")) + "}"; };
    auto ld = [](const uint8_t* p) {
        // Only 10 bytes are copied in, so the rest of x has to be set beforehand.
        long double x = 0;
        memcpy(&x, p, 10);
        return x;
    };
    switch (code) {
        case tc::I8: return head("I8") + val(d ? std::to_string(static_cast<int8_t>(d[0])) : "");
        case tc::U8: return head("U8") + val(d ? std::to_string(d[0]) : "");
        case tc::Boolean: return head("Boolean") + val(d ? std::to_string(d[0]) : "");
        case tc::I16: return head("I16") + val(d ? std::to_string(Get<int16_t>(d)) : "");
        case tc::U16: return head("U16") + val(d ? std::to_string(Get<uint16_t>(d)) : "");
        case tc::I32: return head("I32") + val(d ? std::to_string(Get<int32_t>(d)) : "");
        case tc::U32: return head("U32") + val(d ? std::to_string(Get<uint32_t>(d)) : "");
        case tc::Refnum: return head("Refnum") + val(d ? std::to_string(Get<uint32_t>(d)) : "");
        case tc::SGL: case tc::SGLUnit: return head("SGL") + val(d ? JsonReal(Get<float>(d)) : "");
        case tc::DBL: case tc::DBLUnit: return head("DBL") + val(d ? JsonReal(Get<double>(d)) : "");
        case tc::EXT: case tc::EXTUnit: return head("EXT") + val(d ? JsonReal(ld(d)) : "");
        case tc::CSG: case tc::CSGUnit:
            return head("CSG") + val(d ? "[" + JsonReal(Get<float>(d)) + ", " + JsonReal(Get<float>(d + 4)) + "]" : "");
        case tc::CDB: case tc::CDBUnit:
            return head("CDB") + val(d ? "[" + JsonReal(Get<double>(d)) + ", " + JsonReal(Get<double>(d + 8)) + "]" : "");
        case tc::CXT: case tc::CXTUnit:
            return head("CXT") + val(d ? "[" + JsonReal(ld(d)) + ", " + JsonReal(ld(d + 10)) + "]" : "");
        case tc::EB: case tc::EW: case tc::EL: {
            std::string choices = ", \"choices\": [";
            // The choices start at byte 6 as packed strings with a length byte, so each step is
            // the length plus one: "a<" takes 3 bytes.
            const uint8_t* item = t + 6;
            for (int32_t i = 0; i < TDGetU16(t, 4); ++i, item += item[0] + 1)
                choices += (i ? ", " : "") + JsonBytes(item + 1, item[0]);
            // The item number is 1, 2 or 4 bytes wide. Copying it to the start of a zeroed v gives
            // the right number on a little-endian machine.
            uint32_t v = 0;
            if (d) memcpy(&v, d, code == tc::EB ? 1 : code == tc::EW ? 2 : 4);
            return head(code == tc::EB ? "EB" : code == tc::EW ? "EW" : "EL") + choices + "]" + val(std::to_string(v));
        }
        case tc::String: case tc::String33: case tc::DAQChannel: {
            // The model needs String33 as a type of its own: its element in the text is String
            // too, but its value is written unescaped, and the second writer has to know that.
            const char* type = code == tc::String ? "String" : code == tc::String33 ? "String33" : "DAQChannel";
            LStrHandle s = d ? Get<LStrHandle>(d) : nullptr;
            return head(type) + val(s ? JsonBytes((*s)->str, (*s)->cnt) : "\"\"");
        }
        case tc::Path: {
            // The path's text comes from FPathToDSString, whose string this case has to dispose.
            // Without data the text stays empty and val writes null.
            std::string text;
            if (d) {
                LStrHandle s = nullptr;
                EXPECT_EQ(FPathToDSString(Get<Path>(d), &s), 0);
                text = TestLStrText(s);
                DSDisposeHandle(reinterpret_cast<UHandle>(s));
            }
            return head("Path") + val(JsonBytes(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int32_t>(text.size())));
        }
        case tc::Array: {
            int32_t n = TDGetU16(t, 4);
            // The element's TD follows the 6-byte head and 4 bytes for each dimension.
            const TD* e = t + 6 + 4 * n;
            ArrayHandle h = d ? Get<ArrayHandle>(d) : nullptr;
            std::string dims = ", \"dims\": [";
            // No data and a null handle come out alike: every size 0 and one element's skeleton
            // under "elem", which the second writer needs because there are no elements to take it
            // from.
            if (!h) {
                for (int32_t i = 0; i < n; ++i) dims += i ? ", 0" : "0";
                return head("Array") + dims + "], \"elem\": " + Model(e, nullptr) + ", \"value\": null}";
            }
            const uint8_t* block = reinterpret_cast<const uint8_t*>(*h);
            int64_t count = 1;
            for (int32_t i = 0; i < n; ++i) {
                int32_t k = Get<int32_t>(block + 4 * i);
                dims += (i ? ", " : "") + std::to_string(k);
                // The element count is the product of the sizes, 6 for 2 x 3, and a single 0 makes
                // the list empty.
                count *= k;
            }
            std::string elems;
            // The first element starts at the aligned offset after the sizes, and the others
            // follow at steps of DataSize.
            const uint8_t* first = block + AlignDatum(e, 4 * n);
            for (int64_t i = 0; i < count; ++i) elems += (i ? ", " : "") + Model(e, first + i * DataSize(e));
            return head("Array") + dims + "], \"value\": [" + elems + "]}";
        }
        case tc::Cluster: {
            std::string elems;
            const TD* e = t + 6;
            // The offset is aligned for an element before it is used and moved past the element
            // afterwards. When d is null, null is passed on, so that the whole subtree becomes a
            // skeleton.
            int32_t off = 0;
            for (int32_t i = 0; i < TDGetU16(t, 4); ++i, e += TDSize(e)) {
                off = AlignDatum(e, off);
                elems += (i ? ", " : "") + Model(e, d ? d + off : nullptr);
                off += DataSize(e);
            }
            return head("Cluster") + ", \"value\": [" + elems + "]}";
        }
        case tc::WDT: return head("WDT") + ", \"value\": " + Model(t + 6, d) + "}";
        // The datum is a pointer to the variant, and the model goes on with the TD and data held
        // there. A null pointer gives a null value, as a null variant writes no inner element.
        case tc::QvVariant: {
            const QvVariant* v = d ? Get<const QvVariant*>(d) : nullptr;
            return head("QvVariant") + ", \"value\": " +
                   (v ? Model(v->GetTD(), static_cast<const uint8_t*>(v->GetDataPtr())) : "null") + "}";
        }
        default: return head("Default") + "}";
    }
}

// Every built-in TD with random data: the XML size is the written length,
// a writer of exactly that capacity fits, and the independent writer of
// tests/xmlform.py writes the same bytes.
TEST(XmlWriter, EveryBuiltinTDAgainstTheIndependentWriter) {
    // The fixed seed repeats the same data on every run, so a failure can be reproduced.
    std::mt19937 rng(2160);
    std::string ours, models;
    int32_t n = 0;
    for (const TD* td : BuiltinTDs) {
        // The table can have null entries, and some TDs cannot be filled with random data; both
        // are passed over.
        if (!td || !DataGenUsable(td)) continue;
        for (int round = 0; round < 2; ++round) {
            DataBuffer buf(td);
            ASSERT_EQ(RandomData(td, buf.data(), rng), 0);
            std::string text = Xml(td, buf.data());
            ASSERT_FALSE(text.empty());
            ours += text;
            // n separates the models by commas and also counts the values for the NumElts line
            // below. The text and the model must both be taken before DisposeData, since they
            // follow the handles in the buffer.
            models += (n++ ? ",\n" : "") + Model(td, buf.data());
            DisposeData(td, buf.data(), buf.data() + DataSize(td));
        }
        // The skeleton is counted as written.
        uint64_t size = XMLSize(td, nullptr);
        std::vector<uint8_t> skeleton(static_cast<size_t>(size));
        XMLDataWriter w(skeleton.data(), static_cast<uint32_t>(size));
        EXPECT_EQ(w.WriteValue(td, nullptr), size);
        EXPECT_EQ(w.Error(), 0);
    }
    // The skip comes after the size checks, so those run without Python too.
    if (!HavePython()) GTEST_SKIP() << "python3 not available";
    TempDir dir;
    // All values become the elements of one cluster, so that Python is started once and not for
    // each TD.
    std::string model = "{\"type\": \"Cluster\", \"name\": \"\", \"value\": [\n" + models + "]}";
    int status = 0;
    std::string theirs = RunCommand("python3 " XMLFORM_PY " write " + WriteFile(dir, "m.json", model), &status);
    ASSERT_EQ(status, 0);
    std::string expect = "<Cluster>\r\n<Name></Name>\r\n<NumElts>" + std::to_string(n) + "</NumElts>\r\n" + ours + "</Cluster>\r\n";
    // This must stop the test on a difference, because the search below indexes both texts by the
    // length of one.
    ASSERT_EQ(theirs.size(), expect.size());
    // The first line that differs, for the failure message.
    size_t at = 0;
    while (at < expect.size() && expect[at] == theirs[at]) ++at;
    // Goes back to the line break before the first difference, so the message shows the line's
    // start; a difference in the first line has no break before it and starts from 0.
    size_t from = expect.rfind("\r\n", at);
    from = from == std::string::npos ? 0 : from;
    EXPECT_EQ(at, expect.size()) << "ours: " << expect.substr(from, 120) << "\ntheirs: " << theirs.substr(from, 120);
}


// 10,000 random doubles and floats below 1e12 in size, both sides of 0.1:
// the real text is Python's '%.5f', or '%.5E' with the exponent's leading
// zeros stripped for the small ones (both round the exact value half to even).
TEST(XmlWriter, RealTextsAgainstPython) {
    if (!HavePython()) GTEST_SKIP() << "python3 not available";
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> mag(-12, 12);
    std::string hex, ours;
    char buf[64];
    for (int i = 0; i < 20000; ++i) {
        // The power of ten is uniform from -12 to 12, so about 11 in 24 values fall below 0.1 and
        // take the exponent form. One further random bit sets the sign.
        double x = std::pow(10.0, mag(rng)) * (rng() & 1 ? -1 : 1);
        // Odd rounds narrow x itself, so the value given to Python is exactly the float the writer
        // gets. The 20000 rounds are thus 10,000 doubles and 10,000 floats.
        if (i % 2) x = static_cast<float>(x);
        float f = static_cast<float>(x);
        std::string text = i % 2 ? Xml(SGL(), &f) : Xml(DBL(), &x);
        // Hexadecimal floating text is exact and float.fromhex reads it back unchanged, so both
        // sides format the same value.
        snprintf(buf, sizeof buf, "%a\n", x);
        hex += buf;
        ours += ValOf(text) + "\n";
    }
    TempDir dir;
    // Python writes at least two exponent digits, so the script keeps the sign and strips the
    // zeros: 5.00000E-02 becomes 5.00000E-2. The test for 0 < abs(x) leaves zero in the fixed
    // form.
    std::string script =
        "import sys\n"
        "def t(x):\n"
        "    if 0 < abs(x) < 0.1:\n"
        "        m, e = ('%.5E' % x).split('E')\n"
        "        return m + 'E' + e[0] + (e[1:].lstrip('0') or '0')\n"
        "    return '%.5f' % x\n"
        "for line in open(sys.argv[1]):\n"
        "    print(t(float.fromhex(line.strip())))\n";
    int status = 0;
    std::string theirs = RunCommand("python3 " + WriteFile(dir, "t.py", script) + " " + WriteFile(dir, "x.txt", hex), &status);
    ASSERT_EQ(status, 0);
    std::istringstream a(ours), b(theirs), h(hex);
    std::string la, lb, lh;
    int bad = 0;
    while (std::getline(b, lb)) {
        std::getline(a, la);
        std::getline(h, lh);
        // Every difference is counted, but only the first five are reported, with the input in
        // hexadecimal.
        if (la != lb && bad++ < 5) ADD_FAILURE() << lh << ": ours " << la << ", Python " << lb;
    }
    EXPECT_EQ(bad, 0);
    // The loop runs as long as Python's output does, so a line of ours left over means that
    // Python's was too short.
    EXPECT_FALSE(std::getline(a, la));
}

// A value with printable-ASCII texts and plain labels: xmllint accepts the
// text, and Python's xml.etree (tests/xmlform.py read) reads the values
// back. Reals are chosen so that their text holds them exactly.
TEST(XmlWriter, IndependentReadersAcceptTheText) {
    B td = Clu({I8("a"), U16("b"), I32("c"), U32("d"), SGL("e"), DBL("f"), EXT("g"), Leaf(tc::CDB, "h"),
                Bool("i"), Str(-1, "j"), Enum(tc::EB, {"x y", "<z>"}, "k"), Arr(DBL("l"), {-1}, "m"),
                Arr(I16("n"), {-1, -1}, "o"), Clu({U8("q")}, "p"), Ref(3, "r"), Str(-1, "s", tc::Path),
                Leaf(tc::I64, "t"), Variant("u")},
               "top");
    std::mt19937 rng(99);
    // These fractions have at most six significant digits, so five decimals in the exponent form
    // hold them exactly: 0.00390625 is 3.90625E-3.
    const double smalls[] = {0.0625, -0.03125, 0.015625, -0.0078125, 0.00390625};
    auto real = [&]() -> double {
        // Multiples of 1/32 have at most five decimals, and with up to 1,000,000 steps to either
        // side they fit a float exactly. The unsigned subtraction may wrap, and the cast to
        // int32_t makes the result negative again.
        return rng() % 3 == 0 ? smalls[rng() % 5] : static_cast<int32_t>(rng() % 2000000 - 1000000) / 32.0;
    };
    std::string texts, models;
    for (int round = 0; round < 20; ++round) {
        DataBuffer buf(td.data());
        ASSERT_EQ(RandomData(td.data(), buf.data(), rng), 0);
        // Printable texts and exact reals, in place of the random ones.
        const TD* e = td.data() + 6;
        // Walks the elements with the same offsets as Model: align, use, then add the size. e
        // moves on by TDSize.
        int32_t off = 0;
        for (int32_t i = 0; i < TDGetU16(td.data(), 4); ++i, e += TDSize(e)) {
            off = AlignDatum(e, off);
            uint8_t* d = buf.data() + off;
            switch (TDCode(e)) {
                case tc::SGL: Put(d, static_cast<float>(real())); break;
                case tc::DBL: Put(d, real()); break;
                case tc::EXT: {
                    long double x = real();
                    memcpy(d, &x, 10);
                    break;
                }
                case tc::CDB: Put(d, real()), Put(d + 8, real()); break;
                case tc::String: {
                    LStrHandle s = Get<LStrHandle>(d);
                    // Only the bytes change, the length stays. The range is 0x20 to 0x7E, which
                    // includes <, > and &, so escaping and reading back are tested as well.
                    for (int32_t k = 0; s && k < (*s)->cnt; ++k) (*s)->str[k] = static_cast<uint8_t>(' ' + rng() % 95);
                    break;
                }
                case tc::Array: {
                    ArrayHandle h = Get<ArrayHandle>(d);
                    // For an array of one dimension the element's TD is at 6 + 4 = 10 bytes. Its
                    // data starts right after the single 4-byte size, so the doubles begin at byte
                    // 4.
                    if (h && TDCode(e + 10) == tc::DBL) {
                        auto* p = reinterpret_cast<uint8_t*>(*h);
                        for (int32_t k = 0; k < (*h)->dimSize[0]; ++k) Put(p + 4 + 8 * k, real());
                    }
                    break;
                }
                case tc::QvVariant: {
                    QvVariant* v = Get<QvVariant*>(d);
                    B i32 = I32("held");
                    int32_t k = static_cast<int32_t>(rng());
                    // Odd rounds put an I32 into the variant; even rounds leave it as RandomData
                    // made it.
                    if (v && round % 2) {
                        EXPECT_EQ(v->SetData(&k, i32.data(), 0), 0);
                    }
                    break;
                }
                default: break;
            }
            off += DataSize(e);
        }
        // The text and the model are taken after the replacements and before the disposal, from
        // the same data.
        texts += Xml(td, buf.data());
        models += (round ? ",\n" : "") + Model(td.data(), buf.data());
        DisposeData(td.data(), buf.data(), buf.data() + DataSize(td.data()));
    }
    // The rounds as the elements of one cluster, read in one go.
    std::string text = "<Cluster>\r\n<Name></Name>\r\n<NumElts>20</NumElts>\r\n" + texts + "</Cluster>\r\n";
    std::string model = "{\"type\": \"Cluster\", \"name\": \"\", \"value\": [\n" + models + "]}";
    TempDir dir;
    std::string xml = WriteFile(dir, "v.xml", text);
    int status = 0;
    // xmllint is optional: without it the Python comparison still runs, and the test is marked as
    // skipped only at its end.
    bool lint = system("xmllint --version >/dev/null 2>&1") == 0;
    if (lint) {
        std::string out = RunCommand("xmllint --noout " + xml + " 2>&1", &status);
        EXPECT_EQ(status, 0) << out;
    }
    if (!HavePython()) GTEST_SKIP() << "python3 not available";
    // Only the values are compared: the reader's model spells the rest its
    // own way.
    std::string compare =
        "import json, sys\n"
        "def vals(m):\n"
        "    v = m.get('value')\n"
        "    if isinstance(v, dict): return vals(v)\n"
        "    if isinstance(v, list) and v and isinstance(v[0], dict): return [vals(e) for e in v]\n"
        "    return v\n"
        "a = vals(json.load(open(sys.argv[1])))\n"
        "b = vals(json.load(open(sys.argv[2])))\n"
        "print('same' if a == b else 'differ:\\n%r\\n%r' % (a, b))\n";
    // The shell sends the reader's model to b.json, while the model made here goes to a.json. The
    // script reduces both to nested lists of values and prints both if they differ.
    std::string back = RunCommand("python3 " XMLFORM_PY " read " + xml + " > " + dir.Path() + "/b.json", &status);
    ASSERT_EQ(status, 0) << back;
    std::string verdict = RunCommand("python3 " + WriteFile(dir, "c.py", compare) + " " + WriteFile(dir, "a.json", model) +
                                         " " + dir.Path() + "/b.json",
                                     &status);
    EXPECT_EQ(verdict, "same\n");
    if (!lint) GTEST_SKIP() << "xmllint not available";
}

// About 8 GB of text from a 4-byte handle: refused with 2 before anything
// is allocated, the caller's string left as it was, and quickly (the
// elements write one text and are not walked).
TEST(XmlWriter, TextNoLongStringHoldsIsRefused) {
    B td = Arr(Clu({}, "c"), {-1}, "a");
    // The elements are empty clusters that take no bytes, so a block holding only the size is
    // complete whatever number it gives.
    ArrayHandle h = reinterpret_cast<ArrayHandle>(DSNewHClr(4));
    (*h)->dimSize[0] = 1 << 27;
    const TD* t = td.data();
    // One element's text has 60 bytes, so the elements make 60 * 134217728 = 8053063680 bytes.
    // That is beyond 32 bits, and therefore the count is widened before the multiplication.
    EXPECT_EQ(XMLSize(t, &h), (uint64_t(1) << 27) * Lines({"<Cluster>", "<Name>c</Name>", "<NumElts></NumElts>", "</Cluster>"}).size() +
                                  Lines({"<Array>", "<Name>a</Name>", "<Dimsize>134217728</Dimsize>", "</Array>"}).size());
    // One call gets a string that already has text and one gets a null handle; the refusal must
    // leave both as they were.
    LStrHandle s = NewTestLStr("abc");
    int32_t size = DSGetHandleSize(reinterpret_cast<UHandle>(s));
    {
        CountedMemory counted(0);  // any allocation would fail and be counted
        EXPECT_EQ(FlattenToXMLString(&s, &t, 0, &h, 0), 2);
        LStrHandle none = nullptr;
        EXPECT_EQ(FlattenToXMLString(&none, &t, 0, &h, 0), 2);
        EXPECT_EQ(none, nullptr);
        EXPECT_EQ(counted.Live(), 0);
    }
    EXPECT_EQ(TestLStrText(s), "abc");
    EXPECT_EQ(DSGetHandleSize(reinterpret_cast<UHandle>(s)), size);
    DSDisposeHandle(reinterpret_cast<UHandle>(s));

    // Elements that take no memory still write whole: 3 of them, each the same.
    (*h)->dimSize[0] = 3;
    std::string one = Lines({"<Cluster>", "<Name>c</Name>", "<NumElts></NumElts>", "</Cluster>"});
    EXPECT_EQ(Xml(td, &h), Lines({"<Array>", "<Name>a</Name>", "<Dimsize>3</Dimsize>"}) + one + one + one + "</Array>\r\n");
    DSDisposeHandle(reinterpret_cast<UHandle>(h));
}

// A writer with too little room: 74 latched at the first piece that does
// not fit, the text ending at the last piece that did, and reported.
TEST(XmlWriter, RefusedAppendLatches) {
    B td = Clu({I32("n"), Str(-1, "s")}, "rec");
    // An I32 of 5 followed by a null string handle, which is written as an empty value.
    int32_t data[2] = {5, 0};
    std::string full = Xml(td, data);
    // One byte less than needed, so every piece fits except the last line, "</Cluster>" with its
    // CR LF.
    std::vector<uint8_t> buf(full.size() - 1, 0xEE);
    // The recorder is set up before the writer and the inner scope ends the writer's life, so
    // whatever the writer reports on its way out is recorded before Saw is asked.
    ReportRecorder diag;
    {
        XMLDataWriter w(buf.data(), static_cast<uint32_t>(buf.size()));
        uint64_t n = w.WriteValue(td.data(), data);
        EXPECT_EQ(w.Error(), 74);
        EXPECT_EQ(n, full.size() - strlen("</Cluster>\r\n"));
        EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(n)), full.substr(0, n));
        // The refused line left 11 bytes free, so this single byte would fit. It is turned away
        // all the same, because the error is latched and the text must not go on after a gap.
        w.WriteBytes("x", 1);
        EXPECT_EQ(w.Length(), n);
    }
    EXPECT_TRUE(diag.Saw("XMLDataWriter finished with 74 error"));
    // The plain printf-format slot: "\n" is CR LF.
    std::vector<uint8_t> out(16);
    XMLDataWriter w(out.data(), 16);
    // The format holds a backslash and an n as two characters, and the writer turns the pair into
    // CR LF, giving 7 bytes.
    w.WriteText("<I32>\\n");
    EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<long>(w.Length())), "<I32>\r\n");
}

}  // namespace
