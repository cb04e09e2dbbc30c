// The VI file search: a tree walk for a name that no folder holds, over
// 1,111 folders (ten, a hundred and a thousand on three levels, a file in
// each), against nftw over the same folders opening the name in each.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ftw.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "mgsource/filemgr.h"
#include "mgsource/pathmgr.h"
#include "mgsource/resource.h"
#include "platform/drive.h"
#include "qvsource/loader/vifind.h"

namespace {

// Builds a folder tree in a temporary directory and times two ways of searching it for a file that
// isn't there. The board makes its directory the root of the emulated drive, so the engine search
// reaches the tree as C:\tree while nftw uses the host path. One static board serves both
// benchmarks; it is built on first use, before the timed loop, and removed at exit. A benchmark
// must check ok() first, since setup can stop early. Finding the name counts as an error, because
// the search would then end before visiting the whole tree.
class Board {
  public:
    Board() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "rtcore-bench-XXXXXX").string();
        if (!mkdtemp(tmpl.data()) || !DriveSetRoot(tmpl.c_str())) return;
        dir_ = tmpl;
        for (int a = 0; a < 10; ++a)
            for (int b = 0; b < 10; ++b)
                for (int c = 0; c < 10; ++c) {
                    std::string leaf = dir_ + "/tree/d" + std::to_string(a) + "/e" + std::to_string(b) + "/f" +
                                       std::to_string(c);
                    // Creates missing parents as well, so the first leaf also makes tree, d0 and
                    // e0.
                    std::filesystem::create_directories(leaf);
                    std::ofstream(leaf + "/x.dat") << "x";
                    // The parent of the leaf is the e folder, which gets its file once, with the
                    // first of its ten leaves.
                    if (c == 0) std::ofstream(leaf + "/../y.dat") << "y";
                }
        FMInit();
        RInit();
        ok_ = true;
    }
    ~Board() {
        if (ok_) {
            RExit();
            FMExit();
        }
        // The error_code overload reports failure through ec, so the destructor doesn't throw on a
        // failed removal.
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    bool ok() const { return ok_; }
    std::string tree() const { return dir_ + "/tree"; }

  private:
    std::string dir_;
    bool ok_ = false;
};

Board& TheBoard() {
    static Board b;
    return b;
}

// A length byte comes first: 10 for the ten characters of the name.
constexpr uint8_t kMissing[] = "\x0a" "missing.vi";

void BM_FindVIFileInTreeMissing(benchmark::State& state) {
    if (!TheBoard().ok()) {
        state.SkipWithError("no board");
        return;
    }
    static const char kTree[] = "C:\\tree";
    Path tree = nullptr;
    // The length leaves out the terminating zero, so 7 characters are passed.
    FTextToPath(reinterpret_cast<const uint8_t*>(kTree), sizeof kTree - 1, &tree);
    for (auto _ : state) {
        RsrcRefnum file = 0;
        int32_t fromArchive = 0;
        int32_t v = FindVIFileInTree(tree, kMissing, MemTag("QVIN"), kRsrcReadOnly, &file, 0, &fromArchive);
        if (v != 0) {
            state.SkipWithError("found");
            break;
        }
    }
    FDisposePath(tree);
}
BENCHMARK(BM_FindVIFileInTreeMissing)->Unit(benchmark::kMillisecond);

int OpenMissingIn(const char* path, const struct stat*, int type, struct FTW*) {
    // FTW_D marks a folder reported before its contents. Files are passed over, so the name is
    // tried once per folder.
    if (type != FTW_D) return 0;
    std::string name = std::string(path) + "/missing.vi";
    int fd = open(name.c_str(), O_RDONLY);
    if (fd >= 0) {
        close(fd);
        // A nonzero result stops the walk, and nftw returns it to the caller.
        return 1;
    }
    return 0;
}

void BM_NftwOpenMissing(benchmark::State& state) {
    if (!TheBoard().ok()) {
        state.SkipWithError("no board");
        return;
    }
    std::string tree = TheBoard().tree();
    for (auto _ : state) {
        // Up to 16 folders may be held open, more than the four levels from tree to f need.
        // FTW_PHYS keeps the walk from following symbolic links.
        if (nftw(tree.c_str(), OpenMissingIn, 16, FTW_PHYS) != 0) {
            state.SkipWithError("found");
            break;
        }
    }
}
BENCHMARK(BM_NftwOpenMissing)->Unit(benchmark::kMillisecond);

}  // namespace
