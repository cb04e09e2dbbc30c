// Mutation of older types: a type map per change of layout, mutated in both
// directions from just below its threshold (and left alone at it); the
// engine's own version changes nothing; the size pass's largest growth
// covers the write pass; maps past 65534 bytes; the size repair; and a
// random walk of type maps rendered in old and current layouts by a model.
#include "qvsource/data/typemutation.h"

#include <gtest/gtest.h>

#include <random>

#include "mgsource/memory.h"
#include "qvsource/data/tdcompare.h"
#include "qvsource/data/tdvalidate.h"
#include "tests/tdbuild.h"
#include "tests/testsupport.h"

using namespace tdb;

namespace {

// ResetMutationVersion goes back to this value, and from this version on no mutation applies, so
// it has to follow the engine.
constexpr uint32_t kEngine = 0x06108004;

// The handle is exactly as long as the bytes, so a mutation that grows the map has to resize it
// first and finds no slack to write into. The caller disposes of it.
UHandle NewMap(const B& bytes) {
    UHandle h = AZNewHandle(static_cast<int32_t>(bytes.size()));
    memcpy(*h, bytes.data(), bytes.size());
    return h;
}
B MapBytes(UHandle h) { return B(*h, *h + AZGetHandleSize(h)); }

struct Result {
    MgErr err;
    Bool32 changed;
    B bytes;
};
// Works on a copy, so the caller's map can be used again. Direction 0 goes towards the current
// layout, 1 towards that of the given version. The bytes are read back even when err is set, which
// lets a test check that a refused map is unchanged.
Result Mutated(const B& map, int32_t direction, uint32_t version) {
    UHandle h = NewMap(map);
    Result r;
    // Neither answer is -1, so a 0 in the result shows that the call stored the flag even though
    // nothing was mutated.
    r.changed = -1;
    r.err = MutateTypeMapEx(h, direction, 1, version, &r.changed);
    r.bytes = MapBytes(h);
    AZDisposeHandle(h);
    return r;
}

int32_t Bd(uint32_t n) { return static_cast<int32_t>(0x80000000u | n); }
// The tail goes after all the TD holds, its label included, and the size word in bytes 0 and 1 is
// rewritten low byte first: a 10-byte TD with a 4-byte tail says 14. The total has to fit in 16
// bits.
B WithTail(const B& td, const B& tail) {
    B out = Cat({td, tail});
    out[0] = static_cast<uint8_t>(out.size());
    out[1] = static_cast<uint8_t>(out.size() >> 8);
    return out;
}
// A kind-7 class refnum in the current form: 12 more bytes after its class.
B ClassRefnumCurrent(const Lab& l) { return Make(tc::Refnum, Cat({W16(7), PStrPadded("\x10"), B(12, 0)}), l); }

// The way back has a field of its own because a mutation can lose information: dimensions stored
// as 5, -1 and 0 become Bd(5), -1 and Bd(0), but return as -1 three times.
struct Row {
    const char* what;
    uint32_t threshold;  // the change applies below it
    B older;             // what an older writer stored
    B current;           // the current layout
    B backToOlder;       // the current layout mutated towards the older one
    bool cleanAtThreshold = true;  // no other change applies at the threshold
};

// Where older and current are equal, the change exists only towards the older version, as for
// named wrappers, which give way to their inner TD. The two rows marked false still meet a later
// change at their own threshold: slices, for one, have length words from 0x04502005 but lose their
// code below 0x06002000.
std::vector<Row> Rows() {
    return {
        {"Booleans", 0x04502004, Clu({Leaf(tc::OldBoolean, "b"), Arr(Leaf(tc::OldBoolean))}),
         Clu({Bool("b"), Arr(Bool())}), Clu({Leaf(tc::OldBoolean, "b"), Arr(Leaf(tc::OldBoolean))})},
        {"length words", 0x04502005,
         Clu({OldStr("s"), OldStr({}, tc::Path), OldStr("t", tc::String33)}),
         Clu({Str(-1, "s"), Str(-1, {}, tc::Path), Str(-1, "t", tc::String33)}),
         Clu({OldStr("s"), OldStr({}, tc::Path), OldStr("t", tc::String33)})},
        {"length words of slices", 0x04502005, Clu({OldStr({}, tc::StrSlice)}), Clu({Str(-1, {}, tc::StrSlice)}),
         Clu({OldStr({}, tc::String)}), false},
        {"DAQChannel class", 0x06006012, Clu({Make(tc::DAQChannel, W32(-1), "d")}), Clu({DAQ(1, "d")}),
         Clu({Make(tc::DAQChannel, W32(-1), "d")})},
        {"slice and Array41 codes", 0x06002000,
         Clu({Str(-1, {}, tc::StrSlice), Arr(I32(), {-1}, {}, tc::Array41), Arr(U8(), {-1}, "a", tc::ArraySlice)}),
         Clu({Str(-1, {}, tc::StrSlice), Arr(I32(), {-1}, {}, tc::Array41), Arr(U8(), {-1}, "a", tc::ArraySlice)}),
         Clu({Str(-1), Arr(I32()), Arr(U8(), {-1}, "a")})},
        {"dimension words", 0x04502008, Clu({Arr(I32(), {5, -1, 0})}), Clu({Arr(I32(), {Bd(5), -1, Bd(0)})}),
         Clu({Arr(I32(), {-1, -1, -1})})},
        {"variants", 0x06002055, Clu({Ole(1, "v"), Arr(Ole(1))}), Clu({Variant("v"), Arr(Variant())}),
         Clu({Ole(1, "v"), Arr(Ole(1))})},
        {"refnum kinds 6/14 and 10/15", 0x06002000, Clu({RefStr(6, "Instr", "i"), RefStr(10, "IVI")}),
         Clu({RefStr(14, "Instr", "i"), RefStr(15, std::string("\x03IVI\0", 5))}),
         Clu({RefStr(14, "Instr", "i"), RefStr(15, "IVI")}), false},
        {"IVI class strings with labels", 0x06102025, Clu({RefStr(15, "IVI", "lab"), RefStr(15, "Ab", "x")}),
         Clu({RefStr(15, std::string("\x03IVI\0", 5), "lab"), RefStr(15, std::string("\x02" "Ab\0", 4), "x")}),
         Clu({RefStr(15, "IVI", "lab"), RefStr(15, "Ab", "x")})},
        {"automation refnums with labels", 0x05106016, Clu({RefStr(7, "\x10", "auto"), RefStr(7, "\x0F", "plain")}),
         Clu({ClassRefnumCurrent("auto"), RefStr(7, "\x0F", "plain")}),
         Clu({RefStr(7, "\x10", "auto"), RefStr(7, "\x0F", "plain")})},
        {"kind 8 to slot 91 keeping its label", 0x06002000, Clu({Ref8(3, Void(), "lbl"), Ref8(2)}),
         Clu({Ref8(3, Void(), "lbl"), Ref8(2)}), Clu({Make(tc::Refnum, Cat({W16(8), W16(1)}), "lbl"), Ref8(2)})},
        {"ConPane flags 0x9F1F", 0x06004023, Clu({ConPane({0xFFFF, 0x0100}, {I32(), Str()})}),
         Clu({ConPane({0xFFFF, 0x0100}, {I32(), Str()})}), Clu({ConPane({0x9F1F, 0x0100}, {I32(), Str()})})},
        {"named wrappers", 0x06102001,
         Clu({Named("n", I32(), "lab"), Named("m", I32("in"), "lab"), Make(tc::Named, Cat({W32(0), PStrPadded("f"), U8()}), {}, 0x20),
              Named("a", Named("b", Str()), "chain")}),
         Clu({Named("n", I32(), "lab"), Named("m", I32("in"), "lab"), Make(tc::Named, Cat({W32(0), PStrPadded("f"), U8()}), {}, 0x20),
              Named("a", Named("b", Str()), "chain")}),
         Clu({I32("lab"), I32("in"), Make(tc::U8, {}, {}, 0x20), Str(-1, "chain")})},
    };
}

TEST(TypeMutation, EachRowInBothDirectionsFromJustBelowItsThreshold) {
    for (const Row& r : Rows()) {
        uint32_t below = r.threshold - 1;
        Result up = Mutated(r.older, 0, below);
        EXPECT_EQ(up.err, noErr) << r.what;
        EXPECT_EQ(up.bytes, r.current) << r.what;
        // The flag must be exactly 1 or 0, and it is 0 for a row whose older and current bytes are
        // the same, although the version lies below the threshold.
        EXPECT_EQ(up.changed, r.older != r.current) << r.what;
        Result down = Mutated(r.current, 1, below);
        EXPECT_EQ(down.err, noErr) << r.what;
        EXPECT_EQ(down.bytes, r.backToOlder) << r.what;
        // At the threshold the row no longer applies.
        if (r.cleanAtThreshold) {
            EXPECT_EQ(Mutated(r.current, 0, r.threshold).bytes, r.current) << r.what;
            EXPECT_EQ(Mutated(r.current, 1, r.threshold).bytes, r.current) << r.what;
        }
        // From the engine's own version nothing changes.
        Result same = Mutated(r.older, 0, kEngine);
        EXPECT_EQ(same.bytes, r.older) << r.what;
        EXPECT_EQ(same.changed, 0) << r.what;
    }
}

// The class refnum gets its 12 extra bytes below 0x05106016, as in Rows, and again from 0x06002001
// to 0x06002021. VersionNeedsTDFixup is tested on the same edges; 0x06002000 lies between the two
// ranges and leaves the old bytes alone.
TEST(TypeMutation, ClassWord0x2DBecomes0x29AndAutomationWindowHasTwoParts) {
    EXPECT_EQ(Mutated(Clu({Ref8(0x2D)}), 0, 0x06100000).bytes, Clu({Ref8(0x29)}));
    B old = Clu({RefStr(7, "\x10")});
    EXPECT_EQ(Mutated(old, 0, 0x06002021).bytes, Clu({ClassRefnumCurrent({})}));
    EXPECT_EQ(Mutated(old, 0, 0x06002022).bytes, old);
    EXPECT_EQ(Mutated(old, 0, 0x06002000).bytes, old);
}

// The class string grows by 2 bytes inside the wrapper, so the size words of the refnum, the
// wrapper and the cluster all have to grow with it, while the wrapper's name and label stay.
TEST(TypeMutation, InnerTDsOfNamedWrappersMutateTowardsTheCurrentLayout) {
    B stored = Clu({Named("n", RefStr(15, "IVI"), "l")});
    EXPECT_EQ(Mutated(stored, 0, 0x06102010).bytes, Clu({Named("n", RefStr(15, std::string("\x03IVI\0", 5)), "l")}));
}

// The 4 bytes after the label are cut for versions 0x06102005 to 0x06102007, both included, and
// only in direction 0; 0x06102004 and 0x06102008 mark the two edges.
TEST(TypeMutation, ConPaneTrimInItsWindowOnly) {
    B pane = Clu({ConPane({0}, {I32()}, 0, "p")});
    B stored = Clu({WithTail(ConPane({0}, {I32()}, 0, "p"), Raw({1, 2, 3, 4}))});
    EXPECT_EQ(Mutated(stored, 0, 0x06102005).bytes, pane);
    EXPECT_EQ(Mutated(stored, 0, 0x06102007).bytes, pane);
    EXPECT_EQ(Mutated(stored, 0, 0x06102008).bytes, stored);
    EXPECT_EQ(Mutated(stored, 0, 0x06102004).bytes, stored);
    EXPECT_EQ(Mutated(stored, 1, 0x06102006).bytes, stored);
    // Without the 4 trailing bytes there is nothing to trim: refused.
    EXPECT_EQ(Mutated(pane, 0, 0x06102006).err, mgArgErr);
}

TEST(TypeMutation, PadBytesAreClearedTowardsTheCurrentLayout) {
    B dirty = Clu({I32("ab"), Arr(DBL("cd"))});
    // The 6 skips the cluster's header. A TD starts with 4 bytes, then comes the label as a length
    // byte and its characters: "ab" takes 3, so byte 7 pads the I32 to 8.
    dirty[6 + 7] = 0xEE;
    // After the 8 bytes of the I32 the array has 10 of its own, 4 of header, 2 for the number of
    // dimensions and 4 for the one dimension; byte 7 of its element is again a pad.
    dirty[6 + 8 + 10 + 7] = 0xEE;
    B clean = Clu({I32("ab"), Arr(DBL("cd"))});
    Result r = Mutated(dirty, 0, 0x06002068);
    EXPECT_EQ(r.bytes, clean);
    EXPECT_EQ(r.changed, 1);
    EXPECT_EQ(Mutated(dirty, 0, 0x06002069).bytes, dirty);
    EXPECT_EQ(Mutated(dirty, 1, 0x06002068).bytes, dirty);
}

TEST(TypeMutation, LargestGrowthCoversTheWritePass) {
    // +4, then -2 and -2: the map ends as long as it began, yet grows by 4 on the way.
    B map = Clu({OldStr(), Ole(1), Ole(1)});
    uint8_t* end = P(map) + map.size();
    Bool32 changed = 0;
    int32_t change = 0, largest = 0;
    EXPECT_EQ(MutateTD(P(map), &end, 0, 0, 1, 0x04502004, &changed, &change, &largest), noErr);
    EXPECT_EQ(changed, 1);
    // The string grows from 4 to 8 bytes and each Ole(1) loses 2 as a Variant, so the sum runs 4,
    // 2, 0. Room for the final sum alone would be 4 bytes short while the string is rewritten.
    EXPECT_EQ(change, 0);
    EXPECT_EQ(largest, 4);
    EXPECT_EQ(end, P(map) + map.size());
    // The handle is exactly the map's size: a write pass past its growth
    // would run over it (and under the sanitizer, stop the test).
    Result r = Mutated(map, 0, 0x04502004);
    EXPECT_EQ(r.err, noErr);
    EXPECT_EQ(r.bytes, Clu({Str(), Variant(), Variant()}));
}

// A size word goes up to 65534, which a cluster of 8-byte strings reaches with 8191 elements (6 +
// 8191 * 8). The 8200 here take 32806 bytes in the old form and 65606 in the current one, so it is
// the mutation that passes the limit.
TEST(TypeMutation, MapsPast65534BytesSay0xFFFF) {
    std::vector<B> strings(8200, OldStr());
    B map = Clu(strings);
    Result r = Mutated(map, 0, 0x04502004);
    ASSERT_EQ(r.err, noErr);
    EXPECT_EQ(r.bytes.size(), 6u + 8200 * 8);
    EXPECT_EQ(TDGetU16(r.bytes.data(), 0), 0xFFFF);
    UHandle h = NewMap(r.bytes);
    int32_t size = 0;
    EXPECT_EQ(TDMapSize(h, &size), noErr);
    EXPECT_EQ(size, 6 + 8200 * 8);
    // And back: the size word is exact again.
    EXPECT_EQ(MutateTypeMapEx(h, 1, 1, 0x04502004, nullptr), noErr);
    EXPECT_EQ(MapBytes(h), map);
    AZDisposeHandle(h);
    // Below the top level a TD that would pass 65534 bytes is refused, and
    // the map is left as it was.
    B nested = Clu({Clu(strings)});
    Result refused = Mutated(nested, 0, 0x04502004);
    EXPECT_EQ(refused.err, mFullErr);
    EXPECT_EQ(refused.bytes, nested);
}

TEST(TypeMutation, SizeRepairAndRefusals) {
    ReportRecorder rec;
    B map = Clu({OldStr()});
    // The cluster says 10 bytes and the handle holds 14. The mutated map is 14 bytes long too, so
    // a length word left over from the tail instead of written would show as 0xEE bytes.
    B longer = Cat({map, Raw({0xEE, 0xEE, 0xEE, 0xEE})});
    Result r = Mutated(longer, 0, 0x04502004);
    EXPECT_EQ(r.err, noErr);
    EXPECT_EQ(r.bytes, Clu({Str()}));
    EXPECT_TRUE(rec.Lines().size() >= 1 &&
                rec.Lines()[0].find("WARNING:  Type Map Size on Disk is inconsistent with the Type Map Information. Fixed") !=
                    std::string::npos);
    // A map that runs past its handle is refused, not walked into cleared bytes.
    B cut(map.begin(), map.end() - 2);
    EXPECT_EQ(Mutated(cut, 0, 0x04502004).err, mgArgErr);
    EXPECT_EQ(MutateTypeMapEx(nullptr, 0, 1, 0, nullptr), mgArgErr);
    // The mutator's own refusals.
    uint8_t* end = nullptr;
    EXPECT_EQ(MutateTD(nullptr, &end, 0, 0, 1, 1, nullptr, nullptr, nullptr), mgArgErr);
    B beyond = map;
    end = P(beyond) + 6;
    EXPECT_EQ(MutateTD(P(beyond), &end, 0, 0, 1, 0x04502004, nullptr, nullptr, nullptr), mgArgErr);
    B kind20 = Clu({Ref(20)});
    end = P(kind20) + kind20.size();
    EXPECT_EQ(MutateTD(P(kind20), &end, 0, 0, 1, 0x04502004, nullptr, nullptr, nullptr), mgArgErr);
    // A TD map that is not a cluster but says 0xFFFF.
    B wideString = Str();
    wideString[0] = wideString[1] = 0xFF;
    UHandle h = NewMap(wideString);
    int32_t size = -1;
    EXPECT_EQ(TDMapSize(h, &size), mgArgErr);
    EXPECT_EQ(size, 0);
    EXPECT_TRUE(rec.Lines().back().find("TDMap Handle doesn't appear to be a cluster!") != std::string::npos);
    AZDisposeHandle(h);
}

// The version is a global that MutateTypeMap goes by, and MutateTypeMapEx too when it is given 0.
// The setter returns the previous value, with which the test restores what it found.
TEST(TypeMutation, VersionGlobalAndPredicates) {
    uint32_t old = SetMutationVersion(0x05000000);
    EXPECT_EQ(GetMutationVersion(), 0x05000000u);
    EXPECT_EQ(SetMutationVersion(0x04000000), 0x05000000u);
    // Version 0 means the current mutation version.
    EXPECT_EQ(Mutated(Clu({OldStr()}), 0, 0).bytes, Clu({Str()}));
    ResetMutationVersion();
    EXPECT_EQ(GetMutationVersion(), kEngine);
    B map = Clu({OldStr()});
    UHandle h = NewMap(map);
    EXPECT_EQ(MutateTypeMap(h, 0, 1), noErr);  // the engine's own version: unchanged
    EXPECT_EQ(MapBytes(h), map);
    AZDisposeHandle(h);
    SetMutationVersion(old);
    EXPECT_TRUE(VersionNeedsTDFixup(0x05106015));
    EXPECT_FALSE(VersionNeedsTDFixup(0x05106016));
    EXPECT_TRUE(VersionNeedsTDFixup(0x06002001));
    EXPECT_TRUE(VersionNeedsTDFixup(0x06002021));
    EXPECT_FALSE(VersionNeedsTDFixup(0x06002022));
    EXPECT_FALSE(VersionNeedsTDFixup(0x06002000));
}

// The rewriting functions work in place on one TD, with end marking where the data stops. The IVI
// one is also told the size change found by the size pass; a disagreement with it is reported but
// not refused, whereas a TD whose contents do not fill its size is refused.
TEST(TypeMutation, RefnumRewritesReportTheirWork) {
    ReportRecorder rec;
    B ivi = RefStr(15, "IVI", "l");
    B room = Cat({ivi, B(16, 0)});
    uint8_t* end = P(room) + ivi.size();
    EXPECT_EQ(MutateIviComRefNum(P(room), &end, 0, 2), noErr);
    EXPECT_EQ(B(room.begin(), room.begin() + TDSize(P(room))), RefStr(15, std::string("\x03IVI\0", 5), "l"));
    // Going back takes 2 bytes away, so the stated change of 0 is wrong; the call still returns
    // noErr and the mismatch only reaches the report.
    EXPECT_EQ(MutateIviComRefNum(P(room), &end, 1, 0), noErr);  // a size change the size pass did not say
    EXPECT_TRUE(rec.Saw("\"typemutation\""));
    // WithTail raises the size word by 2 for bytes that are neither class string nor label, which
    // is what makes the TD corrupt.
    B corrupt = WithTail(RefStr(15, std::string("\x03IVI\0", 5)), Raw({0, 0}));
    end = P(corrupt) + corrupt.size();
    EXPECT_EQ(MutateIviComRefNum(P(corrupt), &end, 1, -2), mgArgErr);
    B corrupt2 = WithTail(RefStr(15, "IVI"), Raw({0, 0}));
    end = P(corrupt2) + corrupt2.size();
    EXPECT_EQ(MutateIviComRefNum(P(corrupt2), &end, 0, 2), mgArgErr);
    B autoRef = WithTail(RefStr(7, "\x10"), Raw({0, 0}));
    end = P(autoRef) + autoRef.size();
    EXPECT_EQ(MutateAutomationRefNum(P(autoRef), &end, 0), mgArgErr);
    EXPECT_EQ(MutateAutomationRefNum(P(autoRef), &end, 1), mgArgErr);
    auto saw = [&](const char* text) {
        for (auto& l : rec.Lines())
            if (l.find(text) != std::string::npos) return true;
        return false;
    };
    EXPECT_TRUE(saw("Mutating IVI Com refnum (from previous)"));
    EXPECT_TRUE(saw("Mutating IVI COM refnum (to previous)"));
    EXPECT_TRUE(saw("MutateIVICOMRefNum error: corrupted TD"));
    EXPECT_TRUE(saw("MutateIviComRefNum error: corrupt TD"));
    EXPECT_TRUE(saw("MutateAutomationRefNum error: corrupt TD"));
    EXPECT_TRUE(saw("MutateAutomationRefNum error: corrupted TD"));
    rec.Clear();
    Mutated(Clu({RefStr(7, "\x10")}), 0, 0x05000000);
    EXPECT_TRUE(saw("Mutating automation refnum (from previous)"));
    Mutated(Clu({ClassRefnumCurrent({})}), 1, 0x05000000);
    EXPECT_TRUE(saw("Mutating automation refnum (to previous)"));
}

// ---- a model of the layouts, against random type maps ----

struct Node {
    // RandomNode casts 0 to 5 straight to the first six kinds, so these must stay in front and be
    // kinds without children.
    enum Kind { kI32, kDBL, kBool, kString, kPath, kDAQ, kArray, kCluster, kVariant } kind;
    int32_t word = -1;       // length word, or the dimension of an array
    int32_t daqClass = 1;
    std::string label;
    bool labelled = false;
    std::vector<Node> kids;  // elements; the one element of an array
};

// What a writer of version v stored (towardsCurrent: a TD of that version;
// else the form that mutating the current layout towards v gives).
struct Layout {
    // LayoutOf fills these by position, so both lists must keep the same order. Each flag is true
    // from its threshold on: version 0x04502004 has the new Boolean code but no length words yet.
    bool lengthWords, channelClass, newBoolean, boundedDims, qvVariant;
};
Layout LayoutOf(uint32_t v) {
    return {!VersionBefore4502005(v), !VersionBefore6006012(v), !VersionBefore4502004(v), !VersionBefore4502008(v),
            !VersionBefore6002055(v)};
}

// Writes a node as one layout stores it. The word goes out as the node holds it, so a top bit on a
// dimension, or a word reset to -1, has to be put there by ToCurrent or ToOlder first.
B Render(const Node& n, const Layout& l) {
    Lab lab = n.labelled ? Lab(n.label) : Lab();
    switch (n.kind) {
        case Node::kI32: return I32(lab);
        case Node::kDBL: return DBL(lab);
        case Node::kBool: return Leaf(l.newBoolean ? tc::Boolean : tc::OldBoolean, lab);
        case Node::kString:
        case Node::kPath: {
            uint8_t code = n.kind == Node::kString ? tc::String : tc::Path;
            return l.lengthWords ? Str(n.word, lab, code) : OldStr(lab, code);
        }
        case Node::kDAQ: {
            // The two words came in at different versions, which gives three forms: neither below
            // 0x04502005, the length word alone up to 0x06006011, and both from 0x06006012 on.
            B body = Cat({l.lengthWords ? W32(n.word) : B{}, l.channelClass ? W16(n.daqClass) : B{}});
            return Make(tc::DAQChannel, body, lab);
        }
        case Node::kArray: return Arr(Render(n.kids[0], l), {n.word}, lab);
        case Node::kCluster: {
            std::vector<B> elems;
            for (const Node& k : n.kids) elems.push_back(Render(k, l));
            return Clu(elems, lab);
        }
        case Node::kVariant: return l.qvVariant ? Variant(lab) : Ole(1, lab);
    }
    return {};
}

Node RandomNode(std::mt19937& rng, int depth) {
    Node n;
    // From depth 4 on only picks 0 to 6 remain, the kinds without children, which ends the
    // recursion. Above that, 7 gives an array and 8 a cluster.
    int pick = static_cast<int>(rng() % (depth > 3 ? 7 : 9));
    n.kind = static_cast<Node::Kind>(pick < 6 ? pick : pick == 6 ? Node::kVariant : pick == 7 ? Node::kArray : Node::kCluster);
    n.labelled = rng() % 3 == 0;
    n.label = std::string(rng() % 6, static_cast<char>('a' + rng() % 26));
    if (n.kind == Node::kString || n.kind == Node::kPath || n.kind == Node::kDAQ) n.word = static_cast<int32_t>(rng() % 3) - 1;
    if (n.kind == Node::kArray) {
        n.word = static_cast<int32_t>(rng() % 3) - 1;
        n.kids.push_back(RandomNode(rng, depth + 1));
    }
    if (n.kind == Node::kCluster)
        for (int i = 0, k = static_cast<int>(rng() % 5); i < k; ++i) n.kids.push_back(RandomNode(rng, depth + 1));
    return n;
}

// The model's mutation of a stored node towards the current layout (from
// version v), and of a current node towards version v.
void ToCurrent(Node& n, uint32_t v) {
    // Such a version has no place for the word, so the node's random value is lost when it is
    // stored and the mutation supplies -1.
    if (VersionBefore4502005(v) && (n.kind == Node::kString || n.kind == Node::kPath || n.kind == Node::kDAQ)) n.word = -1;
    if (VersionBefore6006012(v) && n.kind == Node::kDAQ) n.daqClass = 1;
    if (VersionBefore4502008(v) && n.kind == Node::kArray && n.word != -1)
        n.word = static_cast<int32_t>(static_cast<uint32_t>(n.word) | 0x80000000u);
    for (Node& k : n.kids) ToCurrent(k, v);
}
// Takes no step for length words, channel classes, Boolean codes or variants, because rendering
// the result with the older layout drops or replaces those.
void ToOlder(Node& n, uint32_t v) {
    if (VersionBefore4502008(v) && n.kind == Node::kArray) n.word = -1;
    for (Node& k : n.kids) ToOlder(k, v);
}

TEST(TypeMutation, RandomMapsAgainstTheLayoutModel) {
    // Five of these are the last version before a change: 0x04502003 for Booleans, 0x04502004 for
    // length words, 0x04502007 for dimensions, 0x06002054 for variants and 0x06006011 for the
    // channel class. From kEngine both directions must leave the map as it is.
    const uint32_t versions[] = {0x04000000, 0x04502003, 0x04502004, 0x04502007, 0x05000000,
                                 0x06002054, 0x06006011, 0x06100000, kEngine};
    std::mt19937 rng(1504);
    for (int iter = 0; iter < 400; ++iter) {
        Node root;
        root.kind = Node::kCluster;
        for (int i = 0, k = 1 + static_cast<int>(rng() % 6); i < k; ++i) root.kids.push_back(RandomNode(rng, 1));
        uint32_t v = versions[rng() % (sizeof versions / sizeof versions[0])];
        Layout old = LayoutOf(v), now = LayoutOf(kEngine);

        B stored = Render(root, old);
        // Validating the model's own bytes first tells a mistake in the model from one in the
        // mutation.
        ASSERT_EQ(TDValidate(stored.data(), static_cast<int64_t>(stored.size()), kTDNativeOrder, v, 0), noErr);
        Node up = root;
        ToCurrent(up, v);
        Result r = Mutated(stored, 0, v);
        ASSERT_EQ(r.err, noErr) << iter;
        EXPECT_EQ(r.bytes, Render(up, now)) << iter << " version " << std::hex << v;
        EXPECT_EQ(TDValidate(r.bytes.data(), static_cast<int64_t>(r.bytes.size()), kTDNativeOrder, kEngine, 0), noErr);

        Node down = root;
        ToOlder(down, v);
        // Starts again from root in the current layout, not from the result above, so the way back
        // is checked independently of the way forward.
        Result back = Mutated(Render(root, now), 1, v);
        ASSERT_EQ(back.err, noErr) << iter;
        EXPECT_EQ(back.bytes, Render(down, old)) << iter << " version " << std::hex << v;
    }
}

}  // namespace
