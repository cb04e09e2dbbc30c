// The resource tests' shared fixture: drive "C:" in a temporary folder with
// the resource manager started, the independent writer and reader of
// resource files (tests/rsrcfmt.py) run as child processes, and the
// engine's own view of every resource of a file, in the reader's order.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "mgsource/memory.h"
#include "mgsource/pathmgr.h"
#include "mgsource/resource.h"
#include "platform/files_seam.h"
#include "tests/testsupport.h"

namespace rsrctest {

namespace fs = std::filesystem;

// Gives two lowercase digits for each byte, high half first, so a byte of 0x7F becomes 7f. The
// loop variable is unsigned: a byte from 0x80 up taken as a signed char would give a negative
// index into the digits.
inline std::string Hex(const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// JSON text as Python's json.dumps writes it (ensure_ascii).
inline std::string Json(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            // An escape is six characters and the terminator, so eight bytes are enough for a
            // value of one byte.
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// One resource in the form both sides share: Describe turns it into the writer's input, and Line
// into the text that the reader's scripts print. Line leaves out the fields below that are for the
// writer only.
struct Res {
    std::string type;
    int32_t id;
    bool named;
    std::string name;
    uint32_t attrs;
    std::string data;
    // For the writer only: the reference takes the block of resource
    // `share` of the description (-1: a block of its own), or points
    // `overlapAt` bytes into the block of resource `overlapOf`.
    int share = -1;
    // At -1 there is no overlap, and overlapAt is then not looked at.
    int overlapOf = -1;
    int overlapAt = 0;
};

// Types compare as unsigned bytes, so one that starts with 0xA9 comes after the ASCII ones. Ids
// compare as signed numbers, so -5 comes before 128.
inline bool ByTypeThenId(const Res& a, const Res& b) { return a.type != b.type ? a.type < b.type : a.id < b.id; }

// Must match json.dumps character for character, with a space after each comma and null for no
// name. The first sample gives ["STR ", 128, "Greeting", 0, "68656c6c6f"]. The named flag decides
// on null, not an empty name.
inline std::string Line(const Res& r) {
    return "[" + Json(r.type) + ", " + std::to_string(r.id) + ", " + (r.named ? Json(r.name) : "null") + ", " +
           std::to_string(r.attrs) + ", " + Json(Hex(r.data)) + "]";
}

// Sorts a copy, because the caller's order has a meaning of its own: share and overlapOf are
// positions in it. Two resources with equal type and id may come out in either order.
inline std::vector<std::string> Lines(std::vector<Res> v) {
    std::sort(v.begin(), v.end(), ByTypeThenId);
    std::vector<std::string> out;
    for (const Res& r : v) out.push_back(Line(r));
    return out;
}

// Builds the JSON description that PyWrite hands to the writer. The resources keep the order
// given, since share and overlapOf count from 0 in this list; sorting them here would make those
// point at other blocks.
inline std::string Describe(int version, const std::string& type, const std::string& creator, int prefix,
                 const std::vector<Res>& res) {
    std::string s = "{\"version\": " + std::to_string(version) + ", \"type\": " + Json(type) +
                    ", \"creator\": " + Json(creator) + ", \"map_attrs\": 0, \"embed_prefix\": " +
                    std::to_string(prefix) + ", \"resources\": [";
    for (size_t i = 0; i < res.size(); ++i) {
        const Res& r = res[i];
        s += (i ? ", " : "") + std::string("{\"type\": ") + Json(r.type) + ", \"id\": " + std::to_string(r.id) +
             ", \"name\": " + (r.named ? Json(r.name) : "null") + ", \"attrs\": " + std::to_string(r.attrs) +
             ", \"data_hex\": " + Json(Hex(r.data));
        if (r.share >= 0) s += ", \"share\": " + std::to_string(r.share);
        // Written as a pair: the resource whose block is used, then the byte offset into it.
        if (r.overlapOf >= 0)
            s += ", \"overlap\": [" + std::to_string(r.overlapOf) + ", " + std::to_string(r.overlapAt) + "]";
        s += "}";
    }
    return s + "]}";
}

// The reader's view of a file: a first line [version, type, creator,
// embed_prefix], then one line per resource; "ERROR" when it refused it.
inline const char kNormalise[] =
    "import json, subprocess, sys\n"
    "r = subprocess.run([sys.executable, sys.argv[1], 'read', sys.argv[2]], capture_output=True, text=True)\n"
    "if r.returncode != 0:\n"
    "    print('ERROR'); sys.exit(0)\n"
    "d = json.loads(r.stdout)\n"
    "print(json.dumps([d['version'], d['type'], d['creator'], d['embed_prefix']]))\n"
    "for x in d['resources']:\n"
    "    print(json.dumps([x['type'], x['id'], x['name'], x['attrs'], x['data_hex']]))\n";

// The reader's view with where it found each block, in one run: the lines
// of kNormalise, then "@ " and the data section's size, then "@ " and
// [type, id, data offset] for each resource.
inline const char kLayout[] =
    "import json, os, sys\n"
    "sys.path.insert(0, os.path.dirname(sys.argv[1]))\n"
    "import rsrcfmt\n"
    "try:\n"
    "    d, lay = rsrcfmt.parse(open(sys.argv[2], 'rb').read())\n"
    "except rsrcfmt.Malformed:\n"
    "    print('ERROR'); sys.exit(0)\n"
    "print(json.dumps([d['version'], d['type'], d['creator'], d['embed_prefix']]))\n"
    "for x in d['resources']:\n"
    "    print(json.dumps([x['type'], x['id'], x['name'], x['attrs'], x['data_hex']]))\n"
    "print('@', lay['data_size'])\n"
    "for b in lay.get('blocks', []):\n"
    "    print('@', json.dumps([b['type'], b['id'], b['data_offset']]))\n";

// A newline ends a line and does not start another, so "a\n\nb\n" gives "a", "" and "b". A last
// line without a newline is kept, and empty text gives no lines.
inline std::vector<std::string> Split(const std::string& s) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < s.size()) {
        size_t nl = s.find('\n', at);
        if (nl == std::string::npos) nl = s.size();
        out.push_back(s.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

// Reads a big-endian number. The caller must make sure that four bytes exist from `at` on, as
// nothing here checks it.
inline uint32_t BE(const std::string& b, size_t at) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(b.data()) + at;
    return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}
// Overwrites four bytes in place, highest first, and never lengthens the string; all four must
// exist already.
inline void SetBE(std::string& b, size_t at, uint32_t v) {
    b[at] = static_cast<char>(v >> 24);
    b[at + 1] = static_cast<char>(v >> 16);
    b[at + 2] = static_cast<char>(v >> 8);
    b[at + 3] = static_cast<char>(v);
}

// The length comes from the handle, so zero bytes in the data are kept.
inline std::string Bytes(UHandle h) { return std::string(reinterpret_cast<const char*>(*h), AZGetHandleSize(h)); }

inline UHandle NewData(const std::string& s) {
    UHandle h = AZNewHandle(static_cast<int32_t>(s.size()));
    if (!s.empty()) memcpy(*h, s.data(), s.size());
    return h;
}

// A length byte followed by the text, with no terminator. The text may be at most 255 bytes, which
// is both what the length byte can say and what the array can hold.
struct PName {
    uint8_t b[256];
    explicit PName(const std::string& s) {
        b[0] = static_cast<uint8_t>(s.size());
        memcpy(b + 1, s.data(), s.size());
    }
};

class ResourceTest : public BoardFolderTest {
  protected:
    void SetUp() override {
        // The drive must be there before the manager starts. If the assert below fails, the test's
        // body is skipped but TearDown still runs.
        BoardFolderTest::SetUp();
        ASSERT_EQ(RInit(), noErr);
    }
    void TearDown() override {
        // Faults go first, so that one left by a test that stopped early does not hit the rest of
        // the tear-down.
        FilesClearFaults();
        RExit();
        for (Path p : paths_) FDisposePath(p);
        BoardFolderTest::TearDown();
    }
    // Starts the manager again with the mapping switch set.
    void SetMapping(bool on) {
        // The preference is written while the manager is stopped, so that the new start finds it.
        // Call this before the test opens any resource file.
        RExit();
        PutPrefs(on ? "resMemMapping=true\n" : "resMemMapping=false\n");
        ASSERT_EQ(RInit(), noErr);
    }
    // Each call makes a new Path, which the fixture keeps and disposes of in TearDown; a test must
    // not dispose of it itself. The check is an EXPECT because an ASSERT cannot be used in a
    // function that returns a value.
    Path P(const std::string& rel) {
        std::string text = "C:\\" + rel;
        Path p = nullptr;
        EXPECT_EQ(FTextToPath(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int32_t>(text.size()), &p),
                  noErr);
        paths_.push_back(p);
        return p;
    }
    // The host's name for the file that P names on drive C:, for streams and child processes.
    std::string Real(const std::string& rel) { return root_ + "/" + rel; }

    void PyWrite(const std::string& desc, const std::string& rel) {
        std::string descFile = Real(rel + ".json");
        // The unnamed stream is closed at the end of this statement, so the description is wholly
        // on disk before Python opens it.
        std::ofstream(descFile) << desc;
        int status = 0;
        // Error output is joined to the normal output so that the writer's message appears in the
        // failed assert.
        std::string cmd = "python3 '" RSRCFMT_PY "' write '" + descFile + "' '" + Real(rel) + "' 2>&1";
        std::string out = RunCommand(cmd, &status);
        ASSERT_EQ(status, 0) << out;
        fs::remove(descFile);
    }
    // A file that the reader refuses gives the single line ERROR and no test failure, because the
    // script then still exits with 0. The script stays in the board folder, where a test that
    // lists the folder will see it.
    std::vector<std::string> PyRead(const std::string& rel) {
        std::string prog = Real("normalise.py");
        std::ofstream(prog) << kNormalise;
        int status = 0;
        std::string out = RunCommand("python3 '" + prog + "' '" RSRCFMT_PY "' '" + Real(rel) + "'", &status);
        EXPECT_EQ(status, 0) << out;
        return Split(out);
    }
    // PyRead's lines, with the data section's size and each block's
    // offset by "type id".
    std::vector<std::string> PyReadLayout(const std::string& rel, std::map<std::string, uint32_t>* at,
                                          uint32_t* dataSize) {
        std::string prog = Real("layout.py");
        std::ofstream(prog) << kLayout;
        int status = 0;
        std::vector<std::string> all =
            Split(RunCommand("python3 '" + prog + "' '" RSRCFMT_PY "' '" + Real(rel) + "'", &status));
        EXPECT_EQ(status, 0);
        std::vector<std::string> lines;
        *dataSize = 0;
        // Lines starting with "@ [" are block offsets, other "@ " lines hold the data size, and
        // the rest is what PyRead would give. For a refused file the size stays 0. The map is only
        // added to, so pass an empty one.
        for (const std::string& l : all) {
            if (l.rfind("@ [", 0) != 0) {
                if (l.rfind("@ ", 0) == 0)
                    *dataSize = static_cast<uint32_t>(std::stoul(l.substr(2)));
                else
                    lines.push_back(l);
                continue;
            }
            // @ ["TYPE", id, offset]
            size_t q = l.find('"', 4);
            // For @ ["STR ", 128, 40] the quote is at 8 and the commas are at 9 and 14, which
            // gives the key "STR  128" and the offset 40. The key has two spaces, the type's own
            // and the separator. Escapes in a type stay as printed.
            size_t c1 = l.find(',', q), c2 = l.rfind(',');
            (*at)[l.substr(4, q - 4) + " " + l.substr(c1 + 2, c2 - c1 - 2)] =
                static_cast<uint32_t>(std::stoul(l.substr(c2 + 2)));
        }
        return lines;
    }
    // Every resource as the engine gives it, in the reader's order.
    std::vector<std::string> EngineLines(RsrcRefnum r) {
        // Walks the types and then each type's resources by index, and leaves the order to Lines.
        // The counts start at 0, so a failed count call is recorded and its loop does not run on
        // garbage.
        std::vector<Res> all;
        int32_t types = 0;
        EXPECT_EQ(RCountTypes(r, &types), noErr);
        // Both indexes run from 1 up to and including the count.
        for (int32_t t = 1; t <= types; ++t) {
            ResType type = 0;
            EXPECT_EQ(RGetIndType(r, &type, t), noErr);
            int32_t n = 0;
            EXPECT_EQ(RCount(r, type, &n), noErr);
            for (int32_t i = 1; i <= n; ++i) {
                UHandle h = nullptr;
                EXPECT_EQ(RGetInd(r, type, i, &h), noErr);
                // Without a handle the calls below have nothing to ask about; the resource is then
                // missing from the lines.
                if (!h) continue;
                Res x;
                uint8_t name[256];
                ResType infoType = 0;
                EXPECT_EQ(RGetInfo(h, &x.id, &infoType, name), noErr);
                EXPECT_EQ(infoType, type);
                EXPECT_EQ(RGetAttrs(h, &x.attrs), noErr);
                x.type = FourCCText(type);
                // The reader cannot tell an empty name from none; neither
                // can the engine's RGetInfo.
                x.named = name[0] != 0;
                x.name.assign(reinterpret_cast<const char*>(name + 1), name[0]);
                x.data = Bytes(h);
                all.push_back(x);
            }
        }
        return Lines(all);
    }
    // The line to expect first from PyRead, in the form that the script prints.
    std::string Header(int version, const char* type, const char* creator, int prefix) {
        return "[" + std::to_string(version) + ", " + Json(type) + ", " + Json(creator) + ", " +
               std::to_string(prefix) + "]";
    }

    // A good file of the engine's: two types, a name, three data blocks.
    void MakeGoodFile() {
        ASSERT_EQ(RCreateFile(P("good.rsc"), 0, FourCC("QUEN"), FourCC("QVRS"), 0), noErr);
        RsrcRefnum r = 0;
        ASSERT_EQ(ROpenFile(P("good.rsc"), kRsrcReadWrite, &r, nullptr, nullptr), noErr);
        // The temporary name lives until the whole call has returned, so its bytes are valid
        // throughout RAdd. A failed assert leaves only this helper, not the test that called it.
        ASSERT_EQ(RAdd(NewData("hello"), r, FourCC("AAAA"), 1, PName("one").b), noErr);
        ASSERT_EQ(RAdd(NewData("12345678"), r, FourCC("AAAA"), 2, nullptr), noErr);
        ASSERT_EQ(RAdd(NewData(""), r, FourCC("BBBB"), 5, nullptr), noErr);
        // The file is closed on return, so a test can change its bytes and open it anew.
        ASSERT_EQ(RCloseFile(r), noErr);
    }

    std::vector<Path> paths_;
};

inline std::vector<Res> SampleResources() {
    // Not in sorted order, with negative ids, empty and 5000-byte data, and names and a type
    // outside ASCII. The data with a leading zero byte needs its length given, or it would end up
    // empty. The literal "\xA9" stands apart because a, b and c are hex digits and would join the
    // escape.
    return {
        {"STR ", 128, true, "Greeting", 0, "hello"},
        {"STR ", -5, false, "", 8, std::string("\0\1\2", 3)},
        {"icl8", 2000000000, true, "Big One", 0, std::string(5000, 'x')},
        {"icl8", -2000000000, false, "", 2, ""},
        {"vers", 1, true, "v", 0, "abcd"},
        {"\xA9" "abc", 7, true, "caf\xE9", 0x40, "latin"},
    };
}

}  // namespace rsrctest
