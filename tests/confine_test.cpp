// Confinement of drive paths as callers see it: every file call through a
// symbolic link in the board folder either refuses or stays inside, links
// that stay inside keep working, a folder swapped for a link while a name
// is walked (or between two opens) leads nowhere outside, and names opened
// again agree with a plain model of the case-folding lookup.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "mgsource/fileinfo.h"
#include "mgsource/filemgr.h"
#include "mgsource/memory.h"
#include "mgsource/pathmgr.h"
#include "mgsource/resource.h"
#include "mgsource/sinks.h"
#include "platform/confine_seam.h"
#include "platform/dirs.h"
#include "platform/files.h"
#include "platform/mapping.h"
#include "qvsource/rsrcedit.h"
#include "tests/testsupport.h"

namespace fs = std::filesystem;

namespace {

// What lies outside: files of a size nothing inside has, with a marker.
const std::string kSecret = "SECRET" + std::string(771, 's');  // 777 bytes

// Every entry under dir, not following links: kind, mode, size, time and
// bytes (or a link's target).
std::map<std::string, std::string> Snapshot(const std::string& dir) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        std::string p = it->path().string();
        struct stat st;
        if (lstat(p.c_str(), &st) != 0) continue;
        std::string d = std::to_string(st.st_mode) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                        std::to_string(st.st_mtim.tv_nsec);
        if (S_ISREG(st.st_mode)) d += " " + ReadHostFile(p);
        if (S_ISLNK(st.st_mode)) d += " -> " + fs::read_symlink(p).string();
        out[p.substr(dir.size())] = d;
    }
    return out;
}

// Whether some regular file under dir (links not followed) holds text.
bool SomeFileHolds(const std::string& dir, const std::string& text) {
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        struct stat st;
        if (lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ReadHostFile(it->path().string()).find(text) != std::string::npos)
            return true;
    }
    return false;
}

struct PathOf {
    Path p = nullptr;
    explicit PathOf(const std::string& dos) {
        FTextToPath(reinterpret_cast<const uint8_t*>(dos.data()), static_cast<int32_t>(dos.size()), &p);
    }
    ~PathOf() { FDisposePath(p); }
};

std::string ReadAll(HANDLE h) {
    std::string s;
    char buf[1024];
    DWORD n = 0;
    while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) s.append(buf, n);
    return s;
}

// One kernel open in each disposition, reading and writing what it opened.
std::string OpenIn(const std::string& dos, DWORD disposition) {
    HANDLE h = CreateFileA(dos.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return "error " + std::to_string(GetLastError());
    std::string s = ReadAll(h);
    DWORD n = 0;
    WriteFile(h, "w", 1, &n, nullptr);
    CloseHandle(h);
    return "read " + s;
}

std::string Mapped(const std::string& dos) {
    HANDLE h = CreateFileA(dos.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return "error " + std::to_string(GetLastError());
    std::string s;
    HANDLE m = CreateFileMappingA(h, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (m) {
        const char* v = static_cast<const char*>(MapViewOfFile(m, FILE_MAP_READ, 0, 0, 0));
        if (v) {
            s.assign(v, GetFileSize(h, nullptr));
            UnmapViewOfFile(v);
        }
        CloseHandle(m);
    }
    CloseHandle(h);
    return "mapped " + s;
}

std::string Listed(const std::string& pattern) {
    WIN32_FIND_DATAA d;
    HANDLE f = FindFirstFileA(pattern.c_str(), &d);
    if (f == INVALID_HANDLE_VALUE) return "error " + std::to_string(GetLastError());
    std::string s;
    do s += std::string(d.cFileName) + " size=" + std::to_string(d.nFileSizeLow) + ";";
    while (FindNextFileA(f, &d));
    FindClose(f);
    return s;
}

std::string Attributes(const std::string& dos) {
    WIN32_FILE_ATTRIBUTE_DATA d;
    std::string s = "attr " + std::to_string(GetFileAttributesA(dos.c_str()));
    if (GetFileAttributesExA(dos.c_str(), GetFileExInfoStandard, &d)) s += " size=" + std::to_string(d.nFileSizeLow);
    return s;
}

std::string ReadOnly(const std::string& dos) {
    HANDLE h = CreateFileA(dos.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return "error " + std::to_string(GetLastError());
    std::string s = ReadAll(h);
    CloseHandle(h);
    return "read " + s;
}

std::string Err(BOOL ok) { return ok ? "ok" : "error " + std::to_string(GetLastError()); }
std::string Mg(MgErr e) { return "mg " + std::to_string(e); }

typedef std::function<std::string(const std::string&)> Call;

// Every call of the file layer on one drive name.
const std::vector<std::pair<const char*, Call>>& Calls() {
    static const std::vector<std::pair<const char*, Call>> calls = {
        {"CREATE_NEW", [](const std::string& n) { return OpenIn(n, CREATE_NEW); }},
        {"CREATE_ALWAYS", [](const std::string& n) { return OpenIn(n, CREATE_ALWAYS); }},
        {"OPEN_EXISTING", [](const std::string& n) { return OpenIn(n, OPEN_EXISTING); }},
        {"OPEN_ALWAYS", [](const std::string& n) { return OpenIn(n, OPEN_ALWAYS); }},
        {"TRUNCATE_EXISTING", [](const std::string& n) { return OpenIn(n, TRUNCATE_EXISTING); }},
        {"mapping", Mapped},
        {"FMOpen", [](const std::string& n) {
             PathOf p(n);
             FileRefnum fd = nullptr;
             MgErr e = FMOpen(&fd, p.p, openReadOnly, denyNeither);
             if (e) return Mg(e);
             char buf[1024];
             int32_t got = 0;
             FMRead(fd, sizeof buf, &got, buf);
             FMClose(fd);
             return "read " + std::string(buf, static_cast<size_t>(got));
         }},
        {"FCreateAlways", [](const std::string& n) {
             PathOf p(n);
             FileRefnum fd = nullptr;
             MgErr e = FCreateAlways(&fd, p.p, 0, openReadWrite, denyNeither, nullptr);
             if (fd) FMClose(fd);
             return Mg(e);
         }},
        {"CreateDirectoryA", [](const std::string& n) { return Err(CreateDirectoryA(n.c_str(), nullptr)); }},
        {"FNewDir", [](const std::string& n) { return Mg(FNewDir(PathOf(n).p, 0755)); }},
        {"FNewDirTree", [](const std::string& n) { return Mg(FNewDirTree(PathOf(n + "\\a\\b").p)); }},
        {"DeleteFileA", [](const std::string& n) { return Err(DeleteFileA(n.c_str())); }},
        {"RemoveDirectoryA", [](const std::string& n) { return Err(RemoveDirectoryA(n.c_str())); }},
        {"FRemove", [](const std::string& n) { return Mg(FRemove(PathOf(n).p)); }},
        {"MoveFileA from", [](const std::string& n) { return Err(MoveFileA(n.c_str(), "C:\\moved")); }},
        {"MoveFileA to", [](const std::string& n) { return Err(MoveFileA("C:\\src.txt", n.c_str())); }},
        {"MoveFileExA replacing", [](const std::string& n) {
             return Err(MoveFileExA("C:\\src.txt", n.c_str(), MOVEFILE_REPLACE_EXISTING));
         }},
        {"FMove", [](const std::string& n) { return Mg(FMove(PathOf(n).p, PathOf("C:\\moved").p)); }},
        {"CopyFileA from", [](const std::string& n) { return Err(CopyFileA(n.c_str(), "C:\\copy", FALSE)); }},
        {"CopyFileA to", [](const std::string& n) { return Err(CopyFileA("C:\\src.txt", n.c_str(), FALSE)); }},
        {"FCopy", [](const std::string& n) { return Mg(FCopy(PathOf("C:\\src.txt").p, PathOf(n).p)); }},
        {"SetFileAttributesA", [](const std::string& n) {
             return Err(SetFileAttributesA(n.c_str(), FILE_ATTRIBUTE_READONLY));
         }},
        {"DriveChmod", [](const std::string& n) { return "errno " + std::to_string(DriveChmod(n.c_str(), 0600)); }},
        {"DriveSetWriteTime", [](const std::string& n) {
             FILETIME t = {0, 0x01000000};
             return "errno " + std::to_string(DriveSetWriteTime(n.c_str(), &t));
         }},
        {"attributes", Attributes},
        {"FindFirstFileA", Listed},
        {"listing", [](const std::string& n) { return Listed(n + "\\*.*"); }},
        {"RCreateFile replacing", [](const std::string& n) {
             return Mg(RCreateFile(PathOf(n).p, 1, FourCC("QUEN"), FourCC("QVRS"), 0));
         }},
        {"REdSaveResFile", [](const std::string& n) {
             REdResList list = reinterpret_cast<REdResList>(DSNewHClr(4));
             MgErr e = REdSaveResFile(PathOf(n).p, &list);
             REdDisposeResList(&list);
             return Mg(e);
         }},
        {"failure log", [](const std::string& n) {
             FileOutput name(1, n.c_str(), false);
             FailureLog log(&name);
             log.Open(0);
             log.Printf("record\n");
             return std::string(log.IsOpen() ? "open" : "closed");
         }},
    };
    return calls;
}

class ConfineTest : public BoardFolderTest {
  protected:
    void SetUp() override {
        BoardFolderTest::SetUp();
        top_ = root_;
        root_ = top_ + "/board";
        out_ = top_ + "/out";
        fs::create_directory(root_);
        ASSERT_TRUE(DriveSetRoot(root_.c_str()));
    }
    void TearDown() override {
        ConfineSetStepHook(nullptr, nullptr);
        BoardFolderTest::TearDown();
    }
    // Everything beside the board folder.
    std::map<std::string, std::string> Outside() {
        std::map<std::string, std::string> all = Snapshot(top_), out;
        for (auto& [k, v] : all)
            if (k.rfind("/board", 0) != 0) out[k] = v;
        return out;
    }
    // The folders afresh: outside a folder and a file of the secret, and a
    // link back inside; inside a folder with a file, a source file and an
    // empty folder.
    void Reset() {
        fs::remove_all(out_);
        for (auto& e : fs::directory_iterator(root_)) fs::remove_all(e.path());
        fs::create_directories(out_ + "/dir");
        std::ofstream(out_ + "/dir/secret.txt") << kSecret;
        std::ofstream(out_ + "/secret.txt") << kSecret;
        fs::create_directory_symlink(root_ + "/inner", out_ + "/back");
        Put("inner/inner.txt", "inner");
        Put("src.txt", "src");
        fs::create_directory(root_ + "/sub");
    }
    std::string top_, out_;
};

TEST_F(ConfineTest, EveryCallThroughALinkRefusesOrStaysInside) {
    struct Case {
        const char* label;
        const char* link;    // below the root
        std::string target;  // $OUT and $ROOT stand for the two folders
        bool leadsOut;
    } cases[] = {
        {"folder outside", "lnk", "$OUT/dir", true},
        {"dangling file outside", "lnk", "$OUT/missing.txt", true},
        {"file outside", "lnk", "$OUT/secret.txt", true},
        {"chain out and back", "lnk", "$OUT/back", true},
        {"relative .. out", "lnk", "../out/dir", true},
        {".. above the root mid-way", "lnk", "inner/../../out/dir", true},
        {"out by .. and back", "lnk", "../board/inner", true},
        {"inside, relative", "lnk", "inner", false},
        {"inside, absolute", "lnk", "$ROOT/inner", false},
        {"inside, .. that stays", "sub/lnk", "../inner", false},
        {"dangling inside", "lnk", "inner/new.txt", false},
    };
    // The names each call is given: the link itself, names through it, and
    // ".." of the drive path at every position (settled in the text).
    const char* names[] = {
        "C:\\lnk",
        "C:\\LNK\\secret.txt",
        "C:\\lnk\\inner.txt",
        "C:\\lnk\\made",
        "C:\\..\\lnk\\secret.txt",
        "C:\\lnk\\x\\..\\secret.txt",
        "C:\\lnk\\secret.txt\\..",
        "..\\out\\dir\\secret.txt",
        "C:\\sub\\lnk\\inner.txt",
    };
    for (const Case& c : cases) {
        std::string target = c.target;
        for (auto [key, value] : {std::pair<std::string, std::string>{"$OUT", out_}, {"$ROOT", root_}}) {
            size_t at = target.find(key);
            if (at != std::string::npos) target.replace(at, key.size(), value);
        }
        for (const char* name : names) {
            for (const auto& [label, call] : Calls()) {
                SCOPED_TRACE(std::string(c.label) + ": " + label + " of " + name);
                Reset();
                fs::create_symlink(target, root_ + "/" + c.link);
                auto before = Outside();
                std::string seen = call(name);
                EXPECT_EQ(Outside(), before) << seen;
                EXPECT_EQ(seen.find("SECRET"), std::string::npos) << seen;
                EXPECT_EQ(seen.find("size=777"), std::string::npos) << seen;
                EXPECT_EQ(seen.find("secret.txt"), std::string::npos) << seen;
                EXPECT_FALSE(SomeFileHolds(root_, "SECRET")) << seen;
            }
        }
        if (c.leadsOut && std::string(c.link) == "lnk") {
            // Neither followed nor listed with what it leads to.
            Reset();
            fs::create_symlink(target, root_ + "/lnk");
            EXPECT_EQ(GetFileAttributesA("C:\\lnk"), INVALID_FILE_ATTRIBUTES) << c.label;
            EXPECT_EQ(Listed("C:\\*.*").find("lnk"), std::string::npos) << c.label;
        }
    }
}

TEST_F(ConfineTest, LinksInsideKeepWorking) {
    Reset();
    fs::create_symlink("inner", root_ + "/rel");
    fs::create_symlink(root_ + "/inner", root_ + "/abs");
    fs::create_symlink("../inner/inner.txt", root_ + "/sub/file");
    fs::create_symlink("rel", root_ + "/chain");
    fs::create_symlink(root_, root_ + "/top");
    for (const char* name : {"C:\\rel\\inner.txt", "C:\\ABS\\Inner.TXT", "C:\\sub\\file", "C:\\chain\\inner.txt",
                             "C:\\top\\inner\\inner.txt", "C:\\top\\top\\rel\\inner.txt"}) {
        EXPECT_EQ(ReadOnly(name), "read inner") << name;
        EXPECT_EQ(Mapped(name), "mapped inner") << name;
    }
    // Creation through a link lands where it leads; a dangling link inside
    // creates its target.
    EXPECT_EQ(Err(CreateDirectoryA("C:\\rel\\made", nullptr)), "ok");
    EXPECT_TRUE(fs::is_directory(root_ + "/inner/made"));
    fs::create_symlink("inner/new.txt", root_ + "/dangling");
    EXPECT_EQ(OpenIn("C:\\dangling", CREATE_ALWAYS), "read ");
    EXPECT_TRUE(fs::is_regular_file(root_ + "/inner/new.txt"));
    // A listing shows a link under its own name with what it leads to.
    EXPECT_NE(Listed("C:\\sub\\*.*").find("file size=5;"), std::string::npos);
    EXPECT_EQ(Listed("C:\\sub\\file"), "file size=5;");
    // Removing or moving a link changes the link, not its target.
    EXPECT_EQ(Err(MoveFileA("C:\\sub\\file", "C:\\sub\\renamed")), "ok");
    EXPECT_TRUE(fs::is_symlink(root_ + "/sub/renamed"));
    EXPECT_EQ(Err(DeleteFileA("C:\\sub\\renamed")), "ok");
    EXPECT_EQ(Get("inner/inner.txt"), "inner");
    // A cycle of links is refused, not followed for ever.
    fs::create_symlink("loop2", root_ + "/loop1");
    fs::create_symlink("loop1", root_ + "/loop2");
    EXPECT_EQ(ReadOnly("C:\\loop1"), "error " + std::to_string(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(ReadOnly("C:\\loop1\\x"), "error " + std::to_string(ERROR_PATH_NOT_FOUND));
}

// A folder on the way renamed away and replaced by a link to outside while a
// name is being walked: the walk goes on in the folder it already holds.
TEST_F(ConfineTest, AFolderSwappedForALinkDuringTheWalkLeadsNowhereOutside) {
    struct Step {
        std::string root, out;
        bool done;
    };
    auto swap = [](void* arg, const char* folder) {
        auto* s = static_cast<Step*>(arg);
        if (s->done || strcmp(folder, "dir") != 0) return;
        s->done = true;
        fs::rename(s->root + "/dir", s->root + "/dir.old");
        fs::create_directory_symlink(s->out, s->root + "/dir");
    };
    for (const auto& [label, call] : Calls()) {
        SCOPED_TRACE(label);
        Reset();
        fs::create_directories(out_ + "/sub");
        std::ofstream(out_ + "/sub/f.txt") << kSecret;
        Put("dir/sub/f.txt", "mine");
        ASSERT_TRUE(DriveSetRoot(root_.c_str()));  // no name remembered: each call walks
        Step step{root_, out_, false};
        ConfineSetStepHook(swap, &step);
        auto before = Outside();
        std::string seen = call("C:\\dir\\sub\\f.txt");
        ConfineSetStepHook(nullptr, nullptr);
        EXPECT_TRUE(step.done);
        EXPECT_EQ(Outside(), before) << seen;
        EXPECT_EQ(seen.find("SECRET"), std::string::npos) << seen;
        EXPECT_FALSE(SomeFileHolds(root_, "SECRET")) << seen;
    }
}

// The same swap between two opens of one name: the name remembered from
// the first open does not lead through the link.
TEST_F(ConfineTest, AFolderSwappedForALinkBetweenTwoOpensIsNotFollowed) {
    Reset();
    fs::create_directories(out_ + "/sub");
    std::ofstream(out_ + "/sub/f.txt") << kSecret;
    Put("dir/sub/f.txt", "mine");
    EXPECT_EQ(OpenIn("C:\\DIR\\SUB\\F.TXT", OPEN_EXISTING), "read mine");
    EXPECT_EQ(OpenIn("C:\\DIR\\SUB\\F.TXT", OPEN_EXISTING), "read minew");
    fs::rename(root_ + "/dir", root_ + "/dir.old");
    fs::create_directory_symlink(out_, root_ + "/dir");
    auto before = Outside();
    EXPECT_EQ(OpenIn("C:\\DIR\\SUB\\F.TXT", OPEN_EXISTING), "error " + std::to_string(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(OpenIn("C:\\DIR\\SUB\\F.TXT", TRUNCATE_EXISTING), "error " + std::to_string(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(Outside(), before);
}

// Random renames, case changes, removals and links on the host, and opens
// under random spellings, against a plain model of the lookup: per
// component the name as given, else the first equal one ignoring case in
// byte order; a link followed when it lands inside the board folder.
TEST_F(ConfineTest, OpensAgreeWithAModelOfTheLookupAsTheDiskChanges) {
    Reset();
    std::mt19937 rng(12);
    const std::vector<std::string> folders = {"a", "b", "c"};
    const std::vector<std::string> files = {"f.txt", "g.txt"};
    auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
    auto spell = [&](std::string s) {
        for (char& ch : s)
            if (rng() % 2) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
        return s;
    };
    // The entry of dir equal to name ignoring case, if any (there are no twins).
    auto entryOf = [](const std::string& dir, const std::string& name) -> std::string {
        std::error_code ec;
        if (fs::exists(fs::symlink_status(dir + "/" + name, ec))) return name;
        std::string best;
        for (auto& e : fs::directory_iterator(dir, ec)) {
            std::string n = e.path().filename().string();
            if (strcasecmp(n.c_str(), name.c_str()) == 0 && (best.empty() || n < best)) best = n;
        }
        return best;
    };
    auto model = [&](const std::vector<std::string>& parts) -> std::string {
        std::string at = root_;
        for (const std::string& p : parts) {
            std::string e = entryOf(at, p);
            if (e.empty()) return "fail";
            std::error_code ec;
            std::string next = fs::canonical(at + "/" + e, ec).string();
            if (ec || (next != root_ && next.rfind(root_ + "/", 0) != 0)) return "fail";
            at = next;
        }
        std::error_code ec;
        if (!fs::is_regular_file(at, ec)) return "fail";
        return "read " + ReadHostFile(at);
    };
    for (const std::string& f : folders)
        for (const std::string& n : files) Put(f + "/" + n, f + n);
    for (int step = 0; step < 3000; ++step) {
        std::string f = pick(folders), n = pick(files);
        std::string dir = root_ + "/" + entryOf(root_, f);
        std::error_code ec;
        switch (rng() % 10) {
            case 0: {  // a file or folder under another spelling
                std::string from = entryOf(root_, f);
                if (!from.empty()) fs::rename(root_ + "/" + from, root_ + "/" + spell(f), ec);
                break;
            }
            case 1: {
                std::string from = entryOf(dir, n);
                if (!from.empty()) fs::rename(dir + "/" + from, dir + "/" + spell(n), ec);
                break;
            }
            case 2: {  // a file written afresh, or removed
                std::string e = entryOf(dir, n);
                if (rng() % 4 == 0 && !e.empty()) {
                    fs::remove(dir + "/" + e, ec);
                } else if (fs::is_directory(dir, ec)) {
                    std::ofstream(dir + "/" + (e.empty() ? n : e)) << "v" << step;
                }
                break;
            }
            case 3: {  // a folder replaced by a link inside, or to outside
                std::string e = entryOf(root_, f);
                if (!e.empty()) fs::remove_all(root_ + "/" + e, ec);
                std::string other = pick(folders);
                std::string to = rng() % 3 == 0 ? out_ + "/dir"
                                 : rng() % 2    ? "./" + other
                                                : root_ + "/" + other;
                if (other != f) fs::create_directory_symlink(to, root_ + "/" + f, ec);
                break;
            }
            case 4: {  // back to a real folder
                std::string e = entryOf(root_, f);
                if (e.empty() || fs::is_symlink(root_ + "/" + e, ec)) {
                    if (!e.empty()) fs::remove(root_ + "/" + e, ec);
                    for (const std::string& name : files) Put(f + "/" + name, "again" + std::to_string(step));
                }
                break;
            }
            default: {
                std::vector<std::string> parts = {spell(f), spell(n)};
                std::string dos = "C:\\" + parts[0] + "\\" + parts[1];
                HANDLE h = CreateFileA(dos.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                       OPEN_EXISTING, 0, nullptr);
                std::string got = "fail";
                if (h != INVALID_HANDLE_VALUE) {
                    got = "read " + ReadAll(h);
                    CloseHandle(h);
                }
                ASSERT_EQ(got, model(parts)) << "step " << step << " " << dos;
            }
        }
    }
}

}  // namespace
