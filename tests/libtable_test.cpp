// The library table: libraries loaded from memory, unnamed images under
// temporary names, the PATH search, and libraries fetched from a host that
// the test plays.
#include "mgsource/libtable.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "mgsource/memory.h"
#include "platform/drive.h"
#include "platform/env.h"
#include "platform/files.h"
#include "qvsource/host/hostlink.h"
#include "mgsource/resource.h"
#include "qvsource/loader/path.h"
#include "qvsource/loader/qvinit.h"
#include "qvsource/loader/qvinit_seam.h"
#include "tests/testsupport.h"

namespace {

// The bytes come from the folder of built test libraries on the host, so a test can hand an image
// to the loader without any file on the emulated drive.
std::string LibBytes(const char* name) { return ReadHostFile(std::string(RTCORE_TEST_LIBS) + "/" + name); }

// F has to state the export's real signature and calling convention, since the cast checks
// neither.
template <class F>
F Proc(HMODULE m, const char* name) {
    return ProcAs<F>(GetProcAddress(m, name));
}

// The buffer starts as an empty string, so a query that writes nothing gives "" and the comparison
// fails with a readable message.
std::string ModuleFile(HMODULE m) {
    char name[261] = "";
    GetModuleFileNameA(m, name, sizeof name);
    return name;
}

struct LogLine {
    int32_t words[4];
    std::string text;
};
// Copies the entries in index order, oldest first: a load's start entry comes before its result,
// and back() is the latest event.
std::vector<LogLine> DownloadLog() {
    std::vector<LogLine> out;
    for (int32_t i = 0; i < RQVDownloadLogCount(); ++i) {
        LogLine l;
        char text[300];
        RQVDownloadLogEntry(i, l.words, text, sizeof text);
        l.text = text;
        out.push_back(l);
    }
    return out;
}

// The host at the other end of the link: it answers each library request
// with the image it holds for that file name (none: size 0).
struct FakeHost {
    // These members are static because the link takes plain function pointers. They outlive a
    // single test, so SetUp clears the requests, the image and the pending flag.
    static inline std::vector<std::pair<std::string, std::string>> requests;
    static inline std::string image;
    static inline int32_t attributes = 0x20;
    static inline bool pending = false;
    // Records the request without answering it. The reply waits for Read, so the code under test
    // has to go through its own wait for the link.
    static MgErr Send(const char* fullName, const char* target) {
        requests.emplace_back(fullName, target);
        pending = true;
        return noErr;
    }
    // Plays one turn of the link's read. With no request outstanding it leaves readState alone, so
    // a reply is delivered once per request.
    static void Read() {
        if (!pending) return;
        pending = false;
        // The message is the fixed head followed directly by the image. The vector zero-fills it,
        // so head fields not set below are 0.
        std::vector<uint8_t> msg(kDllImageMsgHead + image.size());
        DllImageMsg* m = reinterpret_cast<DllImageMsg*>(msg.data());
        // The reply repeats the names of the latest request. snprintf keeps them within their
        // fields and terminated, which DllImageMsgValid demands.
        snprintf(m->fullName, sizeof m->fullName, "%s", requests.back().first.c_str());
        snprintf(m->targetFile, sizeof m->targetFile, "%s", requests.back().second.c_str());
        // An empty image gives size 0, which the receiver reports as not found at the host.
        m->size = static_cast<int32_t>(image.size());
        m->attributes = attributes;
        memcpy(msg.data() + kDllImageMsgHead, image.data(), image.size());
        RQVHandleDLLImage(msg.data(), static_cast<uint32_t>(msg.size()));
        gRQVConn->readState = 1;  // the read is complete
    }
};
const HostLinkFake kFake = {FakeHost::Send, FakeHost::Read};

// Gives each test an emulated drive with a C:\temp folder, an empty library table and an empty
// download log. There is no host until a test calls ConnectHost.
class LibTableTest : public BoardFolderTest {
  protected:
    void SetUp() override {
        BoardFolderTest::SetUp();
        ASSERT_TRUE(CreateDirectoryA("C:\\temp", nullptr));
        SetEnvironmentVariableA("TMPDIR", "C:\\temp");
        // The table and the log are process-wide. Without the reset, the temporary names would not
        // start at qvrt0 and log indexes would depend on the tests run before.
        LibTableResetForTest();
        RQVDownloadLogClear();
        FakeHost::requests.clear();
        FakeHost::image.clear();
        FakeHost::pending = false;
    }
    void TearDown() override {
        // gRQVConn may point at conn_, a member of this fixture, so the globals must let go of it
        // before the object is destroyed.
        HostLinkSetFake(nullptr);
        gRQVConn = nullptr;
        gRQVConnState = 0;
        gRQVDisconnectErr = 0;
        BoardFolderTest::TearDown();
    }
    void ConnectHost() {
        conn_ = {1, 0};
        gRQVConn = &conn_;
        gRQVConnState = 3;
        gRQVDisconnectErr = 0;
        HostLinkSetFake(&kFake);
    }
    // Counts regular files only: the C:\temp folder made by SetUp does not count, and 0 means that
    // a load left nothing behind.
    size_t DriveFiles() {
        size_t n = 0;
        for (auto& e : std::filesystem::recursive_directory_iterator(root_))
            if (e.is_regular_file()) ++n;
        return n;
    }
    FPProtoSrvrConnection conn_ = {1, 0};
    ReportRecorder rec_;
};

TEST_F(LibTableTest, NamedImageLoadsFromMemoryAndIsLogged) {
    std::string bytes = LibBytes("addon.dll");
    HMODULE m = PharLapLoadLibrary("c:\\anywhere\\addon.dll", bytes.data(), static_cast<uint32_t>(bytes.size()));
    ASSERT_NE(m, nullptr) << GetLastError();
    // The module is known by its bare file name; the folder in the requested path is dropped.
    EXPECT_EQ(ModuleFile(m), "addon.dll");
    EXPECT_EQ(Proc<int32_t (*)(const char*)>(m, "addon_bind")("qvrt.dll"), 0);
    EXPECT_EQ(Proc<int32_t (*)()>(m, "addon_exercise")(), 0);
    // The memory file lived for the load only, and nothing reached the drive.
    EXPECT_EQ(DllTableCount(), 0);
    EXPECT_FALSE(DllLoadInProgress());
    EXPECT_EQ(DriveFiles(), 0u);
    EXPECT_TRUE(rec_.Saw("Loading CIN :addon.dll ..."));
    auto log = DownloadLog();
    ASSERT_EQ(log.size(), 2u);
    // The two entries differ in their third word: 1 when the load starts, 2 once it has succeeded
    // and the handle is known.
    EXPECT_EQ(std::vector<int32_t>(log[0].words, log[0].words + 4), (std::vector<int32_t>{2, 0, 1, 2}));
    EXPECT_EQ(log[0].text, "c:\\anywhere\\addon.dll");
    EXPECT_EQ(std::vector<int32_t>(log[1].words, log[1].words + 4), (std::vector<int32_t>{2, 0, 2, 2}));
    char handle[64];
    snprintf(handle, sizeof handle, "c:\\anywhere\\addon.dll; Handle=%lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(m)));
    EXPECT_EQ(log[1].text, handle);
    FreeLibrary(m);
}

// A null name and an empty one both count as unnamed. Each load takes the next number, so the same
// bytes loaded twice give two separate modules, qvrt0 and qvrt1.
TEST_F(LibTableTest, UnnamedImagesTakeTemporaryNames) {
    std::string bytes = LibBytes("helper.dll");
    HMODULE a = PharLapLoadLibrary(nullptr, bytes.data(), static_cast<uint32_t>(bytes.size()));
    HMODULE b = PharLapLoadLibrary("", bytes.data(), static_cast<uint32_t>(bytes.size()));
    ASSERT_TRUE(a && b);
    EXPECT_NE(a, b);
    EXPECT_EQ(ModuleFile(a), "C:\\temp\\qvrt0.dll");
    EXPECT_EQ(ModuleFile(b), "C:\\temp\\qvrt1.dll");
    EXPECT_EQ(Proc<int (*)()>(b, "helper_value")(), 1234);
    EXPECT_EQ(DriveFiles(), 0u);
    FreeLibrary(a);
    FreeLibrary(b);
    // Without an image there is nothing to load.
    SetLastError(0);
    EXPECT_EQ(PharLapLoadLibrary(nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    auto log = DownloadLog();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(std::vector<int32_t>(log.back().words, log.back().words + 4), (std::vector<int32_t>{1, 0, 4, 2}));
}

// Once start-up has set the engine's temporary folder (configuration key
// 1), unnamed images go there.
TEST_F(LibTableTest, UnnamedImagesGoToTheTemporaryFolderOfStartUp) {
    ASSERT_EQ(RInit(), noErr);
    PutEngineFile();
    // The file is there to bring the folder C:\mytemp into being, which the preference below
    // names.
    Put("mytemp/x", "");
    PutPrefs("tempDir=C:\\mytemp\n");
    RsrcRefnum file = 0;
    int32_t opened = 0;
    // The engine file and the preferences have to be in place before this, as the steps that
    // follow take the temporary folder from them.
    ASSERT_EQ(OpenEngineResourceFile(&file, &opened), noErr);
    RQVInitTempDir();
    ASSERT_EQ(QVInitFolderSteps(), noErr);
    std::string bytes = LibBytes("helper.dll");
    HMODULE m = PharLapLoadLibrary(nullptr, bytes.data(), static_cast<uint32_t>(bytes.size()));
    ASSERT_NE(m, nullptr);
    // A prefix check: the number after "qvrt" is left open.
    EXPECT_EQ(ModuleFile(m).rfind("C:\\mytemp\\qvrt", 0), 0u) << ModuleFile(m);
    FreeLibrary(m);
    DisposeFolderCaches();
    DisposeStandardFolders();
    CloseEngineResourceFiles();
    RExit();
}

// With no image the load turns to the drive, where the file is stored under its short name:
// "averylongname" is cut to its first eight characters, "averylon".
TEST_F(LibTableTest, NamedLoadLooksForTheShortName) {
    Put("averylon.dll", LibBytes("helper.dll"));
    HMODULE m = PharLapLoadLibrary("c:\\lib\\averylongname.dll", nullptr, 0);
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(rec_.Saw("Loading DLL :averylon.dll ..."));
    EXPECT_EQ(ModuleFile(m), "C:\\averylon.dll");
    FreeLibrary(m);
}

// The name is split at its last dot, the stem cut to 8 characters and the extension to 3:
// "a.b.longername.dllx" gives "a.b.long" and "dll". A name without a dot is just cut to 8.
TEST(LibTable, ShortFileNameAndFileNamePart) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"short.dll", "short.dll"},   {"averylongname.dll", "averylon.dll"}, {"twelve12.dll", "twelve12.dll"},
                 {"thirteen1.dll", "thirteen.dll"}, {"a.b.longername.dllx", "a.b.long.dll"}, {"nodotatallhere", "nodotata"}};
    for (auto& c : cases) {
        char out[300];
        // Filling the buffer with 'x' makes a missing terminator show up in the comparison.
        memset(out, 'x', sizeof out);
        ShortFileName(out, c.in);
        EXPECT_STREQ(out, c.out) << c.in;
    }
    EXPECT_STREQ(FileNamePart("c:\\lib\\x.dll"), "x.dll");
    EXPECT_STREQ(FileNamePart("c:x.dll"), "x.dll");
    EXPECT_STREQ(FileNamePart("a/b/x.dll"), "x.dll");
    EXPECT_STREQ(FileNamePart("x.dll"), "x.dll");
}

TEST_F(LibTableTest, PathSearchRemembersItsAnswer) {
    Put("bin/x.dll", "x");
    Put("lib/x.dll", "x");
    SetEnvironmentVariableA("PATH", "C:\\bin;D:\\lib\\");
    char found[300] = "";
    // Both folders of PATH are candidates, and the first one in PATH order wins.
    EXPECT_TRUE(SearchPathForFile("x.dll", found, sizeof found));
    EXPECT_STREQ(found, "C:\\bin\\x.dll");
    // With the file gone, a fresh search could not answer C:\bin, so the next result must be the
    // remembered one. It also shows that the folder in the request plays no part.
    std::filesystem::remove(root_ + "/bin/x.dll");
    found[0] = 0;
    EXPECT_TRUE(SearchPathForFile("c:\\else\\x.dll", found, sizeof found));
    EXPECT_STREQ(found, "C:\\bin\\x.dll");
    // The same file name again: the remembered answer, whatever PATH says now.
    SetEnvironmentVariableA("PATH", ";C:\\lib");
    EXPECT_TRUE(SearchPathForFile("x.dll", found, sizeof found));
    EXPECT_STREQ(found, "C:\\bin\\x.dll");
    // Asking for another name displaces the remembered answer even though it fails. The next
    // search for x.dll therefore reads PATH anew, passes over its empty first entry and finds
    // C:\lib.
    EXPECT_FALSE(SearchPathForFile("y.dll", found, sizeof found));
    EXPECT_TRUE(SearchPathForFile("x.dll", found, sizeof found));
    EXPECT_STREQ(found, "C:\\lib\\x.dll");
}

// needer.dll depends on helper.dll, which is not on the drive, so loading the one makes the loader
// request the other over the link.
TEST_F(LibTableTest, MissingLibraryIsFetchedFromTheHost) {
    ConnectHost();
    FakeHost::image = LibBytes("helper.dll");
    std::string bytes = LibBytes("needer.dll");
    HMODULE m = PharLapLoadLibrary("needer.dll", bytes.data(), static_cast<uint32_t>(bytes.size()));
    ASSERT_NE(m, nullptr) << GetLastError();
    ASSERT_EQ(FakeHost::requests.size(), 1u);
    EXPECT_EQ(FakeHost::requests[0].second, "helper.dll");
    EXPECT_EQ(Proc<int (*)()>(m, "needer_value")(), 1235);
    EXPECT_TRUE(rec_.Saw("Can't find " + FakeHost::requests[0].first + ", Get it from Host"));
    // The synchronous read mode is switched off again after the fetch, and the downloaded image
    // does not stay in the table.
    EXPECT_EQ(conn_.syncRead, 0);
    EXPECT_EQ(DllTableCount(), 0);
    EXPECT_EQ(DriveFiles(), 0u);
    // The downloaded image is on record with its name and size.
    bool logged = false;
    // The whole log is searched, since the fetch happens in the middle of the outer load and its
    // position is not fixed here.
    for (auto& l : DownloadLog())
        logged |= l.text == FakeHost::requests[0].first + "; Size=" + std::to_string(FakeHost::image.size());
    EXPECT_TRUE(logged);
    FreeLibrary(m);
}

// SetUp left the fake's image empty, so the reply has size 0. The failed dependency makes the
// whole load answer null.
TEST_F(LibTableTest, HostWithoutTheLibrary) {
    ConnectHost();
    std::string bytes = LibBytes("needer.dll");
    EXPECT_EQ(PharLapLoadLibrary("needer.dll", bytes.data(), static_cast<uint32_t>(bytes.size())), nullptr);
    ASSERT_EQ(FakeHost::requests.size(), 1u);
    EXPECT_TRUE(rec_.Saw("ReceiveDllImage: " + FakeHost::requests[0].first + " not found at the host"));
    EXPECT_TRUE(rec_.Saw("FetchDLLFromHost: Error Receiving dll form host"));
    EXPECT_EQ(DllTableCount(), 0);
}

TEST_F(LibTableTest, NoHostOrABusyLinkFailsAtOnce) {
    std::string bytes = LibBytes("needer.dll");
    EXPECT_EQ(PharLapLoadLibrary("needer.dll", bytes.data(), static_cast<uint32_t>(bytes.size())), nullptr);
    EXPECT_TRUE(rec_.Saw("FetchDLLFromHost:Host communication NOT avail"));

    // Now the host is connected and holds the library, so the busy link alone can stop the fetch.
    // The empty request list shows that it gives up before sending.
    ConnectHost();
    conn_.readState = 4;  // a packet read is under way
    FakeHost::image = LibBytes("helper.dll");
    EXPECT_EQ(PharLapLoadLibrary("needer.dll", bytes.data(), static_cast<uint32_t>(bytes.size())), nullptr);
    EXPECT_TRUE(FakeHost::requests.empty());
}

TEST_F(LibTableTest, MalformedHostRepliesChangeNothing) {
    // A head plus 8 payload bytes, all 'a', so neither name is terminated until the test writes a
    // 0 into it.
    std::vector<uint8_t> msg(kDllImageMsgHead + 8, 'a');
    DllImageMsg* m = reinterpret_cast<DllImageMsg*>(msg.data());
    // Terminating this name leaves fullName as the one fault for the first check.
    m->targetFile[0] = 0;
    m->size = 8;
    EXPECT_FALSE(DllImageMsgValid(msg.data(), static_cast<uint32_t>(msg.size())));  // name not terminated
    m->fullName[10] = 0;
    EXPECT_TRUE(DllImageMsgValid(msg.data(), static_cast<uint32_t>(msg.size())));
    m->size = 9;
    EXPECT_FALSE(DllImageMsgValid(msg.data(), static_cast<uint32_t>(msg.size())));  // image past the payload
    // The largest int32: adding the head's length to it in 32-bit signed arithmetic would
    // overflow, so the size check must hold without relying on that sum.
    m->size = 0x7FFFFFFF;
    EXPECT_FALSE(DllImageMsgValid(msg.data(), static_cast<uint32_t>(msg.size())));
    // A negative size passes validation, as it claims no bytes beyond the payload.
    m->size = -5;
    EXPECT_TRUE(DllImageMsgValid(msg.data(), static_cast<uint32_t>(msg.size())));
    // One byte short of the head: the length has to be checked before the fields are read.
    EXPECT_FALSE(DllImageMsgValid(msg.data(), kDllImageMsgHead - 1));
    m->size = 9;
    // The receiver refuses the oversized claim as well and leaves no table entry behind.
    EXPECT_FALSE(ReceiveDllImage(m, static_cast<uint32_t>(msg.size())));
    EXPECT_EQ(DllTableCount(), 0);
}

}  // namespace
