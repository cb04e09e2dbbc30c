// The data-space images of the set-up tests, checked on their own: value
// sizes, where the regions lie and what the set-up must write, worked out
// by hand from the layout's description; that Check accepts exactly what
// the expectations say; that each malformed image breaks the one rule it
// names; and that the fixture code's dco procedures do their job.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "platform/lowregion.h"
#include "tests/codegen/dsimage.h"

using namespace codegen;

namespace {

uint32_t Addr(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// The tests place nothing at these addresses. Expected adds offsets to them, so a result can be
// written as kBases.ds plus a number; tests of the multithreaded case change a copy.
const SetupBases kBases = {0x40001000, 0x0BEEF000, 0x40100000, false};

// Matches the exact start offset only. The tests also use a null result as proof that the set-up
// has to leave a word alone.
const Expect* Find(const std::vector<Expect>& ex, uint32_t offset) {
    for (const Expect& e : ex)
        if (e.offset == offset) return &e;
    return nullptr;
}

// For expectations with a definite value only. Any other outcome records a failure and returns a
// marker, so the test goes on without following a null pointer.
uint32_t ExpectedWord(const SetupImage& im, uint32_t offset, const SetupBases& b = kBases) {
    std::vector<Expect> ex = im.Expected(b);
    const Expect* e = Find(ex, offset);
    if (!e || e->is != Expect::Is::equal) {
        ADD_FAILURE() << "no expectation at +" << offset;
        return 0xDEADDEAD;
    }
    return e->value;
}

// What a set-up that does exactly what the expectations say leaves.
std::vector<uint8_t> Perfect(const SetupImage& im, const SetupBases& b) {
    // Starts from the image before set-up, so a byte without an expectation keeps its value.
    std::vector<uint8_t> after = im.bytes;
    for (const Expect& e : im.Expected(b)) {
        switch (e.is) {
            case Expect::Is::equal: memcpy(&after[e.offset], &e.value, e.width); break;
            // The value cannot be known beforehand, so 1 stands for whatever nonzero word a real
            // set-up would leave.
            case Expect::Is::nonzero: {
                uint32_t one = 1;
                memcpy(&after[e.offset], &one, 4);
                break;
            }
            case Expect::Is::bytes: memcpy(&after[e.offset], e.bytes.data(), e.width); break;
        }
    }
    return after;
}

TEST(DSImage, ValueTypesHaveTheirSizesPackedAndAligned) {
    struct Case {
        Value v;
        uint32_t packed, aligned8, align8;
    };
    // Columns: the packed size, then size and alignment when up to 8-byte alignment is allowed.
    // Aligned sizes are multiples of the alignment: the packed record's 9 bytes become 12 at
    // alignment 4, and the waveform's 49 become 56 at 8.
    const Case cases[] = {
        {Value::none, 0, 0, 1},         {Value::u8, 1, 1, 1},
        {Value::i16, 2, 2, 2},          {Value::i32, 4, 4, 4},
        {Value::dbl, 8, 8, 8},          {Value::cdb, 16, 16, 8},
        {Value::ext, 10, 10, 2},        {Value::i32x3, 12, 12, 4},
        {Value::bytes33, 33, 33, 1},    {Value::string, 4, 4, 4},
        {Value::path, 4, 4, 4},         {Value::i32Array, 4, 4, 4},
        {Value::dblArray, 4, 4, 4},     {Value::waveform, 49, 56, 8},
        {Value::packedRecord, 9, 12, 4}, {Value::stringArray, 4, 4, 4},
        {Value::i32String, 8, 8, 4},    {Value::huge, 0x10000000, 0x10000000, 1},
    };
    for (const Case& c : cases) {
        // Names the failing case by the number of its enum value.
        SCOPED_TRACE(static_cast<int>(c.v));
        EXPECT_EQ(ValueSize(c.v, 1), c.packed);
        EXPECT_EQ(ValueAlign(c.v, 1), 1u);
        EXPECT_EQ(ValueSize(c.v, 8), c.aligned8);
        EXPECT_EQ(ValueAlign(c.v, 8), c.align8);
    }
    // The TDs: a string with a variable length word, a cluster's count.
    EXPECT_EQ(ValueTD(Value::string), (std::vector<uint8_t>{8, 0, 0x30, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
    // 18 bytes in all: 6 for the cluster's length, type and count, 4 for the I32's TD and 8 for
    // the string's.
    EXPECT_EQ(ValueTD(Value::i32String),
              (std::vector<uint8_t>{18, 0, 0x50, 0, 2, 0, 4, 0, 3, 0, 8, 0, 0x30, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(DSImage, FullLiesWhereItsTablesSay) {
    SetupImage im = BuildSetupImage(setupfix::Full());
    ASSERT_FALSE(im.refused);
    // By hand: the header, the procedure header at 312, the user area and
    // the clump QEs at 0x290, then from 0x510 nodes (3), table C (2), dcos
    // (4), the parameter table (2), the lists (10 entries), bytes (5),
    // tables D and E (8 each), three slots, and the transfer records: 12
    // bytes and five copies each.
    EXPECT_EQ(im.at.clumps, 0x290u);
    // From here each offset is the last plus its table's size: 3 nodes of 4 bytes lead to 0x51C, 2
    // entries of 8 to 0x52C, 4 dcos of 60 to 0x61C, and 28 + 2 * 8 bytes of parameter table to
    // 0x648.
    EXPECT_EQ(im.at.nodes, 0x510u);
    EXPECT_EQ(im.at.signals, 0x51Cu);
    EXPECT_EQ(im.at.dcos, 0x52Cu);
    EXPECT_EQ(im.at.params, 0x61Cu);
    EXPECT_EQ(im.at.lists, 0x648u);
    EXPECT_EQ(im.at.bytes, 0x670u);
    // The five bytes end at 0x675 and nothing is padded, so the tables, slots and records after
    // them lie at odd offsets.
    EXPECT_EQ(im.at.tableD, 0x675u);
    EXPECT_EQ(im.at.tableE, 0x67Du);
    // The third dco has no slot and shows as 0, so only three slots of 4 bytes lie between table E
    // and the first record.
    EXPECT_EQ(im.at.slot, (std::vector<uint32_t>{0x685, 0x689, 0, 0x68D}));
    // A record with a 4-byte value takes 12 + 5 * 4 = 32 bytes; the second, a DBL, takes 12 + 5 *
    // 8 = 52, which puts the third at 0x6E5.
    EXPECT_EQ(im.at.transfer, (std::vector<uint32_t>{0x691, 0x6B1, 0x6E5, 0x705}));
    // Copy 0 follows the record's 12-byte header.
    EXPECT_EQ(im.at.copy0, (std::vector<uint32_t>{0x69D, 0x6BD, 0x6F1, 0x711}));
    EXPECT_EQ(im.Size(), 0x725u);
    // Identity TD offsets; each record's TD lies at its offset.
    auto word = [&](uint32_t off) {
        uint32_t v;
        memcpy(&v, &im.bytes[off], 4);
        return v;
    };
    const uint32_t P = ds::kProcHeader;
    EXPECT_EQ(word(P + ph::kNodeTD), 0x510u);
    EXPECT_EQ(im.ConvertTD(0x510), 0x510u);
    // One byte on, no element starts, and the conversion answers 0.
    EXPECT_EQ(im.ConvertTD(0x511), 0u);
    EXPECT_EQ(word(0x52C + 60 + dco::kTransferTD), 0x6B1u);
    EXPECT_EQ(im.typeDesc[0x6B1 + 2], 0x50);  // the record's cluster
    EXPECT_EQ(im.typeDesc[0x6B1 + 4], 3);     // header, value, further copies
    // 6 bytes of cluster head and 8 of the header element's TD come first; the type code is at +2
    // in the value's own TD.
    EXPECT_EQ(im.typeDesc[0x6B1 + 16], 0x0A); // the value: a DBL
    // The set-up's results, by hand.
    SetupBases mt = kBases;
    mt.multithreaded = true;
    EXPECT_EQ(ExpectedWord(im, ds::kNodes), kBases.ds + 0x510);
    EXPECT_EQ(ExpectedWord(im, ds::kDcoOffset), 0x52Cu);
    // Without multithreading the dco names copy 0. With it, the next line, copy 2: 0x6BD + 2 * 8 =
    // 0x6CD.
    EXPECT_EQ(ExpectedWord(im, 0x52C + 60 + dco::kMtCopy), 0x6BDu);
    EXPECT_EQ(ExpectedWord(im, 0x52C + 60 + dco::kMtCopy, mt), 0x6CDu);
    // Copy 4 lies at 0x6BD + 4 * 8 = 0x6DD, and the slot at 0x689 gets its address.
    EXPECT_EQ(ExpectedWord(im, 0x689), kBases.ds + 0x6DD);  // dco 1's slot: copy 4
    // Parameter entry 1 describes dco 1: the address of its copy 0, then the size of a DBL.
    EXPECT_EQ(ExpectedWord(im, 0x61C + ptab::Address(1)), kBases.ds + 0x6BD);
    EXPECT_EQ(ExpectedWord(im, 0x61C + ptab::SizeWord(1)), 8u);
    EXPECT_EQ(ExpectedWord(im, ds::kFirstClumpRecord), kBases.ds + 0x61C);
    // Where each list starts, with a filler at index 0. The distances give lists of 1, 1, 2, 2, 1,
    // 2 and 1 entries, ten in all, ending at 0x670 where the bytes begin.
    const uint32_t lists[] = {0, 0x648, 0x64C, 0x650, 0x658, 0x660, 0x664, 0x66C};
    for (uint32_t k = 1; k <= 7; ++k) EXPECT_EQ(ExpectedWord(im, P + ph::ListData(k)), lists[k]) << k;
    EXPECT_EQ(ExpectedWord(im, ds::kEntry), kBases.code + im.entry);
    EXPECT_EQ(ExpectedWord(im, ds::kClumpArray + qe::kSize + qe::kIndex), 4u);
    EXPECT_EQ(ExpectedWord(im, 0x6B1 + xfer::kLockFlag), 1u);
    std::vector<Expect> ex = im.Expected(mt);
    ASSERT_NE(Find(ex, 0x6B1 + xfer::kLock), nullptr);
    // Only with multithreading on is the lock looked for, and all that is asked of the word is
    // that it is not zero.
    EXPECT_EQ(Find(ex, 0x6B1 + xfer::kLock)->is, Expect::Is::nonzero);
    EXPECT_TRUE(im.prints.empty());
}

TEST(DSImage, ParameterEntriesFollowConnectorsAndAliases) {
    {
        SetupImage im = BuildSetupImage(setupfix::Aliases());
        EXPECT_EQ(im.at.params, 0x600u);
        EXPECT_EQ(im.at.copy0, (std::vector<uint32_t>{0x658, 0x678, 0x6AC, 0x6CC}));
        // Entry 2 repeats the address of entry 0, the copy it aliases, and not dco 2's own copy 0
        // at 0x6AC. The last two entries have no address but still carry a size.
        const uint32_t addr[] = {kBases.ds + 0x658, kBases.ds + 0x678, kBases.ds + 0x658, 0, 0};
        const uint32_t size[] = {4, 8, 4, 4, 0x10000000};
        for (uint32_t i = 0; i < 5; ++i) {
            EXPECT_EQ(ExpectedWord(im, 0x600 + ptab::Address(i)), addr[i]) << i;
            EXPECT_EQ(ExpectedWord(im, 0x600 + ptab::SizeWord(i)), size[i]) << i;
        }
        // A connector without a dco is reported and does not stop the set-up.
        EXPECT_EQ(im.prints, (std::vector<std::string>{"WHY no dco with conNum #6??"}));
        // The aliasing dco's slot is left; the other gets copy 4.
        std::vector<Expect> ex = im.Expected(kBases);
        EXPECT_EQ(Find(ex, im.at.slot[2]), nullptr);
        // 32 is four copies of 8 bytes, which makes this copy 4.
        EXPECT_EQ(ExpectedWord(im, im.at.slot[1]), kBases.ds + 0x678 + 32);
    }
    {  // counted and different: no table
        SetupImage im = BuildSetupImage(setupfix::ConnectorsDiffer());
        // Both places that would hold the table's address have to be cleared: the data space's own
        // word and the one in the procedure header.
        EXPECT_EQ(ExpectedWord(im, ds::kParamTable), 0u);
        EXPECT_EQ(ExpectedWord(im, ds::kProcHeader + ph::kParamData), 0u);
    }
    // Both fixtures still get a table, with entries for two connectors and none at index 2.
    for (auto make : {setupfix::ConnectorsNotCounted, setupfix::OtherKind}) {  // built from the header's count
        SetupImage im = BuildSetupImage(make());
        EXPECT_EQ(ExpectedWord(im, ds::kParamTable), kBases.ds + im.at.params);
        EXPECT_EQ(ExpectedWord(im, im.at.params + ptab::Address(1)), kBases.ds + im.at.copy0[1]);
        std::vector<Expect> ex = im.Expected(kBases);
        EXPECT_EQ(Find(ex, im.at.params + ptab::Address(2)), nullptr);
    }
    {  // kind 1 leaves its slots alone
        SetupImage im = BuildSetupImage(setupfix::OtherKind());
        std::vector<Expect> ex = im.Expected(kBases);
        EXPECT_EQ(Find(ex, im.at.slot[0]), nullptr);
    }
    {  // kind 8: pass one by the fields, pass two by the terminal classes
        SetupImage im = BuildSetupImage(setupfix::ProxyCaller());
        // The parameter table starts right after the 312-byte header, where the other fixtures
        // have their procedure header. With 28 + 6 * 8 bytes it ends at 0x184, where the values
        // begin.
        EXPECT_EQ(im.at.params, 312u);
        EXPECT_EQ(im.at.values, 0x184u);
        // Fields 3 and 4 share offset 16 because field 3 takes no bytes. The last field ends at
        // 24, hence the size 0x184 + 24 = 0x19C.
        EXPECT_EQ(im.at.fieldOffset, (std::vector<uint32_t>{0, 4, 12, 16, 16, 20}));
        EXPECT_EQ(im.Size(), 0x19Cu);
        EXPECT_TRUE(im.code.bytes.empty());
        const uint32_t v = kBases.ds + 0x184;
        // Entry 3 has no address, and entry 4 is an alias: it gets field 0's address although its
        // own field lies at v + 16.
        const uint32_t addr[] = {v, v + 4, v + 12, 0, v, v + 20};
        // These words hold flag bits and not sizes as in the tables built from dcos: field 1 is 8
        // bytes long, yet its word is 0x80000000.
        const uint32_t word[] = {0, 0x80000000u, 0, 0x40000000u, 0, 0x40000000u};
        for (uint32_t i = 0; i < 6; ++i) {
            EXPECT_EQ(ExpectedWord(im, 312 + ptab::Address(i)), addr[i]) << i;
            EXPECT_EQ(ExpectedWord(im, 312 + ptab::SizeWord(i)), word[i]) << i;
        }
        EXPECT_EQ(ExpectedWord(im, 312 + ptab::kTag), Tag("PTAB"));
        EXPECT_EQ(ExpectedWord(im, 312 + ptab::kVI), kBases.vi);
        EXPECT_EQ(ExpectedWord(im, ds::kDcoCount), 0u);
        EXPECT_EQ(im.typeDesc[2], 0x50);
        EXPECT_EQ(im.typeDesc[4], 3);
        EXPECT_EQ(im.conPane[2], 0xF0);
    }
}

TEST(DSImage, SlotsCopiesAndTheRemotePanel) {
    {
        SetupImage im = BuildSetupImage(setupfix::AltRefreshAndSubroutine());
        std::vector<Expect> ex = im.Expected(kBases);
        EXPECT_EQ(ExpectedWord(im, ds::kSubroutine), 1u);
        EXPECT_EQ(Find(ex, im.at.slot[0]), nullptr);  // +22 and a value: kept
        // Four copies of 8 bytes on from copy 0: the address of copy 4.
        EXPECT_EQ(ExpectedWord(im, im.at.slot[1]), kBases.ds + im.at.copy0[1] + 4 * 8);
        EXPECT_EQ(ExpectedWord(im, im.at.slot[2]), kBases.ds + im.at.copy0[2] + 4);
        EXPECT_EQ(Find(ex, im.at.slot[3]), nullptr);  // an alias
        // Copy 4 = copy 1 for every slot dco but the alias.
        for (uint32_t j : {0u, 1u, 2u}) {
            uint32_t sz = im.at.valueSize[j];
            const Expect* e = Find(ex, im.at.copy0[j] + 4 * sz);
            ASSERT_NE(e, nullptr) << j;
            EXPECT_EQ(e->is, Expect::Is::bytes);
            // The bytes come from copy 1 in the image before set-up, which lies one value size
            // after copy 0.
            EXPECT_EQ(e->bytes, std::vector<uint8_t>(im.bytes.begin() + im.at.copy0[j] + sz,
                                                     im.bytes.begin() + im.at.copy0[j] + 2 * sz));
            // Copy 1 must not start with zero, or a copy 4 that was never written could pass for a
            // correct one.
            EXPECT_NE(e->bytes[0], 0);
        }
        // Neither dco 3 nor dco 4 may have an expectation here, so a set-up that fills these
        // copies would be reported.
        EXPECT_EQ(Find(ex, im.at.copy0[3] + 16), nullptr);
        EXPECT_EQ(Find(ex, im.at.copy0[4] + 8), nullptr);
    }
    {
        SetupImage im = BuildSetupImage(setupfix::RemotePanel());
        const uint32_t D = im.at.dcos;
        // The image gives the first dco kind 15 and the set-up must turn it into 0, while the
        // second ends as kind 3.
        EXPECT_EQ(im.bytes[D + dco::kKind], 15);
        EXPECT_EQ(ExpectedWord(im, D + dco::kKind), 0u);
        EXPECT_EQ(ExpectedWord(im, D + dco::kSize + dco::kKind), 3u);
        for (uint32_t j : {0u, 1u}) {
            // With the panel elsewhere, both dcos lose their slot offset and their records are
            // marked remote.
            EXPECT_EQ(ExpectedWord(im, D + dco::kSize * j + dco::kSlot), 0u);
            EXPECT_EQ(ExpectedWord(im, im.at.transfer[j] + xfer::kRemote), 1u);
        }
    }
    {
        SetupImage im = BuildSetupImage(setupfix::LinkedDataSpace());
        // The empty fixture on the next line shows the contrast: there the word becomes 1.
        EXPECT_EQ(ExpectedWord(im, ds::kCallOptions), 0u);
        EXPECT_EQ(ExpectedWord(BuildSetupImage(setupfix::Empty()), ds::kCallOptions), 1u);
    }
}

TEST(DSImage, RealClusterTDNamesElementsByTheirTDOffsets) {
    SetupImage im = BuildSetupImage(setupfix::RealClusterTD());
    // By hand: elements of 8-byte TDs (header, procedure header, filler,
    // clumps, filler, nodes, table C, dcos, parameters, lists, bytes, two
    // slots), then the four records' clusters of 26, 26, 40 and 30 bytes.
    EXPECT_EQ(im.typeDesc.size(), 232u);
    EXPECT_EQ(im.typeDesc[4], 17);
    struct Case {
        uint32_t td, data;
    };
    // Here TD and data offsets differ. Five elements come before the nodes, so their TD is at 6 +
    // 5 * 8 = 46 while their data is at 0x510. The first record's TD is at 6 + 13 * 8 = 110, and
    // the later ones follow by the lengths of the record TDs.
    for (Case c : {Case{46, 0x510}, Case{54, 0x518}, Case{62, 0x520}, Case{70, 0x610}, Case{78, 0x63C},
                   Case{86, 0x648}, Case{110, 0x654}, Case{136, 0x674}, Case{162, 0x6A8}, Case{202, 0x6DC}})
        EXPECT_EQ(im.ConvertTD(c.td), c.data) << c.td;
    // A data offset passed in by mistake lies beyond the 232 bytes of the type and must not
    // convert.
    EXPECT_EQ(im.ConvertTD(0x510), 0u);
    EXPECT_EQ(im.at.copy0, (std::vector<uint32_t>{0x660, 0x680, 0x6B4, 0x6E8}));
    uint32_t w;
    memcpy(&w, &im.bytes[ds::kProcHeader + ph::kNodeTD], 4);
    EXPECT_EQ(w, 46u);
    // Dco 2 names its record by TD offset, 110 + 26 + 26 = 162, and not by the data offset 0x6A8.
    memcpy(&w, &im.bytes[0x520 + 2 * dco::kSize + dco::kTransferTD], 4);
    EXPECT_EQ(w, 162u);
    EXPECT_EQ(im.typeDesc[162 + 2], 0x50);
    EXPECT_EQ(im.Size(), 0x6FCu);
}

TEST(DSImage, CheckAcceptsTheExpectationsAndNothingElse) {
    for (const setupfix::Named& n : setupfix::ValidFixtures()) {
        SCOPED_TRACE(n.name);
        SetupImage im = BuildSetupImage(n.make());
        ASSERT_FALSE(im.refused);
        for (bool mt : {false, true}) {
            SetupBases b = kBases;
            b.multithreaded = mt;
            std::vector<uint8_t> after = Perfect(im, b);
            EXPECT_EQ(im.Check(im.bytes.data(), after.data(), b), std::vector<std::string>{});
            // A byte past the header that no expectation names.
            std::vector<Expect> ex = im.Expected(b);
            // Marks every byte that an expectation covers, so that the stray write below lands on
            // one that must stay as it was.
            std::vector<bool> named(im.Size(), false);
            for (const Expect& e : ex)
                for (uint32_t i = 0; i < e.width; ++i) named[e.offset + i] = true;
            // Goes down from the last byte to the first one past the data-space header and stops
            // at the first unmarked byte. An image with every such byte marked simply has no stray
            // case.
            for (uint32_t i = im.Size(); i-- > ds::kHeaderSize;)
                if (!named[i]) {
                    std::vector<uint8_t> stray = after;
                    stray[i] ^= 0x80;
                    // Exactly one complaint: the stray byte is found, and it does not upset the
                    // other checks.
                    EXPECT_EQ(im.Check(im.bytes.data(), stray.data(), b).size(), 1u);
                    break;
                }
            // Each expectation is looked at.
            for (const Expect& e : ex) {
                std::vector<uint8_t> wrong = after;
                // For a nonzero word the one wrong value is 0. For the other kinds a flipped bit
                // in the first byte is enough.
                if (e.is == Expect::Is::nonzero)
                    memset(&wrong[e.offset], 0, 4);
                else
                    wrong[e.offset] ^= 0x01;
                EXPECT_FALSE(im.Check(im.bytes.data(), wrong.data(), b).empty()) << e.what;
            }
        }
    }
}

TEST(DSImage, EachMalformedImageBreaksOneRule) {
    // Collects the names to show at the end that no two forms share one; a shared name would make
    // the fault text ambiguous.
    std::set<std::string> names;
    for (SetupMalform m : AllSetupMalforms()) {
        SCOPED_TRACE(SetupMalformName(m));
        names.insert(SetupMalformName(m));
        SetupImage im = BuildSetupImage(setupfix::Malformed(m));
        ASSERT_TRUE(im.refused);
        EXPECT_EQ(im.fault, SetupMalformName(m));
        // A refused image has no expected results, so Check compares before and after for equality
        // instead.
        EXPECT_TRUE(im.Expected(kBases).empty());
        // Refused: nothing may change, and +35 stays clear.
        EXPECT_EQ(im.Check(im.bytes.data(), im.bytes.data(), kBases), std::vector<std::string>{});
        std::vector<uint8_t> set = im.bytes;
        set[ds::kSetUp] = 1;
        EXPECT_FALSE(im.Check(im.bytes.data(), set.data(), kBases).empty());
        // The last byte stands for the whole area past the header; an image that is no longer than
        // its header has none to touch.
        if (im.Size() > ds::kHeaderSize) {
            std::vector<uint8_t> touched = im.bytes;
            touched.back() ^= 1;
            EXPECT_FALSE(im.Check(im.bytes.data(), touched.data(), kBases).empty());
        }

        // The rule it breaks, read back from the image.
        auto word = [&](uint32_t off) {
            uint32_t v;
            // Uses at, so that an offset outside a malformed image throws and fails the test
            // instead of reading foreign memory.
            memcpy(&v, &im.bytes.at(off), 4);
            return v;
        };
        const uint32_t P = ds::kProcHeader, size = im.Size();
        // The end of a table as the set-up would compute it: converted start plus element size
        // times count. The forms named Past must end at size + 1, a single byte too far, which
        // also catches a bound that is off by one.
        auto endOf = [&](uint32_t tdWord, uint32_t countWord, uint32_t elem) {
            return im.ConvertTD(word(P + tdWord)) + elem * word(P + countWord);
        };
        auto listEntries = [&]() {
            uint32_t n = 0;
            for (uint32_t k = 1; k <= 7; ++k) n += word(P + ph::ListCount(k));
            return n;
        };
        switch (m) {
            // The two forms reach the same end in different ways, one by moving the table and one
            // by its count, so one check serves both.
            case SetupMalform::nodesOffsetPast:
            case SetupMalform::nodesCountPast: EXPECT_EQ(endOf(ph::kNodeTD, ph::kNodeCount, 4), size + 1); break;
            case SetupMalform::signalsOffsetPast:
            case SetupMalform::signalsCountPast:
                EXPECT_EQ(endOf(ph::kSignalTD, ph::kSignalCount, 8), size + 1);
                break;
            case SetupMalform::dcosOffsetPast:
            case SetupMalform::dcosCountPast: EXPECT_EQ(endOf(ph::kDcoTD, ph::kDcoCount, 60), size + 1); break;
            case SetupMalform::clumpsOffsetPast:
            case SetupMalform::clumpsCountPast:
                EXPECT_EQ(endOf(ph::kClumpTD, ph::kClumpCount, 48), size + 1);
                break;
            case SetupMalform::paramsOffsetPast:
                // The table's 28-byte head has to be added, since endOf counts only the 8-byte
                // entries.
                EXPECT_EQ(endOf(ph::kParamTD, ph::kConnectorCount, 8) + 28, size + 1);
                break;
            case SetupMalform::listsOffsetPast:
            case SetupMalform::listsCountPast:
                EXPECT_EQ(im.ConvertTD(word(P + ph::kListsTD)) + 4 * listEntries(), size + 1);
                break;
            case SetupMalform::bytesOffsetPast:
            case SetupMalform::bytesCountPast: EXPECT_EQ(endOf(ph::kByteTD, ph::kByteCount, 1), size + 1); break;
            case SetupMalform::transferPast: {
                // The last dco is the one altered, so its entry is found from the count.
                uint32_t last = im.at.dcos + 60 * (word(P + ph::kDcoCount) - 1);
                uint32_t rec = im.ConvertTD(word(last + dco::kTransferTD));
                EXPECT_EQ(rec + 12 + 5 * 4, size + 1);  // an I32: the fifth copy ends a byte past
                break;
            }
            case SetupMalform::slotPast: {
                uint32_t last = im.at.dcos + 60 * (word(P + ph::kDcoCount) - 1);
                // A slot is a data offset already and is not converted; its pointer takes 4 bytes.
                EXPECT_EQ(word(last + dco::kSlot) + 4, size + 1);
                break;
            }
            case SetupMalform::tableAt311:
                // The last byte of the 312-byte header, one short of where a table may start.
                EXPECT_EQ(im.ConvertTD(word(P + ph::kNodeTD)), 311u);
                break;
            case SetupMalform::tdDoesNotConvert:
                // The word is not empty; it just names no element, which sets this case apart from
                // a table that is absent.
                EXPECT_NE(word(P + ph::kNodeTD), 0u);
                EXPECT_EQ(im.ConvertTD(word(P + ph::kNodeTD)), 0u);
                break;
            case SetupMalform::kind16: EXPECT_EQ(im.bytes[im.at.dcos + dco::kKind], 16); break;
            case SetupMalform::listIndexAtDcoCount:
                // Valid indexes run from 0 to the count less one, so the count itself is the
                // smallest bad one. It sits in the first entry of the first list.
                EXPECT_EQ(word(im.ConvertTD(word(P + ph::kListsTD))), word(P + ph::kDcoCount));
                break;
            case SetupMalform::list6AtConnectorCount: {
                // All lists share one area, so list 6 starts after the entries of lists 1 to 5.
                // Its entries are held against the connector count and not the dco count.
                uint32_t before6 = 0;
                for (uint32_t k = 1; k < 6; ++k) before6 += word(P + ph::ListCount(k));
                EXPECT_EQ(word(im.ConvertTD(word(P + ph::kListsTD)) + 4 * before6), word(P + ph::kConnectorCount));
                break;
            }
            case SetupMalform::ownCopyPastCode:
                // An offset equal to the code's size is the first one outside it. Here it is dco
                // 3's copy procedure; the two panel cases below use dco 0.
                EXPECT_EQ(word(im.at.dcos + 3 * 60 + dco::kOwnCopy), im.code.size);
                break;
            case SetupMalform::beforePanelPastCode:
                EXPECT_EQ(word(im.at.dcos + dco::kBeforePanel), im.code.size);
                break;
            case SetupMalform::afterPanelPastCode:
                EXPECT_EQ(word(im.at.dcos + dco::kAfterPanel), im.code.size);
                break;
            case SetupMalform::oneElementCluster: {
                uint32_t rec = im.ConvertTD(word(im.at.dcos + dco::kTransferTD));
                EXPECT_EQ(im.typeDesc.at(rec + 2), 0x50);
                // One element means the record has its header but no value to take copies of.
                EXPECT_EQ(im.typeDesc.at(rec + 4), 1);
                break;
            }
            case SetupMalform::dcoTableAtZero:
                // TD offset 0 is a fault only together with a count; the next line makes sure
                // there is one.
                EXPECT_EQ(word(P + ph::kDcoTD), 0u);
                EXPECT_NE(word(P + ph::kDcoCount), 0u);
                break;
            case SetupMalform::kind8NotThreeElements: EXPECT_EQ(im.typeDesc[4], 2); break;
            case SetupMalform::kind8AliasPastPane: EXPECT_EQ(im.conPane[8 + 2 * 4], 0x06); break;
            // The values take 24 bytes, as in the proxy caller's fixture, and the block ends one
            // byte before they do.
            case SetupMalform::kind8PastHandle: EXPECT_EQ(im.at.values + 24, size + 1); break;
            case SetupMalform::none: break;
        }
    }
    EXPECT_EQ(names.size(), AllSetupMalforms().size());
    // A form that the fixture gives nothing to break, or of the other set-up.
    SetupSpec s = setupfix::Full();
    s.malform = SetupMalform::kind8PastHandle;
    // Asking for a fault that the fixture cannot show throws, so a test can't go on with an intact
    // image believing it malformed.
    EXPECT_THROW(BuildSetupImage(s), CodegenError);
    s = setupfix::Empty();
    s.malform = SetupMalform::nodesOffsetPast;
    EXPECT_THROW(BuildSetupImage(s), CodegenError);
    s = setupfix::RealClusterTD();
    s.malform = SetupMalform::kind16;
    EXPECT_THROW(BuildSetupImage(s), CodegenError);
}

TEST(DSImage, FixtureCodeProceduresDoTheirJobs) {
    SetupImage im = BuildSetupImage(setupfix::Full());
    // The code is run for real, so it is copied out of the vector into a page obtained from the
    // low region for code.
    uint8_t* code = static_cast<uint8_t*>(LowRegionAlloc(kLowPageSize, kLowCode));
    ASSERT_NE(code, nullptr);
    memcpy(code, im.code.bytes.data(), im.code.size);
    EXPECT_EQ(im.code.Word(entry::kInitEntry), im.code.initEntry);
    // The kind-15 copy: the dco's +16 bytes from source to destination.
    uint8_t dcoEntry[dco::kSize] = {};
    // 11 is no multiple of 4 and less than the buffers' 16, so a copy that rounds up to whole
    // words would spoil the filler byte checked below.
    const uint32_t n = 11;
    memcpy(dcoEntry + dco::kValueSize, &n, 4);
    uint8_t src[16], dst[16];
    // Source bytes run from 1 to 16 and the destination holds 0xEE, a value the source does not
    // contain.
    for (uint8_t i = 0; i < 16; ++i) src[i] = static_cast<uint8_t>(i + 1), dst[i] = 0xEE;
    auto copy = reinterpret_cast<int32_t (*)(void*, void*, void*, void*)>(code + im.copyProc);
    // The data-space argument is null because this procedure works from the dco entry and the two
    // value pointers alone.
    EXPECT_EQ(copy(nullptr, dcoEntry, src, dst), 0);
    EXPECT_EQ(memcmp(dst, src, n), 0);
    EXPECT_EQ(dst[n], 0xEE);
    // The panel hooks record their value argument in the data space.
    std::vector<uint8_t> d(ds::kFixtureSize, 0);
    // Both hooks take the data space and the value's address. They are given different buffers and
    // write to different user words, 6 and 7, so a mix-up between them would show.
    auto hook = [&](uint32_t at) { return reinterpret_cast<int32_t (*)(void*, void*)>(code + at); };
    EXPECT_EQ(hook(im.beforePanel)(d.data(), src), 0);
    EXPECT_EQ(hook(im.afterPanel)(d.data(), dst), 0);
    uint32_t w;
    memcpy(&w, &d[ds::U(6)], 4);
    EXPECT_EQ(w, Addr(src));
    memcpy(&w, &d[ds::U(7)], 4);
    EXPECT_EQ(w, Addr(dst));
    // The header's code offsets name the fixture code.
    uint32_t own;
    // Dco 3 is the one with its own copy procedure. Its word, like the entry word read next, has
    // to name an offset in this code.
    memcpy(&own, &im.bytes[im.at.dcos + 3 * dco::kSize + dco::kOwnCopy], 4);
    EXPECT_EQ(own, im.copyProc);
    memcpy(&own, &im.bytes[ds::kProcHeader + ph::kEntry], 4);
    EXPECT_EQ(own, im.entry);
    LowRegionFree(code);
}

}  // namespace
