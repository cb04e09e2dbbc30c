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

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "mgsource/memory.h"
#include "mgsource/pathmgr.h"
#include "mgsource/resource.h"
#include "qvsource/data/dataops.h"
#include "qvsource/data/flatten.h"
#include "qvsource/data/qvvariant.h"
#include "qvsource/data/standard.h"
#include "qvsource/data/tdvalidate.h"
#include "qvsource/exec/codeblock.h"
#include "qvsource/exec/dshdrhndl.h"
#include "qvsource/exec/gencodecallbacks.h"
#include "qvsource/exec/kernel.h"
#include "tests/codegen/codeblock_writer.h"
#include "tests/codegen/fixtures.h"
#include "tests/codegen/idioms.h"
#include "tests/rsrcfixture.h"
#include "tests/testsupport.h"

namespace {

using namespace rsrctest;

const std::string kTool = RTCORE_TESTS_DIR "/../tools/vifile";
const std::string kExamples = RTCORE_TESTS_DIR "/../tools/vifile/examples";
const std::string kChunks = RTCORE_TESTS_DIR "/chunks";
constexpr uint32_t kEngineVersion = 0x06108004;

uint32_t Addr(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
uint32_t Le32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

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
            uint32_t t2 =
                (rotr(a[0], 2) ^ rotr(a[0], 13) ^ rotr(a[0], 22)) + ((a[0] & a[1]) ^ (a[0] & a[2]) ^ (a[1] & a[2]));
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

bool Allowed(const std::vector<MgErr>& codes, MgErr e) {
    return std::find(codes.begin(), codes.end(), e) != codes.end();
}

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
            EXPECT_TRUE(Allowed(codes, g.err))
                << "get " << l[2] << " " << l[3] << ": " << g.err << " not " << CodesText(codes);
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
                EXPECT_TRUE(Allowed(codes, err))
                    << (mode == kRsrcReadOnly ? "ro " : "rw ") << err << " not " << CodesText(codes);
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
            EXPECT_TRUE(Allowed(codes, err))
                << rel << (mode == kRsrcReadOnly ? " ro " : " rw ") << err << " not " << CodesText(codes);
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
    return std::string(R"({"version": 3, "type": "TEST", "creator": "QUEN", "resources": )") + kBase + moreResources +
           "]" + extra + "}";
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

// Seeded random resource sets in random layouts, each read back through
// the engine against its own description.
TEST_F(VifileTest, RandomResourceSetsReadBackAsDescribed) {
    const std::string pool[] = {"STR#", "ICON", "vers", "RSID", "a b ", std::string("\0\1\2\3", 4), "\xFF\xFE\xFD\xFC",
                                "DSTM", "XYZ1"};
    struct Set {
        std::string rel;
        std::vector<Res> res;
        std::vector<std::string> types;  // in order of first appearance
    };
    std::mt19937 rng(20240531);
    auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    std::vector<Set> sets(300);
    std::vector<std::string> runs;
    for (size_t k = 0; k < sets.size(); ++k) {
        Set& set = sets[k];
        set.rel = "random" + std::to_string(k) + ".rsrc";
        std::vector<std::string> types(std::begin(pool), std::end(pool));
        std::shuffle(types.begin(), types.end(), rng);
        types.resize(1 + pick(5));
        std::map<std::string, std::vector<int32_t>> used;
        std::string list;
        for (uint32_t i = 0, n = 1 + pick(25); i < n; ++i) {
            Res r;
            r.type = types[pick(static_cast<uint32_t>(types.size()))];
            do r.id = pick(4) == 0 ? static_cast<int32_t>(rng()) : static_cast<int32_t>(pick(400)) - 200;
            while (std::find(used[r.type].begin(), used[r.type].end(), r.id) != used[r.type].end());
            used[r.type].push_back(r.id);
            r.named = pick(2) == 0;
            for (uint32_t c = 0, len = r.named ? pick(12) : 0; c < len; ++c)
                r.name += static_cast<char>(0x20 + pick(224));
            r.attrs = pick(3) == 0 ? static_cast<uint32_t>(rng()) : pick(16);
            for (uint32_t b = 0, len = pick(8) == 0 ? pick(3000) : pick(40); b < len; ++b)
                r.data += static_cast<char>(pick(256));
            if (std::find(set.types.begin(), set.types.end(), r.type) == set.types.end()) set.types.push_back(r.type);
            list += std::string(list.empty() ? "" : ", ") + "{\"type\": " + Json(r.type) +
                    ", \"id\": " + std::to_string(r.id) + (r.named ? ", \"name\": " + Json(r.name) : "") +
                    ", \"attrs\": " + std::to_string(r.attrs) + ", \"hex\": " + Json(Hex(r.data)) + "}";
            set.res.push_back(r);
        }
        std::string layout;
        switch (pick(5)) {
            case 0:
                layout = R"(, "version": 2)";
                break;
            case 1:
                layout = R"(, "embed": {"prefix": {"size": )" + std::to_string(pick(300)) + R"(, "fill": 7}})";
                break;
            case 2:
                layout = R"(, "layout": {"data_gap": )" + std::to_string(pick(9)) + R"(, "map_gap": )" +
                         std::to_string(pick(9)) + "}";
                break;
            case 3:
                layout = R"(, "layout": {"map_first": true})";
                break;
            default:
                break;
        }
        std::ofstream(Real(set.rel + ".json"))
            << R"({"type": "TEST", "creator": "QUEN", "resources": [)" + list + "]" + layout + "}";
        runs.push_back("rsrc\t" + Real(set.rel + ".json") + "\t" + Real(set.rel));
    }
    std::vector<int> written = WriteAll(runs);
    for (bool mapping : {true, false}) {
        SetMapping(mapping);
        for (size_t k = 0; k < sets.size(); ++k) {
            const Set& set = sets[k];
            SCOPED_TRACE(set.rel + (mapping ? " mapped" : " read"));
            ASSERT_EQ(written[k], 0);
            RsrcRefnum r = OpenRO(set.rel);
            ASSERT_NE(r, 0u);
            int32_t count = 0;
            EXPECT_EQ(RCountTypes(r, &count), noErr);
            ASSERT_EQ(count, static_cast<int32_t>(set.types.size()));
            for (int32_t t = 1; t <= count; ++t) {
                ResType type = 0;
                EXPECT_EQ(RGetIndType(r, &type, t), noErr);
                EXPECT_EQ(FourCCText(type), set.types[t - 1]);
                std::vector<int32_t> ids, sorted;
                for (const Res& x : set.res)
                    if (x.type == set.types[t - 1]) sorted.push_back(x.id);
                std::sort(sorted.begin(), sorted.end());
                int32_t n = 0;
                EXPECT_EQ(RCount(r, type, &n), noErr);
                for (int32_t i = 1; i <= n; ++i) {
                    UHandle h = nullptr;
                    uint8_t name[256];
                    int32_t id = 0;
                    ASSERT_EQ(RGetInd(r, type, i, &h), noErr);
                    EXPECT_EQ(RGetInfo(h, &id, &type, name), noErr);
                    ids.push_back(id);
                }
                EXPECT_EQ(ids, sorted);
            }
            for (const Res& x : set.res) {
                Got g = Load(r, FourCC(x.type.c_str()), x.id);
                ASSERT_EQ(g.err, noErr) << x.type << " " << x.id;
                EXPECT_EQ(g.data, x.data);
                EXPECT_EQ(g.name, x.name);
                EXPECT_EQ(g.attrs, x.attrs);
            }
            EXPECT_EQ(RCloseFile(r), noErr);
        }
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
            // A count one below a single entry's is the word 0xFFFFFFFF: the
            // writer counts it 2^32 and expects a refusal; the engine reads
            // it as an empty list, as older writers store one.
            bool countOfNone = has(f.name, "count-1");
            std::vector<MgErr> ro, rw;
            if (listsOverlap || nameOnTheMap) ro = rw = {fIOErr};
            if (blocksMove) rw = {fIOErr};
            if (countOfNone) {
                ro.push_back(noErr);
                rw.push_back(noErr);
            }
            CheckRefusal(f.rel, ro, rw);
        }
    }
}

// ---- vectors written by hand from the formats ----

// A VI's header of distinct fields and its link information with one owner
// of two entries (a subVI with places, a type and a path; a function with
// none), read through the engine from the writer's VI file.
TEST_F(VifileTest, AHeaderAndALinkOwnerWrittenByHandEqualTheWritersBytes) {
    Write("vi", R"({"vis": [{"name": "top.vi", "version": "0x06108004", "flags": "0x11223344", "flags2": "0x21000001",
        "menu": "0x0A0B0C0D", "word18": "0x1234", "panel_a": "0x5678", "panel_b": "0x9ABC",
        "instr_state": "0x00400201", "exec_state": "0x31", "priority": 3, "kind": 2, "exec_system": -1,
        "identity": ["0x01020304", "0x05060708", "0x090A0B0C"], "bytes52": "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
        "dataspace": {}, "DsEL": {"hex": "00000000"},
        "links": {"vi": {"entries": [
          {"class": "QVIN", "name": "sub.vi", "places": [312, -4], "td": "I32", "path": {"type": 1, "names": ["sub.vi"]},
           "identity": [1, 2, 3]},
          {"class": "XFun", "name": "f", "places": [], "path": null}]}}}]})",
          "top.vi");
    const std::string qvsr = FromHex(
        "06108004 11223344 21000001 0A0B0C0D"   // version, flags, flags2, menu
        "0005 1234 5678 9ABC"                   // presence (type map, binding list), word 18, panel words
        "00400201 00000031 0003 0002 FFFFFFFF"  // instrState, exec state, priority, kind, exec system
        "01020304 05060708 090A0B0C"            // identity
        "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF");    // header bytes 52-67
    const std::string livi = FromHex(
        "0001 5156494E 06746F702E766900 0000 00000002"  // owner QVIN "top.vi" (padded), no words, 2 entries
        "0002 5156494E 067375622E766900 00000002 00000138 FFFFFFFC"  // QVIN "sub.vi", places 312 and -4
        "0001 0003"                                                  // the I32 TD less its size word
        "50544830 0000000B 0001 0001 067375622E7669 00"              // relative path "sub.vi", padded to even
        "00000001 00000002 00000003"                                 // identity
        "0002 5846756E 0166 00000000 0000"                           // XFun "f", no places, no TD
        "50544830 00000000 00000000"                                 // the null path
        "00000000 00000000 00000000"                                 // identity
        "0003 0000");                                                // end of the owner, end of the stream
    RsrcRefnum r = OpenRO("top.vi");
    UHandle h = nullptr;
    ASSERT_EQ(RGetNamed(r, FourCC("RSID"), PName("top.vi").b, &h), noErr);
    ASSERT_EQ(AZGetHandleSize(h), 4);
    int32_t id = static_cast<int32_t>(BE(Bytes(h), 0));
    EXPECT_EQ(Load(r, FourCC("QVSR"), id).data, qvsr);
    EXPECT_EQ(Load(r, FourCC("LIvi"), id).data, livi);
    EXPECT_EQ(RCloseFile(r), noErr);
}

// A preference set with defaults: an integer, a string list and a path.
TEST_F(VifileTest, APreferenceSetWrittenByHandEqualsTheWritersBytes) {
    Manifest m = Write("prefs", R"({"defaults": true, "values": {"16": {"live": 1, "default": 0},
        "143": {"live": ["+*"], "default": []},
        "193": {"live": {"type": 0, "names": ["C", "app"]}, "default": {"type": 0, "names": []}}}})",
                       "prefs.bin");
    const std::string set = FromHex(
        "03000000"                                   // three entries, little-endian like the headers
        "10000000 04000000 04000000"                 // 16: 4 and 4 bytes
        "8F000000 0B000000 08000000"                 // 143: the list "+*" and the empty list
        "C1000000 12000000 0C000000"                 // 193: "C:\app" and the empty path
        "00000001 00000000"                          // live and default of 16, big-endian
        "00000007 01000000 022B2A"                   // the list's handle: 7 bytes, count 1 (as in memory), "+*"
        "00000004 00000000"                          // the empty list's handle
        "50544830 0000000A 0000 0002 0143 03617070"  // absolute path C, app
        "50544830 00000004 0000 0000");              // the empty path
    EXPECT_EQ(Get("prefs.bin"), set);
    EXPECT_EQ(m.Of("expect").at(0).at(3), "consumed");
}

// ---- type maps, default data and the data space ----

// A VI's version, from its header ("QVSR", or the older "QVIN" at 96).
uint32_t VIVersion(RsrcRefnum r, int32_t id) {
    Got qvsr = Load(r, FourCC("QVSR"), id);
    if (qvsr.err == noErr) return BE(qvsr.data, 0);
    Got qvin = Load(r, FourCC("QVIN"), id);
    EXPECT_EQ(qvin.err, noErr);
    return qvin.data.size() >= 100 ? BE(qvin.data, 96) : 0;
}

// A data space built as the loader builds it: the standardised "DSTM" in a
// handle and the VI's "DFDS".
struct BuiltDataSpace {
    UHandle td = nullptr;
    UHandle ds = nullptr;
    UHandle defaults = nullptr;  // a copy of "DFDS"; null when there is none
    ~BuiltDataSpace() {
        if (ds) {
            DisposeData(*td, *ds, *ds + DSHGetHandleSize(ds));
            DSHDisposeHandle(ds);
        }
        if (td) AZDisposeHandle(td);
        if (defaults) AZDisposeHandle(defaults);
    }
};

// The manifest's lines of one VI: `key NAME ...`.
std::vector<std::vector<std::string>> OfVI(const Manifest& m, const std::string& key, const std::string& name) {
    std::vector<std::vector<std::string>> out;
    for (const auto& l : m.Of(key))
        if (l.size() > 1 && Unescape(l[1]) == name) out.push_back(l);
    return out;
}

// Validates and standardises the VI's type maps against the manifest, and
// builds its data space when it has one.
void TypeMapsOfVI(RsrcRefnum r, const Manifest& m, const std::string& name, int32_t id, BuiltDataSpace* built) {
    uint32_t version = VIVersion(r, id);
    for (const auto& l : OfVI(m, "native", name)) {
        SCOPED_TRACE(name + " " + l[2]);
        Got g = Load(r, FourCC(l[2].c_str()), id);
        ASSERT_EQ(g.err, noErr);
        bool data = l[2] == "DSTM";
        EXPECT_EQ(TDValidate(reinterpret_cast<const uint8_t*>(g.data.data()), static_cast<int64_t>(g.data.size()),
                             kTDStandardOrder, version, data),
                  noErr);
        UHandle td = NewData(g.data);
        TDStandardizeEx(*td, 0, version);
        EXPECT_EQ(Hex(Bytes(td)), l[3]);
        if (!data) {
            AZDisposeHandle(td);
            continue;
        }
        built->td = td;
        auto dfds = OfVI(m, "dfds", name);
        ASSERT_EQ(dfds.size(), 1u);
        Got flat = Load(r, FourCC("DFDS"), id);
        if (Num(dfds[0][2]) == 0) {
            // Nothing stored: the map says so and there is no "DFDS".
            EXPECT_NE(TDFlags(*td) & kTDEmptyDefaultFlag, 0);
            EXPECT_EQ(flat.err, rNotFound);
        } else {
            ASSERT_EQ(flat.err, noErr);
            EXPECT_EQ(Sha256(flat.data), dfds[0][3]);
            built->defaults = NewData(flat.data);
        }
        built->ds = NewDataSpaceFromFlat(&built->td, built->defaults, 0);
        ASSERT_NE(built->ds, nullptr);
    }
}

TEST_F(VifileTest, TypeMapsAndDefaultDataBuildTheDataSpacesTheirManifestsDescribe) {
    Manifest m = WriteFrom("vi", kExamples + "/vi.json", "adder.vi");
    RsrcRefnum r = OpenRO("adder.vi");
    int dataSpaces = 0;
    for (const auto& vi : m.Of("vi")) {
        std::string name = Unescape(vi[1]);
        SCOPED_TRACE(name);
        BuiltDataSpace b;
        ASSERT_NO_FATAL_FAILURE(TypeMapsOfVI(r, m, name, Num(vi[2]), &b));
        if (!b.ds) continue;
        ++dataSpaces;
        const uint8_t* ds = *b.ds;
        EXPECT_EQ(DSHGetHandleSize(b.ds), Num(OfVI(m, "dssize", name).at(0).at(2)));
        EXPECT_EQ(Le32(ds + 4), Addr(b.td));  // the data space names its TD handle
        auto words = OfVI(m, "dsword", name);
        ASSERT_EQ(words.size(), 43u);
        for (const auto& w : words)
            EXPECT_EQ(Le32(ds + 312 + 4 * Num(w[2])), static_cast<uint32_t>(std::stoul(w[3], nullptr, 16)))
                << "procedure header word " << w[2];
        if (!b.defaults) continue;
        // The defaults were consumed exactly: flattened again they are the
        // same bytes, and one byte less does not build.
        UHandle again = nullptr;
        std::string before = Bytes(b.td);
        ASSERT_EQ(FlattenDataSpaceDefaults(ds, &b.td, 0, &again), noErr);
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(Bytes(again), Bytes(b.defaults));
        EXPECT_EQ(Bytes(b.td), before);
        AZDisposeHandle(again);
        UHandle cut = NewData(Bytes(b.defaults).substr(0, AZGetHandleSize(b.defaults) - 1));
        EXPECT_EQ(NewDataSpaceFromFlat(&b.td, cut, 0), nullptr);
        AZDisposeHandle(cut);
    }
    EXPECT_EQ(dataSpaces, 3);
    EXPECT_EQ(RCloseFile(r), noErr);
}

// ---- flattened data ----

TEST_F(VifileTest, FlatVectorsUnflattenAndFlattenBack) {
    // Variants as the engine's start-up installs them.
    struct Variants {
        Variants() { InitQvVariants(); }
        ~Variants() { ExitQvVariants(); }
    } variants;
    Write("flat", R"({"flags": 1, "values": [
        {"td": "Boolean", "value": true},
        {"td": {"code": "Array", "dims": [-1], "elem": "Boolean"},
         "value": {"dims": [20], "elems": [1,0,1,1,0,0,0,1,1,1,1,0,0,0,0,1,0,1,0,1]}},
        {"td": {"code": "Cluster", "elems": ["Boolean", "U16", {"code": "String"}]}, "value": [false, 65535, null]},
        {"td": {"code": "EW", "items": ["off", "on"]}, "value": 1},
        {"td": "CDB", "value": [1.5, -2.0]},
        {"td": "SGL", "value": "nan"},
        {"td": "I64", "value": -2}]})",
          "booleans.bin");
    for (const char* rel : {"values.bin", "booleans.bin"}) {
        SCOPED_TRACE(rel);
        Manifest m = std::string(rel) == "values.bin" ? WriteFrom("flat", kExamples + "/flat.json", rel)
                                                      : ReadManifest(Real(rel) + ".manifest.txt");
        int32_t flags = std::string(rel) == "values.bin" ? 0 : kFlatOldBoolean;
        std::string file = Get(rel);
        ASSERT_FALSE(m.Of("value").empty());
        for (const auto& v : m.Of("value")) {
            SCOPED_TRACE("value " + v[1]);
            std::string bytes = file.substr(Num(v[2]), Num(v[3]));
            ASSERT_EQ(Sha256(bytes), v[4]);
            int32_t length = static_cast<int32_t>(bytes.size());
            if (v[5] == "-") {
                // A path: the older form comes back in the "PTH0" form.
                Path p = nullptr;
                EXPECT_EQ(FUnFlattenPathEx(bytes.data(), &p, length, true), length);
                std::string again(static_cast<size_t>(FFlattenPath(p, nullptr)), '\0');
                FFlattenPath(p, again.data());
                EXPECT_EQ(
                    Hex(again),
                    Hex(bytes.rfind("PTH0", 0) == 0 ? bytes : FromHex("50544830 00000009 0001 0002 026162 0163")));
                if (p) FDisposePath(p);
                continue;
            }
            std::string native = FromHex(v[5]);
            std::vector<uint64_t> tdBuf(native.size() / 8 + 1);
            TD* td = reinterpret_cast<TD*>(tdBuf.data());
            memcpy(td, native.data(), native.size());
            ASSERT_EQ(TDValidate(td, static_cast<int64_t>(native.size()), kTDNativeOrder, kEngineVersion, 1), noErr);
            ASSERT_FALSE(FlatTDRefused(td));
            EXPECT_EQ(UnFlatten(bytes.data(), 0, td, nullptr, length, flags), length);  // passed over
            // A named refnum needs the store of named objects, which the
            // engine does not hold yet.
            if (TDCode(td) == tc::Refnum && (TDGetU16(td, 4) == 14 || TDGetU16(td, 4) == 15)) continue;
            std::vector<uint64_t> dataBuf(static_cast<size_t>(DataSize(td)) / 8 + 1);
            void* data = dataBuf.data();
            ASSERT_EQ(InitData(td, data), noErr);
            EXPECT_EQ(UnFlatten(bytes.data(), 0, td, data, length, flags), length);
            EXPECT_EQ(FlatSizeEx(td, data, flags), length);
            std::string again(static_cast<size_t>(length) + 16, '\0');
            uint8_t* end = FlattenDataEx(again.data(), td, data, flags);
            again.resize(static_cast<size_t>(end - reinterpret_cast<uint8_t*>(again.data())));
            EXPECT_EQ(Hex(again), Hex(bytes));
            FreeData(td, data);
        }
    }
}

// ---- the engine's resource file ----

TEST_F(VifileTest, TheKeyListAndTheOtherStringListsReadBackByIndex) {
    Manifest m = WriteFrom("qvapp", kExamples + "/qvapp.json", "qvapp.rsc");
    RsrcRefnum r = OpenRO("qvapp.rsc");
    std::map<int32_t, int32_t> counts;
    for (const auto& s : m.Of("string")) {
        int32_t list = Num(s[1]), index = Num(s[2]);
        counts[list] = std::max(counts[list], index);
        uint8_t out[256] = {};
        EXPECT_EQ(RGetIndString(r, out, list, index), noErr) << list << " " << index;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(out + 1), out[0]), Unescape(s[3])) << list << " " << index;
    }
    ASSERT_GT(counts[11400], 242);
    EXPECT_EQ(counts.size(), 3u);
    for (const auto& [list, n] : counts) {
        for (int32_t index : {0, n + 1}) {
            uint8_t out[256] = {3, 'x', 'y', 'z'};
            EXPECT_EQ(RGetIndString(r, out, list, index), rNotFound) << list << " " << index;
            EXPECT_EQ(out[0], 0);
        }
    }
    EXPECT_EQ(RCloseFile(r), noErr);
}

// ---- archives ----

// A compressed entry's data expanded as the archive format says: the
// length, then a bit per output byte (least significant first) taking the
// next literal or a zero.
std::string Expand(const std::string& cprf) {
    uint32_t length = BE(cprf, 0);
    size_t literal = 4 + (length + 7) / 8;
    std::string out(length, '\0');
    for (uint32_t i = 0; i < length; ++i)
        if (static_cast<uint8_t>(cprf.at(4 + i / 8)) >> (i % 8) & 1) out[i] = cprf.at(literal++);
    EXPECT_EQ(literal, cprf.size());
    return out;
}

TEST_F(VifileTest, ArchiveEntriesExpandToTheFilesTheirDirectoryNames) {
    Manifest m = Write("archive", R"({"entries": [
        {"name": "top.vi", "id": 1, "flags": 16, "modified": 3000000000, "created": 2900000000,
         "vi": {"vis": [{"name": "top.vi"}]}},
        {"name": "data", "id": 2, "type": "QVCC", "data": {"size": 120000, "seed": 7, "zero_every": 3}},
        {"name": "stored", "id": 3, "stored": true,
         "rsrc": {"type": "QVIN", "creator": "QUEN", "resources": [{"type": "TEST", "id": 1, "text": "x"}]}},
        {"name": "example", "id": 4, "data": {"hex": "41004200000000000043"}}]})",
                       "lib.llb");
    RsrcRefnum r = OpenRO("lib.llb");
    Got adir = Load(r, FourCC("ADir"), 0);
    ASSERT_EQ(adir.err, noErr);
    auto entries = m.Of("entry");
    ASSERT_EQ(entries.size(), 4u);
    ASSERT_EQ(BE(adir.data, 20), 4u);
    for (const auto& e : entries) {
        std::string name = Unescape(e[1]);
        SCOPED_TRACE(name);
        // The directory entry: id, type, version, flags, dates, name.
        uint32_t at = static_cast<uint32_t>(Num(e[8])), length = static_cast<uint32_t>(Num(e[9]));
        ASSERT_LE(at + length, adir.data.size());
        EXPECT_EQ(length, (name.size() + 36) & ~3u);
        EXPECT_EQ(static_cast<int32_t>(BE(adir.data, at)), Num(e[2]));
        EXPECT_EQ(adir.data.substr(at + 4, 4), Unescape(e[3]));
        EXPECT_EQ(BE(adir.data, at + 8), static_cast<uint32_t>(std::stoul(e[10], nullptr, 16)));
        EXPECT_EQ(BE(adir.data, at + 12), static_cast<uint32_t>(std::stoul(e[11], nullptr, 16)));
        EXPECT_EQ(adir.data.substr(at + 32, 1 + name.size()), static_cast<char>(name.size()) + name);
        // Its data, "CPRF" looked up first.
        UHandle h = nullptr;
        MgErr err = RGetNamed(r, FourCC("CPRF"), PName(name).b, &h);
        EXPECT_EQ(err == noErr ? "CPRF" : "UCRF", e[4]);
        if (err) {
            ASSERT_EQ(RGetNamed(r, FourCC("UCRF"), PName(name).b, &h), noErr);
        }
        std::string data = Bytes(h);
        EXPECT_EQ(static_cast<int32_t>(data.size()), Num(e[5]));
        std::string file = e[4] == "CPRF" ? Expand(data) : data;
        EXPECT_EQ(static_cast<int32_t>(file.size()), Num(e[6]));
        EXPECT_EQ(Sha256(file), e[7]);
        if (name == "example") {
            // The format's own example: 10 bytes, bitmap 05 02.
            EXPECT_EQ(Hex(data), "0000000a0502414243");
            EXPECT_EQ(Hex(file), "41004200000000000043");
        }
        if (name == "top.vi" || name == "stored") {
            // An entry that is a resource file opens as an image of one.
            UHandle image = NewData(file);
            RsrcRefnum entry = 0;
            ASSERT_EQ(ROpenFileEx(nullptr, kRsrcReadOnly, &entry, nullptr, nullptr, image, kRsrcImageExpanded), noErr);
            int32_t types = 0;
            EXPECT_EQ(RCountTypes(entry, &types), noErr);
            EXPECT_GT(types, 0);
            EXPECT_EQ(RCloseFile(entry), noErr);
        }
    }
    EXPECT_EQ(RCloseFile(r), noErr);
}

// ---- compiled code ----

// The VI of tests/chunks/vichunk.c: the words its chunk writes, and the
// five inputs it weighs as saved defaults.
const char kChunkVI[] = R"({"vis": [{"name": "chunk.vi",
  "conpane": {"code": "ConPane", "pane_word": 4, "terms": [{"flags": 0, "td": "U32"}]},
  "code": {"c": CHUNK},
  "dataspace": {"elements": [
    {"name": "result", "td": "U32"}, {"name": "handle", "td": "U32"}, {"name": "table", "td": "U32"},
    {"name": "counter", "td": "U32"}, {"name": "x0", "td": "U32", "default": 3},
    {"name": "x1", "td": "U32", "default": 1}, {"name": "x2", "td": "U32", "default": 4},
    {"name": "x3", "td": "U32", "default": 1}, {"name": "x4", "td": "U32", "default": 5}]}}]})";

// A VI record and the data space of a VI of the writer's, with the code
// block copied into a compiled-code handle as the loader copies it.
class LoadedChunk {
  public:
    LoadedChunk(RsrcRefnum r, const Manifest& m, const std::string& name, int32_t id) {
        memset(&vi_, 0, sizeof vi_);
        vi_.kind = 2;
        viPtr_ = &vi_;
        TypeMapsOfVI(r, m, name, id, &built_);
        Got vicd = Load(r, FourCC("VICD"), id);
        EXPECT_EQ(vicd.err, noErr);
        unbound_ = vicd.data;
        code_ = DSHNewHandle(static_cast<int32_t>(unbound_.size()));
        memcpy(*code_, unbound_.data(), unbound_.size());
        if (built_.ds) DS()->vi = &viPtr_;
    }
    ~LoadedChunk() { DSHDisposeHandle(code_); }
    bool Ready() const { return built_.ds != nullptr && !unbound_.empty(); }
    VIDataSpace* DS() const { return reinterpret_cast<VIDataSpace*>(*built_.ds); }
    uint32_t& U(int i) const { return reinterpret_cast<uint32_t*>(*built_.ds + 0x200)[i]; }
    uint8_t* Block() const { return *code_; }
    uint32_t Word(uint32_t at) const { return Le32(*code_ + at); }
    uint32_t UnboundWord(uint32_t at) const { return Le32(reinterpret_cast<const uint8_t*>(unbound_.data()) + at); }
    UHandle Code() const { return code_; }
    UHandle TypeDesc() const { return built_.td; }
    const Instrument& VI() const { return vi_; }

  private:
    Instrument vi_;
    Instrument* viPtr_ = nullptr;
    BuiltDataSpace built_;
    std::string unbound_;
    UHandle code_ = nullptr;
};

// The bound block as the manifest's code lines say: the header and trailer
// words, each callback field its slot's address (after B8+r) or the
// displacement to it (after E8, E9 or 0F 8x), each base-record word the
// block's address plus the offset it held.
void ExpectBound(const LoadedChunk& c, const Manifest& m, const std::string& name) {
    uint32_t block = Addr(c.Block());
    auto code = OfVI(m, "code", name);
    uint32_t trailer = 0, callbacks = 0, bases = 0;
    for (const auto& l : code)
        if (l[2] == "block") trailer = static_cast<uint32_t>(Num(l[4]));
    ASSERT_NE(trailer, 0u);
    EXPECT_EQ(c.VI().flags & kVIRelocationError, 0u);
    EXPECT_EQ(c.Word(12), block);
    EXPECT_EQ(c.Word(trailer + 8), Addr(gGenCodeCallbacks));
    EXPECT_EQ(c.Word(trailer + 12), Addr(c.TypeDesc()));
    for (const auto& l : code) {
        if (l[2] == "callback") {
            ++callbacks;
            uint32_t field = static_cast<uint32_t>(Num(l[3]));
            uint32_t slot = Addr(gGenCodeCallbacks[Num(l[4])]);
            uint8_t op = c.Block()[field - 1];
            if ((op & 0xF8) == 0xB8) {
                EXPECT_EQ(c.Word(field), slot) << "field " << field;
            } else {
                EXPECT_TRUE(op == 0xE8 || op == 0xE9 || (c.Block()[field - 2] == 0x0F && (op & 0xF0) == 0x80));
                EXPECT_EQ(c.Word(field), slot - (block + field + 4)) << "field " << field;
            }
        } else if (l[2] == "base") {
            ++bases;
            uint32_t field = static_cast<uint32_t>(Num(l[3]));
            EXPECT_EQ(c.Word(field), block + c.UnboundWord(field)) << "field " << field;
        }
    }
    EXPECT_GE(callbacks, 2u);
    EXPECT_GE(bases, 1u);
}

// Runs the main entry the procedure header names (+0x44) and checks what
// the C code computes after `runs` runs.
void RunChunk(LoadedChunk& c, uint32_t runs) {
    uint32_t entry = Le32(reinterpret_cast<const uint8_t*>(c.DS()) + 312 + 0x44);
    ASSERT_NE(entry, 0u);
    EXPECT_EQ(CallChunk(c.Block() + entry, &c.DS()->topQE, c.DS()), 0u);
    const uint32_t weighed = 2 * 3 + 3 * 1 + 5 * 4 + 7 * 1 + 11 * 5;
    EXPECT_EQ(c.U(0), weighed + 1000 * runs + 100);
    ASSERT_NE(c.U(1), 0u);
    EXPECT_EQ(DSGetHandleSize(reinterpret_cast<UHandle>(c.U(1))), 16);
    DSDisposeHandle(reinterpret_cast<UHandle>(c.U(1)));
    // The table and the counter lie in the block where it lies now.
    uint32_t block = Addr(c.Block()), size = static_cast<uint32_t>(DSHGetHandleSize(c.Code()));
    for (int i : {2, 3}) {
        EXPECT_GE(c.U(i), block);
        EXPECT_LT(c.U(i), block + size);
    }
    const uint32_t* table = reinterpret_cast<const uint32_t*>(static_cast<uintptr_t>(c.U(2)));
    EXPECT_EQ(std::vector<uint32_t>(table, table + 5), (std::vector<uint32_t>{2, 3, 5, 7, 11}));
    EXPECT_EQ(*reinterpret_cast<const uint32_t*>(static_cast<uintptr_t>(c.U(3))), runs);
}

TEST_F(VifileTest, ACompiledChunkFromItsVIFileBindsAndRunsAlsoAfterAMove) {
    std::string desc = kChunkVI;
    desc.replace(desc.find("CHUNK"), 5, Json(kChunks + "/vichunk.c"));
    Manifest m = Write("vi", desc, "chunk.vi");
    for (const auto& l : m.Of("expect")) {
        if (l[1] == "load") {
            EXPECT_EQ(l[3], "0");  // a VI that loads
        }
    }
    RsrcRefnum r = OpenRO("chunk.vi");
    LoadedChunk c(r, m, "chunk.vi", 0);
    EXPECT_EQ(RCloseFile(r), noErr);
    ASSERT_TRUE(c.Ready());
    for (const auto& l : OfVI(m, "code", "chunk.vi"))
        if (l[2] == "entry" && l[3] == "qv_main") {
            EXPECT_EQ(Le32(reinterpret_cast<const uint8_t*>(c.DS()) + 312 + 0x44), static_cast<uint32_t>(Num(l[4])));
        }
    {
        SCOPED_TRACE("first address");
        BindCodeBlock(c.Code(), c.DS());
        ExpectBound(c, m, "chunk.vi");
        RunChunk(c, 1);
    }
    // Moved (the block past its capacity goes elsewhere) and bound again.
    uint8_t* before = c.Block();
    int32_t size = DSHGetHandleSize(c.Code());
    for (int32_t grow = 4096; c.Block() == before && grow < (1 << 24); grow *= 4)
        ASSERT_EQ(DSHSetHandleSize(c.Code(), size + grow), noErr);
    ASSERT_NE(c.Block(), before);
    ASSERT_EQ(DSHSetHandleSize(c.Code(), size), noErr);
    {
        SCOPED_TRACE("second address");
        BindCodeBlock(c.Code(), c.DS());
        ExpectBound(c, m, "chunk.vi");
        RunChunk(c, 2);
    }
}

// A block of the tests' own generator is taken byte for byte, and the
// writer reads the same callback and base records the generator wrote.
TEST_F(VifileTest, ABlockOfTheCodeGeneratorPassesByteForByte) {
    using namespace codegen;
    Emitter e;
    codegen::Label init = e.NewLabel(), chunk = e.NewLabel();
    e.Bind(init);
    InitEntry(e, chunk);
    e.Bind(chunk);
    CallSlotCdecl(e, 544, {});
    e.Store(Mem::At(Reg::ebp, ds::U(0)), Reg::eax);
    CallSlotCdecl(e, 486, {Arg::Imm(16)}, SlotCall::abs32, Reg::ebx);
    ReturnZero(e, ChunkReturn::ret);
    BlockOptions first;
    first.baseRecordFirst = true;
    for (const BlockOptions& o : {BlockOptions{}, first}) {
        Block b = BuildBlock(e, init, o);
        std::ofstream(Real("gen.bin"), std::ios::binary)
            .write(reinterpret_cast<const char*>(b.bytes.data()), static_cast<std::streamsize>(b.size));
        Manifest m =
            Write("codeblock",
                  R"({"block": "gen.bin", "entries": {"qv_main": )" + std::to_string(b.LabelOffset(chunk)) + "}}",
                  "gen.block");
        EXPECT_EQ(Get("gen.block"), std::string(reinterpret_cast<const char*>(b.bytes.data()), b.size));
        std::vector<std::pair<uint32_t, uint32_t>> callbacks, written;
        for (const CallbackSite& c : b.callbacks) callbacks.push_back({c.offset, c.slot});
        for (const auto& l : m.Of("callback"))
            written.push_back({static_cast<uint32_t>(Num(l[1])), static_cast<uint32_t>(Num(l[2]))});
        std::sort(callbacks.begin(), callbacks.end());
        std::sort(written.begin(), written.end());
        EXPECT_EQ(written, callbacks);
        std::vector<uint32_t> bases, listed;
        for (const AbsSite& a : b.absFields) bases.push_back(a.offset);
        for (const auto& l : m.Of("base")) listed.push_back(static_cast<uint32_t>(Num(l[1])));
        std::sort(bases.begin(), bases.end());
        std::sort(listed.begin(), listed.end());
        EXPECT_EQ(listed, bases);
        EXPECT_EQ(m.Of("expect").at(0).at(2), "binds");
    }
}

// Objects whose relocations the binder would patch wrongly, or that need
// what a block cannot hold, are refused with their reason.
TEST_F(VifileTest, ObjectsTheBinderCannotTakeAreRefusedWithTheirReasons) {
    struct Case {
        const char* chunk;
        const char* reason;
    } cases[] = {
        {"memcpy.c", "memcpy is undefined"},
        {"pushslot.c", "slot 490 is pushed"},
        {"tls.c", "thread-local"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chunk);
        std::string desc = Real(std::string(c.chunk) + ".json");
        std::ofstream(desc) << "{\"c\": " << Json(kChunks + "/" + c.chunk) << "}";
        std::string out;
        EXPECT_EQ(Run("codeblock", desc, std::string(c.chunk) + ".block", "", &out), 1) << out;
        EXPECT_NE(out.find(c.reason), std::string::npos) << out;
        EXPECT_FALSE(fs::exists(Real(std::string(c.chunk) + ".block")));
    }
}

}  // namespace
