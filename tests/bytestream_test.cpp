// Memory and file byte streams, and the number readers over them.
#include "mgsource/bytestream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>

#include "mgsource/memory.h"
#include "mgsource/numtext.h"
#include "mgsource/pathmgr.h"
#include "tests/testsupport.h"

namespace {

// Exercises byte streams over a memory block and over an open file, then the number parsers that
// read through either kind. The memory tests use small fixed blocks, while the file tests share a
// fixture that writes one file, opens it and seeks its refnum before a stream is attached. A file
// stream holds written bytes in a window, so the tests destroy the stream before they compare the
// disk. The random walk replays the same operations on a plain string and checks position and
// remaining count after every step.
LStrHandle NewLStr(const std::string& s) {
    // The 4 extra bytes hold the count, so "hello" takes 9 bytes and has no terminator. The caller
    // disposes of the handle.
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
    // A read past the end still delivers what is there: 10 asked, 5 copied, and fEOF tells the
    // caller that the count in got is short.
    EXPECT_EQ(s.ReadBytes(10, &got, buf), fEOF);
    EXPECT_EQ(got, 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(s.Position(), 5);
    // Starting at 9 proves that Peek stores a 0 at the end and does not leave the old value.
    uint8_t b = 9;
    EXPECT_EQ(s.Peek(&b), fEOF);
    EXPECT_EQ(b, 0);

    // Seek is relative and clamps. From 5, a step of -100 lands on 0 and returns fEOF, so the
    // position has moved although the call reports an error.
    EXPECT_EQ(s.Seek(-100), fEOF);
    EXPECT_EQ(s.Position(), 0);
    EXPECT_EQ(s.ByteStreamRemaining(), 5);
    EXPECT_EQ(s.Seek(2), noErr);
    EXPECT_EQ(s.Skip(4), nullptr);  // 3 left: nothing consumed
    EXPECT_EQ(s.Position(), 2);
    EXPECT_EQ(s.Seek(10), fEOF);
    EXPECT_EQ(s.Position(), 5);
    EXPECT_EQ(s.ByteStreamRemaining(), 0);
    // From 5 back to exactly 0 is a full step, so reaching either edge without passing it is
    // noErr.
    EXPECT_EQ(s.Seek(-5), noErr);
    const uint8_t* p = s.Skip(2);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(memcmp(p, "he", 2), 0);
    EXPECT_EQ(s.ReadByte(&b), noErr);
    EXPECT_EQ(b, 'l');
    EXPECT_EQ(s.ReadBytes(-1, &got, buf), mgArgErr);

    // A stream with no block refuses calls with mgArgErr, which keeps that case apart from fEOF on
    // a valid but exhausted stream.
    MemByteStream none;
    EXPECT_FALSE(none.IsValid());
    EXPECT_EQ(none.Seek(1), mgArgErr);
    EXPECT_EQ(none.ReadBytes(1, &got, buf), mgArgErr);
    // The cast picks the handle constructor, since a bare nullptr could also match a pointer
    // overload.
    MemByteStream nullStr(static_cast<LStrHandle>(nullptr));
    EXPECT_FALSE(nullStr.IsValid());
    DSDisposeHandle(reinterpret_cast<UHandle>(h));
}

TEST(MemByteStreamTest, WritesNeverGrowTheBlock) {
    char block[8];
    memset(block, '.', sizeof block);
    // The stream is told of 6 of the 8 bytes. The last two dots are guards that show any write
    // past the limit.
    MemByteStream s(block, 6);
    EXPECT_EQ(s.WriteBytes("ab", 2), noErr);
    EXPECT_EQ(s.Fill('z', 5), fEOF);  // 4 left
    EXPECT_EQ(std::string(block, 8), "abzzzz..");
    EXPECT_EQ(s.WriteByte('q'), fEOF);
    s.Seek(-6);
    // The full text "12345-xyz" has 9 characters and only 6 fit. The result is the number stored,
    // and the dot after them shows that no terminator is written.
    EXPECT_EQ(s.Printf("%d-%s", 12345, "xyz"), 6);
    EXPECT_EQ(std::string(block, 8), "12345-..");
    EXPECT_EQ(s.ByteStreamRemaining(), 0);
}

// Keeps one refnum for the test and a 3000-byte pattern to compare against. Streams attach to the
// refnum but do not close it, so it can be read with FMTell or attached again after a stream is
// gone.
class FileByteStreamTest : public BoardFolderTest {
  protected:
    void SetUp() override {
        BoardFolderTest::SetUp();
        FMInit();
        // The low byte of i * 7 repeats every 256 bytes, and i / 256 shifts each repeat by one.
        // Bytes 1024 apart therefore differ by 4, so data taken from the wrong window does not
        // match by chance.
        for (int i = 0; i < 3000; ++i) data_.push_back(static_cast<char>(i * 7 + i / 256));
    }
    void TearDown() override {
        // The refnum has to be closed while the file manager is still up, so this comes before
        // FMExit.
        if (fd_) FMClose(fd_);
        FMExit();
        BoardFolderTest::TearDown();
    }
    // Replaces the file's content and leaves the refnum at pos, which is where an attached stream
    // starts. The ASSERT macros return from this helper only, so a failure here does not stop the
    // calling test.
    void Open(const std::string& content, int32_t pos, int32_t mode = openReadWrite) {
        // The temporary stream closes at the end of this statement, so the content is on disk
        // before FMOpen sees the file.
        std::ofstream(root_ + "/f.bin", std::ios::binary) << content;
        Path p = nullptr;
        ASSERT_EQ(FTextToPath(reinterpret_cast<const uint8_t*>("C:\\f.bin"), 8, &p), noErr);
        ASSERT_EQ(FMOpen(&fd_, p, mode, denyNeither), noErr);
        FDisposePath(p);
        ASSERT_EQ(FMSeek(fd_, pos, fStart), noErr);
    }
    // Reads through a separate standard stream, so it sees only what has reached the file and
    // nothing still held in a stream's window.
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
    // Offset and index add up to the position: 1004 + 496 = 1500.
    EXPECT_EQ(s.WindowOffset(), 1004);
    EXPECT_EQ(s.WindowIndex(), 496);
    EXPECT_EQ(s.ByteStreamRemaining(), 1500);

    // The byte at 1023 steps the window to 1004 and comes from index 19.
    ASSERT_EQ(s.Seek(-1500), noErr);
    ASSERT_EQ(s.Seek(1023), noErr);
    // The seek alone leaves the window at 0 with index 1023. The window moves when the byte is
    // read, and the index is then 1023 - 1004 = 19, or 20 after the read.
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
    // Stops after 1000 single bytes. The block read takes it to 1700, the skip to 2900, and the
    // last read asks for 500 and gets the remaining 100.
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
    // The skipped bytes are copied out before ReleaseSkipped, after which the pointer must not be
    // used.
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
        // A write makes the current position the stream's logical end. The 87 bytes after it stay
        // in the file but can no longer be read through this stream.
        EXPECT_EQ(s.ByteStreamRemaining(), 0);
    }
    std::string disk = OnDisk();
    ASSERT_EQ(disk.size(), 100u);
    EXPECT_EQ(disk.substr(10, 3), "abc");
    EXPECT_EQ(disk.substr(13), data_.substr(13, 87));
    int32_t pos = 0;
    FMTell(fd_, &pos);
    // Destroying the stream leaves the refnum at the stream's position, 10 + 3, so a caller can
    // carry on from there with plain file calls.
    EXPECT_EQ(pos, 13);

    FMSeek(fd_, 97, fStart);
    {
        FileByteStream s;
        ASSERT_EQ(s.AttachFile(fd_), noErr);
        EXPECT_EQ(s.Fill('#', 5), noErr);  // 3 left: a fill grows the file as writes do
        EXPECT_EQ(s.Printf("[%d]", 42), 4);  // past the old end: the file grows
    }
    disk = OnDisk();
    // The fill covers 97 to 101 and the text 102 to 105, so the file grows from 100 to 106 bytes.
    EXPECT_EQ(disk.substr(97), "#####[42]");

    // Large writes go straight to the file; byte writes cross window ends.
    FMSeek(fd_, 0, fStart);
    {
        FileByteStream s;
        ASSERT_EQ(s.AttachFile(fd_), noErr);
        std::string big(2000, 'B');
        ASSERT_EQ(s.WriteBytes(big.data(), 2000), noErr);
        // Position 2000 after the large write must carry over to the byte writes, or the two runs
        // would overlap or leave a gap.
        for (int i = 0; i < 1100; ++i) ASSERT_EQ(s.WriteByte('w'), noErr);
        EXPECT_EQ(s.Position(), 3100);
    }
    disk = OnDisk();
    EXPECT_EQ(disk, std::string(2000, 'B') + std::string(1100, 'w'));
}

// A write after a step back inside the window must not shorten what the
// window writes back: everything written before stays in the file.
TEST_F(FileByteStreamTest, AStepBackAndAWriteKeepWhatWasWrittenAfterIt) {
    Open("", 0);
    {
        FileByteStream s;
        ASSERT_EQ(s.AttachFile(fd_), noErr);
        ASSERT_EQ(s.WriteBytes("LEN?", 4), noErr);
        ASSERT_EQ(s.WriteBytes(data_.data(), 96), noErr);
        // 100 bytes are written, so this goes back to 2 and "96" replaces "N?". It is the pattern
        // of filling in a length once the data after it is known.
        ASSERT_EQ(s.Seek(-98), noErr);
        ASSERT_EQ(s.WriteBytes("96", 2), noErr);
        // The logical end is now 4 although 100 bytes were written. The flush must go by what was
        // written, not by this end.
        EXPECT_EQ(s.ByteStreamRemaining(), 0);
    }
    EXPECT_EQ(OnDisk(), "LE96" + data_.substr(0, 96));
    int32_t pos = 0;
    FMTell(fd_, &pos);
    EXPECT_EQ(pos, 4);

    // The same with byte writes, and with a read in between that writes the
    // window back first.
    FMSeek(fd_, 0, fStart);
    {
        FileByteStream s;
        ASSERT_EQ(s.AttachFile(fd_), noErr);
        // The steps are: 50 bytes of 'a', back to 20, 'b' there, back from 21 to 11, read one,
        // then 'c' at 12. Bytes from 50 on are left from the first part, where data_ began at
        // offset 4, hence data_ from 46.
        for (int i = 0; i < 50; ++i) ASSERT_EQ(s.WriteByte('a'), noErr);
        ASSERT_EQ(s.Seek(-30), noErr);
        ASSERT_EQ(s.WriteByte('b'), noErr);
        uint8_t b = 0;
        ASSERT_EQ(s.Seek(-10), noErr);
        ASSERT_EQ(s.ReadByte(&b), noErr);
        EXPECT_EQ(b, 'a');
        ASSERT_EQ(s.WriteByte('c'), noErr);
    }
    EXPECT_EQ(OnDisk(), std::string(12, 'a') + "c" + std::string(7, 'a') + "b" + std::string(29, 'a') +
                            data_.substr(46, 50));
}

// A random walk of every operation over the file stream against a byte
// array: the file as it will be once written back, the position and the
// stream's logical end. Destroying the stream (a flush) and reopening the
// file must leave exactly the array on disk.
TEST_F(FileByteStreamTest, RandomWalkMatchesAByteArray) {
    // Fixed seeds make a failing walk repeatable, and the traces name the seed and step that
    // broke.
    for (uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        // Both bounds are included, so pick(0, 99) gives 100 possible values and the op thresholds
        // below read as percentages.
        auto pick = [&](int32_t lo, int32_t hi) { return lo + static_cast<int32_t>(rng() % (hi - lo + 1)); };
        // Sizes around the window and its 1 KB steps.
        auto count = [&]() { return pick(0, 3) == 0 ? pick(1000, 2200) : pick(0, 40); };
        std::string model = data_.substr(0, static_cast<size_t>(pick(0, 2500)));
        int32_t pos = pick(0, static_cast<int32_t>(model.size()));
        // Open overwrites fd_, so the refnum of the previous seed has to be closed first.
        if (fd_) FMClose(fd_);
        fd_ = nullptr;
        Open(model, pos);
        // Kept apart from model.size(): a write pulls end back to the position, while the model
        // keeps the bytes after it.
        int32_t end = static_cast<int32_t>(model.size());
        auto stream = std::make_unique<FileByteStream>();
        ASSERT_EQ(stream->AttachFile(fd_), noErr);
        // Mirrors a write: grow the model if needed, overwrite, advance, and end the stream there.
        // With a model of 100 bytes and pos 10, three bytes leave the size at 100 and set pos and
        // end to 13.
        auto put = [&](const std::string& bytes) {
            if (model.size() < pos + bytes.size()) model.resize(pos + bytes.size());
            model.replace(static_cast<size_t>(pos), bytes.size(), bytes);
            pos += static_cast<int32_t>(bytes.size());
            end = pos;
        };
        for (int step = 0; step < 3000; ++step) {
            SCOPED_TRACE("step " + std::to_string(step));
            // Taken anew at each step because the last branch may have replaced the stream.
            FileByteStream& s = *stream;
            int32_t left = end - pos;
            int op = pick(0, 99);
            if (op < 20) {
                int32_t d = pick(-1500, 1500);
                // With pos 100 and end 300, a step of 500 gives fEOF and lands on 300, and a step
                // of -150 gives fEOF and lands on 0.
                MgErr want = d > left || pos + d < 0 ? fEOF : noErr;
                ASSERT_EQ(s.Seek(d), want);
                pos = d > left ? end : pos + d < 0 ? 0 : pos + d;
            } else if (op < 28) {
                uint8_t b = 9;
                bool read = op < 24;
                ASSERT_EQ(read ? s.ReadByte(&b) : s.Peek(&b), left ? noErr : fEOF);
                ASSERT_EQ(b, left ? static_cast<uint8_t>(model[static_cast<size_t>(pos)]) : 0);
                if (read && left) ++pos;
            } else if (op < 38) {
                int32_t n = count(), got = -1;
                std::string buf(static_cast<size_t>(n), '\0');
                // A count of 0 is noErr even at the end, because only asking for more than is left
                // counts as fEOF.
                ASSERT_EQ(s.ReadBytes(n, &got, buf.data()), n > left ? fEOF : noErr);
                int32_t want = n > left ? left : n;
                ASSERT_EQ(got, want);
                ASSERT_EQ(buf.substr(0, static_cast<size_t>(want)), model.substr(static_cast<size_t>(pos), static_cast<size_t>(want)));
                pos += want;
            } else if (op < 44) {
                int32_t n = count();
                const uint8_t* p = s.Skip(n);
                if (n > left) {
                    ASSERT_EQ(p, nullptr);
                } else {
                    // This covers a count of 0 as well, which must give a non-null pointer even at
                    // the end of the stream.
                    ASSERT_NE(p, nullptr);
                    ASSERT_EQ(std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)),
                              model.substr(static_cast<size_t>(pos), static_cast<size_t>(n)));
                    pos += n;
                }
                // Releasing only about half the time lets skipped blocks stay around during later
                // reads, writes and the stream's destruction.
                if (pick(0, 1)) s.ReleaseSkipped();
            } else if (op < 56) {
                uint8_t b = static_cast<uint8_t>(rng());
                ASSERT_EQ(s.WriteByte(b), noErr);
                put(std::string(1, static_cast<char>(b)));
            } else if (op < 72) {
                std::string bytes(static_cast<size_t>(count()), '\0');
                for (char& c : bytes) c = static_cast<char>(rng());
                ASSERT_EQ(s.WriteBytes(bytes.data(), static_cast<int32_t>(bytes.size())), noErr);
                // An empty write must leave the logical end alone, and put would move it to pos
                // even for no bytes.
                if (!bytes.empty()) put(bytes);
            } else if (op < 78) {
                // Zero and negative counts are included because Fill must accept them with noErr
                // and change nothing.
                int32_t n = pick(-2, 30);
                uint8_t b = static_cast<uint8_t>(rng());
                ASSERT_EQ(s.Fill(b, n), noErr);
                if (n > 0) put(std::string(static_cast<size_t>(n), static_cast<char>(b)));
            } else if (op < 84) {
                int32_t v = pick(-100000, 100000);
                std::string text = std::to_string(v) + ":" + std::to_string(step);
                ASSERT_EQ(s.Printf("%ld:%ld", static_cast<long>(v), static_cast<long>(step)),
                          static_cast<int32_t>(text.size()));
                put(text);
            } else {
                // Destroy the stream: a flush, or a reopen of the file too.
                stream.reset();
                ASSERT_EQ(OnDisk(), model);
                int32_t at = -1;
                ASSERT_EQ(FMTell(fd_, &at), noErr);
                // The flush may move the file mark while writing the window, so it must be put
                // back to the stream's position.
                ASSERT_EQ(at, pos);
                // Ops 84 to 93 only flush, and 94 to 99 also close and reopen the file. The new
                // refnum needs its own seek to pos, or the next stream would start elsewhere.
                if (op >= 94) {
                    FMClose(fd_);
                    fd_ = nullptr;
                    Path p = nullptr;
                    ASSERT_EQ(FTextToPath(reinterpret_cast<const uint8_t*>("C:\\f.bin"), 8, &p), noErr);
                    ASSERT_EQ(FMOpen(&fd_, p, openReadWrite, denyNeither), noErr);
                    FDisposePath(p);
                    ASSERT_EQ(FMSeek(fd_, pos, fStart), noErr);
                }
                stream = std::make_unique<FileByteStream>();
                ASSERT_EQ(stream->AttachFile(fd_), noErr);
                // A new stream sees the whole file again, including bytes the old stream had cut
                // off by writing.
                end = static_cast<int32_t>(model.size());
            }
            ASSERT_EQ(stream->Position(), pos);
            ASSERT_EQ(stream->ByteStreamRemaining(), end - pos);
        }
        stream.reset();
        ASSERT_EQ(OnDisk(), model);
    }
}

TEST_F(FileByteStreamTest, ReadErrorsSurface) {
    // Attaching works on a write-only file, and the failure shows up at the first read.
    Open(data_, 0, openWriteOnly);
    FileByteStream s;
    ASSERT_EQ(s.AttachFile(fd_), noErr);
    char buf[2000];
    int32_t got = -1;
    MgErr err = s.ReadBytes(1500, &got, buf);
    EXPECT_NE(err, noErr);
    // The error must differ from fEOF, or a caller would take an unreadable file for a short one.
    // Nothing is delivered and the position stays put.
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
        // Unsigned results come back in a signed 32-bit value: 4000000000 - 4294967296 =
        // -294967296. Values too large for the kind are pinned, so "300" as kNumI8 gives 127 and
        // still uses all 3 digits.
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
        // Starts nonzero so that a parser which fails without clearing it is caught by the cases
        // with no number.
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
        // Leading blanks count as used, so "  -123abc" leaves the stream at 6. In "1012" the
        // binary reader stops before the 2, at 3, with the value 5.
        EXPECT_EQ(s.Position(), c.used) << c.text;
    }

    // An exponent needs a digit, so "e+" is not part of the number and the stream stops after
    // "1.5". A lone point has no digit at all and gives 0.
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
    // The SI flag lets the k scale 1.5 by 1000 and be consumed, so the stream stops at 4, before
    // the blank.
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
    // The limit of 100 exceeds the 18 bytes left, so the stream's end bounds the scan. Ten blanks
    // and five characters take it from 1000 to 1015, and " 17" then ends exactly at 1018.
    ASSERT_TRUE(StreamToNum(&s, 100, kNumDbl, &d, '.'));
    EXPECT_EQ(d, 42.25);
    EXPECT_EQ(s.Position(), 1015);
    Bool32 ok = 0;
    EXPECT_EQ(StreamDecToNum(&s, 100, kNumI32, &ok), 17);
    EXPECT_TRUE(ok);
    EXPECT_EQ(s.ByteStreamRemaining(), 0);
}

}  // namespace
