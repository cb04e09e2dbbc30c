// The layers include only downwards: platform/ includes nothing of mgsource/
// or qvsource/, and mgsource/ nothing of qvsource/. Only #include lines are
// read, from the source tree; the calls the manager layer makes into the
// engine are declared in mgsource/enginecalls.h.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/testsupport.h"

namespace fs = std::filesystem;

namespace {

// The layers each layer must not include.
const std::map<std::string, std::set<std::string>> kForbidden = {
    {"platform", {"mgsource", "qvsource"}},
    {"mgsource", {"qvsource"}},
};

struct Scan {
    int files = 0;
    std::vector<std::string> violations;  // "file:line: includes name"
};

// The repository folder an include reaches: a quoted name is looked for
// beside the including file first, then, like every other name, from the
// root (the build's one include folder).
std::string FolderOf(const fs::path& root, const fs::path& dir, bool quoted, const std::string& name) {
    fs::path local = (dir / name).lexically_normal();
    fs::path rel = quoted && fs::exists(local) ? local.lexically_relative(root) : fs::path(name).lexically_normal();
    return rel.begin() == rel.end() ? "" : rel.begin()->string();
}

// The name of an include line ("# include <name>" or with quotes) and
// whether it is quoted; false for any other line.
bool IncludeOf(const std::string& line, std::string* name, bool* quoted) {
    size_t i = line.find_first_not_of(" \t");
    if (i == std::string::npos || line[i] != '#') return false;
    i = line.find_first_not_of(" \t", i + 1);
    if (i == std::string::npos || line.compare(i, 7, "include") != 0) return false;
    i = line.find_first_not_of(" \t", i + 7);
    if (i == std::string::npos || (line[i] != '"' && line[i] != '<')) return false;
    *quoted = line[i] == '"';
    size_t end = line.find(*quoted ? '"' : '>', i + 1);
    if (end == std::string::npos || end == i + 1) return false;
    *name = line.substr(i + 1, end - i - 1);
    return true;
}

Scan ScanTree(const fs::path& root) {
    Scan scan;
    for (const auto& [layer, forbidden] : kForbidden) {
        if (!fs::is_directory(root / layer)) continue;
        for (const auto& entry : fs::recursive_directory_iterator(root / layer)) {
            if (!entry.is_regular_file()) continue;
            ++scan.files;
            std::ifstream in(entry.path());
            std::string line;
            for (int n = 1; std::getline(in, line); ++n) {
                std::string name;
                bool quoted;
                if (!IncludeOf(line, &name, &quoted)) continue;
                if (forbidden.count(FolderOf(root, entry.path().parent_path(), quoted, name)))
                    scan.violations.push_back(entry.path().lexically_relative(root).string() + ":" +
                                              std::to_string(n) + ": includes " + name);
            }
        }
    }
    return scan;
}

void Put(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

TEST(Layering, TheSourceTreeIncludesOnlyDownwards) {
    Scan scan = ScanTree(RTCORE_SOURCE_DIR);
    EXPECT_GT(scan.files, 100) << "the source tree was not found at " << RTCORE_SOURCE_DIR;
    for (const std::string& v : scan.violations) ADD_FAILURE() << v;
}

// Upward includes of every spelling are found; downward ones, system
// headers and include lines in comments are not.
TEST(Layering, FindsEveryUpwardInclude) {
    TempDir tmp;
    fs::path root = tmp.Path();
    Put(root / "qvsource/x.h", "#include \"mgsource/mgtypes.h\"\n");
    Put(root / "mgsource/ok.cpp",
        "#include \"mgsource/ok.h\"\n#include \"platform/files.h\"\n#include <cstdio>\n"
        "// #include \"qvsource/x.h\"\n");
    Put(root / "mgsource/bad.cpp", "#include \"mgsource/ok.h\"\n#include \"qvsource/data/flatten.h\"\n");
    Put(root / "mgsource/sub/rel.h", "#  include \"../../qvsource/x.h\"\n");
    Put(root / "platform/ok.h", "#include \"platform/win32.h\"\n#include <vector>\n");
    Put(root / "platform/bad.S", "\t#include <mgsource/mgtypes.h>\n");
    Put(root / "platform/up.cpp", "#include \"qvsource/x.h\"\n");
    Scan scan = ScanTree(root);
    EXPECT_EQ(scan.files, 6);
    std::set<std::string> got(scan.violations.begin(), scan.violations.end());
    std::set<std::string> want = {
        "mgsource/bad.cpp:2: includes qvsource/data/flatten.h",
        "mgsource/sub/rel.h:1: includes ../../qvsource/x.h",
        "platform/bad.S:1: includes mgsource/mgtypes.h",
        "platform/up.cpp:1: includes qvsource/x.h",
    };
    EXPECT_EQ(got, want);
}

}  // namespace
