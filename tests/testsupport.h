// Shared helpers of the tests: a recorder of the managers' reports and
// printed lines, and a temporary folder per test.
#pragma once
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "mgsource/mainloop.h"

// While one lives, every DBAssert/DBMgErr report is recorded instead of
// running the fatal path, and every printed debug line is kept (debug
// printing is switched on for its lifetime).
class ReportRecorder {
  public:
    ReportRecorder();
    ~ReportRecorder();
    ReportRecorder(const ReportRecorder&) = delete;
    ReportRecorder& operator=(const ReportRecorder&) = delete;

    int Reports() const;
    std::vector<std::string> ReportTexts() const;
    std::vector<std::string> Lines() const;
    // Whether some report or printed line contains the text.
    bool Saw(const std::string& text) const;
    void Clear();
};

// Every allocation and reallocation of the memory zones fails while one
// lives, after the first `succeed` of them; frees still free. The
// out-of-memory record is cleared afterwards. With kNoMemoryNewToo,
// operator new counts against the same budget and fails too (keep test
// macros out of its lifetime: they allocate).
constexpr bool kNoMemoryNewToo = true;
class NoMemory {
  public:
    explicit NoMemory(int succeed = 0, bool newToo = false);
    ~NoMemory();
    NoMemory(const NoMemory&) = delete;
    NoMemory& operator=(const NoMemory&) = delete;
};

// A four-character code in reading order from its text, and back.
inline uint32_t FourCC(const char* s) {
    uint32_t t;
    memcpy(&t, s, 4);
    return t;
}
inline std::string FourCCText(uint32_t t) { return std::string(reinterpret_cast<const char*>(&t), 4); }

// A whole file of the host's file system; empty when it cannot be read.
std::string ReadHostFile(const std::string& path);
// Runs a shell command and returns what it wrote to standard output;
// *status is the command's wait status (-1 when it could not start).
std::string RunCommand(const std::string& cmd, int* status);
// Whether python3 runs here (tests against the independent tools skip
// without it).
bool HavePython();

// The processor time the calling thread has used, in seconds. Bounds on the
// work an input from outside costs are checked against it: a loaded machine
// stretches the time on the clock, not the thread's own.
double ThreadCpuSeconds();

// Calls `probe` (which keeps its own reading) between two readings of a
// clock in nanoseconds, again until the two lie within gapNs of each other,
// and answers the clock's time midway: a thread preempted between the two
// clocks does not pass for clocks that run apart. After 30 s of misses it
// keeps the last try.
template <class Clock, class Probe>
uint64_t ReadAtOneMoment(Clock clockNs, Probe probe, uint64_t gapNs) {
    uint64_t giveUp = static_cast<uint64_t>(clockNs()) + 30000000000ull;
    for (;;) {
        uint64_t before = static_cast<uint64_t>(clockNs());
        probe();
        uint64_t after = static_cast<uint64_t>(clockNs());
        if (after - before < gapNs || after > giveUp) return before + (after - before) / 2;
    }
}
// The engine resource file the build writes from qvsource/loader/qvapp.json.
std::string BuiltEngineFile();
// Runs the test-file writer (tools/vifile) with a command, a description and
// an output file, and a switch when one is given; whether it succeeded.
bool RunVifile(const std::string& command, const std::string& description, const std::string& out,
               const std::string& sw = "");
// The source tree's folder (tools/, qvsource/, ...).
std::string SourceDir();

// A fresh folder under the system's temporary folder, removed afterwards.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    const std::string& Path() const { return path_; }

  private:
    std::string path_;
};

#include <gtest/gtest.h>

// A test whose drive "C:" is a fresh temporary folder (root_ is its real
// path), with an empty emulated environment before and after.
class BoardFolderTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    // A file of the board folder, by its real relative name.
    void Put(const std::string& rel, const std::string& text);
    std::string Get(const std::string& rel);
    // Writes the preference file "tb-rt.ini" with these lines (each ending
    // in "\n") under the application's section "[qvrt]", and points the
    // configuration values at it as start-up does.
    void PutPrefs(const std::string& lines);
    // Installs a resource file as the engine resource file
    // C:\tb-rt\system\qvapp.rsc (by default the one the build writes).
    void PutEngineFile(const std::string& hostPath = BuiltEngineFile());

    TempDir tmp_;
    std::string root_;
};

// While one lives, the memory zones' blocks are counted: allocations that
// succeed add one, frees take one away, so that a failed call can be shown
// to leave nothing. After the first `succeed` allocations every further one
// fails (-1: none fails). Free under it only what was made under it.
class CountedMemory {
  public:
    explicit CountedMemory(int succeed = -1);
    ~CountedMemory();
    CountedMemory(const CountedMemory&) = delete;
    CountedMemory& operator=(const CountedMemory&) = delete;
    int Live() const;
    // The largest block asked for (made or not) under it.
    size_t Largest() const;
};

// Runs fn in a child process (a fork of this one) and waits for it to end:
// false when it ended otherwise than by returning, or had not ended after
// `seconds` (it is then killed). Shows that work which could hang ends,
// without timing it: run it here first, then check its results in the
// test's own process.
bool EndsInChild(const std::function<void()>& fn, int seconds = 30);

// Calls CallChunk(code, qe, ds) (qvsource/exec/kernel.h) with EBX, ESI, EDI
// and EBP holding kChunkCallerMarks, and stores in out what they hold
// afterwards (out[0..3]), the result (out[4]), ESP before and after the
// call (out[5], out[6]) and EFLAGS after it (out[7]).
struct QElement;
struct VIDataSpace;
extern "C" void CallChunkKeeps(const void* code, QElement* qe, VIDataSpace* ds, uint32_t* out);
constexpr uint32_t kChunkCallerMarks[4] = {0x11111111, 0x22222222, 0x33333333, 0x44444444};

// Builds the code of `e` into a block (no init entry), binds it to a data
// space of the generator's fixture, runs the chunk at `chunk` through
// CallChunkKeeps (out as there) and frees the block. *dsAddress, when
// given, receives the data space's address: the EBP the chunk ran with.
namespace codegen {
class Emitter;
struct Label;
}  // namespace codegen
void RunGeneratedChunk(const codegen::Emitter& e, codegen::Label chunk, uint32_t* out, uint32_t* dsAddress = nullptr);

// Bytes as lower-case hexadecimal text, and such text back to bytes.
std::string HexText(const std::string& bytes);
std::string HexBytes(const std::string& hex);

// A DS string handle holding text, in a block of blockSize bytes (-1:
// exactly count + 4); and the text of one (empty for null).
#include "mgsource/mgtypes.h"
LStrHandle NewTestLStr(const std::string& text, int32_t blockSize = -1);
std::string TestLStrText(LStrHandle h);
// A path's native text ("" for null or a path without text).
std::string TestPathText(Path p);

// A read routine over a byte vector, as the readers that pull their bytes
// take it; a read past the end fails with fEOF and moves nothing.
struct ByteSource {
    std::vector<uint8_t> bytes;
    size_t at = 0;
};
MgErr ReadByteSource(void* dst, int32_t count, void* context);

// The event queue, occurrences, timers and windows started as the
// managers' start-up starts them, and the start-up declared done; with a
// handler, the default window's events go to it. The first error, else 0.
MgErr StartEventManagers(WEventHandler defaultWindowHandler = nullptr);
