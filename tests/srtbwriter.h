// A writer of script-node records ('SRTB') and bound server records, laid
// out word by word as the host compiler and the script-server link leave
// them, so that tests can hand the engine well-formed records and every
// kind of malformed one (wrong tag, a count past the record, offsets past
// the data space or its type descriptor, a script without its terminator).
//
// Written from the records' description alone, independently of the engine
// code that reads them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace srtb {

// Script-node record: byte positions of its fields.
constexpr size_t kTagAt = 0;           // the four characters "SRTB" in reading order
constexpr size_t kSessionAt = 4;       // the server's session, 0 when none
constexpr size_t kServerAt = 8;        // the bound server record, 0 when none
constexpr size_t kScriptOffsetAt = 12; // the script text's offset in the data space
constexpr size_t kCountAt = 16;        // the number of terminal entries
constexpr size_t kEntriesAt = 20;      // the entries, four words each
constexpr size_t kEntryBytes = 16;
// Within an entry.
constexpr size_t kEntryDataAt = 0;     // offset A from the data-space base
constexpr size_t kEntryTypeAt = 4;     // the type's offset within the data space's type descriptor
constexpr size_t kEntryWordAt = 8;     // word C, passed as it stands
constexpr size_t kEntryFlagsAt = 12;
constexpr uint32_t kOutputFlag = 1;    // flags bit 0: an output terminal
// Where entry i begins.
constexpr size_t EntryAt(size_t i) { return kEntriesAt + i * kEntryBytes; }

struct Terminal {
    uint32_t dataOffset = 0;  // A
    uint32_t typeOffset = 0;
    uint32_t word = 0;        // C
    uint32_t flags = 0;
};

struct NodeRecord {
    char tag[4] = {'S', 'R', 'T', 'B'};
    uint32_t session = 0;
    uint32_t server = 0;
    uint32_t scriptOffset = 0;
    std::vector<Terminal> terminals;
    // The count word as written; by default the number of terminals. A
    // larger one claims entries past the record's end.
    bool countGiven = false;
    uint32_t count = 0;
};

Terminal Input(uint32_t dataOffset, uint32_t typeOffset, uint32_t word = 0);
Terminal Output(uint32_t dataOffset, uint32_t typeOffset, uint32_t word = 0);

// The record's bytes: 20 + 16 per terminal entry written.
std::vector<uint8_t> WriteNode(const NodeRecord& node);

// Bound server record: a flags word, the library's module, the 18 entry
// points in their fixed order (a missing one 0), then the supported-types
// fields: two words and a block.
constexpr int kServerEntries = 18;
constexpr size_t kServerFlagsAt = 0;   // bit 0: the server lacks required entry points
constexpr size_t kServerModuleAt = 4;
constexpr size_t kServerEntriesAt = 8;
constexpr size_t kServerTypesAt = kServerEntriesAt + 4 * kServerEntries;  // 80: the two words
constexpr size_t kServerTypesBlockAt = kServerTypesAt + 8;                // 88
constexpr size_t kServerTypesBlockBytes = 256;
constexpr size_t kServerBytes = kServerTypesBlockAt + kServerTypesBlockBytes;
constexpr uint32_t kServerLacksEntries = 1;

// The entry points' names, in record order.
extern const char* const kServerEntryNames[kServerEntries];
// The index of a name in that order, or -1.
int ServerEntryIndex(const std::string& name);

struct ServerRecord {
    uint32_t flags = 0;
    uint32_t module = 0;
    uint32_t entries[kServerEntries] = {};
    uint32_t types[2] = {};
    uint8_t typesBlock[kServerTypesBlockBytes] = {};

    // An entry by its name (the name must be one of kServerEntryNames).
    void Set(const std::string& name, const void* fn);
};

std::vector<uint8_t> WriteServer(const ServerRecord& server);

// A record's bytes at an address aligned for its words, for the engine to
// read in place (the node and server words are 32-bit addresses).
class Image {
  public:
    explicit Image(const std::vector<uint8_t>& bytes);
    void* Data() { return words_.data(); }
    size_t Size() const { return size_; }
    uint32_t Address() { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(Data())); }

  private:
    std::vector<uint32_t> words_;
    size_t size_;
};

// Edits of written bytes, for malformed records.
void PutWord(std::vector<uint8_t>& bytes, size_t at, uint32_t value);
uint32_t GetWord(const std::vector<uint8_t>& bytes, size_t at);
// The record cut short after `keep` bytes.
void Truncate(std::vector<uint8_t>& bytes, size_t keep);

// A script text at `offset` of a data-space area of `size` bytes, followed
// by its NUL unless `terminate` is false (then the text runs to the end of
// the area, if it is written to reach it). False when it does not fit.
bool PutScript(uint8_t* area, size_t size, uint32_t offset, const std::string& text, bool terminate = true);

}  // namespace srtb
