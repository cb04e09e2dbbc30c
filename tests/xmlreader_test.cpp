// The XML data reader and UnFlattenFromXMLString: hand-written texts of
// the writer's form with its tolerances and every error code, hostile
// texts with bounds on time and memory, and round trips through the
// writer and the independent encoder (tests/xmlform.py).
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "mgsource/memory.h"
#include "mgsource/pathmgr.h"
#include "qvsource/data/arrayresize.h"
#include "qvsource/data/dataops.h"
#include "qvsource/data/xmlflatten.h"
#include "qvsource/data/xmlreader.h"
#include "qvsource/data/xmlunflatten.h"
#include "tests/datagen.h"
#include "tests/tdbuild.h"
#include "tests/testsupport.h"

using namespace tdb;

namespace {

// One value of a TD, initialised, read from a text, disposed at the end.
struct Read {
    // buf is built from the copied td, not from the argument, so td must stay declared before buf.
    // The copy also lets callers pass a temporary type that is gone after the constructor.
    Read(const B& tdBytes, const std::string& text, uint32_t options = 0) : td(tdBytes), buf(P(td)) {
        // The data is initialised before the read so that the destructor can dispose it whether
        // the read succeeded, stopped halfway or never stored anything.
        EXPECT_EQ(InitData(P(td), buf.data()), 0);
        // The reader gets the length explicitly and lives only inside this constructor. Whatever
        // it reports on going away has therefore been printed by the time a Read object exists.
        XMLDataReader r(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()),
                        kXMLReadVersion, options, 0);
        err = r.ReadValue(P(td), buf.data());
    }
    ~Read() { DisposeData(P(td), buf.data(), buf.end()); }
    // Copies the value out instead of casting the address, so an offset need not suit T's
    // alignment. T must have the size of the stored datum, since nothing is converted.
    template <class T>
    T At(int32_t off = 0) {
        T v;
        memcpy(&v, buf.data() + off, sizeof v);
        return v;
    }
    std::string Str(int32_t off = 0) { return TestLStrText(At<LStrHandle>(off)); }
    B td;
    DataBuffer buf;
    MgErr err = 0;
};

// An element as the writer lays it out, with a label.
std::string El(const std::string& name, const std::string& body, const std::string& label = "x") {
    // The body goes between the label and the closing tag, so nested calls build nested elements:
    // El("I8", Val("1")) gives an I8 element labelled x with the value 1.
    return "<" + name + ">\r\n<Name>" + label + "</Name>\r\n" + body + "</" + name + ">\r\n";
}
std::string Val(const std::string& v) { return "<Val>" + v + "</Val>\r\n"; }

// Each text is read into a fresh value and both the error and the stored number are checked,
// because a bad number still stores something: "12abc" leaves 12 in an I32 but NaN in a DBL.
TEST(XMLReader, ScalarsReadTheirTextsAndReportBadOnes) {
    // An enum of three items used for the range cases: a value of 7 is stored as the last index,
    // 2, and -1 as 0. The names are compared exactly, so a "B" in place of "b" is a mismatch, and
    // all of them must be there before the value.
    B e3 = Enum(tc::EB, {"a", "b", "c"});
    struct Case {
        B td;
        std::string text;
        MgErr err;
        double want;  // the stored value, read as the TD's type
    } cases[] = {
        {I32(), El("I32", Val("-7")), 0, -7},
        {I8(), El("I8", Val("-128")), 0, -128},
        {U16(), El("U16", Val("65535")), 0, 65535},
        {U32(), El("I32", Val("4294967295")), 0, 4294967295.0},  // any name of the width
        {I32(), El("EL", Val("5")), 0, 5},
        {Bool(), El("Boolean", Val("1")), 0, 1},
        {DBL(), El("DBL", Val("3.25000")), 0, 3.25},
        {DBL(), El("DBL", Val("5.00000E-2")), 0, 0.05},
        {DBL(), El("DBL", Val("-Inf")), 0, -INFINITY},
        {SGL(), El("SGL", Val(" 1.5k")), 0, 1500},  // leading blank, SI letter
        {Leaf(tc::DBLUnit), El("DBL", Val("2.50000")), 0, 2.5},
        {I32(), El("I32", Val("12abc")), xmlBadValue, 12},
        {DBL(), El("DBL", Val("12abc")), xmlBadValue, NAN},
        {DBL(), El("SGL", Val("1.0")), xmlTypeMismatch, 0},
        {I32(), El("I16", Val("1")), xmlTypeMismatch, 0},
        {e3, El("EB", "<Choice>a</Choice>\r\n<Choice>b</Choice>\r\n<Choice>c</Choice>\r\n" + Val("1")), 0, 1},
        {e3, El("EB", "<Choice>a</Choice><Choice>b</Choice><Choice>c</Choice>" + Val("7")), 0, 2},
        {e3, El("EB", "<Choice>a</Choice><Choice>b</Choice><Choice>c</Choice>" + Val("-1")), 0, 0},
        {e3, El("EB", "<Choice>a</Choice><Choice>B</Choice><Choice>c</Choice>" + Val("1")), xmlChoiceMismatch, 0},
        {e3, El("EB", "<Choice>a</Choice><Choice>b</Choice>" + Val("1")), xmlNoInnerElement, 0},
        {Enum(tc::EW, {"x&y", "<z>"}), El("EW", "<Choice>x&amp;y</Choice><Choice>&lt;z&gt;</Choice>" + Val("1")), 0, 1},
        {Enum(tc::EL, {}), El("EL", Val("9")), 0, 0},
        {Ref(3), El("Refnum", Val("0x0000ABCD")), 0, 0xABCD},
        {Ref(3), El("Refnum", Val("ABCD")), xmlBadValue, 0},
        {Leaf(tc::I64), El("Default", ""), xmlNoReading, 0},  // no reading, whatever the text
        {I32(), El("Default", ""), xmlNoTypeElement, 0},
        {I32(), "<?xml version=\"1.0\"?>" + El("I32", Val("1")), xmlNoTypeElement, 0},
        {I32(), "<!-- c -->" + El("I32", Val("1")), xmlNoTypeElement, 0},
        {I32(), "<I32><Name>x</Name><Val>1</Val></I32X", xmlNoClosingTag, 0},
        {I32(), "<I32><Name>x</Name><Val>1</Val>", xmlNoClosingTag, 0},
        {I32(), "<I32><Name>x</Name><Val>1</Vals></I32>", xmlNoClosingTag, 0},
        {I32(), "<I32><Nome>x</Nome><Val>1</Val></I32>", xmlNoInnerElement, 0},
        {I32(), "<I32><Name>x</Name></I32>", xmlNoInnerElement, 0},
        {I32(), "", xmlNoTypeElement, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ReportRecorder rec;
        Read r(c.td, c.text);
        EXPECT_EQ(r.err, c.err);
        // After xmlBadValue the stored number is still defined and gets checked. After any other
        // error the table's last column has no meaning and is not compared.
        if (c.err && c.err != xmlBadValue) continue;
        double got = 0;
        // The value has to be fetched in the width its type code stores; a Refnum is read as an
        // unsigned 32-bit number. The default serves the DBL types, including the one with a unit.
        // The I64 case never gets here because it ends with an error.
        switch (TDCode(P(c.td))) {
            case tc::I8: got = r.At<int8_t>(); break;
            case tc::U16: got = r.At<uint16_t>(); break;
            case tc::U32:
            case tc::Refnum: got = r.At<uint32_t>(); break;
            case tc::I32: got = r.At<int32_t>(); break;
            case tc::Boolean:
            case tc::EB: got = r.At<uint8_t>(); break;
            case tc::EW: got = r.At<uint16_t>(); break;
            case tc::EL: got = r.At<uint32_t>(); break;
            case tc::SGL: got = r.At<float>(); break;
            default: got = r.At<double>(); break;
        }
        // NaN is unequal to itself, so an expected NaN needs a test of its own.
        if (std::isnan(c.want)) EXPECT_TRUE(std::isnan(got));
        else EXPECT_EQ(got, c.want);
    }
}

// A negative imaginary part occurs in two spellings, "-2.00000" and "+-5.00000E-2", and both must
// read as negative. The plus of the second is only the separator between the parts.
TEST(XMLReader, ComplexTextsInEveryFormTheWriterUses) {
    struct Case {
        std::string text;
        double re, im;
    } cases[] = {
        {"1.00000 +2.00000 i", 1, 2},
        {"1.00000 -2.00000 i", 1, -2},
        {"1.00000 +-5.00000E-2 i", 1, -0.05},
        {"5.00000E-2 +5.00000E-2 i", 0.05, 0.05},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Read r(Leaf(tc::CDB), El("CDB", Val(c.text)));
        EXPECT_EQ(r.err, 0);
        // The real part comes first and the imaginary part follows it 8 bytes further on.
        EXPECT_EQ(r.At<double>(0), c.re);
        EXPECT_EQ(r.At<double>(8), c.im);
    }
}

TEST(XMLReader, BlanksLineEndsAttributesAndLabelsAreTolerated) {
    B td = Clu({I32("n"), Str(-1, "s")}, "rec");
    // All four texts must give the same value. The last one goes furthest: attributes, a blank
    // inside an opening tag, labels that differ from the type's, a DAQChannel element read into a
    // string, and text after the end of the root element.
    const char* texts[] = {
        // the writer's own form
        "<Cluster>\r\n<Name>rec</Name>\r\n<NumElts>2</NumElts>\r\n<I32>\r\n<Name>n</Name>\r\n<Val>-7</Val>\r\n"
        "</I32>\r\n<String>\r\n<Name>s</Name>\r\n<Val>a&lt;b</Val>\r\n</String>\r\n</Cluster>\r\n",
        // LF only, no line ends, blanks and tabs between, attributes, other labels
        "<Cluster>\n<Name>rec</Name>\n<NumElts>2</NumElts>\n<I32>\n<Name>n</Name>\n<Val>-7</Val>\n</I32>\n"
        "<String>\n<Name>s</Name>\n<Val>a&lt;b</Val>\n</String>\n</Cluster>\n",
        "<Cluster><Name></Name><NumElts>2</NumElts><I32><Name>q</Name><Val>-7</Val></I32><String><Name>s</Name>"
        "<Val>a&lt;b</Val></String></Cluster>",
        "  \t<Cluster a=\"1\">  <Name>other</Name>\t<NumElts>2</NumElts> <I32 any text><Name>n</Name>"
        "<Val >-7</Val> </I32>\n\n<DAQChannel><Name>s</Name><Val>a&lt;b</Val></DAQChannel></Cluster> trailing",
    };
    for (const char* t : texts) {
        SCOPED_TRACE(t);
        Read r(td, t);
        ASSERT_EQ(r.err, 0);
        EXPECT_EQ(r.At<int32_t>(0), -7);
        // The string's handle follows the 4-byte integer, so its offset is 4 brought up to the
        // alignment its type asks for.
        EXPECT_EQ(r.Str(AlignDatum(P(Str()), 4)), "a<b");
    }
}

// One pass means that decoded text is not decoded again: "&amp;lt;" becomes "&lt;" and stays so.
// Other entities, numeric references and an "&amp" without its semicolon are kept as they are
// written.
TEST(XMLReader, StringsDecodeThreeEntitiesInOnePass) {
    struct Case {
        B td;
        std::string name, content, want;
    } cases[] = {
        {Str(), "String", "&amp;lt;", "&lt;"},
        {Str(), "String", "&quot;&#60;&apos;", "&quot;&#60;&apos;"},
        {Str(), "String", "&lt;&gt;&amp;&amp", "<>&&amp"},
        {Str(), "String", "", ""},
        {Str(), "String", "a<b>c", "a<b>c"},  // a content may hold "<" and ">"
        {DAQ(0), "String", "dev&amp;1", "dev&1"},
        {Str(-1, {}, tc::String33), "String", "a&amp;b", "a&amp;b"},  // taken unchanged
        {Str(3), "String", "abcdef", "abc"},                       // a fixed string keeps its capacity
        {Str(), "DAQChannel", "z", "z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        Read r(c.td, El(c.name, Val(c.content)));
        ASSERT_EQ(r.err, 0);
        EXPECT_EQ(r.Str(), c.want);
        // A non-negative number at offset 4 of the type is a fixed capacity, and the handle must
        // have exactly that size plus the 4-byte count. For a capacity of 3 this gives 7 bytes,
        // although the text offered six characters.
        if (TDSize(P(c.td)) >= 8 && TDGetI32(P(c.td), 4) >= 0) {
            EXPECT_EQ(DSGetHandleSize(reinterpret_cast<UHandle>(r.At<LStrHandle>())), TDGetI32(P(c.td), 4) + 4);
        }
    }
    // A content cannot hold "</".
    Read bad(Str(), El("String", Val("a</b")));
    EXPECT_EQ(bad.err, xmlNoClosingTag);
}

TEST(XMLReader, PathsFromTheirTextAndNotAPath) {
    struct Case {
        std::string content;
        int16_t type;  // -1: the read fails
    } cases[] = {
        {"", kAbsPath},
        {"C:\\a\\b.txt", kAbsPath},
        {"a\\b", kRelPath},
        {"&lt;Not A Path&gt;", kNotAPath},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        // The text goes through the entity decoding first, so "&lt;Not A Path&gt;" arrives as the
        // marker for not-a-path. An empty text is different from that: it gives an empty absolute
        // path.
        Read r(Leaf(tc::Path), El("Path", Val(c.content)));
        ASSERT_EQ(r.err, 0);
        Path p = r.At<Path>();
        ASSERT_NE(p, nullptr);
        // Starts at -1 so that a failing FGetPathType cannot leave a value that happens to match
        // the expected type.
        int32_t type = -1;
        FGetPathType(p, &type);
        EXPECT_EQ(type, c.type);
        if (c.content.empty()) {
            EXPECT_TRUE(FIsEmptyPath(p));
        }
    }
}

TEST(XMLReader, ClustersCheckTheirCount) {
    // For a cluster without elements an empty count is accepted as zero.
    Read empty(Clu({}), "<Cluster><Name></Name><NumElts></NumElts></Cluster>");
    EXPECT_EQ(empty.err, 0);
    // The count must be written in plain digits and equal the type's two elements: "+2" is
    // refused, and so is a long run of digits that ends in 2. A correct count does not replace the
    // check of the contents: one element too few gives xmlNoTypeElement, one too many
    // xmlNoClosingTag, since the closing tag is not next.
    struct Case {
        std::string text;
        MgErr err;
    } cases[] = {
        {El("Cluster", "<NumElts>3</NumElts>" + El("I8", Val("1")) + El("I8", Val("2"))), xmlBadValue},
        {El("Cluster", "<NumElts>+2</NumElts>" + El("I8", Val("1")) + El("I8", Val("2"))), xmlBadValue},
        {El("Cluster", "<NumElts>99999999999999999999002</NumElts>"), xmlBadValue},
        {El("Cluster", "<NumElts>2</NumElts>" + El("I8", Val("1"))), xmlNoTypeElement},
        {El("Cluster", "<NumElts>2</NumElts>" + El("I8", Val("1")) + El("I8", Val("2")) + El("I8", Val("3"))),
         xmlNoClosingTag},
        {El("Cluster", "<NumElts>2</NumElts>" + El("I8", Val("1")) + El("I8", Val("2"))), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Read r(Clu({I8(), I8()}), c.text);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(XMLReader, ArraysSizeTheirHandlesAndSkipTheEmptySkeleton) {
    B a1 = Arr(I32());
    {
        Read r(a1, El("Array", "<Dimsize>3</Dimsize>" + El("I32", Val("1")) + El("I32", Val("2")) +
                                   El("I32", Val("3"))));
        ASSERT_EQ(r.err, 0);
        ArrayHandle h = r.At<ArrayHandle>();
        ASSERT_NE(h, nullptr);
        EXPECT_EQ((*h)->dimSize[0], 3);
        int32_t v[3];
        // A one-dimensional array has one 4-byte size before its elements, so the I32 data begins
        // 4 bytes into the handle's block.
        memcpy(v, reinterpret_cast<uint8_t*>(*h) + 4, sizeof v);
        EXPECT_EQ(v[0], 1);
        EXPECT_EQ(v[2], 3);
    }
    // Both empty forms, with the skeleton (nested arrays too) or without.
    const std::string empties[] = {
        El("Array", "<Dimsize></Dimsize>"),
        El("Array", "<Dimsize>0</Dimsize>" + El("I32", Val(""))),
    };
    for (const std::string& t : empties) {
        SCOPED_TRACE(t);
        // The I8 after the array tells whether the reader stopped at the right place: it reads 5
        // only if the whole skeleton was passed over. It lies at offset 4, after the array's
        // handle.
        Read r(Clu({a1, I8()}), El("Cluster", "<NumElts>2</NumElts>" + t + El("I8", Val("5"))));
        ASSERT_EQ(r.err, 0);
        EXPECT_EQ(ArrayElemCount(r.At<ArrayHandle>(), 1), 0);
        EXPECT_EQ(r.At<int8_t>(4), 5);
    }
    // The skeleton of this type holds an array inside an array, so the first "</Array>" closes the
    // inner one. Reading the 6 behind it shows that the reader paired the tags and did not stop at
    // the first.
    B nested = Arr(Clu({Arr(I8())}));
    Read skel(Clu({nested, I8()}),
              El("Cluster", "<NumElts>2</NumElts>" +
                                El("Array", "<Dimsize>0</Dimsize>" +
                                                El("Cluster", "<NumElts>1</NumElts>" +
                                                                  El("Array", "<Dimsize>0</Dimsize>" + El("I8", Val(""))))) +
                                El("I8", Val("6"))));
    EXPECT_EQ(skel.err, 0);
    EXPECT_EQ(skel.At<int8_t>(4), 6);
    // Two dimensions 2 and 0: empty, keeping its sizes.
    Read two(Arr(I8(), {-1, -1}), El("Array", "<Dimsize>2</Dimsize><Dimsize></Dimsize>"));
    ASSERT_EQ(two.err, 0);
    ArrayHandle h2 = two.At<ArrayHandle>();
    ASSERT_NE(h2, nullptr);
    EXPECT_EQ((*h2)->dimSize[0], 2);
    EXPECT_EQ((*h2)->dimSize[1], 0);

    // Text that is not a plain number gives xmlBadValue, while a number too large for a size gives
    // mgCorrupt: 2147483648 is one more than a signed 32-bit integer holds. In the fifth case the
    // single "</Array>" closes the skeleton's array and none is left for the outer one.
    struct Case {
        std::string text;
        MgErr err;
    } cases[] = {
        {El("Array", "<Dimsize>-1</Dimsize>"), xmlBadValue},
        {El("Array", "<Dimsize>1x</Dimsize>"), xmlBadValue},
        {El("Array", "<Dimsize>2147483648</Dimsize>"), mgCorrupt},
        {El("Array", "<Dimsize>1</Dimsize>" + El("I32", Val("1")) + "</Arra>"), xmlNoClosingTag},
        {"<Array><Name></Name><Dimsize>0</Dimsize><Array></Array>", xmlNoClosingTag},
        {El("Array", "<NumElts>1</NumElts>"), xmlNoInnerElement},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Read r(a1, c.text);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(XMLReader, FixedDimensionsNeedOption0x80) {
    // The type fixes the dimension at 3 and the text offers 2. Without the option this is refused
    // with mgArgErr, with it the read succeeds.
    B fixed = Arr(I8(), {3});
    std::string text = El("Array", "<Dimsize>2</Dimsize>" + El("I8", Val("1")) + El("I8", Val("2")));
    Read refused(fixed, text);
    EXPECT_EQ(refused.err, mgArgErr);
    Read allowed(fixed, text, kXMLReadFixedArrays);
    EXPECT_EQ(allowed.err, 0);
    // The entry point gives option 1 at most: never 0x80.
    LStrHandle s = NewTestLStr(text);
    DataBuffer buf(P(fixed));
    ASSERT_EQ(InitData(P(fixed), buf.data()), 0);
    const TD* block = P(fixed);
    // The flag passed here does not turn into the reader's fixed-array option, so the result is
    // the same refusal as in the direct read without options.
    EXPECT_EQ(UnFlattenFromXMLString(s, &block, 0, buf.data(), 1 << 22), mgArgErr);
    DisposeData(P(fixed), buf.data(), buf.end());
    DSDisposeHandle(reinterpret_cast<UHandle>(s));
}

TEST(XMLReader, VariantsAreSkippedAsAWhole) {
    // The I8 behind the variant serves as a probe: it reads 9 only if the reader resumed directly
    // after the variant's own closing tag, however many variants are nested inside.
    B td = Clu({Variant(), I8()});
    // A variant inside a variant, followed by a sibling element. The last case below opens two
    // variants and closes one, so the end of the outer one is never found.
    std::string inner = El("QvVariant", El("QvVariant", El("Default", "")) + El("I32", Val("1")));
    struct Case {
        std::string variant;
        MgErr err;
    } cases[] = {
        {El("QvVariant", El("Default", "", "")), 0},
        {El("QvVariant", ""), 0},
        {inner, 0},
        {El("QvVariant", inner + inner), 0},
        {"<QvVariant><Name></Name><QvVariant><Name></Name></QvVariant>", xmlNoClosingTag},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variant);
        Read r(td, El("Cluster", "<NumElts>2</NumElts>" + c.variant + El("I8", Val("9"))));
        EXPECT_EQ(r.err, c.err);
        if (!c.err) {
            // The I8 lies directly after the variant's datum, so the offset is that datum's size.
            EXPECT_EQ(r.At<int8_t>(DataSize(P(Variant()))), 9);
        }
    }
}

TEST(XMLReader, WaveformsReadTheirInnerCluster) {
    B td = WDT(1, WaveformCluster(1));
    // The waveform's error cluster: status, code and source. It is one of the six elements the
    // inner cluster announces, beside t0, dt, Y, the high-resolution time and the attributes.
    std::string error = El("Cluster", "<NumElts>3</NumElts>" + El("Boolean", Val("1"), "status") +
                                          El("I32", Val("-3"), "code") + El("String", Val("src"), "source"));
    std::string inner = El("Cluster", "<NumElts>6</NumElts>" + El("DBL", Val("1.50000"), "t0") +
                                          El("DBL", Val("0.25000"), "dt") +
                                          El("Array", "<Dimsize>2</Dimsize>" + El("DBL", Val("7.00000")) +
                                                          El("DBL", Val("-8.00000")), "Y") +
                                          error + El("Cluster", "<NumElts>2</NumElts>" + El("DBL", Val("0.00000")) +
                                                                    El("DBL", Val("0.00000")), "hi res t0") +
                                          El("QvVariant", El("Default", "", ""), "attributes"));
    // The WDT element wraps a complete Cluster element and the values land in the layout of that
    // cluster: t0 at 0, dt at 8 and the handle of Y at 16.
    Read r(td, El("WDT", inner));
    ASSERT_EQ(r.err, 0);
    EXPECT_EQ(r.At<double>(0), 1.5);
    EXPECT_EQ(r.At<double>(8), 0.25);
    ArrayHandle y = r.At<ArrayHandle>(16);
    ASSERT_NE(y, nullptr);
    EXPECT_EQ((*y)->dimSize[0], 2);
    // The inner cluster is complete, but the outer element is closed under the wrong name, so the
    // error comes from the waveform's own closing tag. The next case fails earlier, on the name of
    // the type element.
    Read cut(td, "<WDT><Name></Name>" + inner + "</Cluster>");
    EXPECT_EQ(cut.err, xmlNoClosingTag);
    Read wrong(td, El("Cluster", ""));
    EXPECT_EQ(wrong.err, xmlTypeMismatch);
}

TEST(XMLReader, TypesWithoutAReadingAreReportedAndLatch1109) {
    // Records what the reader prints. The I64 element has to be reported with its type code, 0x4,
    // and the error must survive although the I32 before it was read without trouble.
    ReportRecorder rec;
    B td = Clu({I32(), Leaf(tc::I64)});
    Read r(td, El("Cluster", "<NumElts>2</NumElts>" + El("I32", Val("1")) + El("Default", "")));
    EXPECT_EQ(r.err, xmlNoReading);
    bool reported = false;
    for (const std::string& l : rec.Lines()) reported |= l.find("reading unexpected type (0x4)") != std::string::npos;
    EXPECT_TRUE(reported);
    // The opaque block is refused without the report; a reader that fails
    // says so when it goes.
    ReportRecorder rec2;
    {
        Read o(Opaque(4, 1), El("Default", ""));
        EXPECT_EQ(o.err, xmlNoReading);
    }
    bool finished = false;
    for (const std::string& l : rec2.Lines()) {
        EXPECT_EQ(l.find("reading unexpected type"), std::string::npos);
        finished |= l.find("XMLDataReader finished with 1109 error") != std::string::npos;
    }
    EXPECT_TRUE(finished);
}

TEST(XMLUnFlatten, NullTextErrorsEmptyTheDataAndNoDataReadsIntoATemporary) {
    B td = Clu({I32(), Str()});
    const TD* block = P(td);
    DataBuffer buf(P(td));
    ASSERT_EQ(InitData(P(td), buf.data()), 0);
    // A null text handle has an error of its own and is not treated like an empty text. The data
    // stays usable, as the next call reads into the same buffer.
    EXPECT_EQ(UnFlattenFromXMLString(nullptr, &block, 0, buf.data(), 0), xmlNullText);
    std::string good = El("Cluster", "<NumElts>2</NumElts>" + El("I32", Val("4")) + El("String", Val("hey")));
    LStrHandle s = NewTestLStr(good);
    EXPECT_EQ(UnFlattenFromXMLString(s, &block, 0, buf.data(), 0), 0);
    int32_t n;
    memcpy(&n, buf.data(), 4);
    EXPECT_EQ(n, 4);
    // A failure empties the data: the string read before is gone.
    LStrHandle bad = NewTestLStr(El("Cluster", "<NumElts>2</NumElts>" + El("I32", Val("5")) + El("String", "")));
    EXPECT_EQ(UnFlattenFromXMLString(bad, &block, 0, buf.data(), 0), xmlNoInnerElement);
    LStrHandle h;
    memcpy(&h, buf.data() + 4, 4);
    EXPECT_EQ(TestLStrText(h), "");
    // Without data only the reader's error counts, large values included.
    {
        // Counts the memory still held when the three calls are over. The temporary made in place
        // of the caller's data must be disposed after a successful read as well as after a failed
        // one.
        CountedMemory mem;
        EXPECT_EQ(UnFlattenFromXMLString(s, &block, 0, nullptr, 0), 0);
        EXPECT_EQ(UnFlattenFromXMLString(bad, &block, 0, nullptr, 0), xmlNoInnerElement);
        // Forty doubles make a value of 320 bytes, much more than the two-element cluster above.
        // The text announces 2 elements against 40, so the count check ends the read.
        B big = Clu(std::vector<B>(40, DBL()));
        const TD* bigBlock = P(big);
        EXPECT_EQ(UnFlattenFromXMLString(s, &bigBlock, 0, nullptr, 0), xmlBadValue);
        EXPECT_EQ(mem.Live(), 0);
    }
    DisposeData(P(td), buf.data(), buf.end());
    DSDisposeHandle(reinterpret_cast<UHandle>(s));
    DSDisposeHandle(reinterpret_cast<UHandle>(bad));
}

// ---- hostile texts ----

size_t gLargest = 0;

TEST(XMLReaderHostile, HugeSizesAreRefusedBeforeAnythingIsAllocated) {
    // Passes each request on to the C library and keeps the largest size asked for. It is static
    // because the memory manager is given its address and uses it until the allocator is set back.
    static const MemAllocator watched = {
        [](size_t n) -> void* {
            if (n > gLargest) gLargest = n;
            return malloc(n);
        },
        [](void* p, size_t n) -> void* {
            if (n > gLargest) gLargest = n;
            return realloc(p, n);
        },
        [](void* p) { free(p); }};
    // The sizes are chosen to defeat simple checks: 2^30 elements directly and as 65536 * 16384;
    // 65536 * 65536 = 2^32, which wraps to 0 in 32 bits; a number beyond any integer type; and
    // empty clusters, whose elements take no bytes, so a limit on the byte size alone would let
    // them pass.
    struct Case {
        B td;
        std::string text;
    } cases[] = {
        {Arr(U8()), "<Array><Name></Name><Dimsize>1073741824</Dimsize><U8><Name></Name><Val>1</Val></U8></Array>"},
        {Arr(Clu({})), "<Array><Name></Name><Dimsize>1073741824</Dimsize></Array>"},
        {Arr(I8(), {-1, -1}), "<Array><Name></Name><Dimsize>65536</Dimsize><Dimsize>16384</Dimsize></Array>"},
        {Arr(I8(), {-1, -1}), "<Array><Name></Name><Dimsize>65536</Dimsize><Dimsize>65536</Dimsize></Array>"},
        {Arr(I8()), "<Array><Name></Name><Dimsize>99999999999999999999999</Dimsize></Array>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Keeps the texts short, so the claimed element counts stand in no relation to the bytes
        // that could supply them.
        ASSERT_LT(c.text.size(), 100u);
        gLargest = 0;
        // The watching allocator stays in place until the Read object in the inner block is gone.
        // Whatever was allocated through it is therefore also freed through it before the default
        // comes back.
        MemSetAllocator(&watched);
        MgErr err;
        ArrayHandle h;
        {
            Read r(c.td, c.text);
            err = r.err;
            // The handle's value is copied out before the destructor runs. It is only compared
            // with null afterwards and never followed.
            h = r.At<ArrayHandle>();
        }
        MemSetAllocator(nullptr);
        EXPECT_EQ(err, mgCorrupt);
        EXPECT_EQ(h, nullptr);
        // The result alone would not show when the refusal came. The small maximum proves that no
        // block of the claimed size was requested on the way to the error.
        EXPECT_LT(gLargest, 4096u);
    }
}

TEST(XMLReaderHostile, ReadingIsLinearInTheText) {
    // 100,000 elements closed by "</I32X": every element's closing-tag
    // check finds the one true "</I32>" at the very end.
    std::string text = "<Array><Name></Name><Dimsize>100000</Dimsize>";
    // Each element takes about 46 bytes, so the text is over 4 MB. A reader that searched to the
    // end again for every element would pass over roughly 100,000 * 2.3 MB, far beyond the two
    // seconds allowed.
    for (int i = 0; i < 100000; ++i) text += "<I32><Name>abcdef</Name><Val>" + std::to_string(i) + "</Val></I32X";
    text += "<I32><Name></Name><Val>0</Val></I32></Array>";
    ASSERT_GT(text.size(), 4000000u);
    // CPU time of this thread and not elapsed time, so other work on the machine does not count
    // against the limit.
    double t0 = ThreadCpuSeconds();
    Read r(Arr(I32()), text);
    double s = ThreadCpuSeconds() - t0;
    EXPECT_EQ(r.err, xmlNoClosingTag);  // the last element is not there for the array's end
    EXPECT_LT(s, 2.0);
    ArrayHandle h = r.At<ArrayHandle>();
    ASSERT_NE(h, nullptr);
    int32_t last;
    // The elements read before the error stay in the array. The last of the 100,000 lies at offset
    // 4 + 4 * 99999 and holds its own index, 99999.
    memcpy(&last, reinterpret_cast<uint8_t*>(*h) + 4 + 4 * 99999, 4);
    EXPECT_EQ(last, 99999);

    // Deeply nested variants and empty arrays, skipped by counting.
    std::string variants, arrays;
    // A skipper that called itself for each level would need 50,000 nested calls here. The time
    // limit and the I8 checked at the end show that the nesting is handled and that both skips
    // stop at the right tag.
    for (int i = 0; i < 50000; ++i) variants += "<QvVariant><Name></Name>";
    for (int i = 0; i < 50000; ++i) variants += "</QvVariant>";
    for (int i = 0; i < 50000; ++i) arrays += "<Array>";
    for (int i = 0; i < 50000; ++i) arrays += "</Array>";
    t0 = ThreadCpuSeconds();
    Read v(Clu({Variant(), Arr(I8()), I8()}),
           El("Cluster", "<NumElts>3</NumElts>" + El("QvVariant", variants) +
                             El("Array", "<Dimsize>0</Dimsize>" + arrays) + El("I8", Val("3"))));
    EXPECT_LT(ThreadCpuSeconds() - t0, 2.0);
    EXPECT_EQ(v.err, 0);
    // The I8 comes after the variant's datum and the array's 4-byte handle, which gives the
    // offset.
    EXPECT_EQ(v.At<int8_t>(DataSize(P(Variant())) + 4), 3);
}

// ---- round trips ----

// The writer's text of a value (FlattenToXMLString).
std::string XMLOf(const TD* td, const void* data) {
    // Starting from null leaves it to the writer to make the string. The handle then belongs to
    // this function, which copies the text and disposes it.
    LStrHandle s = nullptr;
    const TD* block = td;
    EXPECT_EQ(FlattenToXMLString(&s, &block, 0, data, 0), 0);
    std::string t = TestLStrText(s);
    if (s) DSDisposeHandle(reinterpret_cast<UHandle>(s));
    return t;
}

// UnFlattenFromXMLString of a text into data.
MgErr ReadXMLText(const TD* td, const std::string& text, void* data) {
    LStrHandle s = NewTestLStr(text);
    const TD* block = td;
    MgErr err = UnFlattenFromXMLString(s, &block, 0, data, 0);
    DSDisposeHandle(reinterpret_cast<UHandle>(s));
    return err;
}

// Where a cluster's elements lie in its data.
std::vector<int32_t> ElemOffsets(const TD* cluster) {
    std::vector<int32_t> off;
    int32_t o = 0;
    // In a cluster's type the element count is a 16-bit number at byte 4, and the element types
    // follow back to back from byte 6, each as long as its own TDSize. For a cluster of I32 and
    // string the offsets come out as 0 and 4.
    const TD* e = cluster + 6;
    for (int32_t i = 0; i < TDGetU16(cluster, 4); ++i, e += TDSize(e)) {
        o = AlignDatum(e, o);
        off.push_back(o);
        o += DataSize(e);
    }
    return off;
}

// Every type with a reading. exact: the read value equals the random one
// (no reals, paths or variants, whose texts hold less than the value).
struct RoundTripTD {
    B td;
    // When false, the first comparison with the random value is left out, and only the second trip
    // has to reproduce the value exactly.
    bool exact;
};
std::vector<RoundTripTD> RoundTripTDs() {
    // The item names contain "<", ">" and "&", so the choices have to be escaped by the writer and
    // decoded by the reader before they can match.
    B e3 = Enum(tc::EB, {"a", "<b>", "c&d"}, "e");
    return {
        {Clu({I8("a"), I16("b"), I32("c"), U8("d"), U16("e"), U32("f"), Bool("g"), Ref(3, "r")}, "ints"), true},
        {Clu({e3, Enum(tc::EW, {"x", "y"}), Enum(tc::EL, {"only"})}), true},
        {Clu({Str(-1, "s"), DAQ(0, "d"), Str(5, "fixed")}), true},
        {Arr(I32(), {-1}, "a1"), true},
        {Arr(U16(), {-1, -1}), true},
        {Arr(Clu({Str(), Arr(I8(), {-1, -1, -1})})), true},
        {Named("n", Clu({Named("m", U32()), Arr(Named("k", Str()))})), true},
        {Clu({SGL(), DBL(), EXT(), Leaf(tc::CSG), Leaf(tc::CDB), Leaf(tc::CXT)}, "reals"), false},
        {Clu({Unit(tc::DBLUnit, {{1, 1}}), Unit(tc::CSGUnit, {{2, -1}})}), false},
        {Arr(Clu({Leaf(tc::Path), DBL()})), false},
        {Clu({Variant("v"), I32()}), false},
        {WDT(1, WaveformCluster(1)), false},
        {WDT(2, WaveformCluster(2)), false},
        {WDT(3, WaveformCluster(3)), false},
        {WDT(4, WaveformCluster(1)), false},
        {Arr(WDT(1, WaveformCluster(1))), false},
    };
}

TEST(XMLRoundTrip, EveryTypeWithAReadingReadsBackWhatTheWriterWrote) {
    // The fixed seed makes every run use the same values, so a failure named by its type and round
    // can be repeated. Sixteen types with 20 rounds each give 320 trips.
    std::mt19937 rng(21);
    std::vector<RoundTripTD> tds = RoundTripTDs();
    for (size_t i = 0; i < tds.size(); ++i) {
        const RoundTripTD& c = tds[i];
        const TD* td = P(c.td);
        for (int round = 0; round < 20; ++round) {
            SCOPED_TRACE(testing::Message() << "TD " << i << " round " << round);
            DataBuffer x(td), y(td), z(td);
            // x gets the random value and is not initialised first, while y and z must be, as they
            // are the targets of reads.
            ASSERT_EQ(RandomData(td, x.data(), rng, 12, 3), 0);
            ASSERT_EQ(InitData(td, y.data()), 0);
            ASSERT_EQ(InitData(td, z.data()), 0);
            std::string text = XMLOf(td, x.data());
            ASSERT_EQ(ReadXMLText(td, text, y.data()), 0) << text;
            std::string why;
            if (c.exact) {
                EXPECT_TRUE(DataEqual(td, x.data(), y.data(), &why)) << why;
            }
            // The value read is held exactly by its text: its own text is
            // the same and reads back equal.
            std::string again = XMLOf(td, y.data());
            // Holds for the inexact types too: the first trip may round a real to what its text
            // can express, but from then on the text must no longer change.
            EXPECT_EQ(again, text);
            ASSERT_EQ(ReadXMLText(td, again, z.data()), 0);
            EXPECT_TRUE(DataEqual(td, y.data(), z.data(), &why)) << why;
            DisposeData(td, x.data(), x.end());
            DisposeData(td, y.data(), y.end());
            DisposeData(td, z.data(), z.end());
        }
    }
}

TEST(XMLRoundTrip, RealsHeldByTheirTextNotAPathAndEnumsOutOfRange) {
    B td = Clu({SGL(), DBL(), EXT(), Leaf(tc::CDB), Leaf(tc::CXT), Leaf(tc::Path), Enum(tc::EB, {"a", "b", "c"}),
                Enum(tc::EW, {})});
    DataBuffer x(P(td)), y(P(td));
    ASSERT_EQ(InitData(P(td), x.data()), 0);
    ASSERT_EQ(InitData(P(td), y.data()), 0);
    std::vector<int32_t> off = ElemOffsets(P(td));
    // The values are ones their texts can carry without loss: -1234.53125 needs five decimals,
    // 98765.4375 four. 0.05 is not exact in binary, but its text reads back to the same double.
    float f = -1234.53125f;
    double d = 0.05, cdb[2] = {1, -0.05};
    long double ext = 98765.4375L, cxt[2] = {-0.5L, 3.25L};
    memcpy(x.data() + off[0], &f, 4);
    memcpy(x.data() + off[1], &d, 8);
    // An EXT occupies 10 bytes in the data, fewer than a long double variable may take in memory.
    // The two parts of a CXT are therefore copied one by one, the second directly after the first
    // at +10.
    memcpy(x.data() + off[2], &ext, 10);
    memcpy(x.data() + off[3], cdb, 16);
    memcpy(x.data() + off[4], &cxt[0], 10);
    memcpy(x.data() + off[4] + 10, &cxt[1], 10);
    Path p;
    memcpy(&p, x.data() + off[5], 4);
    // Changes the path the initialisation made, in place, so the handle in x stays the same and is
    // disposed with the rest.
    FNotAPath(p);
    x.data()[off[6]] = 5;                // beyond the last item
    uint16_t w = 9;
    memcpy(x.data() + off[7], &w, 2);  // an enum without items
    std::string text = XMLOf(P(td), x.data());
    ASSERT_EQ(ReadXMLText(P(td), text, y.data()), 0) << text;
    // The five real fields lie in front of the path, so one comparison up to the path's offset
    // covers them all bit for bit.
    EXPECT_EQ(memcmp(x.data() + off[0], y.data() + off[0], static_cast<size_t>(off[5] - off[0])), 0);
    memcpy(&p, y.data() + off[5], 4);
    EXPECT_TRUE(FIsEmptyPath(p));  // not-a-path writes the empty text
    // The type has three items, so the stored 5 comes back as the last index, 2. The enum without
    // items has no valid index, and its 9 comes back as 0.
    EXPECT_EQ(y.data()[off[6]], 2);
    memcpy(&w, y.data() + off[7], 2);
    EXPECT_EQ(w, 0);
    DisposeData(P(td), x.data(), x.end());
    DisposeData(P(td), y.data(), y.end());
}

// The independent encoder's texts read to the values of its model.
TEST(XMLRoundTrip, TheIndependentEncodersTextsReadToItsValues) {
    // The texts come from a Python script that shares no code with the writer under test, so an
    // error that writer and reader had in common would show here.
    if (!HavePython()) GTEST_SKIP() << "python3 is needed for the independent encoder";
    std::string script = XMLFORM_PY;
    TempDir tmp;
    std::string model = tmp.Path() + "/model.json";
    std::ofstream(model) << R"({"type": "Cluster", "name": "rec", "value": [
        {"type": "I16", "name": "i", "value": -300},
        {"type": "U32", "name": "u", "value": 4000000000},
        {"type": "DBL", "name": "d", "value": 0.05},
        {"type": "CDB", "value": [1.0, -0.05]},
        {"type": "SGL", "value": -2.5},
        {"type": "Boolean", "value": 1},
        {"type": "String", "name": "s", "value": "a<b&c>"},
        {"type": "Path", "value": "C:\\dir\\f.txt"},
        {"type": "EW", "choices": ["zero", "one", "t<w>o"], "value": 2},
        {"type": "Refnum", "value": 3735928559},
        {"type": "Array", "dims": [2, 2], "value": [
            {"type": "I8", "value": 1}, {"type": "I8", "value": -2},
            {"type": "I8", "value": 3}, {"type": "I8", "value": 127}]},
        {"type": "Array", "dims": [0], "value": null, "elem": {"type": "U8"}},
        {"type": "QvVariant", "value": {"type": "I32", "value": 5}}
    ]})";
    int status = 0;
    std::string text = RunCommand("python3 " + script + " write " + model, &status);
    ASSERT_EQ(status, 0) << text;
    // The element types must follow the model's entries in order and kind, since the reader goes
    // by position and by element name and not by label. There are thirteen of them, the last a
    // variant that only has to be passed without an error.
    B td = Clu({I16(), U32(), DBL(), Leaf(tc::CDB), SGL(), Bool(), Str(), Leaf(tc::Path),
                Enum(tc::EW, {"zero", "one", "t<w>o"}), Ref(3), Arr(I8(), {-1, -1}), Arr(U8()), Variant()});
    Read r(td, text);
    ASSERT_EQ(r.err, 0) << text;
    std::vector<int32_t> off = ElemOffsets(P(td));
    EXPECT_EQ(r.At<int16_t>(off[0]), -300);
    EXPECT_EQ(r.At<uint32_t>(off[1]), 4000000000u);
    EXPECT_EQ(r.At<double>(off[2]), 0.05);
    EXPECT_EQ(r.At<double>(off[3]), 1.0);
    EXPECT_EQ(r.At<double>(off[3] + 8), -0.05);
    EXPECT_EQ(r.At<float>(off[4]), -2.5f);
    EXPECT_EQ(r.At<uint8_t>(off[5]), 1);
    EXPECT_EQ(r.Str(off[6]), "a<b&c>");
    // A count of -1 asks FPathToText for the length only. The probe's count then sizes the real
    // buffer, with room for the 4-byte count in front of the text.
    LStr probe = {-1, {}};
    Path p = r.At<Path>(off[7]);
    ASSERT_EQ(FPathToText(p, &probe), 0);
    std::string pt(static_cast<size_t>(probe.cnt) + 8, '\0');
    // The buffer presents itself as an empty string with its count at 0 before the second call
    // fills it. The characters begin after the count, which is why the comparison starts at 4.
    reinterpret_cast<LStr*>(pt.data())->cnt = 0;
    FPathToText(p, reinterpret_cast<LStr*>(pt.data()));
    EXPECT_EQ(pt.substr(4, static_cast<size_t>(probe.cnt)), "C:\\dir\\f.txt");
    EXPECT_EQ(r.At<uint16_t>(off[8]), 2);
    EXPECT_EQ(r.At<uint32_t>(off[9]), 3735928559u);
    ArrayHandle a = r.At<ArrayHandle>(off[10]);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ((*a)->dimSize[0], 2);
    // Two dimensions put 8 bytes of sizes before the elements. Index 3 is the last of the 2 by 2
    // array in row order, the model's 127.
    EXPECT_EQ(reinterpret_cast<int8_t*>(*a)[8 + 3], 127);
    EXPECT_EQ(ArrayElemCount(r.At<ArrayHandle>(off[11]), 1), 0);
}

}  // namespace
