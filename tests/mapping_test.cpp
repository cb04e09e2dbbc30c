// File mappings of the platform layer and the fault frames that make a
// read of a view survivable when its file shrinks.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/files.h"
#include "platform/mapping.h"
#include "platform/signals.h"
#include "tests/testsupport.h"

namespace fs = std::filesystem;

namespace {

// Maps real files through the Win32-style calls and checks the views, the refusals with their
// error codes, and reads that fault. Each test writes its files with Put, opens them by their C:
// path, creates a mapping from the file handle and then views from the mapping. A view holds on to
// what it needs, so both handles may be closed before it is read, but it must be unmapped itself.
// The last test shortens the file on disk under a live view to provoke the faults.
class MappingTest : public BoardFolderTest {
  protected:
    // OPEN_EXISTING does not create files, so the test must have written the file with Put first.
    HANDLE Open(const char* name, DWORD access) {
        return CreateFileA(name, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    }
};

TEST_F(MappingTest, AViewShowsTheFileAndOutlivesItsHandles) {
    // Longer than 65536 bytes, so that a second view can start at that offset, which is a multiple
    // of the 64 KB a view offset has to be aligned to.
    std::string text(70000, 'm');
    text[65536] = 'X';
    Put("f.bin", text);
    HANDLE file = Open("C:\\f.bin", GENERIC_READ);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    HANDLE mapping = CreateFileMappingA(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    ASSERT_NE(mapping, nullptr);
    const char* view = static_cast<const char*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    // Offset 65536 is where the X was put, so tail[0] shows whether the offset was applied.
    const char* tail = static_cast<const char*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 65536, 10));
    ASSERT_NE(tail, nullptr);
    EXPECT_TRUE(CloseHandle(mapping));
    EXPECT_TRUE(CloseHandle(file));
    EXPECT_EQ(std::string(view, text.size()), text);
    EXPECT_EQ(tail[0], 'X');
    EXPECT_TRUE(UnmapViewOfFile(view));
    EXPECT_TRUE(UnmapViewOfFile(tail));
    // The first unmap ended the view, so the same address no longer names one.
    EXPECT_FALSE(UnmapViewOfFile(view));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
}

TEST_F(MappingTest, WhatCannotBeMapped) {
    Put("empty.bin", "");
    Put("f.bin", "some bytes");
    HANDLE empty = Open("C:\\empty.bin", GENERIC_READ);
    // Size 0 asks for the whole file, and an empty file has nothing to map.
    EXPECT_EQ(CreateFileMappingA(empty, nullptr, PAGE_READONLY, 0, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_INVALID);
    HANDLE file = Open("C:\\f.bin", GENERIC_READ);
    EXPECT_EQ(CreateFileMappingA(file, nullptr, 0x04 /* read-write */, 0, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(CreateFileMappingA(file, nullptr, PAGE_READONLY, 0, 0, "named"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    // The file has 10 bytes, and a read-only mapping of 100 cannot make it grow.
    EXPECT_EQ(CreateFileMappingA(file, nullptr, PAGE_READONLY, 0, 100, nullptr), nullptr);  // past the end
    EXPECT_EQ(CreateFileMappingA(nullptr, nullptr, PAGE_READONLY, 0, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    HANDLE mapping = CreateFileMappingA(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    ASSERT_NE(mapping, nullptr);
    // Offset 100 is refused because it is not a multiple of the 64 KB granularity.
    EXPECT_EQ(MapViewOfFile(mapping, FILE_MAP_READ, 0, 100, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MAPPED_ALIGNMENT);
    // One byte more than the 10 the mapping covers.
    EXPECT_EQ(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 11), nullptr);
    EXPECT_EQ(MapViewOfFile(file, FILE_MAP_READ, 0, 0, 0), nullptr);  // not a mapping
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseHandle(mapping);
    CloseHandle(file);
    CloseHandle(empty);
}

// A file cut short under its view: the pages past its new end fault, and a
// guarded copy reports it instead; the thread goes on and can fault again.
TEST_F(MappingTest, AGuardedCopySurvivesAFileThatShrank) {
    Put("f.bin", std::string(3 * 4096, 'g'));
    HANDLE file = Open("C:\\f.bin", GENERIC_READ);
    HANDLE mapping = CreateFileMappingA(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    const uint8_t* view = static_cast<const uint8_t*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    CloseHandle(mapping);
    CloseHandle(file);
    // Shortened only after the view exists: page 0 keeps its file data, while touching pages 1 and
    // 2 now raises SIGBUS.
    fs::resize_file(root_ + "/f.bin", 4096);
    uint8_t buf[4096];
    EXPECT_TRUE(SignalsGuardedCopy(buf, view, 4096));
    EXPECT_EQ(buf[4095], 'g');
    // Repeated because a signal left blocked after the first fault would make the second one
    // fatal.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(SignalsGuardedCopy(buf, view + 4096, 100));
    // On another thread as well, and frames nest.
    std::thread([&]() {
        // The thread can use buf without a lock, since the main thread does nothing but wait in
        // join.
        EXPECT_FALSE(SignalsGuardedCopy(buf, view + 8192, 10));
        int inner = 0;
        struct Ctx {
            const uint8_t* p;
            int* inner;
        } c = {view, &inner};
        // The callback is a plain function pointer, so its data goes through the void pointer. The
        // inner guarded copy faults and returns false, and the outer frame must still be in force
        // afterwards.
        int outer = SignalsRunInFrame(
            [](void* a) {
                Ctx* x = static_cast<Ctx*>(a);
                uint8_t b[4];
                *x->inner = SignalsGuardedCopy(b, x->p + 8192, 4) ? 0 : 1;
                // Byte 9000 lies in page 2 (8192 to 12287), which the file lost. The volatile read
                // keeps the compiler from dropping an unused load, and the fault makes the outer
                // frame return SIGBUS.
                volatile uint8_t v = x->p[9000];  // outside the inner frame
                (void)v;
            },
            &c);
        EXPECT_EQ(inner, 1);
        EXPECT_EQ(outer, SIGBUS);
    }).join();
    EXPECT_TRUE(UnmapViewOfFile(view));
}

}  // namespace
