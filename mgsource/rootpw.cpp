// The root password. Only a salted slow hash is stored, never the password
// or anything it can be read back from; a stored value that carries the
// prefix but is no hash that checks fails every password and is kept.
#include "mgsource/rootpw.h"

#include <crypt.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "mgsource/inifile.h"

namespace {

constexpr char kSection[] = "Security";
constexpr char kKey[] = "RootPassword";
constexpr char kPrefix[] = "passwd%%";
constexpr size_t kPrefixLen = sizeof kPrefix - 1;
constexpr char kMethod[] = "$y$";  // yescrypt, at the library's default cost

bool IsWhite(uint8_t c) { return c == ' ' || (c >= 9 && c <= 13); }

// Equal length and bytes, in a time that does not depend on where they differ.
bool SameText(const char* a, const std::string& b) {
    size_t n = strlen(a);
    if (n != b.size()) return false;
    uint8_t diff = 0;
    for (size_t i = 0; i < n; ++i) diff |= static_cast<uint8_t>(a[i] ^ b[i]);
    return diff == 0;
}

// The crypt library's work area, wiped before it is released: it holds the
// password while a hash is made.
struct CryptArea {
    crypt_data data;
    ~CryptArea() {
        volatile uint8_t* p = reinterpret_cast<volatile uint8_t*>(&data);
        for (size_t i = 0; i < sizeof data; ++i) p[i] = 0;
    }
};

std::unique_ptr<CryptArea> NewCryptArea() {
    std::unique_ptr<CryptArea> a(new (std::nothrow) CryptArea());
    return a;
}

}  // namespace

extern "C" int32_t CfgCheckRootPassword(const char* password) {
    IniFileRef* ini = IniFileRef::Default();
    if (!ini) return 0;
    try {
        std::string stored = ini->Get(kSection, kKey, "");
        if (stored.empty()) return 1;
        if (stored.compare(0, kPrefixLen, kPrefix) != 0) {
            ini->RemoveKey(kSection, kKey);
            return 1;
        }
        std::string hash = stored.substr(kPrefixLen);
        std::unique_ptr<CryptArea> area = NewCryptArea();
        if (!area) return 0;
        const char* out = crypt_rn(password ? password : "", hash.c_str(), &area->data, sizeof area->data);
        if (!out || out[0] == '*') return 0;
        return SameText(out, hash) ? 1 : 0;
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

extern "C" int32_t CfgSetRootPassword(const char* oldPassword, const char* newPassword) {
    if (!CfgCheckRootPassword(oldPassword)) return 0;
    size_t n = newPassword ? strlen(newPassword) : 0;
    if (n == 0 || IsWhite(static_cast<uint8_t>(newPassword[0])) || IsWhite(static_cast<uint8_t>(newPassword[n - 1])))
        return 0;
    IniFileRef* ini = IniFileRef::Default();
    if (!ini) return 0;
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    if (!crypt_gensalt_rn(kMethod, 0, nullptr, 0, salt, sizeof salt)) return 0;
    try {
        std::unique_ptr<CryptArea> area = NewCryptArea();
        if (!area) return 0;
        const char* out = crypt_rn(newPassword, salt, &area->data, sizeof area->data);
        if (!out || out[0] == '*') return 0;
        std::string stored = std::string(kPrefix) + out;
        return ini->Set(kSection, kKey, stored) ? 1 : 0;
    } catch (const std::bad_alloc&) {
        return 0;
    }
}
