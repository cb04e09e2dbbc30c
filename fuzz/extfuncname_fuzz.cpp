// External-function link names, as link streams from VI files carry them,
// against a model of the name rules: the library before the first colon
// (which stands at least four characters before the end), the function up
// to the last two characters, the type letter last; E and F map the
// library's extension. Every answer stays within its short string and
// ends in a zero byte.
#include <cstdint>
#include <cstring>
#include <string>
#include <strings.h>

#include "fuzz/fuzzsupport.h"
#include "qvsource/loader/extfunc.h"

const char* const kFuzzModel = "extfuncname";

namespace {

std::string Text(const uint8_t* p) { return std::string(reinterpret_cast<const char*>(p + 1), p[0]); }

// The mapped library name, as the table says.
std::string Mapped(std::string lib) {
    size_t dot = lib.rfind('.');
    std::string keep = lib;
    if (dot != std::string::npos) {
        std::string ext = lib.substr(dot);
        bool known = false;
        for (const char* e : {".dll", ".so", ".sl", ".shlb", ".*"})
            if (ext.size() >= strlen(e) && strncasecmp(ext.c_str(), e, strlen(e)) == 0) known = true;
        if (!known) return lib;
        keep = lib.substr(0, dot);
    }
    return keep.size() + 4 > 255 ? lib : keep + ".dll";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzStartEngine(OnFatal);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint8_t name[256];
    size_t n = size > 255 ? 255 : size;
    name[0] = static_cast<uint8_t>(n);
    if (n) memcpy(name + 1, data, n);
    std::string text(reinterpret_cast<const char*>(name + 1), n);
    uint8_t lib[kExtNameBufSize], fn[kExtNameBufSize], type = 0;
    Bool32 answer = ParseExtFuncName(name, lib, fn, &type);
    Expect(lib[lib[0] + 1] == 0 && fn[fn[0] + 1] == 0, "not zero-terminated");
    size_t colon = text.find(':');
    if (colon == std::string::npos || n - colon < 4) {
        Expect(answer == 0 && lib[0] == 0 && fn[0] == 0, "a name without a usable colon");
        return 0;
    }
    std::string library = text.substr(0, colon), function = text.substr(colon + 1, n - colon - 3);
    char letter = text[n - 1];
    bool mapped = letter == 'E' || letter == 'F';
    Expect(answer == (mapped ? 1 : 0), "the answer");
    Expect(Text(fn) == function, "the function");
    Expect(Text(lib) == (mapped ? Mapped(library) : library), "the library");
    Expect(type == static_cast<uint8_t>(mapped ? letter - 2 : letter), "the type letter");
    return 0;
}
