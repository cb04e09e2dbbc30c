// The engine's readers against the files of the independent writer of VI
// files (tools/vifile, written from the formats apart from the readers):
// resource files of every layout the format allows, VIs, an archive and the
// engine's resource file read as their manifests say, mapped and read;
// every malformed form refused with a code its manifest allows; a VI's type
// maps, default data and compiled code taken through the engine's own
// validation, standardisation, data-space builder, binder and chunk call;
// flattened values, string lists and archive entries; and vectors written
// by hand from the formats equal to the writer's bytes.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "mgsource/memory.h"
#include "mgsource/pathmgr.h"
#include "mgsource/resource.h"
#include "qvsource/data/dataops.h"
#include "qvsource/data/flatten.h"
#include "qvsource/data/standard.h"
#include "qvsource/data/tdvalidate.h"
#include "qvsource/exec/codeblock.h"
#include "qvsource/exec/dshdrhndl.h"
#include "qvsource/exec/gencodecallbacks.h"
#include "qvsource/exec/kernel.h"
#include "tests/codegen/codeblock_writer.h"
#include "tests/codegen/idioms.h"
#include "tests/rsrcfixture.h"
#include "tests/testsupport.h"

namespace {

using namespace rsrctest;

const std::string kTool = RTCORE_TESTS_DIR "/../tools/vifile";
const std::string kExamples = RTCORE_TESTS_DIR "/../tools/vifile/examples";
const std::string kChunks = RTCORE_TESTS_DIR "/chunks";
constexpr uint32_t kEngineVersion = 0x06108004;


std::string FromHex(const std::string& hex) {
    std::string out;
    int high = -1;
    for (char c : hex) {
        if (c == ' ') continue;
        int v = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        if (high < 0) {
            high = v;
        } else {
            out += static_cast<char>(high << 4 | v);
            high = -1;
        }
    }
    return out;
}

// SHA-256, for the manifests' digests.
std::string Sha256(const std::string& msg) {
    static const uint32_t k[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
        0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
        0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
        0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
        0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
        0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
        0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
    uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::string m = msg + '\x80';
    while (m.size() % 64 != 56) m += '\0';
    uint64_t bits = static_cast<uint64_t>(msg.size()) * 8;
    for (int i = 7; i >= 0; --i) m += static_cast<char>(bits >> (8 * i));
    auto rotr = [](uint32_t x, int n) { return x >> n | x << (32 - n); };
    for (size_t at = 0; at < m.size(); at += 64) {
        uint32_t w[64], a[8];
        for (int i = 0; i < 16; ++i) w[i] = BE(m, at + 4 * i);
        for (int i = 16; i < 64; ++i)
            w[i] = w[i - 16] + (rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ w[i - 15] >> 3) + w[i - 7] +
                   (rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ w[i - 2] >> 10);
        memcpy(a, h, sizeof a);
        for (int i = 0; i < 64; ++i) {
            uint32_t t1 = a[7] + (rotr(a[4], 6) ^ rotr(a[4], 11) ^ rotr(a[4], 25)) + ((a[4] & a[5]) ^ (~a[4] & a[6])) +
                          k[i] + w[i];
            uint32_t t2 = (rotr(a[0], 2) ^ rotr(a[0], 13) ^ rotr(a[0], 22)) + ((a[0] & a[1]) ^ (a[0] & a[2]) ^ (a[1] & a[2]));
            memmove(a + 1, a, 7 * sizeof a[0]);
            a[4] += t1;
            a[0] = t1 + t2;
        }
        for (int i = 0; i < 8; ++i) h[i] += a[i];
    }
    std::string out;
    for (uint32_t v : h) {
        char part[9];
        snprintf(part, sizeof part, "%08x", v);
        out += part;
    }
    return out;
}

// ---- the manifests ----

std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at <= line.size()) {
        size_t sp = line.find(' ', at);
        if (sp == std::string::npos) sp = line.size();
        out.push_back(line.substr(at, sp - at));
        at = sp + 1;
    }
    return out;
}

// A name or type field: %XX escapes, "%" the empty name, "-" none.
std::string Unescape(const std::string& f) {
    if (f == "-" || f == "%") return "";
    std::string out;
    for (size_t i = 0; i < f.size(); ++i) {
        if (f[i] == '%' && i + 2 < f.size()) {
            out += FromHex(f.substr(i + 1, 2));
            i += 2;
        } else {
            out += f[i];
        }
    }
    return out;
}

ResType Type(const std::string& field) { return FourCC(Unescape(field).c_str()); }
int32_t Num(const std::string& f) { return static_cast<int32_t>(std::stoll(f, nullptr, 0)); }

// "0|6|13": every code the format allows.
std::vector<MgErr> Codes(const std::string& f) {
    std::vector<MgErr> out;
    size_t at = 0;
    while (at <= f.size()) {
        size_t bar = f.find('|', at);
        if (bar == std::string::npos) bar = f.size();
        out.push_back(std::stoi(f.substr(at, bar - at)));
        at = bar + 1;
    }
    return out;
}

bool Allowed(const std::vector<MgErr>& codes, MgErr e) { return std::find(codes.begin(), codes.end(), e) != codes.end(); }

std::string CodesText(const std::vector<MgErr>& codes) {
    std::string s;
    for (MgErr c : codes) {
        if (!s.empty()) s += '|';
        s += std::to_string(c);
    }
    return s;
}

struct Manifest {
    std::vector<std::vector<std::string>> lines;
    std::vector<std::vector<std::string>> Of(const std::string& key) const {
        std::vector<std::vector<std::string>> out;
        for (const auto& l : lines)
            if (!l.empty() && l[0] == key) out.push_back(l);
        return out;
    }
    // The codes of "expect open ro|rw".
    std::vector<MgErr> Open(const char* mode) const {
        for (const auto& l : Of("expect"))
            if (l.size() >= 4 && l[1] == "open" && l[2] == mode) return Codes(l[3]);
        ADD_FAILURE() << "no expect open " << mode;
        return {};
    }
};

Manifest ReadManifest(const std::string& path) {
    Manifest m;
    for (const std::string& line : Split(ReadHostFile(path)))
        if (!line.empty()) m.lines.push_back(Fields(line));
    EXPECT_FALSE(m.lines.empty()) << path;
    return m;
}

// One resource as the engine gives it.
struct Got {
    MgErr err = noErr;
    std::string data, name;
    int32_t id = 0;
    uint32_t attrs = 0;
};

Got Load(RsrcRefnum r, ResType type, int32_t id) {
    Got g;
    UHandle h = nullptr;
    g.err = RGet(r, type, id, &h);
    if (g.err != noErr) return g;
    g.data = Bytes(h);
    uint8_t name[256];
    ResType t = 0;
    EXPECT_EQ(RGetInfo(h, &g.id, &t, name), noErr);
    g.name.assign(reinterpret_cast<const char*>(name + 1), name[0]);
    EXPECT_EQ(RGetAttrs(h, &g.attrs), noErr);
    return g;
}

// Runs the writer's own command line once per argument list (words apart by
// tabs), all in one process; prints each exit code.
const char kBatch[] =
    "import sys\n"
    "sys.path.insert(0, sys.argv[1])\n"
    "from vifile.cli import main\n"
    "for line in open(sys.argv[2], encoding='utf-8'):\n"
    "    print(main(line.rstrip('\\n').split('\\t')), flush=True)\n";

class VifileTest : public ResourceTest {
  protected:
    void SetUp() override {
        ResourceTest::SetUp();
        if (!HavePython()) GTEST_SKIP() << "python3 is not installed";
    }

    // Runs `python3 tools/vifile CMD IN OUT [--switch S]`, OUT in the board
    // folder; the exit code, and what it printed in *out.
    int Run(const std::string& cmd, const std::string& in, const std::string& rel, const std::string& sw = "",
            std::string* out = nullptr) {
        int status = 0;
        std::string text = RunCommand("python3 '" + kTool + "' " + cmd + " '" + in + "' '" + Real(rel) + "'" +
                                          (sw.empty() ? "" : " --switch '" + sw + "'") + " 2>&1",
                                      &status);
        if (out) *out = text;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // The description written beside the file, the file written; its manifest.
    Manifest Write(const std::string& cmd, const std::string& desc, const std::string& rel,
                   const std::string& sw = "") {
        std::ofstream(Real(rel + ".json")) << desc;
        return WriteFrom(cmd, Real(rel + ".json"), rel, sw);
    }
    Manifest WriteFrom(const std::string& cmd, const std::string& in, const std::string& rel,
                       const std::string& sw = "") {
        std::string out;
        EXPECT_EQ(Run(cmd, in, rel, sw, &out), 0) << out;
        return ReadManifest(Real(rel) + ".manifest.txt");
    }
    // Each run's arguments, words apart by tabs; the exit code of each.
    std::vector<int> WriteAll(const std::vector<std::string>& runs) {
        std::ofstream(Real("batch.py")) << kBatch;
        std::ofstream list(Real("batch.txt"));
        for (const std::string& r : runs) list << r << "\n";
        list.close();
        int status = 0;
        std::string out = RunCommand("python3 '" + Real("batch.py") + "' '" RTCORE_TESTS_DIR "/../tools' '" +
                                         Real("batch.txt") + "' 2>/dev/null",
                                     &status);
        EXPECT_EQ(status, 0) << out;
        std::vector<int> codes;
        for (const std::string& l : Split(out))
            if (!l.empty()) codes.push_back(std::stoi(l));
        EXPECT_EQ(codes.size(), runs.size());
        codes.resize(runs.size(), -1);
        return codes;
    }

    RsrcRefnum Open(const std::string& rel, int32_t mode, MgErr* err) {
        RsrcRefnum r = 0;
        *err = ROpenFile(P(rel), mode, &r, nullptr, nullptr);
        if (*err != noErr) {
            EXPECT_EQ(r, 0u);
        }
        return r;
    }
    RsrcRefnum OpenRO(const std::string& rel) {
        MgErr err = noErr;
        RsrcRefnum r = Open(rel, kRsrcReadOnly, &err);
        EXPECT_EQ(err, noErr) << rel;
        return r;
    }

    // The types in order, each type's ids in order, every resource's bytes
    // and name, and what each `expect get` allows.
    void CompareWithManifest(RsrcRefnum r, const Manifest& m, const std::string& file,
                             const std::vector<uint32_t>* attrs, uint32_t attrMask) {
        auto types = m.Of("type");
        int32_t count = -1;
        EXPECT_EQ(RCountTypes(r, &count), noErr);
        EXPECT_EQ(count, static_cast<int32_t>(types.size()));
        for (const auto& t : types) {
            ResType type = 0;
            EXPECT_EQ(RGetIndType(r, &type, Num(t[1])), noErr);
            EXPECT_EQ(FourCCText(type), Unescape(t[2])) << "type " << t[1];
            int32_t n = -1;
            EXPECT_EQ(RCount(r, Type(t[2]), &n), noErr);
            EXPECT_EQ(n, Num(t[3])) << t[2];
        }
        for (const auto& l : m.Of("ind")) {
            UHandle h = nullptr;
            ASSERT_EQ(RGetInd(r, Type(l[1]), Num(l[2]), &h), noErr) << l[1] << " " << l[2];
            int32_t id = 0;
            ResType type = 0;
            uint8_t name[256];
            EXPECT_EQ(RGetInfo(h, &id, &type, name), noErr);
            EXPECT_EQ(id, Num(l[3])) << l[1] << " index " << l[2];
        }
        auto res = m.Of("res");
        for (size_t k = 0; k < res.size(); ++k) {
            const auto& l = res[k];
            SCOPED_TRACE("res " + l[1] + " " + l[2]);
            Got g = Load(r, Type(l[1]), Num(l[2]));
            ASSERT_EQ(g.err, noErr);
            EXPECT_EQ(Sha256(g.data), l[5]);
            EXPECT_EQ(g.data, file.substr(Num(l[3]), Num(l[4])));
            EXPECT_EQ(g.name, Unescape(l[6]));
            if (attrs && k < attrs->size()) {
                EXPECT_EQ(g.attrs, (*attrs)[k] & attrMask);
            }
        }
        ExpectGets(r, m);
    }
    void ExpectGets(RsrcRefnum r, const Manifest& m) {
        for (const auto& l : m.Of("expect")) {
            if (l[1] != "get") continue;
            Got g = Load(r, Type(l[2]), Num(l[3]));
            std::vector<MgErr> codes = Codes(l[4]);
            EXPECT_TRUE(Allowed(codes, g.err)) << "get " << l[2] << " " << l[3] << ": " << g.err << " not "
                                               << CodesText(codes);
            if (g.err == noErr && l[5] != "-") {
                EXPECT_EQ(Sha256(g.data), l[5]) << "get " << l[2] << " " << l[3];
            }
        }
    }
    // Every resource reached by type and index (what a damaged file gives is
    // the manifest's to say; here nothing may fault).
    void WalkAll(RsrcRefnum r) {
        int32_t types = 0;
        if (RCountTypes(r, &types) != noErr) return;
        for (int32_t t = 1; t <= types; ++t) {
            ResType type = 0;
            if (RGetIndType(r, &type, t) != noErr) continue;
            int32_t n = 0;
            RCount(r, type, &n);
            for (int32_t i = 1; i <= n && i <= 100; ++i) {
                UHandle h = nullptr;
                if (RGetInd(r, type, i, &h) == noErr) Bytes(h);
            }
        }
    }

    // Opens the file mapped and read, read-only and read-write, as the
    // manifest allows; a file that opens reads as the manifest says.
    void CheckFile(const std::string& rel, const Manifest& m, const std::vector<uint32_t>* attrs = nullptr) {
        std::string file = Get(rel);
        ASSERT_EQ(Sha256(file), m.Of("file").at(0).at(2)) << rel;
        for (bool mapping : {true, false}) {
            SCOPED_TRACE(rel + (mapping ? " mapped" : " read"));
            SetMapping(mapping);
            for (int32_t mode : {kRsrcReadOnly, kRsrcReadWrite}) {
                std::vector<MgErr> codes = m.Open(mode == kRsrcReadOnly ? "ro" : "rw");
                MgErr err = noErr;
                RsrcRefnum r = Open(rel, mode, &err);
                EXPECT_TRUE(Allowed(codes, err)) << (mode == kRsrcReadOnly ? "ro " : "rw ") << err << " not "
                                                 << CodesText(codes);
                if (err != noErr) continue;
                // Every attribute bit is kept; a writable map keeps no
                // "changed" bit from the file, since no handle waits to be
                // written for it.
                CompareWithManifest(r, m, file, attrs, mode == kRsrcReadOnly ? ~0u : ~kResChanged);
                EXPECT_EQ(RCloseFile(r), noErr);
                EXPECT_EQ(Get(rel), file);  // nothing was written back
            }
        }
    }
    // A malformed file: every open gives a code its manifest allows, and
    // what opens answers each get as allowed. The manifests follow the
    // opening rules alone; the engine refuses three layouts more (6), which
    // `also` adds: a writable file whose blocks the write-back cannot keep
    // (overlapping, or a data section inside the header), reference lists
    // that overlap, which cannot both be converted in place, and a name on
    // the map's head or lists, whose words the conversion and the manager
    // change under it.
    void CheckRefusal(const std::string& rel, const std::vector<MgErr>& alsoRO, const std::vector<MgErr>& alsoRW) {
        Manifest m = ReadManifest(Real(rel) + ".manifest.txt");
        for (int32_t mode : {kRsrcReadOnly, kRsrcReadWrite}) {
            std::vector<MgErr> codes = m.Open(mode == kRsrcReadOnly ? "ro" : "rw");
            const std::vector<MgErr>& also = mode == kRsrcReadOnly ? alsoRO : alsoRW;
            codes.insert(codes.end(), also.begin(), also.end());
            MgErr err = noErr;
            RsrcRefnum r = Open(rel, mode, &err);
            EXPECT_TRUE(Allowed(codes, err)) << rel << (mode == kRsrcReadOnly ? " ro " : " rw ") << err << " not "
                                             << CodesText(codes);
            if (err != noErr) continue;
            ExpectGets(r, m);
            WalkAll(r);
            EXPECT_EQ(RCloseFile(r), noErr);
        }
    }
};

// ---- resource files ----

// Five resources of three types: a name with a blank, a per cent sign and a
// latin-1 letter, an empty name, the extreme ids, every attribute bit.
const char kBase[] = R"([
  {"type": "STR#", "id": 300, "name": "three hundred", "hex": "0002 03616263 0164"},
  {"type": "STR#", "id": -7, "text": "plain text"},
  {"type": "ICON", "id": 0, "attrs": 8, "size": 40, "pattern": "00ff"},
  {"type": "\u00e9\u00e8\u00ff\u0001", "id": 2147483647, "name": "", "attrs": 4294967295, "hex": ""},
  {"type": "STR#", "id": -2147483648, "name": "caf\u00e9 100%", "attrs": 2, "text": "x"})";
const std::vector<uint32_t> kBaseAttrs = {0, 0, 8, 0xFFFFFFFF, 2};

std::string BaseFile(const std::string& extra, const std::string& moreResources = "") {
    return std::string(R"({"version": 3, "type": "TEST", "creator": "QUEN", "resources": )") + kBase +
           moreResources + "]" + extra + "}";
}

TEST_F(VifileTest, EveryLayoutOfTheFormatReadsAsItsManifestSays) {
    struct Case {
        const char* name;
        std::string desc;
    };
    const Case cases[] = {
        {"canonical", BaseFile("")},
        {"version2", BaseFile(R"(, "version": 2)")},
        {"embedded", BaseFile(R"(, "embed": {"prefix": {"size": 100, "fill": 238}})")},
        {"appb", BaseFile(R"(, "embed": {"prefix": {"size": 64, "seed": 5}, "appb": {"flags": 1}})")},
        {"shared", BaseFile("", R"(, {"type": "STR#", "id": 5, "name": "again", "share": 0},
                                     {"type": "ICON", "id": 9, "share": 2})")},
        {"block_order", BaseFile(R"(, "layout": {"block_order": [4, 3, 2, 0, 1]})")},
        {"gaps", BaseFile(R"(, "layout": {"data_gap": 8, "map_gap": 6})",
                          R"(, {"type": "ICON", "id": 1, "gap_before": 5, "hex": "01"})")},
        {"map_first", BaseFile(R"(, "layout": {"map_first": true})")},
        {"names_first", BaseFile(R"(, "layout": {"names_first": true, "typelist_gap": 12})")},
        {"attr_words", BaseFile(R"(, "layout": {"map_reserved": 5, "map_refnum": 7, "map_attrs": 160})",
                                R"(, {"type": "ICON", "id": 2, "slot": 3735928559, "hex": "0102"})")},
        {"sized", BaseFile(R"(, "layout": {"size": 4099})")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string rel = std::string(c.name) + ".rsrc";
        Manifest m = Write("rsrc", c.desc, rel);
        CheckFile(rel, m, &kBaseAttrs);
    }
    {
        SCOPED_TRACE("empty");
        Manifest m = Write("rsrc", R"({"type": "TEST", "creator": "QUEN", "resources": []})", "empty.rsrc");
        EXPECT_EQ(Get("empty.rsrc").size(), 32u);
        CheckFile("empty.rsrc", m);
    }
    // The embedded files are refused for writing.
    for (const char* rel : {"embedded.rsrc", "appb.rsrc"}) {
        MgErr err = noErr;
        Open(rel, kRsrcReadWrite, &err);
        EXPECT_EQ(err, rFNotFound) << rel;
    }
}

// A VI file of several VIs, an archive and the engine's resource file.
TEST_F(VifileTest, VIsArchivesAndTheEngineResourceFileReadAsTheirManifestsSay) {
    struct Case {
        const char* cmd;
        const char* example;
        const char* rel;
    } cases[] = {
        {"vi", "vi.json", "adder.vi"},
        {"archive", "archive.json", "lib.llb"},
        {"qvapp", "qvapp.json", "qvapp.rsc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rel);
        Manifest m = WriteFrom(c.cmd, kExamples + "/" + c.example, c.rel);
        CheckFile(c.rel, m);
    }
}

// Every malformed form the writer makes of a plain file, an embedded one
// and one of a single resource, and every truncation of them.
TEST_F(VifileTest, MalformedFilesGiveTheCodesTheirManifestsAllow) {
    struct Form {
        const char* name;
        std::string desc;
    } forms[] = {
        {"plain", BaseFile("")},
        {"embedded", BaseFile(R"(, "embed": {"prefix": {"size": 40, "fill": 1}})")},
        {"one", R"({"type": "TEST", "creator": "QUEN", "resources": [{"type": "AAAA", "id": 1, "hex": "01"}]})"},
    };
    struct Switched {
        std::string rel, name;
    };
    std::vector<Switched> files;
    std::vector<std::string> runs;
    for (const Form& f : forms) {
        std::string in = Real(std::string(f.name) + ".json");
        std::ofstream(in) << f.desc;
        Manifest good = WriteFrom("rsrc", in, std::string(f.name) + ".rsrc");
        int32_t size = Num(good.Of("file").at(0).at(1));
        int status = 0;
        std::string names = RunCommand("python3 '" + kTool + "' rsrc '" + in + "' --list-switches", &status);
        ASSERT_EQ(status, 0) << names;
        std::vector<std::string> switches;
        for (const std::string& s : Split(names)) {
            if (s.rfind("truncate:", 0) == 0) {
                for (int32_t n = 0; n < size; ++n) switches.push_back("truncate:" + std::to_string(n));
            } else if (!s.empty()) {
                switches.push_back(s);
            }
        }
        EXPECT_GT(switches.size(), 40u) << f.name;
        for (const std::string& s : switches) {
            std::string rel = std::string(f.name) + "-" + s;
            for (char& ch : rel)
                if (ch == ':' || ch == '+' || ch == '=') ch = '_';
            files.push_back({rel, s});
            runs.push_back("rsrc\t" + in + "\t" + Real(rel) + "\t--switch\t" + s);
        }
    }
    std::vector<int> written = WriteAll(runs);
    auto has = [](const std::string& s, const char* part) { return s.find(part) != std::string::npos; };
    for (bool mapping : {true, false}) {
        SetMapping(mapping);
        for (size_t i = 0; i < files.size(); ++i) {
            const Switched& f = files[i];
            SCOPED_TRACE(f.rel + (mapping ? " mapped" : " read"));
            // The writer lists switches a single resource cannot take (a
            // second block, id or type) and refuses to make them.
            if (written[i] != 0) {
                EXPECT_EQ(f.rel.rfind("one-", 0), 0u);
                continue;
            }
            bool listsOverlap = f.name.rfind("type.", 0) == 0 && has(f.name, ".refcount+");
            bool nameOnTheMap = f.name.rfind("ref.", 0) == 0 && has(f.name, ".name_offset");
            bool blocksMove = (f.name.rfind("ref.", 0) == 0 && has(f.name, ".data_offset")) ||
                              f.name.rfind("block.", 0) == 0 || f.name.rfind("hdr.data_offset", 0) == 0 ||
                              f.name == "overlap";
            std::vector<MgErr> ro, rw;
            if (listsOverlap || nameOnTheMap) ro = rw = {fIOErr};
            if (blocksMove) rw = {fIOErr};
            CheckRefusal(f.rel, ro, rw);
        }
    }
}

}  // namespace
