// The engine form of a variant against the independent encoder and decoder
// (tests/varform.py): both readers read every form it writes to the value
// it names, and the writer's form of that value decodes to it again.
#include <gtest/gtest.h>

#include <charconv>
#include <cstring>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "mgsource/memory.h"
#include "mgsource/mgerrors.h"
#include "qvsource/data/builtintd.h"
#include "qvsource/data/qvattributes.h"
#include "qvsource/data/qvvarform.h"
#include "qvsource/data/qvvariant.h"
#include "tests/testsupport.h"

namespace {

using Bytes = std::vector<uint8_t>;
const TD* const kI32 = BuiltinTDs[3];
const TD* const kDBL = BuiltinTDs[10];
const TD* const kString = BuiltinTDs[15];

Bytes FromHex(const std::string& h) {
    Bytes out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
    return out;
}

std::string ToHex(const Bytes& b) {
    std::string out;
    char two[3];
    for (uint8_t c : b) {
        snprintf(two, sizeof two, "%02x", c);
        out += two;
    }
    return out;
}

// A string as the encoder prints it: its bytes as code points 0-255, the
// non-ASCII ones escaped.
std::string JsonString(const uint8_t* p, int32_t n) {
    std::string out = "\"";
    char esc[8];
    for (int32_t i = 0; i < n; ++i) {
        uint8_t c = p[i];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string JsonLStr(LStrHandle h) { return h ? JsonString((*h)->str, (*h)->cnt) : "\"\""; }

std::string JsonDouble(double d) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    std::string s(buf, r.ptr);
    // Python writes a float that has no fraction or exponent with ".0".
    if (s.find_first_of(".en") == std::string::npos) s += ".0";
    return s;
}

int32_t I32At(const uint8_t* p) {
    int32_t v;
    memcpy(&v, p, 4);
    return v;
}

// The value of a variant in the encoder's model, read through the
// variant's own operations where they reach it; the array, cluster and
// variant data are walked in memory (packed data, as the engine lays it).
std::string JsonOf(const QvVariant* v) {
    const TD* td = v ? v->GetTD() : nullptr;
    uint8_t code = td ? reinterpret_cast<const uint8_t*>(td)[2] : 0;
    const uint8_t* data = v ? static_cast<const uint8_t*>(v->GetDataPtr()) : nullptr;
    std::string out;
    switch (code) {
        case 0x00: out = "{\"t\":\"void\""; break;
        case 0x03: {
            int32_t x = 0;
            EXPECT_EQ(v->GetData(&x, kI32), noErr);
            out = "{\"t\":\"i32\",\"v\":" + std::to_string(x);
            break;
        }
        case 0x0A: {
            double d = 0;
            EXPECT_EQ(v->GetData(&d, kDBL), noErr);
            out = "{\"t\":\"dbl\",\"v\":" + JsonDouble(d);
            break;
        }
        case 0x30: {
            LStrHandle s = nullptr;
            EXPECT_EQ(v->GetData(&s, kString), noErr);
            out = "{\"t\":\"str\",\"v\":" + JsonLStr(s);
            if (s) DSDisposeHandle(reinterpret_cast<UHandle>(s));
            break;
        }
        case 0x40: {
            UHandle h;
            memcpy(&h, data, sizeof h);
            out = "{\"t\":\"i32s\",\"v\":[";
            int32_t n = h ? I32At(*h) : 0;
            for (int32_t i = 0; i < n; ++i) out += (i ? "," : "") + std::to_string(I32At(*h + 4 + 4 * i));
            out += "]";
            break;
        }
        case 0x50: {
            LStrHandle s;
            memcpy(&s, data + 4, sizeof s);
            out = "{\"t\":\"cluster\",\"v\":[" + std::to_string(I32At(data)) + "," + JsonLStr(s) + "]";
            break;
        }
        case 0x53: {
            QvVariant* inner;
            memcpy(&inner, data, sizeof inner);
            out = "{\"t\":\"variant\",\"v\":" + JsonOf(inner);
            break;
        }
        default: ADD_FAILURE() << "type code " << int(code) << " is not of the encoder's model"; return "?";
    }
    if (v && v->attributes) {
        const auto* list = reinterpret_cast<const QvAttributeList*>(*v->attributes);
        out += ",\"attrs\":[";
        for (int32_t i = 0; i < list->count; ++i) {
            const QvAttributeEntry& e = list->entry[i];
            EXPECT_EQ(v->FindAttribute(e.name), i);
            out += std::string(i ? "," : "") + "[" + JsonLStr(e.name) + "," + JsonOf(e.value) + "]";
        }
        out += "]";
    }
    return out + "}";
}

struct Case {
    std::string name;
    Bytes form;
    std::string json;
};

std::vector<Case> EncoderCases() {
    int status = 0;
    std::istringstream in(RunCommand("python3 " VARFORM_PY " cases", &status));
    EXPECT_EQ(status, 0);
    std::vector<Case> out;
    std::string word, name, hex, json;
    while (in >> word >> name >> hex >> json) out.push_back({name, FromHex(hex), json});
    return out;
}

class QvVarFormRefTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!HavePython()) GTEST_SKIP() << "python3 is needed for the independent encoder";
        InitQvVariants();
    }
    void TearDown() override { ExitQvVariants(); }
};

}  // namespace

TEST_F(QvVarFormRefTest, BothReadersReadTheEncodersFormsAndTheWriterDecodesBack) {
    std::vector<Case> cases = EncoderCases();
    ASSERT_GE(cases.size(), 15u);
    std::string decodeArgs;
    std::vector<std::string> wanted;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t n = static_cast<int32_t>(c.form.size());
        // The buffer reader, with bytes after the form that it must leave.
        Bytes padded = c.form;
        padded.insert(padded.end(), {0xEE, 0xEE, 0xEE});
        QvVariant* v = nullptr;
        EXPECT_EQ(UnflattenQvVariant(padded.data(), &v, n + 3, 0), n);
        EXPECT_EQ(JsonOf(v), c.json);
        // One byte short is malformed and leaves no variant.
        QvVariant* cut = nullptr;
        EXPECT_EQ(UnflattenQvVariant(c.form.data(), &cut, n - 1, 0), n);
        EXPECT_EQ(cut, nullptr);
        // The read routine takes exactly the form.
        ByteSource src{padded};
        QvVariant* r = nullptr;
        EXPECT_EQ(UnflattenQvVariantRead(&r, ReadByteSource, &src, 0), noErr);
        EXPECT_EQ(src.at, c.form.size());
        EXPECT_EQ(JsonOf(r), c.json);
        if (r) DisposeQvVariant(r);
        // What the writer makes of the value read, decoded below.
        Bytes back(static_cast<size_t>(FlattenQvVariant(v, nullptr, 0)));
        EXPECT_EQ(FlattenQvVariant(v, back.data(), 0), static_cast<int32_t>(back.size()));
        decodeArgs += " " + ToHex(back);
        wanted.push_back(c.json);
        if (v) DisposeQvVariant(v);
    }
    int status = 0;
    std::istringstream decoded(RunCommand("python3 " VARFORM_PY " decode" + decodeArgs, &status));
    EXPECT_EQ(status, 0);
    std::string line;
    for (size_t i = 0; i < cases.size(); ++i) {
        ASSERT_TRUE(std::getline(decoded, line)) << cases[i].name;
        EXPECT_EQ(line, wanted[i]) << cases[i].name;
    }
}
