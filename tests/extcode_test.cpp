// External code: relocatable "MQ" images written by an independent writer
// (tests/mqimage.py), library-form code resources, and libraries and
// functions loaded by name.
#include "mgsource/extcode.h"

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "mgsource/memory.h"
#include "platform/env.h"
#include "qvsource/host/hostlink.h"
#include "tests/testsupport.h"

namespace {

std::string LibBytes(const char* name) { return ReadHostFile(std::string(RTCORE_TEST_LIBS) + "/" + name); }

// Copies the bytes into a new handle, which the caller must dispose of. When the allocation fails,
// it answers null and copies nothing.
UHandle HandleOf(const std::string& bytes) {
    UHandle h = AZNewHandle(static_cast<int32_t>(bytes.size()));
    if (h) memcpy(*h, bytes.data(), bytes.size());
    return h;
}

// Takes a snapshot of the whole handle, so that a test can show a load left the resource
// unchanged.
std::string HandleBytes(UHandle h) { return std::string(reinterpret_cast<char*>(*h), AZGetHandleSize(h)); }

// What the writer says about one image. Besides the two forms noted below, expect can be
// "ok_reported": the load succeeds but reports an error. The numbers stay 0 when the manifest
// leaves them out.
struct ManifestEntry {
    std::string file;
    std::string expect;  // "ok" or an error number
    long blockSize = 0;
    long entryOffset = 0;
};

// The writer's manifest: a JSON list of flat objects whose values are
// strings or integers.
std::vector<ManifestEntry> ReadManifest(const std::string& text) {
    // Cuts the text at braces and then walks each object from quote to quote. It knows neither
    // nesting nor escapes, so a brace or an escaped quote inside a string would split it wrongly.
    // For {"file": "a.mq", "block_size": 4096} it takes the quoted value first, resumes after its
    // closing quote at "block_size", and reads 4096 up to the end of the object.
    std::vector<ManifestEntry> out;
    size_t at = 0;
    while ((at = text.find('{', at)) != std::string::npos) {
        size_t end = text.find('}', at);
        if (end == std::string::npos) break;
        std::string body = text.substr(at + 1, end - at - 1);
        at = end + 1;
        ManifestEntry e;
        size_t k = 0;
        while ((k = body.find('"', k)) != std::string::npos) {
            size_t ke = body.find('"', k + 1);
            size_t colon = body.find(':', ke);
            // A key without its closing quote or colon ends this object, but the fields read so
            // far are still kept.
            if (ke == std::string::npos || colon == std::string::npos) break;
            std::string key = body.substr(k + 1, ke - k - 1);
            size_t v = body.find_first_not_of(" \t\n", colon + 1);
            std::string value;
            if (v != std::string::npos && body[v] == '"') {
                size_t ve = body.find('"', v + 1);
                value = body.substr(v + 1, ve - v - 1);
                k = ve + 1;
            } else {
                // The closing brace was cut off with the body, so the last number in an object
                // usually has no delimiter after it and runs to the end.
                size_t ve = body.find_first_of(",}", v);
                value = body.substr(v, ve == std::string::npos ? std::string::npos : ve - v);
                k = ve == std::string::npos ? body.size() : ve;
            }
            // Unknown keys are skipped. Whitespace that trails a number does no harm, because stol
            // stops at it.
            if (key == "file") e.file = value;
            else if (key == "expect") e.expect = value;
            else if (key == "block_size") e.blockSize = std::stol(value);
            else if (key == "entry_offset") e.entryOffset = std::stol(value);
        }
        out.push_back(e);
    }
    return out;
}

// Image bytes after the header, from the image's own header.
long ImageBodyBytes(const std::string& b) {
    // The bytes are widened as unsigned, so that values from 0x80 up don't turn negative.
    auto u16 = [&](int o) { return static_cast<long>(static_cast<uint8_t>(b[o]) | static_cast<uint8_t>(b[o + 1]) << 8); };
    // The word at 4 counts 512-byte pages, the word at 2 gives the bytes used in the last page,
    // and 0 there means a full page. The word at 8 is the header's size in units of 16 bytes. With
    // 3 pages, 100 bytes in the last and a header of 2 units, the image is 2 * 512 + 100 = 1124
    // bytes and the body 1092; with 0 in place of 100, the body is 1536 - 32 = 1504.
    long image = u16(2) == 0 ? u16(4) * 512 : (u16(4) - 1) * 512 + u16(2);
    return image - u16(8) * 16;
}

// Has the Python writer fill a temporary folder, then loads each image its manifest lists. Refused
// images must leave no trace, and accepted ones are checked by their header, by their fixed-up
// memory and by running them.
TEST(ExtCode, RelocatableImagesFromTheIndependentWriter) {
    if (!HavePython()) GTEST_SKIP() << "python3 is missing";
    TempDir dir;
    std::string cmd = std::string("python3 ") + RTCORE_MQIMAGE + " " + dir.Path();
    int rc = system(cmd.c_str());
    // system answers a wait status, so the exit code counts only if the process ended by itself.
    // This catches both a killed writer and one that failed.
    ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << cmd;
    auto manifest = ReadManifest(ReadHostFile(dir.Path() + "/manifest.json"));
    ASSERT_FALSE(manifest.empty());
    int good = 0, bad = 0;
    int compat = 0;
    for (const ManifestEntry& m : manifest) {
        SCOPED_TRACE(m.file);
        std::string bytes = ReadHostFile(dir.Path() + "/" + m.file);
        ASSERT_FALSE(bytes.empty());
        UHandle h = HandleOf(bytes);
        ASSERT_NE(h, nullptr);
        const bool reported = m.expect == "ok_reported";  // fix-ups past the block skipped
        if (m.expect != "ok" && !reported) {
            ReportRecorder rec;
            // An arbitrary non-null value, so that a refused load which cleared or set the output
            // would be noticed.
            ExtCodeHeader* out = reinterpret_cast<ExtCodeHeader*>(0x1234);
            EXPECT_EQ(LoadCodeResource(h, &out, nullptr, &compat), std::stoi(m.expect));
            EXPECT_EQ(out, reinterpret_cast<ExtCodeHeader*>(0x1234));
            EXPECT_EQ(HandleBytes(h), bytes);  // nothing written
            EXPECT_EQ(rec.Reports(), 0);       // refused, not reported as fatal
            ++bad;
        } else {
            // Twice, so that the two blocks lie at different addresses.
            ReportRecorder rec;
            ExtCodeHeader* code[2] = {};
            // Both loads use the same handle, so the second one also depends on the first having
            // left the image alone. Both blocks stay loaded until the checks are done, which is
            // why their addresses must differ.
            for (auto& c : code) ASSERT_EQ(LoadCodeResource(h, &c, nullptr, &compat), noErr);
            ASSERT_NE(code[0], code[1]);
            EXPECT_EQ(rec.Reports(), reported ? 2 : 0);  // once for each load
            if (reported) {
                EXPECT_TRUE(rec.Saw("Error #24")) << (rec.ReportTexts().empty() ? "" : rec.ReportTexts()[0]);
            }
            for (ExtCodeHeader* c : code) {
                uint8_t* block = reinterpret_cast<uint8_t*>(c);
                uint32_t base = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(block));
                // In an image the header's self field holds the address of the entry offset within
                // the block, not of the block's start.
                EXPECT_EQ(c->self, base + static_cast<uint32_t>(m.entryOffset));
                EXPECT_EQ(c->compatTable, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&compat)));
                EXPECT_EQ(c->module, 0u);
                EXPECT_EQ(c->word0, 0u);
                EXPECT_EQ(c->word4, 0u);
                EXPECT_GE(c->version, 2u);
                EXPECT_LE(c->version, 3u);
                // The size case is a bare "return 7" whose extra page stays
                // zero; the others run the program that checks every fix-up.
                const bool sized = m.file == "ok_sized.mq";
                if (sized) {
                    const uint8_t* tail = block + m.blockSize - 4096;
                    EXPECT_TRUE(std::all_of(tail, tail + 4096, [](uint8_t b) { return b == 0; }));
                }
                // The entry field is already an absolute address and can be called directly.
                auto entry = reinterpret_cast<int32_t (*)()>(static_cast<uintptr_t>(c->entry));
                EXPECT_EQ(entry(), sized ? 7 : 42);
                if (!sized) {
                    uint32_t extra;
                    // The word just past the image's own bytes belongs to the block but not to the
                    // file. It is read after the program has run and must then hold 42.
                    memcpy(&extra, block + ImageBodyBytes(bytes), 4);
                    EXPECT_EQ(extra, 42u);
                }
                if (m.file == "ok_edge.mq") {  // fix-ups that end exactly at the block's end
                    uint32_t last;
                    memcpy(&last, block + m.blockSize - 4, 4);
                    // The block's address has been added to the whole word, and its low half once
                    // more to the upper two bytes, wrapping at 32 bits. For a base of 0x08041000
                    // the word is 0x08041000 + 0x10000000 = 0x18041000.
                    EXPECT_EQ(last, base + (base << 16));
                }
            }
            EXPECT_EQ(HandleBytes(h), bytes);
            for (ExtCodeHeader* c : code) UnloadCodeResource(c);
            ++good;
        }
        AZDisposeHandle(h);
    }
    // The number of loadable images is fixed here, so adding or removing one in the writer means
    // changing it. It also catches an image that drops out of the manifest.
    EXPECT_EQ(good, 7);
    EXPECT_GT(bad, 0);
}

TEST(ExtCode, NullCodeIsACallerError) {
    ReportRecorder rec;
    ExtCodeHeader* out = nullptr;
    EXPECT_NE(LoadCodeResource(nullptr, &out, nullptr, nullptr), noErr);
    EXPECT_TRUE(rec.Saw("extcode"));
    // There is nothing to expect from this call except that it returns.
    UnloadCodeResource(nullptr);
}

class ExtCodeLibTest : public BoardFolderTest {
  protected:
    // The board folder is set up first. The download log is then emptied, so entries from an
    // earlier test don't mix with those of this one.
    void SetUp() override {
        BoardFolderTest::SetUp();
        RQVDownloadLogClear();
    }
    ReportRecorder rec_;
};

TEST_F(ExtCodeLibTest, LibraryFormCodeResource) {
    UHandle h = HandleOf(LibBytes("addon.dll"));
    int compat = 0;
    struct Case {
        // A length byte, up to seven characters and the literal's zero: 1 + 7 + 1 = 9. The
        // literals are split after the length because 'd' and 'D' are hex digits and would
        // otherwise be read as part of the escape.
        uint8_t name[9];
        const char* loaded;
        bool noted;
    } cases[] = {{"\x03" "drv", "drv.dll", false}, {"\x07" "DRV.DLL", "DRV.DLL", true}};
    for (auto& c : cases) {
        // Drops the messages of the previous round, so that the extension note is judged for this
        // name alone.
        rec_.Clear();
        ExtCodeHeader* code = nullptr;
        ASSERT_EQ(LoadCodeResource(h, &code, c.name, &compat), noErr) << c.loaded;
        HMODULE module = reinterpret_cast<HMODULE>(static_cast<uintptr_t>(code->module));
        char file[261];
        GetModuleFileNameA(module, file, sizeof file);
        EXPECT_STREQ(file, c.loaded);
        EXPECT_EQ(rec_.Saw("It already has .dll extension"), c.noted);
        // Library-form code carries header version 4 here, while the relocatable images carry 2 or
        // 3. Its self field is the address of the header itself.
        EXPECT_EQ(code->version, 4u);
        EXPECT_EQ(code->word24, 0u);
        EXPECT_EQ(code->word32, 0u);
        EXPECT_EQ(code->compatTable, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&compat)));
        EXPECT_EQ(code->self, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(code)));
        EXPECT_EQ(ProcAs<int32_t (*)()>(GetProcAddress(module, "addon_module_set"))(), 1);
        UnloadCodeResource(code);
        // The library must really leave the process, or the next round could find one still
        // loaded.
        EXPECT_EQ(GetModuleHandleA(c.loaded), nullptr);
    }
    AZDisposeHandle(h);
}

TEST_F(ExtCodeLibTest, LibraryFormFailures) {
    struct Case {
        std::string bytes;
        MgErr err;
    } cases[] = {{LibBytes("helper.dll"), cdLoadErr},      // no code header
                 {LibBytes("newheader.dll"), cdNewVersion},  // header version 5
                 {"neither an image nor a library", cdLoadErr}};
    for (auto& c : cases) {
        UHandle h = HandleOf(c.bytes);
        ExtCodeHeader* code = nullptr;
        EXPECT_EQ(LoadCodeResource(h, &code, reinterpret_cast<ConstPStr>("\x04" "libx"), nullptr), c.err);
        // The first two cases are refused although their bytes are real libraries, so a module
        // loaded on the way must be let go again. The name is the same in all rounds, and one left
        // behind would show here.
        EXPECT_EQ(GetModuleHandleA("libx.dll"), nullptr);
        AZDisposeHandle(h);
    }
}

TEST_F(ExtCodeLibTest, LibrariesByNameFromTheEngineFolder) {
    // Both outputs start with something in them, so the checks show that a failed load clears
    // them.
    HMODULE m = reinterpret_cast<HMODULE>(1);
    char text[8] = "x";
    EXPECT_EQ(LoadExternalLib("helper.dll", &m, text), fNotFound);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(text[0], 0);
    EXPECT_TRUE(rec_.Saw("LoadExternalLib: LoadLibrary \"helper.dll\": error = "));

    // The same name that was just not found loads once the file is in the engine folder.
    Put("tb-rt/system/helper.dll", LibBytes("helper.dll"));
    ASSERT_EQ(LoadExternalLib("helper.dll", &m, nullptr), noErr);
    ASSERT_NE(m, nullptr);
    char folder[64];
    LoaderGetLoadFolder(folder, sizeof folder);
    EXPECT_STREQ(folder, "");  // the load's folder is put back

    // A non-null marker: below, a failed lookup must clear it, while a lookup without a module
    // must leave it as it is.
    void* fn = reinterpret_cast<void*>(7);
    EXPECT_EQ(LoadExternalFunc("helper_value", &m, &fn), noErr);
    EXPECT_EQ(reinterpret_cast<int (*)()>(fn)(), 1234);
    // Digits only: one try, as an ordinal; a name: the name, then "_" + name.
    struct Case {
        const char* name;
        int messages;
    } missing[] = {{"12", 1}, {"Foo", 2}};
    for (auto& c : missing) {
        rec_.Clear();
        fn = reinterpret_cast<void*>(7);
        EXPECT_EQ(LoadExternalFunc(c.name, &m, &fn), rNotFound);
        EXPECT_EQ(fn, nullptr);
        int n = 0;
        // The search text has the name without an underscore, so both messages for "Foo" must cite
        // the name that was asked for, even for the try with "_" in front.
        for (auto& l : rec_.Lines()) n += l.find(std::string("LoadExternalFunc: can't find function ") + c.name) != std::string::npos;
        EXPECT_EQ(n, c.messages) << c.name;
    }
    HMODULE none = nullptr;
    fn = reinterpret_cast<void*>(7);
    EXPECT_EQ(LoadExternalFunc("helper_value", &none, &fn), noErr);
    // A null module counts as success but finds nothing, so noErr alone doesn't tell a caller that
    // fn was set.
    EXPECT_EQ(fn, reinterpret_cast<void*>(7));

    UnloadExternalLib(m);
    EXPECT_EQ(GetModuleHandleA("helper.dll"), nullptr);
    char logText[64];
    int32_t words[4];
    ASSERT_GT(RQVDownloadLogCount(), 0);
    // Unloading adds the newest entry, hence the last index. The module is gone by now, and m is
    // used only as the number to expect in the text.
    RQVDownloadLogEntry(RQVDownloadLogCount() - 1, words, logText, sizeof logText);
    char expect[64];
    snprintf(expect, sizeof expect, "Handle=%lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(m)));
    EXPECT_STREQ(logText, expect);
    EXPECT_EQ(words[2], 3);
}

TEST_F(ExtCodeLibTest, EngineAndPatchHooks) {
    // Before start-up has taken the engine's module there is none to give.
    HMODULE m = nullptr;
    EXPECT_EQ(LoadExternalLib("Quenvo", &m, nullptr), mgNotSupported);
    EXPECT_TRUE(rec_.Saw("Can't get program handle \"Quenvo\""));
    // Unloading the engine's module leaves it.
    UnloadExternalLib(GetModuleHandleA(nullptr));
    // Looking up an exported function shows that the main module is still usable after the unload
    // request.
    EXPECT_NE(GetProcAddress(GetModuleHandleA(nullptr), "DSNewHandle"), nullptr);

    Put("tb-rt/system/addon.dll", LibBytes("addon.dll"));
    ASSERT_EQ(LoadExternalLib("addon.dll", &m, nullptr), noErr);
    EXPECT_EQ(ProcAs<int32_t (*)()>(GetProcAddress(m, "addon_module_set"))(), 1);
    int table = 0;
    // Only the table's address matters. It is set before the lookup, because LoadExternalFunc is
    // the step after which the library answers it.
    ExtCodeSetCompatTable(&table);
    void* fn = nullptr;
    EXPECT_EQ(LoadExternalFunc("addon_direct", &m, &fn), noErr);
    EXPECT_EQ(ProcAs<void* (*)()>(GetProcAddress(m, "addon_patched"))(), &table);
    // The table is a local variable, so the hook has to be cleared before it goes out of scope.
    ExtCodeSetCompatTable(nullptr);
    UnloadExternalLib(m);
}

}  // namespace
