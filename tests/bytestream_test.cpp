// Memory and file byte streams, and the number readers over them.
#include "mgsource/bytestream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "mgsource/memory.h"
#include "mgsource/numtext.h"
#include "mgsource/pathmgr.h"
#include "tests/testsupport.h"

namespace {

LStrHandle NewLStr(const std::string& s) {
    auto h = reinterpret_cast<LStrHandle>(DSNewHandle(4 + static_cast<int32_t>(s.size())));
    (*h)->cnt = static_cast<int32_t>(s.size());
    memcpy((*h)->str, s.data(), s.size());
    return h;
}

TEST(MemByteStreamTest, ReadSeekSkipAndEnd) {
    LStrHandle h = NewLStr("hello");
    MemByteStream s(h);
    EXPECT_TRUE(s.IsValid());
    char buf[16] = {};
    int32_t got = -1;
    EXPECT_EQ(s.ReadBytes(10, &got, buf), fEOF);
    EXPECT_EQ(got, 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(s.Position(), 5);
    uint8_t b = 9;
    EXPECT_EQ(s.Peek(&b), fEOF);
    EXPECT_EQ(b, 0);

    EXPECT_EQ(s.Seek(-100), fEOF);
    EXPECT_EQ(s.Position(), 0);
    EXPECT_EQ(s.ByteStreamRemaining(), 5);
    EXPECT_EQ(s.Seek(2), noErr);
    EXPECT_EQ(s.Skip(4), nullptr);  // 3 left: nothing consumed
    EXPECT_EQ(s.Position(), 2);
    EXPECT_EQ(s.Seek(10), fEOF);
    EXPECT_EQ(s.Position(), 5);
    EXPECT_EQ(s.ByteStreamRemaining(), 0);
    EXPECT_EQ(s.Seek(-5), noErr);
    const uint8_t* p = s.Skip(2);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(memcmp(p, "he", 2), 0);
    EXPECT_EQ(s.ReadByte(&b), noErr);
    EXPECT_EQ(b, 'l');
    EXPECT_EQ(s.ReadBytes(-1, &got, buf), mgArgErr);

    MemByteStream none;
    EXPECT_FALSE(none.IsValid());
    EXPECT_EQ(none.Seek(1), mgArgErr);
    EXPECT_EQ(none.ReadBytes(1, &got, buf), mgArgErr);
    MemByteStream nullStr(static_cast<LStrHandle>(nullptr));
    EXPECT_FALSE(nullStr.IsValid());
    DSDisposeHandle(reinterpret_cast<UHandle>(h));
}

TEST(MemByteStreamTest, WritesNeverGrowTheBlock) {
    char block[8];
    memset(block, '.', sizeof block);
    MemByteStream s(block, 6);
    EXPECT_EQ(s.WriteBytes("ab", 2), noErr);
    EXPECT_EQ(s.Fill('z', 5), fEOF);  // 4 left
    EXPECT_EQ(std::string(block, 8), "abzzzz..");
    EXPECT_EQ(s.WriteByte('q'), fEOF);
    s.Seek(-6);
    EXPECT_EQ(s.Printf("%d-%s", 12345, "xyz"), 6);
    EXPECT_EQ(std::string(block, 8), "12345-..");
    EXPECT_EQ(s.ByteStreamRemaining(), 0);
}

class FileByteStreamTest : public BoardFolderTest {
  protected:
    void SetUp() override {
        BoardFolderTest::SetUp();
        FMInit();
        for (int i = 0; i < 3000; ++i) data_.push_back(static_cast<char>(i * 7 + i / 256));
    }
    void TearDown() override {
        if (fd_) FMClose(fd_);
        FMExit();
        BoardFolderTest::TearDown();
    }
    void Open(const std::string& content, int32_t pos, int32_t mode = openReadWrite) {
        std::ofstream(root_ + "/f.bin", std::ios::binary) << content;
        Path p = nullptr;
        ASSERT_EQ(FTextToPath(reinterpret_cast<const uint8_t*>("C:\\f.bin"), 8, &p), noErr);
        ASSERT_EQ(FMOpen(&fd_, p, mode, denyNeither), noErr);
        FDisposePath(p);
        ASSERT_EQ(FMSeek(fd_, pos, fStart), noErr);
    }
    std::string OnDisk() {
        std::ifstream in(root_ + "/f.bin", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string data_;
    FileRefnum fd_ = nullptr;
};

TEST_F(FileByteStreamTest, WindowFollowsThePosition) {
    Open(data_, 1500);
    FileByteStream s;
    ASSERT_EQ(s.AttachFile(fd_), noErr);
    EXPECT_EQ(s.WindowOffset(), 1004);
    EXPECT_EQ(s.WindowIndex(), 496);
    EXPECT_EQ(s.ByteStreamRemaining(), 1500);

    // The byte at 1023 steps the window to 1004 and comes from index 19.
    ASSERT_EQ(s.Seek(-1500), noErr);
    ASSERT_EQ(s.Seek(1023), noErr);
    EXPECT_EQ(s.WindowOffset(), 0);
    EXPECT_EQ(s.WindowIndex(), 1023);
    uint8_t b;
    ASSERT_EQ(s.ReadByte(&b), noErr);
    EXPECT_EQ(b, static_cast<uint8_t>(data_[1023]));
    EXPECT_EQ(s.WindowOffset(), 1004);
    EXPECT_EQ(s.WindowIndex(), 20);
    ASSERT_EQ(s.ReadByte(&b), noErr);
    EXPECT_EQ(b, static_cast<uint8_t>(data_[1024]));
    EXPECT_EQ(s.WindowOffset(), 1004);

    // Every way of reading gives the file's bytes, across windows.
    s.Seek(-s.Position());
    std::string back;
    while (s.ByteStreamRemaining() > 2000) {
        ASSERT_EQ(s.ReadByte(&b), noErr);
        back.push_back(static_cast<char>(b));
    }
    char chunk[700];
    int32_t got = 0;
    ASSERT_EQ(s.ReadBytes(700, &got, chunk), noErr);
    back.append(chunk, static_cast<size_t>(got));
    const uint8_t* big = s.Skip(1200);  // larger than the window: an overflow block
    ASSERT_NE(big, nullptr);
    back.append(reinterpret_cast<const char*>(big), 1200);
    s.ReleaseSkipped();
    EXPECT_EQ(s.ReadBytes(500, &got, chunk), fEOF);
    back.append(chunk, static_cast<size_t>(got));
    EXPECT_EQ(back, data_);
    EXPECT_EQ(s.Peek(&b), fEOF);
    EXPECT_EQ(s.Skip(1), nullptr);
}

TEST_F(FileByteStreamTest, WritesEndTheStreamButKeepTheFile) {
    Open(data_.substr(0, 100), 10);
    {
        FileByteStream s;
        ASSERT_EQ(s.AttachFile(fd_), noErr);
        ASSERT_EQ(s.WriteBytes("abc", 3), noErr);
        EXPECT_EQ(s.ByteStreamRemaining(), 0);
    }
    std::string disk = OnDisk();
    ASSERT_EQ(disk.size(), 100u);
    EXPECT_EQ(disk.substr(10, 3), "abc");
    EXPECT_EQ(disk.substr(13), data_.substr(13, 87));
    int32_t pos = 0;
    FMTell(fd_, &pos);
    EXPECT_EQ(pos, 13);

    FMSeek(fd_, 97, fStart);
    {
        FileByteStream s;
        ASSERT_EQ(s.AttachFile(fd_), noErr);
        EXPECT_EQ(s.Fill('#', 5), fEOF);  // 3 left
        EXPECT_EQ(s.Printf("[%d]", 42), 4);  // past the old end: the file grows
    }
    disk = OnDisk();
    EXPECT_EQ(disk.substr(97), "###[42]");

    // Large writes go straight to the file; byte writes cross window ends.
    FMSeek(fd_, 0, fStart);
    {
        FileByteStream s;
        ASSERT_EQ(s.AttachFile(fd_), noErr);
        std::string big(2000, 'B');
        ASSERT_EQ(s.WriteBytes(big.data(), 2000), noErr);
        for (int i = 0; i < 1100; ++i) ASSERT_EQ(s.WriteByte('w'), noErr);
        EXPECT_EQ(s.Position(), 3100);
    }
    disk = OnDisk();
    EXPECT_EQ(disk, std::string(2000, 'B') + std::string(1100, 'w'));
}

TEST_F(FileByteStreamTest, ReadErrorsSurface) {
    Open(data_, 0, openWriteOnly);
    FileByteStream s;
    ASSERT_EQ(s.AttachFile(fd_), noErr);
    char buf[2000];
    int32_t got = -1;
    MgErr err = s.ReadBytes(1500, &got, buf);
    EXPECT_NE(err, noErr);
    EXPECT_NE(err, fEOF);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(s.Position(), 0);
    uint8_t b;
    EXPECT_NE(s.Peek(&b), noErr);

    FileByteStream none;
    EXPECT_FALSE(none.IsValid());
    EXPECT_EQ(none.ReadBytes(1, &got, buf), mgArgErr);
    EXPECT_EQ(none.AttachFile(nullptr), mgArgErr);
    EXPECT_EQ(none.Attach(12345), mgArgErr);  // no live file refnum
}

TEST(StreamNumberTest, ParsersLeaveTheStreamAfterTheNumber) {
    enum Reader { kDec, kUDec, kHex, kOct, kBin };
    struct Case {
        Reader reader;
        const char* text;
        NumKind kind;
        int32_t value;
        int32_t used;  // 0: no number, stream unmoved
    } cases[] = {
        {kDec, "  -123abc", kNumI32, -123, 6}, {kDec, "300", kNumI8, 127, 3},  {kDec, "xyz", kNumI32, 0, 0},
        {kUDec, "-5", kNumU32, 0, 0},          {kUDec, "4000000000", kNumU32, -294967296, 10},
        {kHex, "ff!", kNumU8, 255, 2},         {kOct, "17 ", kNumI32, 15, 2}, {kBin, "1012", kNumI32, 5, 3},
    };
    for (const Case& c : cases) {
        std::string t = c.text;
        MemByteStream s(t.data(), static_cast<int32_t>(t.size()));
        Bool32 ok = -1;
        int32_t v = 0;
        int32_t len = static_cast<int32_t>(t.size());
        switch (c.reader) {
            case kDec: v = StreamDecToNum(&s, len, c.kind, &ok); break;
            case kUDec: v = StreamUDecToNum(&s, len, c.kind, &ok); break;
            case kHex: v = StreamHexToNum(&s, len, c.kind, &ok); break;
            case kOct: v = StreamOctToNum(&s, len, c.kind, &ok); break;
            case kBin: v = StreamBinToNum(&s, len, c.kind, &ok); break;
        }
        EXPECT_EQ(ok != 0, c.used > 0) << c.text;
        if (c.used) {
            EXPECT_EQ(v, c.value) << c.text;
        }
        EXPECT_EQ(s.Position(), c.used) << c.text;
    }

    std::string f = "1.5e+x";
    MemByteStream fs(f.data(), 6);
    EXPECT_EQ(StreamFloatTextLen(&fs, 6, '.'), 3);
    EXPECT_EQ(fs.Position(), 3);
    std::string dot = ".";
    MemByteStream ds(dot.data(), 1);
    EXPECT_EQ(StreamFloatTextLen(&ds, 1, '.'), 0);
    EXPECT_EQ(ds.Position(), 0);

    std::string si = "1.5k rest";
    MemByteStream ss(si.data(), static_cast<int32_t>(si.size()));
    double d = 0;
    ASSERT_TRUE(StreamToNum(&ss, static_cast<int32_t>(si.size()), kNumDbl | kScanSIFlag, &d, '.'));
    EXPECT_EQ(d, 1500.0);
    EXPECT_EQ(ss.Position(), 4);
    std::string bad = "abc";
    MemByteStream bs(bad.data(), 3);
    EXPECT_FALSE(StreamToNum(&bs, 3, kNumDbl, &d, '.'));
    EXPECT_EQ(bs.Position(), 0);
}

TEST_F(FileByteStreamTest, NumbersFromAFile) {
    std::string text(1010, ' ');
    text += "42.25 17";
    Open(text, 0);
    FileByteStream s;
    ASSERT_EQ(s.AttachFile(fd_), noErr);
    s.Seek(1000);
    double d = 0;
    ASSERT_TRUE(StreamToNum(&s, 100, kNumDbl, &d, '.'));
    EXPECT_EQ(d, 42.25);
    EXPECT_EQ(s.Position(), 1015);
    Bool32 ok = 0;
    EXPECT_EQ(StreamDecToNum(&s, 100, kNumI32, &ok), 17);
    EXPECT_TRUE(ok);
    EXPECT_EQ(s.ByteStreamRemaining(), 0);
}

}  // namespace
