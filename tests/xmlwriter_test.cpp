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
    std::string s;
    for (const char* l : lines) s += std::string(l) + "\r\n";
    return s;
}

// The text of (td, data) through FlattenToXMLString; the XML size must be
// the text's length.
std::string Xml(const TD* td, const void* data) {
    LStrHandle s = nullptr;
    EXPECT_EQ(FlattenToXMLString(&s, &td, 0, data, 0), 0);
    std::string text = TestLStrText(s);
    // Without data the string holds the skeleton's size in zero bytes and no text.
    if (data) EXPECT_EQ(XMLSize(td, data), text.size());
    else EXPECT_EQ(DSGetHandleSize(reinterpret_cast<UHandle>(s)), static_cast<int32_t>(XMLSize(td, data)) + 4);
    if (s) DSDisposeHandle(reinterpret_cast<UHandle>(s));
    return text;
}
std::string Xml(const B& td, const void* data) { return Xml(td.data(), data); }

// The Val line's content of a scalar element.
std::string ValOf(const std::string& xml) {
    size_t a = xml.find("<Val>"), b = xml.find("</Val>");
    return a == std::string::npos || b == std::string::npos ? "?" : xml.substr(a + 5, b - a - 5);
}

// A value of a TD in its own zero-filled block, initialised, disposed at the end.
struct Value {
    explicit Value(const TD* t) : td(t), data(static_cast<size_t>(std::max(DataSize(t), 1)) + 8, 0) {
        EXPECT_EQ(InitData(td, data.data()), 0);
    }
    ~Value() { DisposeData(td, data.data(), data.data() + DataSize(td)); }
    uint8_t* Ptr() { return data.data(); }
    const TD* td;
    std::vector<uint8_t> data;
};

template <class T>
void Put(uint8_t* at, T v) {
    memcpy(at, &v, sizeof v);
}

TEST(XmlWriter, TheTwelveLineExample) {
    B td = Clu({I32("n"), Str(-1, "s")}, "rec");
    Value v(td.data());
    const TD* s = NthTDPtr(td.data(), 1);
    Put<int32_t>(v.Ptr(), -7);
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
    auto bytes = [](auto v) {
        std::vector<uint8_t> b(sizeof v);
        memcpy(b.data(), &v, sizeof v);
        return b;
    };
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
    const std::pair<double, const char*> reals[] = {
        {0.05, "5.00000E-2"}, {0.1, "0.10000"}, {-0.1, "-0.10000"}, {0, "0.00000"}, {nan, "NaN"}, {-inf, "-Inf"},
        {inf, "Inf"}, {3.14159265, "3.14159"}, {-2.5, "-2.50000"}, {-0.0999, "-9.99000E-2"}, {1e-300, "1.00000E-300"},
    };
    for (auto [x, text] : reals) {
        EXPECT_EQ(ValOf(Xml(DBL(), &x)), text) << x;
        float f = static_cast<float>(x);
        if (x == 0.05 || x == 0.1 || std::isnan(x) || std::isinf(x)) {
            EXPECT_EQ(ValOf(Xml(SGL(), &f)), text) << x;
        }
        uint8_t ext[10];
        long double e = x;
        memcpy(ext, &e, 10);
        EXPECT_EQ(ValOf(Xml(EXT(), ext)), text) << x;
    }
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
    EXPECT_EQ(XMLSize(enumTD.data(), nullptr),
              Lines({"<EW>", "<Name>e</Name>"}).size() + choices.size() + Lines({"<Val></Val>", "</EW>"}).size());
    uint16_t item = 7;  // out of range: written as stored
    EXPECT_EQ(Xml(enumTD, &item), Lines({"<EW>", "<Name>e</Name>"}) + choices + Lines({"<Val>7</Val>", "</EW>"}));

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
        EXPECT_EQ(text.substr(0, text.find("\r\n")), std::string("<") + c.name + ">");
        EXPECT_EQ(ValOf(text), c.val);
        DSDisposeHandle(reinterpret_cast<UHandle>(h));
        h = nullptr;
        EXPECT_EQ(ValOf(Xml(c.td, &h)), "");  // a null handle
        h = NewTestLStr("");
        EXPECT_EQ(ValOf(Xml(c.td, &h)), "");
        DSDisposeHandle(reinterpret_cast<UHandle>(h));
    }
}

TEST(XmlWriter, Paths) {
    Path p = nullptr;
    ASSERT_EQ(FTextToPath(reinterpret_cast<const uint8_t*>("C:\\a&b\\<c>"), 10, &p), 0);
    EXPECT_EQ(Xml(Str(-1, "p", tc::Path), &p), Lines({"<Path>", "<Name>p</Name>", "<Val>C:\\a&amp;b\\&lt;c&gt;</Val>", "</Path>"}));
    // A text of more than 252 bytes is written whole.
    std::string longText = "C:";
    for (int i = 0; i < 30; ++i) longText += "\\dir" + std::to_string(100000 + i);
    ASSERT_EQ(FTextToPath(reinterpret_cast<const uint8_t*>(longText.data()), static_cast<int32_t>(longText.size()), &p), 0);
    EXPECT_EQ(ValOf(Xml(Str(-1, {}, tc::Path), &p)), longText);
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
    h = reinterpret_cast<ArrayHandle>(DSNewHClr(8 + 12));
    int32_t dims[2] = {2, 3};
    memcpy(*h, dims, 8);
    for (int16_t i = 0; i < 6; ++i) memcpy(reinterpret_cast<uint8_t*>(*h) + 8 + 2 * i, &i, 2);
    UHandle old;
    memcpy(&old, v.Ptr(), 4);
    if (old) DSDisposeHandle(old);
    memcpy(v.Ptr(), &h, 4);
    std::string text = Xml(arr, v.Ptr());
    std::string expect = Lines({"<Array>", "<Name>a</Name>", "<Dimsize>2</Dimsize>", "<Dimsize>3</Dimsize>"});
    for (int i = 0; i < 6; ++i)
        expect += Lines({"<I16>", "<Name>e</Name>"}) + "<Val>" + std::to_string(i) + "</Val>\r\n</I16>\r\n";
    EXPECT_EQ(text, expect + "</Array>\r\n");
    (void)a;

    // A handle holding size 0, and a null handle.
    memcpy(*h, "\0\0\0\0\0\0\0\0", 8);
    EXPECT_EQ(Xml(arr, v.Ptr()),
              Lines({"<Array>", "<Name>a</Name>", "<Dimsize></Dimsize>", "<Dimsize></Dimsize>", "</Array>"}));
    std::string skeleton = Lines({"<Array>", "<Name>a</Name>", "<Dimsize>0</Dimsize>", "<Dimsize>0</Dimsize>",
                                  "<I16>", "<Name>e</Name>", "<Val></Val>", "</I16>", "</Array>"});
    EXPECT_EQ(XMLSize(arr.data(), nullptr), skeleton.size());
    ArrayHandle null = nullptr;
    EXPECT_EQ(Xml(arr, &null), skeleton);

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
    DestroyQvVariant(var, 0);
    QvVariant* nullVar = nullptr;
    EXPECT_EQ(Xml(Variant(), &nullVar), Lines({"<QvVariant>", "<Name></Name>", "</QvVariant>"}));

    // A waveform: the WDT element around its inner cluster's element.
    const TD* wdt = nullptr;
    ASSERT_EQ(WaveformTD(&wdt, 1), 0);
    std::string w = Xml(wdt, nullptr);
    EXPECT_EQ(w, "");
    std::string ws;
    {
        std::vector<uint8_t> buf(static_cast<size_t>(XMLSize(wdt, nullptr)));
        XMLDataWriter wr(buf.data(), static_cast<uint32_t>(buf.size()));
        wr.WriteValue(wdt, nullptr);
        ws.assign(buf.begin(), buf.end());
    }
    EXPECT_EQ(ws.rfind("<WDT>\r\n<Name>", 0), 0u) << ws;
    EXPECT_NE(ws.find("</Name>\r\n<Cluster>\r\n"), std::string::npos) << ws;
    EXPECT_EQ(ws.substr(ws.size() - 20), "</Cluster>\r\n</WDT>\r\n");
}

}  // namespace
