// What the linker's tests share: a linker made fresh for each test and
// checked (LinkCheck) when it ends; class methods that record every call
// in a log and answer loads from a script; link-information streams
// written by the test-file writer (tools/vifile) through
// tests/linkstreams.py; and VI records with data spaces built from real
// type maps, for the data-space links and clones.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "mgsource/memory.h"
#include "mgsource/pathmgr.h"
#include "qvsource/data/dataops.h"
#include "qvsource/exec/dshdrhndl.h"
#include "qvsource/exec/dsexec.h"
#include "qvsource/loader/instr.h"
#include "qvsource/loader/initlink_seam.h"
#include "qvsource/loader/linker.h"
#include "qvsource/loader/linksup.h"
#include "qvsource/loader/loaderhooks_seam.h"
#include "qvsource/loader/objlist.h"
#include "tests/linkvi.h"  // with tdbuild.h and the warnings GCC 12 sees in it
#include "tests/testsupport.h"

namespace linktest {

using tdb::B;

// ---- short strings ----

inline B PS(const std::string& s) {
    B b(s.size() + 1);
    b[0] = static_cast<uint8_t>(s.size());
    for (size_t i = 0; i < s.size(); ++i) b[i + 1] = static_cast<uint8_t>(s[i]);
    return b;
}
inline std::string Text(ConstPStr p) { return p ? std::string(reinterpret_cast<const char*>(p + 1), p[0]) : ""; }

inline uint32_t Code(const char* s) { return FourCC(s); }

inline std::string ClassText(uint32_t index) {
    uint32_t c = LinkClassCode(index);
    return c ? FourCCText(c) : "????";
}

// "name.CLASS" of a record.
inline std::string Describe(int32_t rec) {
    if (rec <= 0) return "-";
    const LinkRecord* r = LinkRec(rec);
    return Text(r->name ? r->name->name : nullptr) + "." + ClassText(LinkRecClass(r));
}

// ---- the recording class methods ----

struct Recorder {
    std::vector<std::string> log;
    // The answer of a load method by the target's name; the action runs
    // first (it may make the public, load other streams, ...).
    std::map<std::string, int32_t> answers;
    std::map<std::string, std::function<void()>> actions;
    bool logObjects = false;
};
inline Recorder& Rec() {
    static Recorder r;
    return r;
}

inline std::string Entry(int32_t e) { return std::to_string(e); }

inline std::string ObjectOf(int32_t ref) {
    int32_t owner = static_cast<int32_t>(LinkRec(ref)->object);
    if (!Rec().logObjects || owner <= 0) return "";
    char buf[24];
    snprintf(buf, sizeof buf, " @%x", LinkRec(owner)->object);
    return buf;
}

inline void RecordPatch(int32_t pub, int32_t ref, int32_t entry) {
    Rec().log.push_back("patch " + Describe(pub) + " <- " + Describe(static_cast<int32_t>(LinkRec(ref)->object)) + " " +
                        Entry(entry) + ObjectOf(ref));
}
inline void RecordUnpatch(int32_t ref, int32_t entry) {
    Rec().log.push_back("unpatch " + Describe(ref) + " <- " + Describe(static_cast<int32_t>(LinkRec(ref)->object)) +
                        " " + Entry(entry) + ObjectOf(ref));
}
inline int32_t RecordLoad(ConstPStr name, Path, Path refPath, uint32_t ownerClass, const TD* td, int32_t) {
    std::string n = Text(name);
    std::string line = "load " + n + " by " + FourCCText(ownerClass);
    if (td) line += " td" + std::to_string(TDSize(td));
    if (refPath) line += " path";
    Rec().log.push_back(line);
    auto act = Rec().actions.find(n);
    if (act != Rec().actions.end()) act->second();
    auto it = Rec().answers.find(n);
    return it == Rec().answers.end() ? 0 : it->second;
}

// Puts the recording methods into every row but VIDS (whose own methods
// the clone tests use), or into every row.
inline void InstallRecorders(bool vidsToo = false) {
    for (uint32_t i = 0; i < kLinkClassCount; ++i)
        if (vidsToo || i != kLinkVIDS) LinkSetClassMethods(i, RecordPatch, RecordLoad, RecordUnpatch);
}

// ---- a fresh linker per test ----

class LinkerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Rec() = Recorder();
        LinkerPreAlloc(1);
        ASSERT_EQ(LinkerInit(), noErr);
        // The publics these tests make hold stand-in objects, which no
        // class's teardown may free.
        LinkSetIdleTearDown([](int32_t, uint32_t) {});
    }
    void TearDown() override {
        const char* why = nullptr;
        EXPECT_EQ(LinkCheck(&why), 0) << (why ? why : "");
        LinkerExit();
        LinkerPreAlloc(0);
        LoaderHooksSetLoadedVIs(nullptr);
        Rec() = Recorder();
    }
    static void Check(const std::string& step) {
        const char* why = nullptr;
        EXPECT_EQ(LinkCheck(&why), 0) << step << ": " << (why ? why : "");
    }
    static std::vector<std::string> TakeLog() {
        std::vector<std::string> l = Rec().log;
        Rec().log.clear();
        return l;
    }
    // Every public, in table order, and every reference, waiting or bound.
    static int32_t Publics() {
        int32_t n = 0;
        for (int32_t i = 1; i < reinterpret_cast<LinkTableHeader*>(*LinkRecordTable())->capacity; ++i)
            n += LinkRecIsPublic(LinkRec(i));
        return n;
    }
    static int32_t Records() {
        const LinkTableHeader* h = reinterpret_cast<LinkTableHeader*>(*LinkRecordTable());
        return h->capacity - 1 - h->freeCount;
    }
    static int32_t Names() {
        int32_t n = 0;
        for (int32_t b = 0; b < kLinkNameBuckets; ++b)
            for (LinkName* x = LinkNameHeads()[b]; x; x = x->next) ++n;
        return n;
    }
    // Removes every public, the way their owners would.
    static void RemoveAll() {
        for (;;) {
            int32_t cap = reinterpret_cast<LinkTableHeader*>(*LinkRecordTable())->capacity, pub = 0;
            for (int32_t i = 1; i < cap && !pub; ++i)
                if (LinkRecIsPublic(LinkRec(i))) pub = i;
            if (!pub) return;
            LinkUnlinkPublic(pub, LinkNameBucket(LinkRec(pub)->name));
        }
    }
};

// The public of the name and class (any class matching as a search does).
inline int32_t Pub(const std::string& name, const char* cls) {
    int32_t i = 0;
    B n = PS(name);
    LinkFindPublic(n.data(), Code(cls), &i);
    return i;
}

// The places of the reference of an owner public to a target name.
inline std::vector<uint32_t> PlacesOf(int32_t ref) {
    const ObjListHead* l = LinkRecList(LinkRec(ref));
    return l ? std::vector<uint32_t>(l->items, l->items + l->count) : std::vector<uint32_t>{};
}
inline int32_t RefOf(int32_t owner, const std::string& target) {
    for (int32_t i = LinkRec(owner)->owned; i; i = LinkRec(i)->owned)
        if (Text(LinkRec(i)->name->name) == target) return i;
    return 0;
}
inline bool Waiting(int32_t ref) { return ref && (LinkRec(ref)->flags & kLinkUnresolved); }

// ---- streams from the test-file writer ----

struct Stream {
    B bytes;
    std::vector<std::pair<uint32_t, std::string>> fields;
    uint32_t Field(const std::string& what) const {
        for (const auto& f : fields)
            if (f.second == what) return f.first;
        ADD_FAILURE() << "no field " << what;
        return 0;
    }
};

// Writes the streams of {key, JSON description, switch} in one run of the
// writer; empty when python3 is missing.
inline std::map<std::string, Stream> WriteStreams(const std::vector<std::array<std::string, 3>>& specs) {
    std::map<std::string, Stream> out;
    if (!HavePython()) return out;
    TempDir tmp;
    std::string json = "[";
    for (size_t i = 0; i < specs.size(); ++i) {
        json += (i ? ",\n" : "") + std::string("{\"key\": \"") + specs[i][0] + "\", \"desc\": " + specs[i][1];
        if (!specs[i][2].empty()) json += ", \"switch\": \"" + specs[i][2] + "\"";
        json += "}";
    }
    json += "]";
    std::string file = tmp.Path() + "/specs.json";
    FILE* f = fopen(file.c_str(), "w");
    fputs(json.c_str(), f);
    fclose(f);
    int status = 0;
    std::istringstream lines(
        RunCommand("python3 " + std::string(RTCORE_TESTS_DIR) + "/linkstreams.py " + file + " 2>&1", &status));
    EXPECT_EQ(status, 0) << lines.str();
    std::string kind, key;
    while (lines >> kind >> key) {
        if (kind == "stream") {
            std::string hex;
            lines >> hex;
            B b;
            for (size_t i = 0; hex != "-" && i + 1 < hex.size(); i += 2)
                b.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
            out[key].bytes = b;
        } else if (kind == "field") {
            uint32_t off;
            std::string what;
            lines >> off >> what;
            out[key].fields.push_back({off, what});
        } else {
            std::string rest;
            std::getline(lines, rest);
        }
    }
    return out;
}

// An application-zone handle holding the bytes; the caller frees it.
inline UHandle HandleOf(const B& b) {
    UHandle h = AZNewHandle(static_cast<int32_t>(b.size()));
    if (h && !b.empty()) memcpy(*h, b.data(), b.size());
    return h;
}

// LinkLoadInfo of the bytes; the fourth word into *out.
inline int32_t Load(uint32_t owner, const B& stream, int32_t* out = nullptr, Path base = nullptr) {
    UHandle h = HandleOf(stream);
    int32_t why = -1;
    int32_t r = LinkLoadInfo(owner, h, base, &why);
    AZDisposeHandle(h);
    if (out) *out = why;
    return r;
}

// ---- VI records with data spaces ----

// A VI whose first data space comes from a type map {the 312-byte header,
// `slots` U32 slots, a String and an I32 with saved defaults}. The VI holds
// its name; it is put on the loaded-VI list so that LinkCheck counts it.
struct FixtureVI {
    VIHandle vi = nullptr;
    UHandle map = nullptr;
    int32_t slots = 0;
    DSHandle ds() const { return (*vi)->dataSpace; }
    uint32_t Slot(int32_t k) const { return kDataSpaceHeaderSize + 4 * k; }
    DSHandle SlotOf(DSHandle d, int32_t k) const {
        return *reinterpret_cast<DSHandle*>(reinterpret_cast<uint8_t*>(*d) + Slot(k));
    }
    int32_t Value(DSHandle d) const {
        return *reinterpret_cast<int32_t*>(reinterpret_cast<uint8_t*>(*d) + Slot(slots) + 4);
    }
    void SetValue(int32_t v) const { *reinterpret_cast<int32_t*>(reinterpret_cast<uint8_t*>(*ds()) + Slot(slots) + 4) = v; }
};

inline std::vector<FixtureVI*>& FixtureList() {
    static std::vector<FixtureVI*> l;
    return l;
}

inline void RelistFixtures() {
    VIHandle head = nullptr;
    for (auto it = FixtureList().rbegin(); it != FixtureList().rend(); ++it) {
        (*(*it)->vi)->nextLoaded = head;
        head = (*it)->vi;
    }
    LoaderHooksSetLoadedVIs(head);
}

inline FixtureVI* MakeVI(const std::string& name, int32_t slots, bool reentrant, bool code = true) {
    auto* f = new FixtureVI;
    f->slots = slots;
    f->vi = linkvi::MakeVI(name.c_str(), slots, 0, reentrant, code);
    f->map = (*f->vi)->dsTypeMap;
    FixtureList().push_back(f);
    RelistFixtures();
    return f;
}

inline void DisposeVI(FixtureVI* f) {
    B n = PS(Text(static_cast<LinkName*>((*f->vi)->linkName)->name));
    LinkRemovePublic(n.data(), Code("VIDS"));
    linkvi::DisposeVI(f->vi);
    auto& l = FixtureList();
    l.erase(std::find(l.begin(), l.end(), f));
    RelistFixtures();
    delete f;
}

// The VI's data-space public, made as the loader makes it.
inline int32_t AddDataSpace(FixtureVI* f) {
    B n = PS(Text(static_cast<LinkName*>((*f->vi)->linkName)->name));
    EXPECT_EQ(LinkAddRef(reinterpret_cast<uint32_t>(f->ds()), n.data(), nullptr, Code("VIDS"), 0), 0);
    return Pub(Text(n.data()), "VIDS");
}

inline int32_t CloneCount(int32_t pub) {
    const ObjListHead* l = LinkRecList(LinkRec(pub));
    return l ? l->count : -1;
}
inline DSHandle CloneAt(int32_t pub, int32_t i) {
    return reinterpret_cast<DSHandle>(LinkRecList(LinkRec(pub))->items[i]);
}

}  // namespace linktest
