/*
 * Puts the managers into a known state for a test and supplies the conversions and child processes
 * the tests share. The recorder and the two allocation guards swap hooks or the zone allocator for
 * as long as they live, and the effect is process-wide. Their records and counters are file-level
 * variables, since the hooks are plain functions without a context. Objects of one kind therefore
 * share them and must not overlap, and NoMemory and CountedMemory displace each other's allocator.
 */
#include "tests/testsupport.h"

#include "mgsource/mgerrors.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "mgsource/config.h"
#include "mgsource/diag.h"
#include "mgsource/eventq.h"
#include "mgsource/memory.h"
#include "mgsource/mgstart.h"
#include "mgsource/occur.h"
#include "mgsource/pathmgr.h"
#include "mgsource/sinks_seam.h"
#include "platform/drive.h"
#include "platform/env.h"
#include "qvsource/exec/codeblock.h"
#include "qvsource/exec/dshdrhndl.h"
#include "qvsource/loader/apprecord.h"
#include "tests/codegen/codeblock_writer.h"
#include "tests/codegen/fixtures.h"

namespace {
std::mutex gLock;
std::vector<std::string> gReports;
std::vector<std::string> gLines;

void OnFatal(const char* report) {
    std::lock_guard<std::mutex> g(gLock);
    gReports.emplace_back(report);
}
void OnLine(const char* line) {
    std::lock_guard<std::mutex> g(gLock);
    gLines.emplace_back(line);
}
}  // namespace

// Old records go first, and printing is switched on last, so that the line hook is already in
// place when the first line is printed.
ReportRecorder::ReportRecorder() {
    Clear();
    DBSetFatalHook(OnFatal);
    DBSetLineHook(OnLine);
    DBSetDebugPrinting(1);
}

ReportRecorder::~ReportRecorder() {
    DBSetDebugPrinting(0);
    DBSetLineHook(nullptr);
    DBSetFatalHook(nullptr);
}

int ReportRecorder::Reports() const {
    std::lock_guard<std::mutex> g(gLock);
    return static_cast<int>(gReports.size());
}

std::vector<std::string> ReportRecorder::ReportTexts() const {
    std::lock_guard<std::mutex> g(gLock);
    return gReports;
}

std::vector<std::string> ReportRecorder::Lines() const {
    std::lock_guard<std::mutex> g(gLock);
    return gLines;
}

// Searches under one lock instead of calling ReportTexts and Lines, which take the same
// non-recursive mutex and would deadlock here.
bool ReportRecorder::Saw(const std::string& text) const {
    std::lock_guard<std::mutex> g(gLock);
    for (auto& r : gReports)
        if (r.find(text) != std::string::npos) return true;
    for (auto& l : gLines)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

void ReportRecorder::Clear() {
    std::lock_guard<std::mutex> g(gLock);
    gReports.clear();
    gLines.clear();
}

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "rtcore-test-XXXXXX").string();
    // mkdtemp fills in the X's inside tmpl itself and answers null on failure, which leaves path_
    // empty; the destructor then removes nothing.
    char* p = mkdtemp(tmpl.data());
    path_ = p ? p : "";
}

TempDir::~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

void BoardFolderTest::SetUp() {
    ASSERT_TRUE(DriveSetRoot(tmp_.Path().c_str()));
    // The temporary folder may be reached through a symbolic link; canonical gives the real path.
    root_ = std::filesystem::canonical(tmp_.Path()).string();
    EnvClear();
}

void BoardFolderTest::TearDown() { EnvClear(); }

void BoardFolderTest::Put(const std::string& rel, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(root_ + "/" + rel).parent_path());
    std::ofstream(root_ + "/" + rel, std::ios::binary) << text;
}

std::string BoardFolderTest::Get(const std::string& rel) {
    std::ifstream in(root_ + "/" + rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void BoardFolderTest::PutPrefs(const std::string& lines) {
    Put("tb-rt.ini", "[qvrt]\n" + lines);
    // The record outlives a single test, so it is set up only while it has no name.
    if (!gAppRecord.name) AppSetup(&gAppRecord, "rtcore");
    CfgSetupPrefFile();
}

void BoardFolderTest::PutEngineFile(const std::string& hostPath) {
    std::filesystem::create_directories(root_ + "/tb-rt/system");
    std::filesystem::copy_file(hostPath, root_ + "/tb-rt/system/qvapp.rsc",
                               std::filesystem::copy_options::overwrite_existing);
}

std::string BuiltEngineFile() { return RTCORE_QVAPP; }
std::string SourceDir() { return RTCORE_SOURCE_DIR; }

bool RunVifile(const std::string& command, const std::string& description, const std::string& out,
               const std::string& sw) {
    std::string cmd = "python3 '" + SourceDir() + "/tools/vifile' " + command + " '" + description + "' '" + out + "'";
    if (!sw.empty()) cmd += " --switch '" + sw + "'";
    int status = -1;
    // Error output is folded into the text that is dropped here; only the wait status counts, and
    // 0 means a normal exit with code 0.
    RunCommand(cmd + " 2>&1", &status);
    return status == 0;
}

namespace {
std::atomic<int> gAllocsLeft{0};
}  // namespace

NoMemory::NoMemory(int succeed, bool newToo) {
    // fetch_sub answers the value before the subtraction: with succeed = 2 the calls see 2 and 1
    // and go through, then 0 and below, and fail. The table is static because its address is
    // handed to the memory manager.
    static const MemAllocator failing = {
        [](size_t n) -> void* { return gAllocsLeft.fetch_sub(1) > 0 ? malloc(n) : nullptr; },
        [](void* p, size_t n) -> void* { return gAllocsLeft.fetch_sub(1) > 0 ? realloc(p, n) : nullptr; }, free};
    gAllocsLeft = succeed;
    MemSetAllocator(&failing);
    if (newToo) SinksSetNewBudget(&gAllocsLeft);
}

NoMemory::~NoMemory() {
    SinksSetNewBudget(nullptr);
    MemSetAllocator(nullptr);
    MemClearFull();
}

std::string ReadHostFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string RunCommand(const std::string& cmd, int* status) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) {
        *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    *status = pclose(p);
    return out;
}

bool HavePython() {
    // Static, so the shell is started once per process however many tests ask.
    static const bool have = system("python3 -c '' >/dev/null 2>&1") == 0;
    return have;
}

double ThreadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

namespace {
std::atomic<int> gCountedLeft{-1};
std::atomic<int> gCountedLive{0};
std::atomic<size_t> gCountedLargest{0};
// Keeps the maximum without a lock: a failed exchange reloads seen, and the loop ends once another
// thread has stored something as large.
void NoteRequest(size_t n) {
    size_t seen = gCountedLargest.load();
    while (n > seen && !gCountedLargest.compare_exchange_weak(seen, n)) {
    }
}
// Stops at 0 instead of counting on, because a negative value means no limit. With succeed = 1 the
// first call takes 1 to 0 and every later one is refused at 0.
bool CountedSpend() {
    int left = gCountedLeft.load();
    while (left >= 0) {
        if (left == 0) return false;
        if (gCountedLeft.compare_exchange_weak(left, left - 1)) return true;
    }
    return true;
}
}  // namespace

CountedMemory::CountedMemory(int succeed) {
    static const MemAllocator counted = {
        [](size_t n) -> void* {
            NoteRequest(n);
            void* p = CountedSpend() ? malloc(n) : nullptr;
            if (p) ++gCountedLive;
            return p;
        },
        [](void* p, size_t n) -> void* {
            // A reallocation spends from the budget but leaves the live count alone, since the
            // block stays one block. The size is noted even when the request is then refused.
            NoteRequest(n);
            return CountedSpend() ? realloc(p, n) : nullptr;
        },
        [](void* p) {
            if (p) --gCountedLive;
            free(p);
        }};
    gCountedLeft = succeed;
    gCountedLive = 0;
    gCountedLargest = 0;
    MemSetAllocator(&counted);
}

CountedMemory::~CountedMemory() {
    MemSetAllocator(nullptr);
    MemClearFull();
}

int CountedMemory::Live() const { return gCountedLive.load(); }
size_t CountedMemory::Largest() const { return gCountedLargest.load(); }

bool EndsInChild(const std::function<void()>& fn, int seconds) {
    // Text still buffered would be copied into the child by the fork and could come out twice.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        fn();
        // _exit skips the exit handlers and static destructors copied from the parent. The code is
        // 0 whenever fn returns, so an EXPECT that fails inside fn does not show in the result.
        _exit(0);
    }
    int status = 0;
    // Polls every 10 ms, 100 times per second allowed: 30 s are 3000 tries.
    for (int waited = 0; waited < seconds * 100; ++waited) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (r < 0) return false;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return false;
}

// Four saved registers and the return address take 20 bytes, so out, the fourth argument, is at
// 32(%esp). Each push moves the stack by 4, so the same offset then reaches ds, qe and code in
// turn, and out ends up at 12(%esp). The moves after the call do not alter the flags, so pushfl
// still stores what CallChunk left; the addl that drops the arguments must stay behind it.
__asm__(R"(
        .text
        .globl  CallChunkKeeps
        .type   CallChunkKeeps, @function
CallChunkKeeps:
        pushl   %ebp
        pushl   %ebx
        pushl   %esi
        pushl   %edi
        pushl   32(%esp)
        pushl   32(%esp)
        pushl   32(%esp)
        pushl   32(%esp)
        movl    12(%esp), %eax
        movl    %esp, 20(%eax)
        movl    $0x11111111, %ebx
        movl    $0x22222222, %esi
        movl    $0x33333333, %edi
        movl    $0x44444444, %ebp
        call    CallChunk
        movl    12(%esp), %ecx
        movl    %esp, 24(%ecx)
        movl    %ebx, 0(%ecx)
        movl    %esi, 4(%ecx)
        movl    %edi, 8(%ecx)
        movl    %ebp, 12(%ecx)
        movl    %eax, 16(%ecx)
        pushfl
        popl    %edx
        movl    %edx, 28(%ecx)
        addl    $16, %esp
        popl    %edi
        popl    %esi
        popl    %ebx
        popl    %ebp
        ret
        .size   CallChunkKeeps, . - CallChunkKeeps
)");

void RunGeneratedChunk(const codegen::Emitter& e, codegen::Label chunk, uint32_t* out, uint32_t* dsAddress) {
    using namespace codegen;
    Block b = BuildBlock(e, Label());
    UHandle code = DSHNewHandle(static_cast<int32_t>(b.size));
    ASSERT_NE(code, nullptr);
    memcpy(*code, b.bytes.data(), b.size);
    std::vector<uint8_t> viRecord(vi::kSize), dsMem(ds::kFixtureSize);
    BuildInstrument(viRecord.data(), {});
    Instrument* viPtr = reinterpret_cast<Instrument*>(viRecord.data());
    // The data space receives the address of the local viPtr, not the record's own, so it is
    // usable only until this function returns.
    BuildDataSpace(dsMem.data(), ds::kFixtureSize,
                   {0, 0, 0, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&viPtr)), 0, 0, 0});
    VIDataSpace* ds = reinterpret_cast<VIDataSpace*>(dsMem.data());
    if (dsAddress) *dsAddress = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ds));
    BindCodeBlock(code, ds);
    // Flags still 0 after binding count as success. EXPECT is used so that a failure still reaches
    // the disposal below; the chunk is then not run and out stays unwritten.
    EXPECT_EQ(viPtr->flags, 0u) << "the block did not bind";
    if (viPtr->flags == 0) CallChunkKeeps(*code + b.LabelOffset(chunk), &ds->topQE, ds, out);
    DSHDisposeHandle(code);
}

std::string HexText(const std::string& bytes) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

std::string HexBytes(const std::string& hex) {
    std::string out;
    // Takes whole pairs only, so a last odd digit is dropped: "abc" gives the single byte 0xab.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

LStrHandle NewTestLStr(const std::string& text, int32_t blockSize) {
    int32_t n = static_cast<int32_t>(text.size());
    // The 4 extra bytes hold the count: "abc" gets a block of 7. A blockSize given by the caller
    // must be at least that, because the whole text is copied regardless.
    LStrHandle h = reinterpret_cast<LStrHandle>(DSNewHClr(blockSize < 0 ? n + 4 : blockSize));
    (*h)->cnt = n;
    memcpy((*h)->str, text.data(), text.size());
    return h;
}

std::string TestLStrText(LStrHandle h) {
    return h ? std::string(reinterpret_cast<const char*>((*h)->str), static_cast<size_t>((*h)->cnt)) : std::string();
}

MgErr ReadByteSource(void* dst, int32_t count, void* context) {
    ByteSource* s = static_cast<ByteSource*>(context);
    // With 10 bytes and at = 8, a count of 3 would reach 11 and fails, leaving at on 8. A null dst
    // passes over the bytes without copying them.
    if (count < 0 || s->at + static_cast<size_t>(count) > s->bytes.size()) return fEOF;
    if (dst) memcpy(dst, s->bytes.data() + s->at, static_cast<size_t>(count));
    s->at += static_cast<size_t>(count);
    return noErr;
}

std::string TestPathText(Path p) {
    LStrHandle s = nullptr;
    std::string out;
    if (p && FPathToDSString(p, &s) == noErr && s) out.assign(reinterpret_cast<char*>((*s)->str), (*s)->cnt);
    DSDisposeHandle(reinterpret_cast<UHandle>(s));
    return out;
}

MgErr StartEventManagers(WEventHandler defaultWindowHandler) {
    // Runs in list order and stops at the first error, before start-up is declared done. The plus
    // turns the lambda into a function pointer, so that the list has one element type.
    for (MgErr (*init)() : {+[] { return WEventQInit(1); }, OccurInit, WTimerInit, WInit})
        if (MgErr err = init()) return err;
    if (defaultWindowHandler) WSetEventHandler(WDefaultRef(), defaultWindowHandler);
    MgStartupDone(noErr);
    return noErr;
}
