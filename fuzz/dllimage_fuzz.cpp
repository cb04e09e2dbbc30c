// The host's library reply (DllImageMsg): whatever bytes arrive, the check
// reads only inside the payload and accepts exactly the whole messages, and
// a refused reply changes nothing.
#include <cstring>
#include <vector>

#include "fuzz/fuzzsupport.h"
#include "mgsource/libtable.h"

const char* const kFuzzModel = "dllimage";

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool started = [] {
        FuzzStartEngine(OnFatal);
        return true;
    }();
    (void)started;
    // An exactly sized copy, so that a read past the payload is caught.
    std::vector<uint8_t> payload(data, data + size);
    uint32_t length = static_cast<uint32_t>(size);
    bool valid = DllImageMsgValid(payload.data(), length);

    bool whole = size >= kDllImageMsgHead && memchr(payload.data(), 0, 256) && memchr(payload.data() + 256, 0, 256);
    if (whole) {
        int32_t imageSize;
        memcpy(&imageSize, payload.data() + 512, 4);
        whole = imageSize <= 0 || static_cast<size_t>(imageSize) <= size - kDllImageMsgHead;
    }
    Expect(valid == whole, "validity");
    // No entry waits: a reply is refused or ignored, and the table stays empty.
    ReceiveDllImage(reinterpret_cast<const DllImageMsg*>(payload.data()), length);
    Expect(DllTableCount() == 0, "table untouched");
    return 0;
}
