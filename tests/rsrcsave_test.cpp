// Saving resource files. The bytes a write-back writes, for a table of
// files and edits, are those of the files in tests/rsrcgold (written by the
// write-back that compacted files in place, before saves went through a new
// file beside the old one), and the independent reader reads them. A
// write-back ended (in a child process) or failed at each of its steps
// leaves the old file or the new one; a file that cannot be replaced, and a
// reader that has the file mapped, see the old file whole; and a random
// model of edits survives a write-back killed anywhere.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "mgsource/memory.h"
#include "mgsource/resource.h"
#include "platform/files_seam.h"
#include "tests/rsrcfixture.h"
#include "tests/testsupport.h"

namespace {

using namespace rsrctest;

// Runs body in a child process and waits for it, 30 s at most: its exit
// status, or -1 when it did not end by itself (it is then killed).
int InChild(const std::function<int()>& body, int* childPid = nullptr) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    if (childPid) *childPid = pid;
    if (pid < 0) return -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class RsrcSaveTest : public ResourceTest {
  protected:
    // The names in the drive's folder other than rel and the tests' own
    // helper files.
    std::vector<std::string> Others(const std::string& rel) {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(root_)) {
            std::string n = e.path().filename().string();
            if (n != rel && n.find(".py") == std::string::npos) out.push_back(n);
        }
        return out;
    }
    // Removes what a process ended in a write-back left beside rel: only
    // its temporary file, named rel~<its process id>-<counter>.
    void RemoveStray(const std::string& rel, int pid) {
        for (const std::string& n : Others(rel)) {
            std::string prefix = rel + "~" + std::to_string(pid) + "-";
            EXPECT_EQ(n.rfind(prefix, 0), 0u) << n;
            EXPECT_EQ(n.find_first_not_of("0123456789", prefix.size()), std::string::npos) << n;
            fs::remove(Real(n));
        }
    }
    std::vector<std::string> ReadOnlyLines(const std::string& rel) {
        RsrcRefnum r = 0;
        EXPECT_EQ(ROpenFile(P(rel), kRsrcReadOnly, &r, nullptr, nullptr), noErr);
        if (!r) return {"cannot open"};
        std::vector<std::string> lines = EngineLines(r);
        EXPECT_EQ(RCloseFile(r), noErr);
        return lines;
    }
  public:
    RsrcRefnum OpenRW(const std::string& rel) {
        RsrcRefnum r = 0;
        EXPECT_EQ(ROpenFile(P(rel), kRsrcReadWrite, &r, nullptr, nullptr), noErr);
        return r;
    }
    UHandle Get1(RsrcRefnum r, const char* type, int32_t id) {
        UHandle h = nullptr;
        EXPECT_EQ(RGet(r, FourCC(type), id, &h), noErr);
        return h;
    }
    void Remove(RsrcRefnum r, const char* type, int32_t id) {
        UHandle h = Get1(r, type, id);
        ASSERT_EQ(RRemove(h, r), noErr);
        AZDisposeHandle(h);
    }
    void Change(RsrcRefnum r, const char* type, int32_t id, char c) {
        UHandle h = Get1(r, type, id);
        ASSERT_GT(AZGetHandleSize(h), 0);
        (*h)[0] = static_cast<uint8_t>(c);
        ASSERT_EQ(RChanged(h), noErr);
    }
};

// A file of several sizes and two types, one name, one block over 4096 bytes.
std::vector<Res> Mixed() {
    return {
        {"AAAA", 1, true, "first", 0, std::string(37, 'a')},
        {"AAAA", 2, false, "", 0, std::string(200, 'b')},
        {"BBBB", -3, false, "", 0, ""},
        {"AAAA", 9, true, "nine", 0x40, std::string(5001, 'c')},
        {"BBBB", 40, false, "", 0, std::string(3, 'd')},
        {"CCCC", 7, false, "", 0, std::string(64, 'e')},
    };
}

// The map's refnum word and each reference's handle slot hold what they
// held in memory (the file's refnum, a loaded handle's address), which
// depends on what else ran: they are left out of the comparison.
std::string WithoutMemoryWords(std::string b) {
    if (b.size() < 32) return b;
    uint32_t map = BE(b, 16), size = BE(b, 20);
    if (size < 52 || map + size > b.size()) return b;
    SetBE(b, map + 36, 0);
    uint32_t tl = map + BE(b, map + 44);
    for (uint32_t t = 0; t <= BE(b, tl); ++t) {
        uint32_t e = tl + 4 + 12 * t, list = tl + BE(b, e + 8);
        for (uint32_t k = 0; k <= BE(b, e + 4); ++k) SetBE(b, list + 20 * k + 16, 0);
    }
    return b;
}

TEST_F(RsrcSaveTest, WriteBackBytesAreThoseOfTheInPlaceWriter) {
    if (!HavePython()) GTEST_SKIP() << "python3 is not installed";
    std::vector<Res> shared = Mixed();
    shared.push_back({"DDDD", 1, false, "", 0, std::string(200, 'b'), 1});
    shared.push_back({"DDDD", 2, false, "", 0, std::string(64, 'e'), 5});
    struct Case {
        const char* name;
        int version;
        std::vector<Res> file;  // empty: a new file of RCreateFile
        std::function<void(RsrcRefnum)> edit;
    } cases[] = {
        {"new", 3, {},
         [&](RsrcRefnum r) {
             for (const Res& x : Mixed())
                 ASSERT_EQ(RAdd(NewData(x.data), r, FourCC(x.type.c_str()), x.id, x.named ? PName(x.name).b : nullptr),
                           noErr);
         }},
        {"first_grows", 3, Mixed(),
         [&](RsrcRefnum r) {
             Remove(r, "AAAA", 1);
             ASSERT_EQ(RAdd(NewData(std::string(300, 'A')), r, FourCC("AAAA"), 1, PName("first").b), noErr);
         }},
        {"middle_removed", 3, Mixed(), [&](RsrcRefnum r) { Remove(r, "BBBB", -3); }},
        {"first_removed_unloaded", 3, Mixed(), [&](RsrcRefnum r) { Remove(r, "AAAA", 1); }},
        {"first_removed_loaded", 3, Mixed(),
         [&](RsrcRefnum r) {
             for (const Res& x : Mixed()) Get1(r, x.type.c_str(), x.id);
             Remove(r, "AAAA", 1);
         }},
        {"last_changed", 3, Mixed(), [&](RsrcRefnum r) { Change(r, "CCCC", 7, 'E'); }},
        {"big_changed", 3, Mixed(), [&](RsrcRefnum r) { Change(r, "AAAA", 9, 'C'); }},
        {"attrs_only", 3, Mixed(),
         [&](RsrcRefnum r) { ASSERT_EQ(RSetAttrs(Get1(r, "BBBB", 40), 0x40), noErr); }},
        {"written_at_once", 3, Mixed(),
         [&](RsrcRefnum r) {
             Change(r, "AAAA", 2, 'B');
             ASSERT_EQ(RWrite(Get1(r, "AAAA", 2)), noErr);
             ASSERT_EQ(RAdd(NewData("tail"), r, FourCC("EEEE"), 1, nullptr), noErr);
         }},
        {"shared_owner_removed", 3, shared, [&](RsrcRefnum r) { Remove(r, "AAAA", 2); }},
        {"shared_sharer_changed", 3, shared, [&](RsrcRefnum r) { Change(r, "DDDD", 2, 'x'); }},
        {"version2_added", 2, Mixed(),
         [&](RsrcRefnum r) { ASSERT_EQ(RAdd(NewData("v3 now"), r, FourCC("AAAA"), 5, nullptr), noErr); }},
        {"updated_then_edited", 3, Mixed(),
         [&](RsrcRefnum r) {
             Remove(r, "AAAA", 2);
             ASSERT_EQ(RUpdateFile(r), noErr);
             Change(r, "AAAA", 1, 'Z');
             Remove(r, "CCCC", 7);
         }},
        {"all_removed", 3, Mixed(),
         [&](RsrcRefnum r) {
             for (const Res& x : Mixed()) Remove(r, x.type.c_str(), x.id);
         }},
    };
    const char* regenerate = getenv("RSRC_GOLDEN_WRITE");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.file.empty()) {
            ASSERT_EQ(RCreateFile(P("gold.rsc"), 1, FourCC("QUEN"), FourCC("QVRS"), 0), noErr);
        } else {
            PyWrite(Describe(c.version, "QVRS", "QUEN", 0, c.file), "gold.rsc");
        }
        RsrcRefnum r = OpenRW("gold.rsc");
        c.edit(r);
        ASSERT_EQ(RCloseFile(r), noErr);
        std::string got = WithoutMemoryWords(Get("gold.rsc"));
        std::string gold = std::string(RSRC_GOLDEN_DIR "/") + c.name + ".rsc";
        if (regenerate) std::ofstream(gold, std::ios::binary) << got;
        std::ifstream in(gold, std::ios::binary);
        ASSERT_TRUE(in) << gold;
        EXPECT_EQ(Hex(got), Hex(std::string(std::istreambuf_iterator<char>(in), {})));
        EXPECT_NE(PyRead("gold.rsc").at(0), "ERROR");
    }
}

// A file of the reader's, over 64 KB so that the new file takes several
// writes, and the edits made to it before each write-back: its first
// resource grows, one is removed, one changed, one added.
std::vector<Res> BigFile() {
    std::vector<Res> v;
    for (int i = 0; i < 40; ++i) {
        Res x{i % 2 ? "BBBB" : "AAAA", i, i % 5 == 0, "", 0, std::string(3000 + 7 * i, static_cast<char>('a' + i % 26))};
        if (x.named) x.name = std::string(1, 'r') + std::to_string(i);
        v.push_back(x);
    }
    return v;
}

struct Edited {
    std::vector<Res> after;  // the model once written
    std::function<void(RsrcRefnum)> edit;
};

Edited BigFileEdits(RsrcSaveTest* t) {
    Edited e;
    e.after = BigFile();
    e.after[0].data = std::string(9000, 'G');
    e.after[3].data[0] = 'Q';
    e.after.erase(e.after.begin() + 7);
    e.after.push_back({"CCCC", 1, true, "added", 0, "new one"});
    e.edit = [t](RsrcRefnum r) {
        t->Remove(r, "AAAA", 0);
        ASSERT_EQ(RAdd(NewData(std::string(9000, 'G')), r, FourCC("AAAA"), 0, PName("r0").b), noErr);
        t->Change(r, "BBBB", 3, 'Q');
        t->Remove(r, "BBBB", 7);
        ASSERT_EQ(RAdd(NewData("new one"), r, FourCC("CCCC"), 1, PName("added").b), noErr);
    };
    return e;
}

std::vector<std::string> PyLines(const std::vector<Res>& res) {
    std::vector<std::string> want = {"[3, \"QVRS\", \"QUEN\", 0]"};
    for (const std::string& l : Lines(res)) want.push_back(l);
    return want;
}

// Ended before each of its steps in turn (a write after half its bytes),
// the write-back leaves the old file byte for byte, or the new one whole.
TEST_F(RsrcSaveTest, AWriteBackEndedAtAnyStepLeavesTheOldFileOrTheNew) {
    if (!HavePython()) GTEST_SKIP() << "python3 is not installed";
    PyWrite(Describe(3, "QVRS", "QUEN", 0, BigFile()), "crash.rsc");
    const std::string old = Get("crash.rsc");
    const std::vector<std::string> oldLines = Lines(BigFile());
    Edited e = BigFileEdits(this);
    int olds = 0, news = 0;
    for (int n = 1;; ++n) {
        SCOPED_TRACE("ended at step " + std::to_string(n));
        ASSERT_LT(n, 100);
        Put("crash.rsc", old);
        RsrcRefnum r = 0;
        ASSERT_EQ(ROpenFile(P("crash.rsc"), kRsrcReadWrite, &r, nullptr, nullptr), noErr);
        e.edit(r);
        int child = 0;
        int status = InChild(
            [&] {
                FilesEndAtStep(n);
                return RUpdateFile(r) == noErr ? 0 : 1;
            },
            &child);
        ASSERT_EQ(RDiscardFile(r), noErr);
        ASSERT_TRUE(status == kFilesStepExit || status == 0) << status;
        std::vector<std::string> py = PyRead("crash.rsc");
        if (Get("crash.rsc") == old) {
            ++olds;
            EXPECT_EQ(py, PyLines(BigFile()));
            EXPECT_EQ(ReadOnlyLines("crash.rsc"), oldLines);
        } else {
            ++news;
            EXPECT_EQ(py, PyLines(e.after));
            EXPECT_EQ(ReadOnlyLines("crash.rsc"), Lines(e.after));
        }
        if (status == 0) {
            EXPECT_TRUE(Others("crash.rsc").empty());
            break;
        }
        RemoveStray("crash.rsc", child);
    }
    EXPECT_GE(olds, 4);  // the create, the writes, the flush, the rename
    EXPECT_GE(news, 2);  // the folder's flush, and the write-back done
}

// Failed at each of its steps in turn (a full disk), the write-back answers
// the file manager's error; before the rename the old file stays byte for
// byte and the record keeps its changes, after it (the folder's flush) the
// record is on the new file and still marked changed. No temporary file is
// left, and a second write-back writes the new file.
TEST_F(RsrcSaveTest, AWriteBackFailedAtAnyStepKeepsTheOldFileAndTheChanges) {
    if (!HavePython()) GTEST_SKIP() << "python3 is not installed";
    PyWrite(Describe(3, "QVRS", "QUEN", 0, BigFile()), "full.rsc");
    const std::string old = Get("full.rsc");
    Edited e = BigFileEdits(this);
    std::string written;  // the new file, as the write-back without faults writes it
    bool renamed = false;
    for (int n = 1;; ++n) {
        SCOPED_TRACE("failed at step " + std::to_string(n));
        ASSERT_LT(n, 100);
        Put("full.rsc", old);
        RsrcRefnum r = OpenRW("full.rsc");
        e.edit(r);
        FilesFailAtStep(n, ENOSPC);
        MgErr err = RUpdateFile(r);
        FilesStep hit = FilesStepHit();
        FilesClearFaults();
        EXPECT_TRUE(Others("full.rsc").empty());
        if (hit == kFilesStepNone) {
            EXPECT_EQ(err, noErr);
            EXPECT_TRUE(renamed);
            ASSERT_EQ(RCloseFile(r), noErr);
            EXPECT_EQ(WithoutMemoryWords(Get("full.rsc")), written);
            EXPECT_EQ(PyRead("full.rsc"), PyLines(e.after));
            break;
        }
        EXPECT_EQ(err, fDiskFull);
        if (Get("full.rsc") == old) {
            EXPECT_FALSE(renamed);
            uint32_t attrs = 0;
            EXPECT_EQ(RGetAttrs(Get1(r, "BBBB", 3), &attrs), noErr);
            EXPECT_EQ(attrs, kResChanged);
        } else {
            // Only the folder's flush comes after the rename.
            EXPECT_EQ(hit, kFilesStepFlush);
            EXPECT_FALSE(renamed);
            renamed = true;
        }
        ASSERT_EQ(RUpdateFile(r), noErr);
        EXPECT_EQ(EngineLines(r), Lines(e.after));
        ASSERT_EQ(RCloseFile(r), noErr);
        if (written.empty()) written = WithoutMemoryWords(Get("full.rsc"));
        EXPECT_EQ(WithoutMemoryWords(Get("full.rsc")), written);
    }

    // A folder where nothing can be created: the error, and nothing changed.
    Put("full.rsc", old);
    RsrcRefnum r = OpenRW("full.rsc");
    e.edit(r);
    FilesFailAtStep(1, EACCES);
    EXPECT_EQ(RCloseFile(r), fNoPerm);
    EXPECT_EQ(FilesStepHit(), kFilesStepCreate);
    FilesClearFaults();
    EXPECT_EQ(Get("full.rsc"), old);
    EXPECT_EQ(RCloseFile(r), noErr);
    EXPECT_EQ(EngineLines(r = OpenRW("full.rsc")), Lines(e.after));
    EXPECT_EQ(RCloseFile(r), noErr);
}

// A write-back with nothing changed, and the close of a file opened
// read-only, take no step of the file layer: the file is not replaced.
TEST_F(RsrcSaveTest, NothingToWriteLeavesTheFileAlone) {
    if (!HavePython()) GTEST_SKIP() << "python3 is not installed";
    PyWrite(Describe(3, "QVRS", "QUEN", 0, Mixed()), "same.rsc");
    struct stat before {};
    ASSERT_EQ(stat(Real("same.rsc").c_str(), &before), 0);
    for (int32_t mode : {kRsrcReadWrite, kRsrcReadOnly}) {
        RsrcRefnum r = 0;
        ASSERT_EQ(ROpenFile(P("same.rsc"), mode, &r, nullptr, nullptr), noErr);
        Get1(r, "AAAA", 2);
        FilesFailAtStep(1, ENOSPC);
        EXPECT_EQ(RUpdateFile(r), noErr);
        EXPECT_EQ(RCloseFile(r), noErr);
        EXPECT_EQ(FilesStepHit(), kFilesStepNone);
        FilesClearFaults();
    }
    struct stat after {};
    ASSERT_EQ(stat(Real("same.rsc").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
}

// No other handle can hold a file that a writable record has open under a
// deny mode (the open is refused), so the record's own handle is the one
// that keeps others from writing: the rename over the file is refused, the
// write-back fails with 8 and leaves the file, the temporary file and the
// changes as they were.
TEST_F(RsrcSaveTest, AFileThatMayNotBeReplacedFailsCleanly) {
    if (!HavePython()) GTEST_SKIP() << "python3 is not installed";
    PyWrite(Describe(3, "QVRS", "QUEN", 0, Mixed()), "held.rsc");
    const std::string old = Get("held.rsc");
    FileRefnum other = nullptr;
    FileRefnum fd = nullptr;
    ASSERT_EQ(FMOpen(&fd, P("held.rsc"), openReadWrite, denyWriteOnly), noErr);
    EXPECT_EQ(FMOpen(&other, P("held.rsc"), openReadOnly, denyWriteOnly), fNoPerm);
    RsrcRefnum r = 0;
    ASSERT_EQ(ROpenFileEx(fd, kRsrcReadWrite, &r, nullptr, nullptr, nullptr, 0), noErr);
    Change(r, "AAAA", 2, 'B');
    EXPECT_EQ(RUpdateFile(r), fNoPerm);
    EXPECT_EQ(RCloseFile(r), fNoPerm);
    EXPECT_EQ(Get("held.rsc"), old);
    EXPECT_TRUE(Others("held.rsc").empty());
    uint32_t attrs = 0;
    EXPECT_EQ(RGetAttrs(Get1(r, "AAAA", 2), &attrs), noErr);
    EXPECT_EQ(attrs, kResChanged);
    EXPECT_EQ(RDiscardFile(r), noErr);
}

// A reader with the file mapped keeps the file it opened, whole: the
// resources it had loaded and those it loads after the write-back are the
// old ones. Opened again it reads the new file, as the writer does.
TEST_F(RsrcSaveTest, AMappedReaderKeepsTheOldFileWholeUntilItOpensAgain) {
    if (!HavePython()) GTEST_SKIP() << "python3 is not installed";
    PyWrite(Describe(3, "QVRS", "QUEN", 0, BigFile()), "shared.rsc");
    RsrcRefnum reader = 0;
    ASSERT_EQ(ROpenFile(P("shared.rsc"), kRsrcReadOnly, &reader, nullptr, nullptr), noErr);
    UHandle loaded = Get1(reader, "BBBB", 3);
    const std::string before = Bytes(loaded);
    RsrcRefnum writer = OpenRW("shared.rsc");
    Edited e = BigFileEdits(this);
    e.edit(writer);
    ASSERT_EQ(RUpdateFile(writer), noErr);
    EXPECT_EQ(Bytes(loaded), before);
    EXPECT_EQ(EngineLines(reader), Lines(BigFile()));
    EXPECT_EQ(EngineLines(writer), Lines(e.after));
    EXPECT_EQ(RCloseFile(reader), noErr);
    EXPECT_EQ(ReadOnlyLines("shared.rsc"), Lines(e.after));
    EXPECT_EQ(PyRead("shared.rsc"), PyLines(e.after));
    EXPECT_EQ(RCloseFile(writer), noErr);
}

// 300 seeded sequences of adds, changes (some written at once), removals
// and write-backs on one file, run in a child process that is ended at a
// random step of a random write-back: the file then holds what the model
// held before that write-back or after it.
TEST_F(RsrcSaveTest, RandomEditsSurviveAWriteBackEndedAnywhere) {
    const char* types[] = {"AAAA", "BBBB", "STR#"};
    enum Kind { kAdd, kChange, kRemove, kWriteBack };
    struct Op {
        Kind kind;
        Res res;       // the resource added, changed or removed
        bool used;     // an add whose id is taken: refused with 14
        bool atOnce;   // a change written at once (RWrite)
    };
    int olds = 0, news = 0;
    for (int seq = 0; seq < 300; ++seq) {
        SCOPED_TRACE("sequence " + std::to_string(seq));
        std::mt19937 rng(static_cast<uint32_t>(9000 + seq));
        auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
        // The operations and the model after each write-back.
        std::vector<Op> ops;
        std::vector<std::vector<Res>> states = {{}};
        std::vector<Res> model;
        int writeBacks = 1 + static_cast<int>(pick(4));
        while (static_cast<int>(states.size()) <= writeBacks) {
            uint32_t p = pick(100);
            Op op{kAdd, {}, false, false};
            if (p < 45 || model.empty()) {
                op.res = {types[pick(3)], static_cast<int32_t>(pick(12)), pick(3) == 0, "", 0,
                          std::string(pick(8) == 0 ? 70000 + pick(9000) : pick(300), static_cast<char>('a' + pick(26)))};
                if (op.res.named) op.res.name = std::string(1, 'n') + std::to_string(ops.size());
                op.used = std::any_of(model.begin(), model.end(),
                                      [&](const Res& m) { return m.type == op.res.type && m.id == op.res.id; });
                if (!op.used) model.push_back(op.res);
            } else if (p < 65) {
                size_t i = pick(static_cast<uint32_t>(model.size()));
                if (model[i].data.empty()) continue;
                model[i].data[0] = static_cast<char>('A' + pick(26));
                op = {kChange, model[i], false, pick(3) == 0};
            } else if (p < 80) {
                size_t i = pick(static_cast<uint32_t>(model.size()));
                op = {kRemove, model[i], false, false};
                model.erase(model.begin() + static_cast<long>(i));
            } else {
                op.kind = kWriteBack;
                states.push_back(model);
            }
            ops.push_back(op);
        }
        const int endAt = 1 + static_cast<int>(pick(12));
        ASSERT_EQ(RCreateFile(P("model.rsc"), 1, FourCC("QUEN"), FourCC("QVRS"), 0), noErr);
        int child = 0;
        int status = InChild(
            [&] {
                RsrcRefnum r = 0;
                if (ROpenFile(P("model.rsc"), kRsrcReadWrite, &r, nullptr, nullptr)) return 2;
                int done = 0;
                for (const Op& op : ops) {
                    ResType type = FourCC(op.res.type.c_str());
                    UHandle h = nullptr;
                    if (op.kind == kWriteBack) {
                        if (++done == writeBacks) FilesEndAtStep(endAt);
                        if (RUpdateFile(r)) return 3;
                    } else if (op.kind == kAdd) {
                        UHandle d = NewData(op.res.data);
                        if (RAdd(d, r, type, op.res.id, op.res.named ? PName(op.res.name).b : nullptr) !=
                            (op.used ? rAddFailed : noErr))
                            return 4;
                    } else if (RGet(r, type, op.res.id, &h)) {
                        return 5;
                    } else if (op.kind == kRemove) {
                        if (RRemove(h, r)) return 6;
                        AZDisposeHandle(h);
                    } else {
                        (*h)[0] = static_cast<uint8_t>(op.res.data[0]);
                        if (RChanged(h) || (op.atOnce && RWrite(h))) return 7;
                    }
                }
                return 0;
            },
            &child);
        ASSERT_TRUE(status == 0 || status == kFilesStepExit) << status;
        std::vector<std::string> got = ReadOnlyLines("model.rsc");
        bool isOld = got == Lines(states[static_cast<size_t>(writeBacks) - 1]);
        bool isNew = got == Lines(states[static_cast<size_t>(writeBacks)]);
        ASSERT_TRUE(isOld || isNew);
        ASSERT_TRUE(isNew || status == kFilesStepExit);
        olds += isOld && !isNew;
        news += isNew && !isOld;
        RemoveStray("model.rsc", child);
    }
    EXPECT_GT(olds, 30);
    EXPECT_GT(news, 30);
}

}  // namespace
