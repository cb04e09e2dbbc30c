// The engine's own environment: a small table of variables, so that what
// start-up sets for the board ("PATH", "TMPDIR", "OS") never reaches the
// host process's environment; and the temporary folder read from it.
#include "platform/env.h"

#include <strings.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct EnvVar {
    std::string name;  // spelled as first set
    std::string value;
};

std::mutex gEnvLock;

std::vector<EnvVar>& Vars() {
    static auto* v = new std::vector<EnvVar>;  // outlives static destructors
    return *v;
}

EnvVar* Find(const char* name) {
    for (EnvVar& v : Vars())
        if (strcasecmp(v.name.c_str(), name) == 0) return &v;
    return nullptr;
}

}  // namespace

extern "C" {

DWORD WINAPI GetEnvironmentVariableA(LPCSTR name, LPSTR buffer, DWORD size) {
    if (!name || !*name) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    std::lock_guard<std::mutex> g(gEnvLock);
    const EnvVar* v = Find(name);
    if (!v) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    DWORD len = static_cast<DWORD>(v->value.size());
    if (!buffer || size <= len) return len + 1;
    memcpy(buffer, v->value.c_str(), len + 1);
    return len;
}

BOOL WINAPI SetEnvironmentVariableA(LPCSTR name, LPCSTR value) {
    if (!name || !*name || strchr(name, '=')) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> g(gEnvLock);
    std::vector<EnvVar>& vars = Vars();
    EnvVar* v = Find(name);
    if (!value) {
        if (v) vars.erase(vars.begin() + (v - vars.data()));
        return TRUE;
    }
    if (v)
        v->value = value;
    else
        vars.push_back(EnvVar{name, value});
    return TRUE;
}

}  // extern "C"

void EnvClear() {
    std::lock_guard<std::mutex> g(gEnvLock);
    Vars().clear();
}

extern "C" LPSTR WINAPI GetCommandLineA(void) { return const_cast<LPSTR>(EngineCommandLine()); }

DWORD WINAPI GetTempPathA(DWORD size, LPSTR buffer) {
    char value[1024];
    DWORD n = GetEnvironmentVariableA("TMPDIR", value, sizeof value);
    if (n == 0) return 0;
    if (n >= sizeof value) {  // longer than any folder the drive accepts
        if (buffer && size) buffer[0] = 0;
        return n + 1;
    }
    bool slash = value[n - 1] == '\\';
    DWORD len = n + (slash ? 0 : 1);
    if (!buffer || size < len + 1) {
        if (buffer && size) buffer[0] = 0;
        return len + 1;
    }
    memcpy(buffer, value, n);
    if (!slash) buffer[n] = '\\';
    buffer[len] = 0;
    return len;
}
