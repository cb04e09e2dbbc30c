// The INI file, its holder, the private-profile exports and the profile
// calls. The file is reached only through the kernel's file calls, so
// "C:/TB-RT.INI" and "C:\tb-rt.ini" are one file, found ignoring case.
#include "mgsource/inifile.h"

#include <cstring>
#include <mutex>
#include <new>
#include <string_view>

#include "mgsource/diag.h"
#include "mgsource/mgstring.h"
#include "platform/dirs.h"
#include "platform/fileident.h"
#include "platform/files.h"

using ph_fwk::IniFile;
using ph_fwk::IniValue;

namespace {

// The C library's white-space test in the "C" locale, whatever the locale.
bool IsWhite(uint8_t c) { return c == ' ' || (c >= 9 && c <= 13); }

struct LowerTable {
    uint8_t map[256];
    constexpr LowerTable() : map() {
        for (int i = 0; i < 256; ++i) map[i] = static_cast<uint8_t>(i >= 'A' && i <= 'Z' ? i + 32 : i);
    }
};
constexpr LowerTable kLower;

// The INI name order's equality.
bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (kLower.map[static_cast<uint8_t>(a[i])] != kLower.map[static_cast<uint8_t>(b[i])]) return false;
    return true;
}

// One line that counts, as the reader sees it: a section header, or a key
// line (inside a section, not a comment) with the raw text after its "=".
struct LineView {
    bool header;
    std::string_view name;  // the section name, or the key
    std::string_view rest;  // after the "=" (empty when there is none)
};

// Splits the file's text into reads as the reader takes them: up to the
// line end or kIniLineMax characters, each cut at a NUL (the reader's
// buffer is C text); f sees each header and each key line that counts.
template <class F>
void ForEachLine(const std::string& text, F&& f) {
    bool inSection = false;
    bool anyNul = memchr(text.data(), 0, text.size()) != nullptr;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t take = text.size() - pos < kIniLineMax ? text.size() - pos : kIniLineMax;
        const char* p = text.data() + pos;
        const void* nl = memchr(p, '\n', take);
        if (nl) take = static_cast<size_t>(static_cast<const char*>(nl) - p) + 1;
        pos += take;
        std::string_view line(p, take);
        const void* nul = anyNul ? memchr(p, 0, take) : nullptr;
        if (nul) line = line.substr(0, static_cast<size_t>(static_cast<const char*>(nul) - p));

        size_t i = 0;
        while (i < line.size() && IsWhite(static_cast<uint8_t>(line[i]))) ++i;
        if (i + 1 < line.size() && line[i] == '[' && line[i + 1] != ']') {
            size_t close = line.find(']', i + 1);
            f(LineView{true, line.substr(i + 1, close == std::string_view::npos ? close : close - i - 1), {}});
            inSection = true;
            continue;
        }
        if (!inSection || (!line.empty() && line[0] == '#')) continue;
        if (i >= line.size() || line[i] == '=') continue;
        size_t eq = line.find('=', i);
        if (eq == std::string_view::npos)
            f(LineView{false, line.substr(i), {}});
        else
            f(LineView{false, line.substr(i, eq - i), line.substr(eq + 1)});
    }
}

class Lock {
  public:
    explicit Lock(CRITICAL_SECTION* cs) : cs_(cs) { EnterCriticalSection(cs_); }
    ~Lock() { LeaveCriticalSection(cs_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

  private:
    CRITICAL_SECTION* cs_;
};

// The stamp of an open file; false when it cannot be had or is a folder.
bool StampOf(HANDLE h, ph_fwk::IniFileStamp* stamp) {
    BY_HANDLE_FILE_INFORMATION i;
    if (!GetFileInformationByHandle(h, &i) || (i.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
    stamp->seen = true;
    stamp->writeTime = static_cast<uint64_t>(i.ftLastWriteTime.dwHighDateTime) << 32 | i.ftLastWriteTime.dwLowDateTime;
    stamp->size = static_cast<uint64_t>(i.nFileSizeHigh) << 32 | i.nFileSizeLow;
    stamp->volume = i.dwVolumeSerialNumber;
    stamp->index = static_cast<uint64_t>(i.nFileIndexHigh) << 32 | i.nFileIndexLow;
    return true;
}

HANDLE OpenForReading(const std::string& path) {
    return CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The rest of an open file as text.
void ReadRest(HANDLE h, std::string* text) {
    char buf[4096];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(h, buf, sizeof buf, &n, nullptr) || n == 0) break;  // a failed read ends the text
        text->append(buf, n);
    }
}

bool ReadWhole(const std::string& path, std::string* text) {
    HANDLE h = OpenForReading(path);
    if (h == INVALID_HANDLE_VALUE) return false;
    ReadRest(h, text);
    CloseHandle(h);
    return true;
}

// Whether a name or value can stand in a line as written.
bool HasLineBreaker(const std::string& s) { return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos; }

bool SectionAllowed(const std::string& s) {
    return !s.empty() && !HasLineBreaker(s) && s.find(']') == std::string::npos && s.size() + 2 <= kIniLineMax;
}

bool KeyAllowed(const std::string& k) {
    return !k.empty() && !HasLineBreaker(k) && k.find('=') == std::string::npos &&
           !IsWhite(static_cast<uint8_t>(k[0])) && k[0] != '[' && k[0] != '#';
}

char QuoteChar(int32_t quote) { return quote == ph_fwk::kIniQuoteSingle ? '\'' : quote == ph_fwk::kIniQuoteDouble ? '"' : 0; }

// The line of one key as a save writes it, without its line end.
std::string KeyLine(const std::string& key, const IniValue& v) {
    std::string line;
    // A key read from an indented line may begin with "#": it keeps a blank
    // before it, so it is not read back as a comment.
    if (!key.empty() && key[0] == '#') line += ' ';
    line += key;
    line += '=';
    if (!v.text.empty()) {
        char q = QuoteChar(v.quote);
        if (q) line += q;
        line += v.text;
        if (q) line += q;
    }
    return line;
}

// A section header as a save writes it, line end included. A name read
// from a header without its bracket (it runs to the line end, or fills the
// whole read) is written as it was read, so it reads back the same.
std::string HeaderLine(const std::string& name) {
    if (!name.empty() && name.back() == '\n') return "[" + name;
    if (name.size() + 2 > kIniLineMax) return "[" + name + "\n";
    return "[" + name + "]\n";
}

}  // namespace

namespace ph_fwk {

bool IniNameLess::operator()(const std::string& a, const std::string& b) const {
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        uint8_t x = kLower.map[static_cast<uint8_t>(a[i])], y = kLower.map[static_cast<uint8_t>(b[i])];
        if (x != y) return x < y;
    }
    return a.size() < b.size();
}

bool IniSectionListEnumerator::Next() {
    if (AtEnd()) return false;
    ++pos_;
    return true;
}

bool IniEntryListEnumerator::Next() {
    if (AtEnd()) return false;
    ++pos_;
    return true;
}

IniValue IniParseValue(const std::string& text, bool cut) {
    size_t end = cut && text.size() > kIniValueMax ? kIniValueMax : text.size();
    while (end > 0 && IsWhite(static_cast<uint8_t>(text[end - 1]))) --end;
    size_t start = 0;
    while (start < end && IsWhite(static_cast<uint8_t>(text[start]))) ++start;
    IniValue v{std::string(), kIniQuoteNone};
    if (end - start >= 2 && text[start] == '"' && text[end - 1] == '"') {
        v.quote = kIniQuoteDouble;
    } else if (end - start >= 2 && text[start] == '\'' && text[end - 1] == '\'') {
        v.quote = kIniQuoteSingle;
    }
    if (v.quote != kIniQuoteNone) {
        ++start;
        --end;
    }
    v.text.assign(text, start, end - start);
    return v;
}

IniFile::IniFile(const std::string& path) : stamp_{}, path_(path) { InitializeCriticalSection(&lock_); }

IniFile* IniFile::Create(const std::string& path) {
    IniFile* f = nullptr;
    try {
        f = new IniFile(path);
        Lock g(&f->lock_);
        f->Load();
    } catch (const std::bad_alloc&) {
        delete f;
        return nullptr;
    }
    return f;
}

IniFile::~IniFile() {
    {
        Lock g(&lock_);
        sections_.clear();
    }
    DeleteCriticalSection(&lock_);
}

void IniFile::Load() {
    sections_.clear();
    HANDLE h = OpenForReading(path_);
    if (h == INVALID_HANDLE_VALUE) return;
    LoadFrom(h);
    CloseHandle(h);
}

// The stamp is taken before the text is read: a change made while it is
// read shows as a newer stamp at the next refresh.
void IniFile::LoadFrom(HANDLE file) {
    sections_.clear();
    IniFileStamp stamp{};
    bool stamped = StampOf(file, &stamp);
    std::string text;
    ReadRest(file, &text);
    IniSection* current = nullptr;
    ForEachLine(text, [&](const LineView& l) {
        if (l.header) {
            auto it = sections_.find(std::string(l.name));
            if (it == sections_.end()) it = sections_.emplace(std::string(l.name), std::make_unique<IniSection>()).first;
            current = it->second.get();
            return;
        }
        IniValue v = IniParseValue(std::string(l.rest), false);
        auto r = current->keys.try_emplace(std::string(l.name), v);
        if (!r.second) r.first->second = std::move(v);  // the last line wins; the key stays as first written
    });
    if (stamped) stamp_ = stamp;
}

bool IniReadValue(const std::string& path, const std::string& section, const std::string& key, std::string* value) {
    std::string text;
    if (!ReadWhole(path, &text)) return false;
    bool match = false, found = false;
    std::string_view raw;
    ForEachLine(text, [&](const LineView& l) {
        if (l.header) {
            match = SameName(l.name, section);
        } else if (match && SameName(l.name, key)) {
            found = true;
            raw = l.rest;
        }
    });
    if (found) *value = IniParseValue(std::string(raw), false).text;
    return found;
}

void IniFile::Refresh() {
    HANDLE h = OpenForReading(path_);
    IniFileStamp now{};
    if (h == INVALID_HANDLE_VALUE || !StampOf(h, &now)) {
        sections_.clear();  // the file is gone
    } else if (!(now == stamp_)) {
        LoadFrom(h);
    }
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
}

bool IniFile::Save() {
    std::string text = "\n";
    for (auto& s : sections_) {
        text += HeaderLine(s.first);
        auto& keys = s.second->keys;
        for (auto it = keys.begin(); it != keys.end();) {
            // A key "[" (a lone bracket at the end of a read) cannot be
            // written so that it reads back as a key: it is dropped.
            if (it->first == "[") {
                it = keys.erase(it);
                continue;
            }
            text += KeyLine(it->first, it->second);
            text += '\n';
            ++it;
        }
        text += '\n';
    }

    // Written beside the file first, then renamed over it.
    char temp[kDriveMaxPath + 1];
    HANDLE h = FilesCreateBeside(path_.c_str(), GENERIC_WRITE, 0, temp, sizeof temp);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    bool ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
              written == text.size() && FlushFileBuffers(h);
    DWORD err = GetLastError();
    // The renamed file keeps what this handle shows. Without a stamp the
    // next refresh loads the file again.
    IniFileStamp stamp{};
    if (ok) StampOf(h, &stamp);
    CloseHandle(h);
    if (ok) {
        ok = MoveFileExA(temp, path_.c_str(), MOVEFILE_REPLACE_EXISTING);
        err = GetLastError();
    }
    if (!ok) {
        DeleteFileA(temp);
        SetLastError(err ? err : ERROR_WRITE_FAULT);
        return false;
    }
    stamp_ = stamp;
    return true;
}

std::string IniFile::GetValue(const std::string& section, const std::string& key) {
    Lock g(&lock_);
    Refresh();
    auto s = sections_.find(section);
    if (s == sections_.end()) throw EntryNotFoundError();
    auto k = s->second->keys.find(key);
    if (k == s->second->keys.end()) throw EntryNotFoundError();
    return k->second.text;
}

void IniFile::SetValue(const std::string& section, const std::string& key, const std::string& value) {
    Lock g(&lock_);
    Refresh();
    IniValue v = IniParseValue(value, true);
    if (!SectionAllowed(section) || !KeyAllowed(key) || HasLineBreaker(v.text) ||
        KeyLine(key, v).size() > kIniLineMax) {
        SetLastError(ERROR_INVALID_PARAMETER);
        throw FileIOError();
    }
    auto s = sections_.find(section);
    if (s == sections_.end()) s = sections_.emplace(section, std::make_unique<IniSection>()).first;
    auto k = s->second->keys.find(key);
    if (k == s->second->keys.end())
        s->second->keys.emplace(key, std::move(v));
    else
        k->second = std::move(v);
    if (!Save()) throw FileIOError();
}

void IniFile::RemoveKey(const std::string& section, const std::string& key) {
    Lock g(&lock_);
    Refresh();
    auto s = sections_.find(section);
    if (s == sections_.end()) throw EntryNotFoundError();
    auto k = s->second->keys.find(key);
    if (k == s->second->keys.end()) throw EntryNotFoundError();
    s->second->keys.erase(k);
    if (!Save()) throw FileIOError();
}

void IniFile::RemoveSection(const std::string& section) {
    Lock g(&lock_);
    Refresh();
    auto s = sections_.find(section);
    if (s == sections_.end()) throw EntryNotFoundError();
    sections_.erase(s);
    if (!Save()) throw FileIOError();
}

IniSectionEnumerator* IniFile::Sections() {
    Lock g(&lock_);
    Refresh();
    std::vector<std::string> names;
    for (auto& s : sections_) names.push_back(s.first);
    return new IniSectionListEnumerator(std::move(names));
}

IniEntryEnumerator* IniFile::Entries(const std::string& section) {
    Lock g(&lock_);
    Refresh();
    IniEntryListEnumerator::Pairs pairs;
    auto s = sections_.find(section);
    if (s != sections_.end())
        for (auto& k : s->second->keys) pairs.emplace_back(k.first, k.second.text);
    return new IniEntryListEnumerator(std::move(pairs));
}

}  // namespace ph_fwk

// ---- IniFileRef ----

IniFileRef::IniFileRef() : file_(IniFile::Create(kIniDefaultFile)) {}
IniFileRef::IniFileRef(const std::string& path) : file_(IniFile::Create(path)) {}
IniFileRef::~IniFileRef() { delete file_; }

IniFileRef* IniFileRef::Default() {
    static std::mutex lock;
    static IniFileRef* holder = nullptr;
    std::lock_guard<std::mutex> g(lock);
    if (!holder) {
        IniFileRef* h = new (std::nothrow) IniFileRef();
        if (h && !h->Valid()) {
            delete h;
            h = nullptr;
        }
        holder = h;
    }
    return holder;
}

IniFileRef* IniFileRef::Open(const std::string& path) {
    IniFileRef* h = nullptr;
    try {
        h = new IniFileRef(path);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    if (!h->Valid()) {
        delete h;
        return nullptr;
    }
    return h;
}

// A holder whose file object could not be made holds an empty file.
std::string IniFileRef::Get(const std::string& section, const std::string& key, const std::string& dflt) {
    if (!file_) return dflt;
    try {
        return file_->GetValue(section, key);
    } catch (const IniFile::EntryNotFoundError&) {
        return dflt;
    }
}

bool IniFileRef::Set(const std::string& section, const std::string& key, const std::string& value) {
    if (!file_) return false;
    try {
        file_->SetValue(section, key, value);
    } catch (const IniFile::FileIOError&) {
        return false;
    }
    return true;
}

bool IniFileRef::RemoveSection(const std::string& section) {
    if (!file_) return false;
    try {
        file_->RemoveSection(section);
    } catch (const IniFile::EntryNotFoundError&) {
        return false;
    } catch (const IniFile::FileIOError&) {
        return false;
    }
    return true;
}

bool IniFileRef::RemoveKey(const std::string& section, const std::string& key) {
    if (!file_) return false;
    try {
        file_->RemoveKey(section, key);
    } catch (const IniFile::EntryNotFoundError&) {
        return false;
    } catch (const IniFile::FileIOError&) {
        return false;
    }
    return true;
}

std::unique_ptr<ph_fwk::IniSectionEnumerator> IniFileRef::Sections() {
    if (!file_) return std::make_unique<ph_fwk::IniSectionListEnumerator>(std::vector<std::string>());
    return std::unique_ptr<ph_fwk::IniSectionEnumerator>(file_->Sections());
}

std::unique_ptr<ph_fwk::IniEntryEnumerator> IniFileRef::Entries(const std::string& section) {
    if (!file_) return std::make_unique<ph_fwk::IniEntryListEnumerator>(ph_fwk::IniEntryListEnumerator::Pairs());
    return std::unique_ptr<ph_fwk::IniEntryEnumerator>(file_->Entries(section));
}

// ---- private-profile exports ----

namespace {

// A list of names into the buffer, each with its NUL, and an empty name at
// the end. A list that does not fit ends with two NULs at the end of the
// buffer, the final one included.
DWORD NameList(const std::vector<std::string>& names, LPSTR buffer, DWORD size) {
    if (size < 2) {
        if (size == 1) buffer[0] = 0;
        return 0;
    }
    buffer[0] = 0;
    buffer[1] = 0;
    DWORD pos = 0;
    for (const std::string& n : names) {
        DWORD room = size - pos;
        if (room >= n.size() + 1) {
            memcpy(buffer + pos, n.c_str(), n.size() + 1);
            pos += static_cast<DWORD>(n.size()) + 1;
            continue;
        }
        memcpy(buffer + pos, n.data(), room);
        buffer[size - 2] = 0;
        buffer[size - 1] = 0;
        return size - 2;
    }
    if (pos >= size) {  // no room left for the empty name that ends the list
        buffer[size - 2] = 0;
        buffer[size - 1] = 0;
        return size - 2;
    }
    buffer[pos] = 0;
    return pos ? pos - 1 : 0;
}

}  // namespace

extern "C" DWORD WINAPI GetPrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR dflt, LPSTR buffer, DWORD size,
                                                 LPCSTR fileName) {
    if (!buffer || size == 0) return 0;
    try {
        if (section && key) {
            // What a new object on the file would answer, without building one.
            std::string text;
            if (!ph_fwk::IniReadValue(fileName ? fileName : "", section, key, &text)) text = dflt ? dflt : "";
            DWORD n = text.size() < size ? static_cast<DWORD>(text.size()) : size - 1;
            memcpy(buffer, text.data(), n);
            buffer[n] = 0;
            return n;
        }
        std::unique_ptr<IniFileRef> ref(IniFileRef::Open(fileName ? fileName : ""));
        if (!ref) throw std::bad_alloc();
        std::vector<std::string> names;
        if (!section) {
            auto e = ref->Sections();
            for (; !e->AtEnd(); e->Next()) names.push_back(e->Current());
            return NameList(names, buffer, size);
        }
        auto e = ref->Entries(section);
        for (; !e->AtEnd(); e->Next()) names.push_back(e->Key());
        return NameList(names, buffer, size);
    } catch (const std::bad_alloc&) {
        buffer[0] = 0;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
}

extern "C" BOOL WINAPI WritePrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR value, LPCSTR fileName) {
    try {
        std::unique_ptr<IniFileRef> ref(IniFileRef::Open(fileName ? fileName : ""));
        if (!ref) throw std::bad_alloc();
        if (!section) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        if (!key) {
            ref->RemoveSection(section);
            return TRUE;
        }
        if (!value) {
            ref->RemoveKey(section, key);
            return TRUE;
        }
        return ref->Set(section, key, value) ? TRUE : FALSE;
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

DWORD WINAPI GetProfileStringA(LPCSTR, LPCSTR, LPCSTR dflt, LPSTR buffer, DWORD size) {
    if (!dflt) {
        DBAssert("protocolstubs", __LINE__, "GetProfileStringA: no default", kEmptyCtx);
        return 0;
    }
    StrNCpy(buffer, dflt, static_cast<int32_t>(size));
    return 0;
}

UINT WINAPI GetProfileIntA(LPCSTR, LPCSTR, int) { return 0; }
