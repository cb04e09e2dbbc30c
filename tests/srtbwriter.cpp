// Script-node and server records written word by word (srtbwriter.h).
#include "tests/srtbwriter.h"

#include <cstring>

namespace srtb {

// Turns node and server descriptions into the exact bytes of their records, and damages or stores
// such bytes on request. WriteNode and WriteServer walk their struct in field order and push
// 32-bit words through Append, so a field's position follows from the order of the calls alone.
// The vector they return is what PutWord, GetWord and Truncate work on, and Image copies it into
// word-aligned storage. PutScript stands apart and writes into memory that the caller owns.
const char* const kServerEntryNames[kServerEntries] = {
    "qvsnImplementsVersion", "qvsnInitNew",          "qvsnCleanup",
    "qvsnSetScript",         "qvsnExecute",          "qvsnGetScriptName",
    "qvsnServerSupportTypes", "qvsnSetQuenvoData",   "qvsnGetQuenvoData",
    "qvsnEditScript",        "qvsnFinishEdit",       "qvsnBringEditWinToFront",
    "qvsnCompile",           "qvsnGetScript",        "qvsnFirstImplementedVersion",
    "qvsnLastImplementedVersion", "qvsnBeginExecute", "qvsnEndExecute",
};

namespace {

// Little-endian words, as the i386 engine reads them.
void Append(std::vector<uint8_t>& out, uint32_t w) {
    // Shifting, not copying memory, fixes the byte order whatever the host: 0x0A0B0C0D goes out as
    // 0D 0C 0B 0A.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(w >> (8 * i)));
}

}  // namespace

Terminal Input(uint32_t dataOffset, uint32_t typeOffset, uint32_t word) { return {dataOffset, typeOffset, word, 0}; }

Terminal Output(uint32_t dataOffset, uint32_t typeOffset, uint32_t word) {
    return {dataOffset, typeOffset, word, kOutputFlag};
}

std::vector<uint8_t> WriteNode(const NodeRecord& node) {
    std::vector<uint8_t> out(node.tag, node.tag + 4);
    Append(out, node.session);
    Append(out, node.server);
    Append(out, node.scriptOffset);
    // The loop below follows terminals, not this word, so a given count changes the claim but
    // never the record's size.
    Append(out, node.countGiven ? node.count : static_cast<uint32_t>(node.terminals.size()));
    for (const Terminal& t : node.terminals) {
        Append(out, t.dataOffset);
        Append(out, t.typeOffset);
        Append(out, t.word);
        Append(out, t.flags);
    }
    return out;
}

int ServerEntryIndex(const std::string& name) {
    for (int i = 0; i < kServerEntries; ++i)
        if (name == kServerEntryNames[i]) return i;
    return -1;
}

void ServerRecord::Set(const std::string& name, const void* fn) {
    int i = ServerEntryIndex(name);
    // An unknown name leaves the record unchanged. The pointer is cut to its low 32 bits, the
    // width of an entry word.
    if (i >= 0) entries[i] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(fn));
}

std::vector<uint8_t> WriteServer(const ServerRecord& server) {
    std::vector<uint8_t> out;
    Append(out, server.flags);
    Append(out, server.module);
    for (uint32_t e : server.entries) Append(out, e);
    for (uint32_t w : server.types) Append(out, w);
    // The block is bytes, so it is copied without swapping; the total is 8 + 72 + 8 + 256 = 344.
    out.insert(out.end(), server.typesBlock, server.typesBlock + kServerTypesBlockBytes);
    return out;
}

// The size is rounded up to whole words plus one spare zero word, so Data() has storage even for
// empty input. 20 bytes give 6 words, while size_ stays 20.
Image::Image(const std::vector<uint8_t>& bytes) : words_((bytes.size() + 3) / 4 + 1, 0), size_(bytes.size()) {
    if (!bytes.empty()) memcpy(words_.data(), bytes.data(), bytes.size());
}

void PutWord(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
    // A write past the end grows the record, with zeros in any gap.
    if (bytes.size() < at + 4) bytes.resize(at + 4, 0);
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t GetWord(const std::vector<uint8_t>& bytes, size_t at) {
    uint32_t w = 0;
    // Bytes past the end count as zero, so a word cut in half still reads.
    for (int i = 0; i < 4 && at + i < bytes.size(); ++i) w |= static_cast<uint32_t>(bytes[at + i]) << (8 * i);
    return w;
}

void Truncate(std::vector<uint8_t>& bytes, size_t keep) {
    if (keep < bytes.size()) bytes.resize(keep);
}

bool PutScript(uint8_t* area, size_t size, uint32_t offset, const std::string& text, bool terminate) {
    size_t need = text.size() + (terminate ? 1 : 0);
    // The offset is tested first so that size - offset cannot wrap around.
    if (offset > size || need > size - offset) return false;
    memcpy(area + offset, text.data(), text.size());
    if (terminate) area[offset + text.size()] = 0;
    return true;
}

}  // namespace srtb
