// The INI file: one configuration text of sections and key-value lines held
// in memory, re-read when the file is no longer the one it last loaded or
// saved (time, size or identity) and written back whole after every change;
// the holder through which the engine uses it; enumerators of section names
// and key-value pairs; the private-profile exports that libraries and the
// configuration values call; and the profile calls, which answer defaults.
//
// Nothing written can add, hide or split a line: a write whose section, key
// or value holds a line end or NUL, a section with "]", a key with "=" or
// one that begins with white space, "[" or "#", or a line longer than the
// reader takes at once is refused and changes nothing. A save writes a
// temporary file beside the file and renames it over the file, so a failed
// save leaves the old file whole.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace ph_fwk {

// Names compare byte by byte with A-Z taken as a-z; a prefix sorts first.
struct IniNameLess {
    bool operator()(const std::string& a, const std::string& b) const;
};

enum IniQuote : int32_t {
    kIniQuoteNone = 0,
    kIniQuoteSingle = 1,  // the value stood between ' and '
    kIniQuoteDouble = 2,  // the value stood between " and "
};

struct IniValue {
    std::string text;  // without its enclosing quotes and surrounding white space
    int32_t quote;     // IniQuote
};

struct IniSection {
    std::map<std::string, IniValue, IniNameLess> keys;
};

// Snapshots taken under the file's lock; the caller deletes them.
class IniSectionEnumerator {
  public:
    virtual ~IniSectionEnumerator() {}
    virtual bool Next() = 0;
    virtual bool AtEnd() = 0;
    virtual std::string Current() = 0;
};

class IniSectionListEnumerator : public IniSectionEnumerator {
  public:
    explicit IniSectionListEnumerator(std::vector<std::string> names) : names_(std::move(names)), pos_(0) {}
    bool Next() override;
    bool AtEnd() override { return pos_ >= names_.size(); }
    std::string Current() override { return AtEnd() ? std::string() : names_[pos_]; }

  private:
    std::vector<std::string> names_;
    size_t pos_;
};

class IniEntryEnumerator {
  public:
    virtual ~IniEntryEnumerator() {}
    virtual bool Next() = 0;
    virtual bool AtEnd() = 0;
    virtual std::string Key() = 0;
    virtual std::string Value() = 0;
};

class IniEntryListEnumerator : public IniEntryEnumerator {
  public:
    typedef std::vector<std::pair<std::string, std::string>> Pairs;
    explicit IniEntryListEnumerator(Pairs pairs) : pairs_(std::move(pairs)), pos_(0) {}
    bool Next() override;
    bool AtEnd() override { return pos_ >= pairs_.size(); }
    std::string Key() override { return AtEnd() ? std::string() : pairs_[pos_].first; }
    std::string Value() override { return AtEnd() ? std::string() : pairs_[pos_].second; }

  private:
    Pairs pairs_;
    size_t pos_;
};

// What the last load or save saw of the file: its modification time to the
// file system's full resolution, its size and which file it was (a save
// renames a new file over the old one). Any difference makes the next
// operation load the file again, so a change made through another object
// within the same second is not lost by this one's next save.
struct IniFileStamp {
    bool seen;           // false until a load or save finds the file
    uint64_t writeTime;  // 100 ns units
    uint64_t size;
    uint32_t volume;
    uint64_t index;
    bool operator==(const IniFileStamp& o) const {
        return seen && o.seen && writeTime == o.writeTime && size == o.size && volume == o.volume && index == o.index;
    }
};

class IniFile {
  public:
    class EntryNotFoundError {};
    // The file cannot be written, or the write was refused.
    class FileIOError {};

    // Null when memory runs out; a missing or unreadable file gives an
    // object without sections.
    static IniFile* Create(const std::string& path);
    ~IniFile();
    IniFile(const IniFile&) = delete;
    IniFile& operator=(const IniFile&) = delete;

    std::string GetValue(const std::string& section, const std::string& key);
    void SetValue(const std::string& section, const std::string& key, const std::string& value);
    void RemoveKey(const std::string& section, const std::string& key);
    void RemoveSection(const std::string& section);
    IniSectionEnumerator* Sections();
    IniEntryEnumerator* Entries(const std::string& section);

  private:
    explicit IniFile(const std::string& path);
    void Load();
    void LoadFrom(HANDLE file);
    void Refresh();
    bool Save();

    std::map<std::string, std::unique_ptr<IniSection>, IniNameLess> sections_;
    IniFileStamp stamp_;
    std::string path_;
    CRITICAL_SECTION lock_;
};

// A value as the reader stores it: cut to 255 characters when cut is set,
// trimmed, and one pair of enclosing quotes taken off into the quote kind.
IniValue IniParseValue(const std::string& text, bool cut);

// What GetValue of a new object on the file would answer, read straight from
// the file: false when the file, the section or the key is not there.
bool IniReadValue(const std::string& path, const std::string& section, const std::string& key, std::string* value);

}  // namespace ph_fwk

class IniFileRef {
  public:
    IniFileRef();  // the default file "C:/TB-RT.INI"
    explicit IniFileRef(const std::string& path);
    ~IniFileRef();
    IniFileRef(const IniFileRef&) = delete;
    IniFileRef& operator=(const IniFileRef&) = delete;

    // The process-wide holder of the default file, never deleted; null when
    // it cannot be had (a later call tries again).
    static IniFileRef* Default();
    // A new holder owned by the caller; null when memory runs out.
    static IniFileRef* Open(const std::string& path);

    bool Valid() const { return file_ != nullptr; }
    std::string Get(const std::string& section, const std::string& key, const std::string& dflt);
    bool Set(const std::string& section, const std::string& key, const std::string& value);
    bool RemoveSection(const std::string& section);
    bool RemoveKey(const std::string& section, const std::string& key);
    std::unique_ptr<ph_fwk::IniSectionEnumerator> Sections();
    std::unique_ptr<ph_fwk::IniEntryEnumerator> Entries(const std::string& section);

  private:
    ph_fwk::IniFile* file_;
};

constexpr char kIniDefaultFile[] = "C:/TB-RT.INI";
// One read of the file takes at most this many characters, its line end
// included; the rest of a longer line is read as the next line.
constexpr size_t kIniLineMax = 254;
constexpr size_t kIniValueMax = 255;

extern "C" {
DWORD WINAPI GetPrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR dflt, LPSTR buffer, DWORD size,
                                      LPCSTR fileName);
BOOL WINAPI WritePrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR value, LPCSTR fileName);
}

// The profile calls (not exported) read no file: the board has no profile.
// GetProfileStringA copies the default with StrNCpy (no NUL when it fills
// the buffer); a null default is a failed check. 0.
DWORD WINAPI GetProfileStringA(LPCSTR section, LPCSTR key, LPCSTR dflt, LPSTR buffer, DWORD size);
// 0 whatever the default.
UINT WINAPI GetProfileIntA(LPCSTR section, LPCSTR key, int dflt);
