// The script-node record writer against bytes written out by hand from the
// records' layout: the tag in reading order, then little-endian words.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/srtbwriter.h"

namespace {

// Compares the writer's output with bytes laid out by hand, then checks the damaging edits and the
// script placement. The node test builds one good record and reuses the same struct, with its tag
// and count changed, for a malformed one. The server test sets three entries by name and expects
// zeros everywhere it wrote nothing. The last test tries scripts against the end of a 16-byte area
// and ends with an Image of a default node.
TEST(SrtbWriter, ANodeRecordLiesWordByWord) {
    srtb::NodeRecord node;
    node.session = 0x11223344;
    node.server = 0x0A0B0C0D;
    node.scriptOffset = 0x140;
    node.terminals = {srtb::Input(0x200, 0x1C, 7), srtb::Output(0x210, 0x2E, 0x80000001u)};
    const std::vector<uint8_t> want = {
        'S',  'R',  'T',  'B',                               // +0 tag
        0x44, 0x33, 0x22, 0x11,                              // +4 session
        0x0D, 0x0C, 0x0B, 0x0A,                              // +8 server
        0x40, 0x01, 0x00, 0x00,                              // +12 script offset
        0x02, 0x00, 0x00, 0x00,                              // +16 count
        0x00, 0x02, 0x00, 0x00, 0x1C, 0x00, 0x00, 0x00,      // +20 input: A, type
        0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,      //     C, flags
        0x10, 0x02, 0x00, 0x00, 0x2E, 0x00, 0x00, 0x00,      // +36 output: A, type
        0x01, 0x00, 0x00, 0x80, 0x01, 0x00, 0x00, 0x00,      //     C, flags bit 0
    };
    EXPECT_EQ(srtb::WriteNode(node), want);
    // 20 + 2 * 16 = 52: where a third entry would begin is also where a record of two entries
    // ends.
    EXPECT_EQ(srtb::EntryAt(2), want.size());

    // Malformed forms: another tag, a count past the entries written.
    node.tag[3] = 'X';
    node.countGiven = true;
    node.count = 9;
    std::vector<uint8_t> bad = srtb::WriteNode(node);
    EXPECT_EQ(memcmp(bad.data(), "SRTX", 4), 0);
    EXPECT_EQ(srtb::GetWord(bad, srtb::kCountAt), 9u);
    // The count word claims 9 entries, but the two terminals are still what gets written, so the
    // size stays 52.
    EXPECT_EQ(bad.size(), want.size());
    // Entry 1 begins at 20 + 16 = 36, hence the bytes 36 to 39 checked next.
    srtb::PutWord(bad, srtb::EntryAt(1) + srtb::kEntryDataAt, 0xFFFFFFF0u);
    EXPECT_EQ((std::vector<uint8_t>(bad.begin() + 36, bad.begin() + 40)), (std::vector<uint8_t>{0xF0, 0xFF, 0xFF, 0xFF}));
    // 18 lies inside the count word at 16 to 19, so the cut leaves half of that word.
    srtb::Truncate(bad, 18);
    EXPECT_EQ(bad.size(), 18u);
}

TEST(SrtbWriter, AServerRecordHoldsItsEntriesInTheirOrder) {
    srtb::ServerRecord server;
    server.flags = srtb::kServerLacksEntries;
    server.module = 0x01020304;
    // The pointers are mere marker numbers and are not called. The three names are the first,
    // fifth and last of the order, so a shifted entry shows at either end or inside.
    server.Set("qvsnImplementsVersion", reinterpret_cast<const void*>(0xA0));
    server.Set("qvsnExecute", reinterpret_cast<const void*>(0xA4));
    server.Set("qvsnEndExecute", reinterpret_cast<const void*>(0xA8));
    server.types[0] = 0x55;
    server.types[1] = 0x66;
    server.typesBlock[0] = 0x77;
    server.typesBlock[255] = 0x88;
    std::vector<uint8_t> bytes = srtb::WriteServer(server);
    // Fatal on purpose: the comparison below means little if the size is already wrong.
    ASSERT_EQ(bytes.size(), 344u);
    std::vector<uint8_t> want(344, 0);
    want[0] = 0x01;                                        // +0 flags
    want[4] = 0x04, want[5] = 0x03, want[6] = 0x02, want[7] = 0x01;  // +4 module
    want[8] = 0xA0;                                        // +8 the first entry
    want[8 + 4 * 4] = 0xA4;                                // +24 the fifth
    want[8 + 4 * 17] = 0xA8;                               // +76 the last
    want[80] = 0x55;                                       // +80, +84 the types words
    want[84] = 0x66;
    want[88] = 0x77;                                       // +88 the block
    // 88 + 255 = 343, the record's last byte, which shows that the block is copied to its end.
    want[343] = 0x88;
    EXPECT_EQ(bytes, want);
    EXPECT_EQ(srtb::ServerEntryIndex("qvsnSetQuenvoData"), 7);
    EXPECT_EQ(srtb::ServerEntryIndex("qvsnBeginExecute"), 16);
    // A name outside the table gives -1, the value that makes Set ignore it.
    EXPECT_EQ(srtb::ServerEntryIndex("qvsnNone"), -1);
}

TEST(SrtbWriter, AScriptFitsWithItsTerminatorOrIsRefused) {
    uint8_t area[16];
    // The fill value makes a byte written beyond the script visible.
    memset(area, 0xEE, sizeof area);
    // Four characters and the NUL take bytes 10 to 14, so byte 15 must keep its fill.
    EXPECT_TRUE(srtb::PutScript(area, sizeof area, 10, "a=1;"));
    EXPECT_EQ(memcmp(area + 10, "a=1;\0", 5), 0);
    EXPECT_EQ(area[15], 0xEE);
    // From 12 only 4 bytes remain and the terminated text needs 5; without the NUL the next call
    // fits exactly.
    EXPECT_FALSE(srtb::PutScript(area, sizeof area, 12, "a=1;"));
    EXPECT_TRUE(srtb::PutScript(area, sizeof area, 12, "b=2;", false));
    EXPECT_EQ(memcmp(area + 12, "b=2;", 4), 0);
    // An offset past the area is refused even with nothing to write.
    EXPECT_FALSE(srtb::PutScript(area, sizeof area, 17, "", false));
    // An image keeps the bytes at a word-aligned address.
    srtb::Image image(srtb::WriteNode({}));
    EXPECT_EQ(image.Address() % 4, 0u);
    // A default node has no terminals, so only the 20 header bytes exist; Size() reports these and
    // not the padded storage.
    EXPECT_EQ(image.Size(), 20u);
    EXPECT_EQ(memcmp(image.Data(), "SRTB", 4), 0);
}

}  // namespace
