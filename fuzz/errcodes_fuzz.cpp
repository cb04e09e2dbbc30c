// The error-code file parser over arbitrary bytes: the input is one or more
// files, split at "\xFF\xFE", read as one walk reads them. Each file is
// read (0) or malformed (1); the lists hold as many codes as texts, within
// their handles, each code once, each text a well-formed long string.
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "fuzz/fuzzsupport.h"
#include "qvsource/errcodes.h"
#include "qvsource/errcodes_seam.h"

const char* const kFuzzModel = "errcodes";

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzStartEngine(OnFatal);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> files;
    for (size_t start = 0;;) {
        size_t at = input.find("\xFF\xFE", start);
        files.push_back(input.substr(start, at == std::string::npos ? at : at - start));
        if (at == std::string::npos) break;
        start = at + 2;
    }
    std::vector<ErrorTextPiece> pieces;
    for (auto& f : files) pieces.push_back({f.data(), static_cast<int32_t>(f.size())});
    std::vector<MgErr> results(files.size(), -1);
    ErrorCodeListHandle codes = nullptr;
    ErrorTextListHandle texts = nullptr;
    Expect(ErrorTextsParse(pieces.data(), static_cast<int32_t>(pieces.size()), results.data(), &codes, &texts) == noErr,
           "parse failed");
    for (MgErr r : results) Expect(r == noErr || r == mgArgErr, "file result neither read nor malformed");

    int32_t count = (*codes)->count;
    Expect(count >= 0 && count == (*texts)->count, "list counts differ");
    Expect(int64_t{4} + 4 * int64_t{count} <= DSGetHandleSize(reinterpret_cast<UHandle>(codes)), "codes past handle");
    Expect(int64_t{4} + 4 * int64_t{count} <= DSGetHandleSize(reinterpret_cast<UHandle>(texts)), "texts past handle");
    std::set<int32_t> seen;
    for (int32_t i = 0; i < count; ++i) {
        Expect(seen.insert((*codes)->codes[i]).second, "a code listed twice");
        LStrHandle t = (*texts)->texts[i];
        Expect(t && (*t)->cnt >= 0 && 4 + int64_t{(*t)->cnt} <= DSGetHandleSize(reinterpret_cast<UHandle>(t)),
               "text past its handle");
        // A text is lines that each end in a line feed.
        Expect((*t)->cnt == 0 || (*t)->str[(*t)->cnt - 1] == '\n', "text without its last line feed");
        DSDisposeHandle(reinterpret_cast<UHandle>(t));
    }
    DSDisposeHandle(reinterpret_cast<UHandle>(texts));
    DSDisposeHandle(reinterpret_cast<UHandle>(codes));
    return 0;
}
