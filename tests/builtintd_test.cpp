// The built-in TDs: the slots that code reads by number, byte for byte
// where the layout is fixed, every slot well formed, the waveform TDs, and
// read-only memory under every one of them.
#include "qvsource/data/builtintd.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "platform/signals.h"
#include "qvsource/data/standard.h"
#include "qvsource/data/tdvalidate.h"
#include "qvsource/data/typemutation.h"
#include "tests/tdbuild.h"
#include "tests/testsupport.h"

using namespace tdb;

namespace {

// Copies the TD's whole length, so comparing two results covers every byte of it, not just the
// code and label. The pointer is dereferenced, so a null slot must not be passed in.
B Bytes(const TD* td) { return B(td, td + TDSize(td)); }

std::string LabelText(const TD* td) {
    ConstPStr l = TDGetName(td);
    return l ? std::string(reinterpret_cast<const char*>(l + 1), l[0]) : std::string("<none>");
}

TEST(BuiltinTDs, NumericSlotsAndTheCommonLeaves) {
    EXPECT_EQ(Bytes(BuiltinTDs[0]), Void());
    // For these slots the index is also the type code, so moving one breaks any lookup by code.
    for (int n = 1; n <= 14; ++n) {
        EXPECT_EQ(TDCode(BuiltinTDs[n]), n) << n;
        EXPECT_EQ(TDSize(BuiltinTDs[n]), 4) << n;
    }
    EXPECT_EQ(Bytes(BuiltinTDs[15]), Str(-1));
    EXPECT_EQ(Bytes(BuiltinTDs[16]), Bool());
    EXPECT_EQ(Bytes(BuiltinTDs[17]), AZH(0));
    EXPECT_EQ(Bytes(BuiltinTDs[31]), Str(-1, {}, tc::Path));
    EXPECT_EQ(DataSize(BuiltinTDs[18]), 0);
    EXPECT_EQ(DataSize(BuiltinTDs[19]), 4);
    EXPECT_EQ(DataSize(BuiltinTDs[29]), 2);
    // Null slots are legal in the table, and code that walks it must test for them. Slots 136 and
    // 293 below are different: they hold a real Void TD.
    EXPECT_EQ(BuiltinTDs[270], nullptr);
    EXPECT_EQ(BuiltinTDs[366], nullptr);
    EXPECT_EQ(Bytes(BuiltinTDs[136]), Void());
    EXPECT_EQ(Bytes(BuiltinTDs[293]), Void());
}

TEST(BuiltinTDs, ErrorClusterConnectorPaneAndClassRefnums) {
    B error = Clu({Bool("status"), I32("code"), Str(-1, "source")}, "error IO");
    EXPECT_EQ(Bytes(BuiltinTDs[80]), error);
    EXPECT_EQ(TDSize(BuiltinTDs[80]), 54);
    EXPECT_EQ(Bytes(BuiltinTDs[40]), Raw({8, 0, 0xF0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Bytes(BuiltinTDs[91]), Raw({8, 0, 0x70, 0, 8, 0, 1, 0}));
    EXPECT_EQ(Bytes(BuiltinTDs[114]), Ref8(2));
    EXPECT_EQ(Bytes(BuiltinTDs[137]), Ref8(4));
    EXPECT_EQ(Bytes(BuiltinTDs[236]), Ref8(0x21));
    EXPECT_EQ(Bytes(BuiltinTDs[273]), Arr(Ref8(0x24)));
    EXPECT_EQ(Bytes(BuiltinTDs[364]), Ref8(0x4048));
    EXPECT_EQ(Bytes(BuiltinTDs[101]), RefStr(7, "\x0F"));
    EXPECT_EQ(Bytes(BuiltinTDs[90]), RefStr(14, "Instr"));
    EXPECT_EQ(Bytes(BuiltinTDs[134]), RefStr(11, "Visoq"));
    // The explicit length keeps the final zero byte: 1 + 3 + 1 = 5. Built from the bare literal,
    // the string would stop after 4.
    EXPECT_EQ(Bytes(BuiltinTDs[127]), RefStr(15, std::string("\x03IVI\0", 5)));
    EXPECT_EQ(Bytes(BuiltinTDs[344]), RefOf(17, Str(), "Notifier Refnum"));
    EXPECT_EQ(Bytes(BuiltinTDs[100]), Ole(1));
}

TEST(BuiltinTDs, LabelsAreSpelledAsStored) {
    // The odd spelling is part of the stored bytes, so correcting it here alone makes the test
    // fail.
    EXPECT_EQ(LabelText(BuiltinTDs[120]), "Prefferred Execution System");
    EXPECT_EQ(LabelText(BuiltinTDs[81]), "select mode");
    EXPECT_EQ(LabelText(BuiltinTDs[357]), "Event Type");
    EXPECT_EQ(TDCode(BuiltinTDs[357]), tc::Named);
    EXPECT_EQ(Bytes(BuiltinTDs[82]), Enum(tc::EW, {"read/write", "read-only", "write-only", "write-only (truncate)"}, "open mode"));
    EXPECT_EQ(Bytes(BuiltinTDs[86]), Raw({8, 0, tc::EB, 0, 1, 0, 0, 0}));
    // Slot 130's "typedesc" label is 9 bytes, its last one zero.
    const TD* termAry = NthTDPtr(BuiltinTDs[130], 3);
    const TD* term = TDArrayElemTD(termAry).Get();
    ConstPStr typedesc = TDGetName(NthTDPtr(term, 1));
    // Fatal on purpose, since the next check reads ten bytes through this pointer: the length
    // byte, eight letters and the zero.
    ASSERT_NE(typedesc, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(typedesc), 10), std::string("\x09typedesc\0", 10));
    EXPECT_EQ(LabelText(BuiltinTDs[130]), "ConPaneData");
}

TEST(BuiltinTDs, StarredElementsCarryAnEmptyLabel) {
    const TD* s48 = BuiltinTDs[48];
    // The cluster itself has no label, yet each element has one of length zero. That label takes
    // two bytes at the end of the element, a zero length and a zero pad, hence off + 2 equals the
    // size.
    EXPECT_FALSE(TDLabelled(s48));
    for (int i = 0; i < TDNumElts(s48); ++i) {
        const TD* e = NthTDPtr(s48, i);
        EXPECT_TRUE(TDLabelled(e)) << i;
        int32_t off = TDLabelOffset(e);
        EXPECT_EQ(off + 2, TDSize(e)) << i;
        EXPECT_EQ(e[off], 0) << i;
        EXPECT_EQ(e[off + 1], 0) << i;
    }
    // Passing "" makes an empty label, which is not the same as leaving the argument out. The
    // nested cluster needs it at both levels.
    B pair = Clu({U32(""), U32("")}, "");
    EXPECT_EQ(Bytes(NthTDPtr(s48, 4)), pair);
}

TEST(BuiltinTDs, WaveformTDsAndSlot298) {
    // Kinds count from 1 but the array from 0, so kind 1 is entry 0.
    for (int kind = 1; kind <= 4; ++kind) {
        B expected = Arr(WDT(kind, WaveformCluster(kind)));
        EXPECT_EQ(Bytes(BuiltinWaveformArrayTDs[kind - 1]), expected) << kind;
        const TD* wdt = TDArrayElemTD(BuiltinWaveformArrayTDs[kind - 1]).Get();
        EXPECT_EQ(TDCode(wdt), tc::WDT);
        EXPECT_EQ(TDNumElts(wdt), kind);
        EXPECT_EQ(DataSize(wdt), 49) << kind;
    }
    // Compares addresses, not bytes: slot 298 must be the very element TD of the first waveform
    // array, not an equal copy.
    EXPECT_EQ(BuiltinTDs[298], TDArrayElemTD(BuiltinWaveformArrayTDs[0]).Get());
    EXPECT_EQ(TDSize(BuiltinTDs[298]), 134);
}

TEST(BuiltinTDs, EverySlotHoldsTogether) {
    int checked = 0;
    for (int n = 0; n < kBuiltinTDCount; ++n) {
        const TD* td = BuiltinTDs[n];
        if (!td) continue;
        ++checked;
        // Run twice, with a last argument of 0 and then 1. Slot 40 passes the first and must be
        // refused with mgArgErr by the second.
        EXPECT_EQ(TDValidate(td, TDSize(td), kTDNativeOrder, gQVRTVersion, 0), noErr) << n;
        // Only the connector pane describes no value.
        EXPECT_EQ(TDValidate(td, TDSize(td), kTDNativeOrder, gQVRTVersion, 1), n == 40 ? mgArgErr : noErr) << n;
        EXPECT_EQ(TDSize(td) % 2, 0) << n;
    }
    // Exactly two slots may be null, so a slot that loses its TD shows up here even though the
    // loop skips it.
    EXPECT_EQ(checked, kBuiltinTDCount - 2);
}

TEST(BuiltinTDs, WritingOneFaults) {
    // The last index is 365 because slot 366 is null and td[2] would read through it.
    for (int n : {0, 3, 80, 298, 366 - 1}) {
        TD* td = const_cast<TD*>(BuiltinTDs[n]);
        uint8_t before = td[2];
        uint8_t x = 0x55;
        // The cast only gets past the type system; the memory itself must stop the write. The
        // guarded copy reports the fault as false, so the test carries on and can read the byte
        // again.
        EXPECT_FALSE(SignalsGuardedCopy(td + 2, &x, 1)) << n;
        EXPECT_EQ(td[2], before) << n;
    }
    TD* wave = const_cast<TD*>(BuiltinWaveformArrayTDs[2]);
    uint8_t x = 0;
    EXPECT_FALSE(SignalsGuardedCopy(wave, &x, 1));
}

// ---- against the independent transcription of the slot list ----

// Slots where this table and the transcription are known to differ, each
// kept failing until the difference is settled (empty: they agree).
const char* const kExpectedDifferences[] = {nullptr};

// Two lower-case digits per byte, high half first, so 0x4F gives "4f". The result is compared as
// text with the script's dump, so the case matters.
std::string Hex(const uint8_t* p, size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s.push_back(kDigits[p[i] >> 4]);
        s.push_back(kDigits[p[i] & 15]);
    }
    return s;
}

// "<key> <hex>" lines of the transcription's dump, by key.
std::map<std::string, std::string> Transcription(const char* args) {
    std::string cmd = "python3 ";
    cmd.append(BUILTIN_TDS_PY).append(" ").append(args);
    int status = -1;
    std::string out = RunCommand(cmd, &status);
    // A non-fatal check, because gtest's ASSERT macros can't be used in a function that returns a
    // value. After a failure the lines read so far are still returned.
    EXPECT_EQ(status, 0) << args;
    std::map<std::string, std::string> lines;
    std::istringstream in(out);
    std::string key, hex;
    while (in >> key >> hex) lines[key] = hex;
    return lines;
}

// The engine's table in the same form: native, or a copy of each TD
// converted to standard order.
std::map<std::string, std::string> Table(bool standard) {
    std::map<std::string, std::string> t;
    auto form = [&](const TD* td) {
        // A word rather than an empty string, since the dump is read as pairs of words and a blank
        // value would shift every later pair.
        if (!td) return std::string("null");
        // TDStandardize works in place and the slots are read-only, so the conversion needs its
        // own copy.
        B copy(td, td + TDSize(td));
        if (standard) TDStandardize(copy.data(), 1);
        return Hex(copy.data(), copy.size());
    };
    for (int n = 0; n < kBuiltinTDCount; ++n) t[std::to_string(n)] = form(BuiltinTDs[n]);
    const char* const waves[] = {"wave:kind1", "wave:kind2", "wave:kind3", "wave:kind4"};
    for (int k = 0; k < 4; ++k) t[waves[k]] = form(BuiltinWaveformArrayTDs[k]);
    return t;
}

TEST(BuiltinTDs, EqualTheIndependentTranscription) {
    if (!HavePython()) GTEST_SKIP() << "no python3";
    for (bool standard : {false, true}) {
        auto theirs = Transcription(standard ? "dump --standard" : "dump");
        auto ours = Table(standard);
        // The loop below walks only our keys, so this is what catches an extra key in the
        // transcription. It must come first, because theirs[key] inserts an empty entry for a
        // missing key and changes the size.
        EXPECT_EQ(theirs.size(), ours.size());
        for (const auto& [key, hex] : ours) {
            bool expected = false;
            // The list ends at its null pointer. A match only adds a note to the message; the slot
            // still fails.
            for (const char* const* d = kExpectedDifferences; *d; ++d) expected |= key == *d;
            EXPECT_EQ(hex, theirs[key]) << "slot " << key << (standard ? " (standard form)" : "")
                                        << (expected ? " (a known difference, see kExpectedDifferences)" : "");
        }
    }
}

}  // namespace
