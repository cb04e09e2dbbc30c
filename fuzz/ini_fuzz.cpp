// The INI reader over arbitrary file bytes, with an optional write: the
// input is the file, then optionally the marker "\0\xFF" and a write given
// as section "\x01" key "\x01" value. A refused write leaves the file and
// the object as they were; an accepted one reads back as parsed. After a
// save, the file re-reads to exactly what the object holds, and a second
// save of that writes the same bytes.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzzsupport.h"
#include "mgsource/inifile.h"
#include "platform/drive.h"

const char* const kFuzzModel = "ini";

namespace {

using ph_fwk::IniFile;
typedef std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> Content;

constexpr char kPath[] = "C:\\fuzz.ini";
std::string gHostFile;
std::string gFolder;

void RemoveFolder() {
    std::error_code ec;
    std::filesystem::remove_all(gFolder, ec);
}

Content Snapshot(IniFile* f) {
    Content c;
    std::unique_ptr<ph_fwk::IniSectionEnumerator> s(f->Sections());
    for (; !s->AtEnd(); s->Next()) {
        c.emplace_back(s->Current(), std::vector<std::pair<std::string, std::string>>());
        std::unique_ptr<ph_fwk::IniEntryEnumerator> e(f->Entries(s->Current()));
        for (; !e->AtEnd(); e->Next()) c.back().second.emplace_back(e->Key(), e->Value());
    }
    return c;
}

std::string HostRead() {
    std::string text;
    FILE* f = fopen(gHostFile.c_str(), "rb");
    if (!f) return text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    fclose(f);
    return text;
}

void HostWrite(const std::string& text) {
    FILE* f = fopen(gHostFile.c_str(), "wb");
    if (!f) Fail("cannot write the input file");
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

// Sets a value and tells whether it was accepted.
bool Set(IniFile* f, const std::string& s, const std::string& k, const std::string& v) {
    try {
        f->SetValue(s, k, v);
    } catch (const IniFile::FileIOError&) {
        return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzStartEngine(OnFatal);
    char tmpl[] = "/tmp/rtcore-ini-fuzz-XXXXXX";
    if (!mkdtemp(tmpl) || !DriveSetRoot(tmpl)) Fail("no board folder");
    gFolder = tmpl;
    atexit(RemoveFolder);
    gHostFile = std::string(DriveRoot()) + "/fuzz.ini";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    std::string file = input, write;
    size_t marker = input.find(std::string("\0\xFF", 2));
    if (marker != std::string::npos) {
        file = input.substr(0, marker);
        write = input.substr(marker + 2);
    }
    HostWrite(file);
    std::unique_ptr<IniFile> ini(IniFile::Create(kPath));
    Expect(ini != nullptr, "no object");
    Content before = Snapshot(ini.get());
    // The straight read of one key answers what the object holds.
    for (auto& sec : before)
        for (auto& kv : sec.second) {
            std::string v;
            Expect(ph_fwk::IniReadValue(kPath, sec.first, kv.first, &v) && v == kv.second, "straight read differs");
        }

    if (marker != std::string::npos) {
        size_t a = write.find('\x01'), b = a == std::string::npos ? a : write.find('\x01', a + 1);
        std::string s = write.substr(0, a);
        std::string k = a == std::string::npos ? "k" : write.substr(a + 1, b == std::string::npos ? b : b - a - 1);
        std::string v = b == std::string::npos ? "" : write.substr(b + 1);
        if (Set(ini.get(), s, k, v)) {
            Expect(ini->GetValue(s, k) == ph_fwk::IniParseValue(v, true).text, "accepted value reads differently");
        } else {
            Expect(HostRead() == file, "refused write changed the file");
            Expect(Snapshot(ini.get()) == before, "refused write changed the object");
        }
    }
    Expect(Set(ini.get(), "zz", "k", "v"), "plain write refused");

    Content held = Snapshot(ini.get());
    std::string first = HostRead();
    std::unique_ptr<IniFile> again(IniFile::Create(kPath));
    Expect(again != nullptr, "no second object");
    Expect(Snapshot(again.get()) == held, "saved file reads back differently");
    Expect(Set(again.get(), "zz", "k", "v"), "second save refused");
    Expect(HostRead() == first, "second save wrote different bytes");
    return 0;
}
