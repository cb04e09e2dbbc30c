// The file manager's open files: native names and their checks, opening
// with access and deny modes, reading, writing, seeking, sizes, range locks,
// and the error maps, over drive "C:" in a temporary folder.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <thread>

#include "mgsource/filemgr.h"
#include "mgsource/memory.h"
#include "mgsource/printf.h"
#include "platform/files.h"
#include "tests/testsupport.h"
#include "platform/files_seam.h"

namespace fs = std::filesystem;

namespace {

// A path record {i16 type, i16 count, packed PStr names} in an AZ handle,
// built here byte by byte.
Path MakePath(int16_t type, std::initializer_list<std::string> names) {
    // Each name is stored as a length byte and its characters, with no terminator, so a name can
    // have at most 255. For {"C", "a"} the body is 1 'C' 1 'a', four bytes, and the handle takes
    // eight. Nothing is validated, which lets tests build records that the file manager must
    // refuse.
    std::string body;
    for (const std::string& n : names) {
        body += static_cast<char>(n.size());
        body += n;
    }
    UHandle h = AZNewHandle(static_cast<int32_t>(4 + body.size()));
    int16_t count = static_cast<int16_t>(names.size());
    memcpy(*h, &type, 2);
    memcpy(*h + 2, &count, 2);
    memcpy(*h + 4, body.data(), body.size());
    return h;
}

// Writes size + 1 bytes, so buf must have room for the length byte too; the 256 bytes used by the
// callers fit the longest possible name.
std::string PStrOf(const std::string& s, uint8_t* buf) {
    buf[0] = static_cast<uint8_t>(s.size());
    memcpy(buf + 1, s.data(), s.size());
    return s;
}

class FileMgrTest : public BoardFolderTest {
  protected:
    void TearDown() override {
        // Injected write faults are shared state outside the fixture. Clearing them here keeps a
        // test that stopped early from making the next one's writes fail.
        FilesClearFaults();
        for (Path p : paths_) AZDisposeHandle(p);
        BoardFolderTest::TearDown();
    }
    // The default type 0 is an absolute path whose first name is the drive letter. The cases below
    // use type 3 for a server share. The fixture disposes the handle, so tests can pass the result
    // straight into a call.
    Path P(std::initializer_list<std::string> names, int16_t type = 0) {
        Path p = MakePath(type, names);
        paths_.push_back(p);
        return p;
    }
    std::vector<Path> paths_;
};

TEST_F(FileMgrTest, NativeNames) {
    std::string n200(200, 'n'), n55(55, 'm'), n56(56, 'm');
    // A null text marks the success case that is checked by length instead of content. Names keep
    // their case, a volume alone ends in a backslash, and an overlong path gives fIOErr where a
    // malformed one gives mgArgErr.
    struct Case {
        int16_t type;
        std::initializer_list<std::string> names;
        MgErr err;
        const char* text;
    } cases[] = {
        {0, {"C"}, noErr, "C:\\"},
        {0, {"c", "a", "b.txt"}, noErr, "c:\\a\\b.txt"},
        {0, {"C", "Mixed Case"}, noErr, "C:\\Mixed Case"},
        {3, {"\\\\srv\\data"}, noErr, "\\\\srv\\data\\"},
        {3, {"\\\\srv\\data", "f"}, noErr, "\\\\srv\\data\\f"},
        {0, {}, mgArgErr, ""},
        {1, {"a"}, mgArgErr, ""},
        {2, {}, mgArgErr, ""},
        {0, {"CC", "a"}, mgArgErr, ""},
        {0, {"1", "a"}, mgArgErr, ""},
        {0, {"C", "con"}, mgArgErr, ""},
        {0, {"C", "a", "COM1"}, mgArgErr, ""},
        {0, {"C", "a?b"}, mgArgErr, ""},
        {0, {"C", "name."}, mgArgErr, ""},
        {0, {"C", ".."}, mgArgErr, ""},
        {0, {"C", ""}, mgArgErr, ""},
        {0, {"C", std::string("a\0b", 3)}, mgArgErr, ""},
        // 2 + (1 + 200) + (1 + 55) = 259 and (1 + 56) = 260 characters pass; 261 does not.
        {0, {"C", n200, n56}, noErr, nullptr},
        {0, {"C", n200, n56 + "x"}, fIOErr, ""},
    };
    for (const Case& c : cases) {
        Path p = P(c.names, c.type);
        char buf[kNativeNameMax + 1];
        // The fill character makes an untouched buffer visible: on errors the function must write
        // an empty string, not just return a code.
        memset(buf, '#', sizeof buf);
        EXPECT_EQ(FPathToNative(p, buf), c.err) << buf;
        if (c.text) {
            EXPECT_STREQ(buf, c.text);
        } else {
            EXPECT_EQ(strlen(buf), 260u);
        }
    }
    EXPECT_EQ(FPathToNative(nullptr, nullptr), mgArgErr);
}

TEST_F(FileMgrTest, NameChecks) {
    // The result is a set of bits, so "x?." reports a bad character and a trailing dot together.
    // Offending characters are collected in the order in which they occur in the name. Reserved
    // names match in either case but only as a whole: com10, COM and con.txt are all allowed.
    struct Case {
        const char* name;
        int32_t bits;
        const char* found;
    } cases[] = {
        {"file.txt", 0, ""},
        {"name.", kNameTrailingDot, ""},
        {"a:b\"c<d>e|f*g?h/i\\j", kNameBadChar, ":\"<>|*?/\\"},
        {"x?.", kNameBadChar | kNameTrailingDot, "?"},
        {"Con", kNameReserved, ""},
        {"clock$", kNameReserved, ""},
        {"lpt9", kNameReserved, ""},
        {"com10", 0, ""},
        {"COM", 0, ""},
        {"con.txt", 0, ""},
        {"\xe9t\xe9", 0, ""},
    };
    for (const Case& c : cases) {
        uint8_t p[256];
        PStrOf(c.name, p);
        char found[64] = "";
        EXPECT_EQ(FCheckNewName(p, found), c.bits) << c.name;
        EXPECT_STREQ(found, c.found) << c.name;
    }
    uint8_t p[256];
    char buf[16] = "stale";
    PStrOf("", p);
    // An empty name has its own result, 2, and the stale text in buf is replaced by an empty
    // string.
    EXPECT_EQ(FValidateNewName(p, nullptr, 0, buf), 2);
    EXPECT_STREQ(buf, "");
    PStrOf("a*", p);
    // With 1 as the third argument the same name a* passes, while with 0 it is refused and the
    // star is reported.
    EXPECT_EQ(FValidateNewName(p, nullptr, 1, buf), 0);
    EXPECT_EQ(FValidateNewName(p, nullptr, 0, buf), kNameBadChar);
    EXPECT_STREQ(buf, "*");
    EXPECT_EQ(NextCharOffset(reinterpret_cast<const uint8_t*>("a\0b"), 1, 0), 2);
}

TEST_F(FileMgrTest, OpenAndCreateErrors) {
    Put("there.txt", "0123456789");
    // Starting from a non-null value shows that a failed open sets the refnum to null rather than
    // leaving it alone.
    FileRefnum fd = reinterpret_cast<FileRefnum>(1);
    EXPECT_EQ(FMOpen(&fd, P({"C"}), 0, 0), mgArgErr);  // a bare volume
    EXPECT_EQ(fd, nullptr);
    EXPECT_EQ(FMOpen(&fd, P({"C", "con"}), 0, 0), mgArgErr);
    // Open modes run from 0 to 3 and deny modes from 0 to 2, so 4 here and 3 in the next call are
    // each one past the end.
    EXPECT_EQ(FMOpen(&fd, P({"C", "there.txt"}), 4, 0), mgArgErr);
    EXPECT_EQ(FMOpen(&fd, P({"C", "there.txt"}), 0, 3), mgArgErr);
    EXPECT_EQ(FMOpen(&fd, P({"there.txt"}, 1), 0, 0), mgArgErr);
    EXPECT_EQ(FMOpen(&fd, P({"C", "missing.txt"}), 0, 0), fNotFound);
    EXPECT_EQ(FMOpen(&fd, P({"C", "nodir", "x"}), 0, 0), fNotFound);
    // Names are compared without regard to case although the host folder may distinguish it, so
    // There.TXT collides with there.txt. The check of the contents below shows that neither
    // refused creation emptied the file.
    EXPECT_EQ(FCreate(&fd, P({"C", "There.TXT"}), 0, 0, 0, nullptr), fDupPath);
    EXPECT_EQ(FCreate(&fd, P({"C", "there.txt"}), 0, 3, 0, nullptr), mgArgErr);
    EXPECT_EQ(Get("there.txt"), "0123456789");
    EXPECT_EQ(FMClose(nullptr), mgArgErr);

    // Unlike FCreate, this accepts an existing file and empties it: the ten bytes are gone and the
    // size is 0.
    ASSERT_EQ(FCreateAlways(&fd, P({"C", "there.txt"}), 0, 0, 0, nullptr), noErr);
    int32_t size = -1;
    EXPECT_EQ(FGetEOF(fd, &size), noErr);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(FMClose(fd), noErr);

    ASSERT_EQ(FCreate(&fd, P({"C", "new.txt"}), 0, 2, 2, nullptr), noErr);
    // The count output is optional and may be null.
    EXPECT_EQ(FMWrite(fd, 3, nullptr, "abc"), noErr);
    EXPECT_EQ(FMClose(fd), noErr);
    ASSERT_EQ(FMOpen(&fd, P({"C", "new.txt"}), 3, 0), noErr);  // write only, truncated
    EXPECT_EQ(FGetEOF(fd, &size), noErr);
    EXPECT_EQ(size, 0);
    FMClose(fd);
}

// A second opener against a first, per open mode (0 read/write, 1 read,
// 2 write) and deny mode (0 nobody, 1 others may read, 2 others may read
// and write).
TEST_F(FileMgrTest, DenyModesBetweenTwoOpeners) {
    Put("s.bin", "data");
    // Both directions must agree: the first opener's deny mode has to allow what the second wants
    // to do, and the second's has to allow what the first already does. In {0, 1, 1, 2} the first
    // lets others read, the second only reads and permits everything, so it opens. In {2, 1, 1, 1}
    // the second permits only reading while the first writes, so it fails.
    struct Case {
        int32_t mode1, deny1, mode2, deny2;
        MgErr second;
    } cases[] = {
        {1, 0, 1, 2, fNoPerm},  // denies everyone
        {1, 2, 1, 0, fNoPerm},  // the second denies the first's reading
        {1, 1, 1, 1, noErr},    {1, 1, 2, 2, fNoPerm}, {1, 1, 0, 2, fNoPerm}, {1, 2, 0, 2, noErr},
        {0, 2, 1, 2, noErr},    {0, 2, 1, 1, fNoPerm},  // the first writes, the second lets only reading
        {2, 1, 1, 1, fNoPerm},  {2, 2, 2, 2, noErr},   {2, 2, 1, 1, fNoPerm}, {0, 1, 1, 2, noErr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.mode1 << "/" << c.deny1 << " then " << c.mode2 << "/" << c.deny2);
        FileRefnum a = nullptr, b = nullptr;
        ASSERT_EQ(FMOpen(&a, P({"C", "s.bin"}), c.mode1, c.deny1), noErr);
        // The other spelling must reach the same file, or the two openers would never conflict.
        // The refnum is null exactly when the open failed.
        EXPECT_EQ(FMOpen(&b, P({"C", "S.BIN"}), c.mode2, c.deny2), c.second);
        EXPECT_EQ(b == nullptr, c.second != noErr);
        if (b) FMClose(b);
        FMClose(a);
    }
}

TEST_F(FileMgrTest, SharingViolationIsTriedAgain) {
    Put("busy.bin", "x");
    FileRefnum holder = nullptr, fd = nullptr;
    ASSERT_EQ(FMOpen(&holder, P({"C", "busy.bin"}), 0, 0), noErr);
    // While the holder denies everyone, even the repeated tries end in fNoPerm. This is the
    // baseline for the loop below.
    EXPECT_EQ(FMOpen(&fd, P({"C", "busy.bin"}), 1, 2), fNoPerm);
    // Let go while the second opener is between its tries. A round in which
    // the holder let go only after the last try (a loaded machine) shows
    // nothing and is repeated.
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);;) {
        // Written by the closing thread and read by this one while both run, hence atomic. It is
        // set only after FMClose has returned, so true means that the file has been let go.
        std::atomic<bool> closed{false};
        std::thread closer([&closed, holder] {
            Sleep(20);
            FMClose(holder);
            closed = true;
        });
        MgErr err = FMOpen(&fd, P({"C", "busy.bin"}), 1, 2);
        // Read before join, because afterwards it would always be true and a round that was too
        // slow could not be recognised.
        bool late = !closed;
        closer.join();
        // Success ends the test. A failure counts only if the holder had already closed; otherwise
        // the round proves nothing, and the holder is opened again for another one until the 30
        // seconds are used up.
        if (err == noErr || !late) {
            EXPECT_EQ(err, noErr);
            break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the holder never let go between the tries";
        ASSERT_EQ(FMOpen(&holder, P({"C", "busy.bin"}), 0, 0), noErr);
    }
    FMClose(fd);
}

TEST_F(FileMgrTest, ReadWriteSeekAndSize) {
    Put("sub/file.txt", std::string(100, 'a'));
    FileRefnum fd = nullptr;
    ASSERT_EQ(FMOpen(&fd, P({"C", "Sub", "FILE.TXT"}), 0, 0), noErr);
    char buf[128];
    int32_t n = -1, pos = -1;
    EXPECT_EQ(FMSeek(fd, 60, fStart), noErr);
    // Only 100 - 60 = 40 bytes remain, so the read delivers those and reports fEOF; the count is
    // valid despite the error.
    EXPECT_EQ(FMRead(fd, 100, &n, buf), fEOF);
    EXPECT_EQ(n, 40);
    EXPECT_EQ(FMRead(fd, -1, &n, buf), mgArgErr);
    EXPECT_EQ(FMRead(nullptr, 1, &n, buf), mgArgErr);

    // A target outside the file is moved to the nearest end and reported as fEOF: ten past the end
    // lands on 100, and one before the start lands on 0.
    EXPECT_EQ(FMSeek(fd, 10, fEnd), fEOF);
    EXPECT_EQ(FMTell(fd, &pos), noErr);
    EXPECT_EQ(pos, 100);
    EXPECT_EQ(FMSeek(fd, -1, fStart), fEOF);
    EXPECT_EQ(FMTell(fd, &pos), noErr);
    EXPECT_EQ(pos, 0);
    // From position 0 the three relative steps add up to 30 - 5 + 0 = 25.
    EXPECT_EQ(FMSeek(fd, 30, fCurrent), noErr);
    EXPECT_EQ(FMSeek(fd, -5, fCurrent), noErr);
    EXPECT_EQ(FMSeek(fd, 0, fCurrent), noErr);
    EXPECT_EQ(FMTell(fd, &pos), noErr);
    EXPECT_EQ(pos, 25);
    EXPECT_EQ(FMSeek(fd, -10, 7), noErr);  // another mode counts from the end
    EXPECT_EQ(FMTell(fd, &pos), noErr);
    EXPECT_EQ(pos, 90);
    EXPECT_EQ(FMWrite(fd, 5, &n, "12345"), noErr);
    EXPECT_EQ(n, 5);
    EXPECT_EQ(FFlush(fd), noErr);
    FMClose(fd);
    // Five bytes were written at 90, over existing ones, so the length stays 100 and the last five
    // characters are the old ones.
    EXPECT_EQ(Get("sub/file.txt"), std::string(90, 'a') + "12345" + std::string(5, 'a'));

    // FSetEOF restores a position before the new end, else leaves it at the end.
    Put("e.bin", std::string(1000, 'e'));
    ASSERT_EQ(FMOpen(&fd, P({"C", "e.bin"}), 0, 0), noErr);
    EXPECT_EQ(FMSeek(fd, 800, fStart), noErr);
    // Position 800 no longer exists in a file of 500 bytes, so it ends up at 500. Growing the file
    // to 2000 later keeps position 400, which is valid both before and after.
    EXPECT_EQ(FSetEOF(fd, 500), noErr);
    EXPECT_EQ(FMTell(fd, &pos), noErr);
    EXPECT_EQ(pos, 500);
    EXPECT_EQ(FMSeek(fd, 400, fStart), noErr);
    EXPECT_EQ(FSetEOF(fd, 2000), noErr);
    EXPECT_EQ(FMTell(fd, &pos), noErr);
    EXPECT_EQ(pos, 400);
    EXPECT_EQ(FGetEOF(fd, &n), noErr);
    EXPECT_EQ(n, 2000);
    EXPECT_EQ(FSetEOF(fd, -1), mgArgErr);
    FMClose(fd);
}

// Positioned transfers leave the position alone, stop short at the end
// and go through the same write faults as FMWrite.
TEST_F(FileMgrTest, ReadsAndWritesAtAnOffsetKeepThePosition) {
    Put("at.bin", std::string(50, 'a'));
    FileRefnum fd = nullptr;
    ASSERT_EQ(FMOpen(&fd, P({"C", "at.bin"}), 0, 0), noErr);
    char buf[64];
    int32_t n = -1, pos = -1;
    EXPECT_EQ(FMSeek(fd, 7, fStart), noErr);
    EXPECT_EQ(FMWriteAt(fd, 20, 3, &n, "xyz"), noErr);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(FMWriteAt(fd, 50, 2, &n, "zz"), noErr);  // at the end: appends
    // Bytes 19 to 23 take in the three just written and one old neighbour on each side, so a write
    // that was off by one would show.
    EXPECT_EQ(FMReadAt(fd, 19, 5, &n, buf), noErr);
    EXPECT_EQ(std::string(buf, 5), "axyza");
    // The append made the file 52 bytes long, so from 45 there are 7 left: five old ones and the
    // two appended.
    EXPECT_EQ(FMReadAt(fd, 45, 20, &n, buf), fEOF);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "aaaaazz");
    EXPECT_EQ(FMTell(fd, &pos), noErr);
    EXPECT_EQ(pos, 7);
    EXPECT_EQ(FMReadAt(fd, -1, 1, &n, buf), mgArgErr);
    EXPECT_EQ(FMWriteAt(fd, -1, 1, &n, "x"), mgArgErr);
    EXPECT_EQ(FMReadAt(nullptr, 0, 1, &n, buf), mgArgErr);
    // One write of at most one byte goes through, then ENOSPC. So only the b of "bcd" arrives, and
    // the count says 1 although the call fails.
    FilesInjectWriteFaults(1, 1, ENOSPC);
    EXPECT_EQ(FMWriteAt(fd, 0, 3, &n, "bcd"), fDiskFull);
    EXPECT_EQ(n, 1);
    FMClose(fd);
    EXPECT_EQ(Get("at.bin"), "baaaaaaaaaaaaaaaaaaaxyzaaaaaaaaaaaaaaaaaaaaaaaaaaazz");

    Put("ro2.txt", "keep");
    ASSERT_EQ(FMOpen(&fd, P({"C", "ro2.txt"}), openReadOnly, denyNeither), noErr);
    EXPECT_EQ(FMWriteAt(fd, 0, 1, &n, "x"), fNoPerm);
    FMClose(fd);
    EXPECT_EQ(Get("ro2.txt"), "keep");
}

TEST_F(FileMgrTest, FilesOfTwoGigabytesAndMoreReportTheLargestSize) {
    FileRefnum fd = nullptr;
    ASSERT_EQ(FCreate(&fd, P({"C", "big.bin"}), 0, 0, 0, nullptr), noErr);
    std::error_code ec;
    // The host stretches the file to 3221225472 bytes while it is open here, normally without
    // using that much disk. This is beyond what an int32 holds, so size and position both report
    // 2147483647 instead of a wrapped negative number.
    fs::resize_file(root_ + "/big.bin", 3ull << 30, ec);
    if (ec) GTEST_SKIP() << "no sparse 3 GB file here: " << ec.message();
    int32_t size = 0, pos = 0;
    EXPECT_EQ(FGetEOF(fd, &size), noErr);
    EXPECT_EQ(size, 0x7FFFFFFF);
    EXPECT_EQ(FMSeek(fd, 0, fEnd), noErr);
    EXPECT_EQ(FMTell(fd, &pos), noErr);
    EXPECT_EQ(pos, 0x7FFFFFFF);
    FMClose(fd);
}

TEST_F(FileMgrTest, WritesFinishOrReportWhyNot) {
    FileRefnum fd = nullptr;
    ASSERT_EQ(FCreate(&fd, P({"C", "w.bin"}), 0, 0, 0, nullptr), noErr);
    int32_t n = -1;
    FilesInjectWriteFaults(0, 0, ENOSPC);
    EXPECT_EQ(FMWrite(fd, 4, &n, "full"), fDiskFull);
    EXPECT_EQ(n, 0);
    // The next two writes are cut to three bytes each without an error, so FMWrite has to go on by
    // itself: 3 + 3 + 2 = 8.
    FilesInjectWriteFaults(2, 3, 0);
    EXPECT_EQ(FMWrite(fd, 8, &n, "finished"), noErr);
    EXPECT_EQ(n, 8);
    FilesInjectWriteFaults(1, 3, ENOSPC);
    EXPECT_EQ(FMWrite(fd, 6, &n, "abcdef"), fDiskFull);
    EXPECT_EQ(n, 3);
    FMClose(fd);
    // Bytes that reached the file before a failure stay there: nothing from the first call, all
    // eight from the second and three from the third.
    EXPECT_EQ(Get("w.bin"), "finishedabc");
}

TEST_F(FileMgrTest, ReadOnlyFileRefusesWriting) {
    Put("ro.txt", "keep");
    ASSERT_TRUE(SetFileAttributesA("C:\\ro.txt", FILE_ATTRIBUTE_READONLY));
    FileRefnum fd = nullptr;
    // Every mode that can write is refused, including the truncating mode 3, and so is
    // FCreateAlways; the contents must survive all four attempts. Mode 1 still opens the file
    // below.
    for (int32_t mode : {0, 2, 3}) EXPECT_EQ(FMOpen(&fd, P({"C", "ro.txt"}), mode, 2), fNoPerm);
    EXPECT_EQ(FCreateAlways(&fd, P({"C", "ro.txt"}), 0, 0, 2, nullptr), fNoPerm);
    EXPECT_EQ(Get("ro.txt"), "keep");
    ASSERT_EQ(FMOpen(&fd, P({"C", "ro.txt"}), 1, 2), noErr);
    int32_t n = -1;
    // The file is writable neither by attribute nor by this open mode. The count is set to 0 on
    // this failure and does not keep its old -1.
    EXPECT_EQ(FMWrite(fd, 1, &n, "x"), fNoPerm);
    EXPECT_EQ(n, 0);
    FMClose(fd);
}

TEST_F(FileMgrTest, RangeLocksConflictBetweenOpeners) {
    Put("l.bin", std::string(100, 'l'));
    FileRefnum a = nullptr, b = nullptr;
    ASSERT_EQ(FMOpen(&a, P({"C", "l.bin"}), 0, 2), noErr);
    ASSERT_EQ(FMOpen(&b, P({"C", "l.bin"}), 1, 2), noErr);
    // Locks bytes 10 to 19. Both openers live in one process and still conflict, so a lock belongs
    // to the open file and not to the process.
    EXPECT_EQ(FLockOrUnlockRange(a, fStart, 10, 10, 1), noErr);
    EXPECT_EQ(FLockOrUnlockRange(b, fStart, 15, 1, 1), fNoPerm);
    // Offsets from the end are resolved against the size of 100: 100 - 90 = 10 falls into a's
    // range, while 100 - 80 = 20 lies just behind it.
    EXPECT_EQ(FLockOrUnlockRange(b, fEnd, -90, 5, 1), fNoPerm);  // 10..14
    EXPECT_EQ(FLockOrUnlockRange(b, fEnd, -80, 5, 1), noErr);    // 20..24
    EXPECT_EQ(FMSeek(a, 50, fStart), noErr);
    // The position is 50, and 50 - 30 = 20 is where b's lock begins.
    EXPECT_EQ(FLockOrUnlockRange(a, fCurrent, -30, 5, 1), fNoPerm);  // b holds 20..24
    EXPECT_EQ(FLockOrUnlockRange(a, 9, 10, 10, 0), mgArgErr);  // no such origin
    EXPECT_EQ(FLockOrUnlockRange(a, fStart, 10, 10, 0), noErr);
    // Byte 15 was refused to b above and is granted now, which shows that the unlock released a's
    // range.
    EXPECT_EQ(FLockOrUnlockRange(b, fStart, 15, 1, 1), noErr);
    EXPECT_EQ(FLockOrUnlockRange(a, fStart, 60, 5, 0), mgArgErr);  // not locked
    EXPECT_EQ(FLockOrUnlockRange(a, fStart, -5, 5, 1), mgArgErr);
    FMClose(b);
    FMClose(a);
}

TEST_F(FileMgrTest, PrintingToAnOpenFile) {
    FileRefnum fd = nullptr;
    ASSERT_EQ(FCreate(&fd, P({"C", "out.txt"}), 0, 0, 0, nullptr), noErr);
    FPrintf(fd, "n=%d\n", 42);
    FMClose(fd);
    EXPECT_EQ(Get("out.txt").substr(0, 4), "n=42");  // line ends are the printer's business
}

TEST(FileMgrErrors, KernelErrorsMapAsTabled) {
    // Code 0 and the unlisted 1234 both become fIOErr, so the result is an error even when no last
    // error is set. The errno table below differs in this: 0 gives noErr there.
    struct Case {
        DWORD os;
        MgErr mg;
    } cases[] = {{0, fIOErr},   {2, fNotFound},   {3, fNotFound}, {267, fNotFound}, {5, fNoPerm},
                 {32, fNoPerm}, {33, fNoPerm},    {8, mFullErr},  {80, fDupPath},   {183, fDupPath},
                 {87, mgArgErr}, {123, mgArgErr}, {158, mgArgErr}, {112, fDiskFull}, {39, fDiskFull},
                 {4, fTMFOpen}, {6, fIOErr},      {1234, fIOErr}};
    for (const Case& c : cases) {
        SetLastError(c.os);
        EXPECT_EQ(OSErrToMgErr(), c.mg) << c.os;
    }
}

TEST(FileMgrErrors, ErrnoMapsAsTabled) {
    // The last column is the result when the flag is 1. Only ENOENT changes with it, from
    // fNotFound to mgArgErr.
    struct Case {
        int e;
        MgErr mg, notFoundFlag;
    } cases[] = {{0, noErr, noErr},          {ENOENT, fNotFound, mgArgErr}, {EBADF, mgArgErr, mgArgErr},
                 {EINVAL, mgArgErr, mgArgErr}, {ENOMEM, mFullErr, mFullErr}, {EACCES, fNoPerm, fNoPerm},
                 {EEXIST, fDupPath, fDupPath}, {ENFILE, fTMFOpen, fTMFOpen}, {EMFILE, fTMFOpen, fTMFOpen},
                 {ENOSPC, fDiskFull, fDiskFull}, {ESPIPE, fEOF, fEOF},       {EIO, fIOErr, fIOErr}};
    for (const Case& c : cases) {
        errno = c.e;
        EXPECT_EQ(ErrnoToMgErr(0), c.mg) << c.e;
        // errno is set again because the first conversion and the check in between may have
        // changed it.
        errno = c.e;
        EXPECT_EQ(ErrnoToMgErr(1), c.notFoundFlag) << c.e;
    }
}

TEST(FileMgrStart, InitCreatesTheMutexAndRefnumsNeedTheEngine) {
    ASSERT_EQ(FMInit(), noErr);
    EXPECT_NE(FMMutex(), nullptr);
    FMExit();
    EXPECT_EQ(FMMutex(), nullptr);
    FileRefnum fd = reinterpret_cast<FileRefnum>(1);
    EXPECT_EQ(FRefNumToFD(5, &fd), mgArgErr);
    EXPECT_EQ(fd, nullptr);
    FMSetRefNumToFDHook([](uint32_t refnum, FileRefnum* out) -> MgErr {
        *out = reinterpret_cast<FileRefnum>(static_cast<uintptr_t>(refnum * 4));
        return noErr;
    });
    EXPECT_EQ(FRefNumToFD(5, &fd), noErr);
    EXPECT_EQ(fd, reinterpret_cast<FileRefnum>(20));
    // The hook is global, so it is removed again to keep later tests from getting made-up refnums.
    FMSetRefNumToFDHook(nullptr);
}

}  // namespace
