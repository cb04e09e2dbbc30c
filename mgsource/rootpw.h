// The root password that a development host must give before it may act on
// the engine, kept in the default INI file (section "Security", key
// "RootPassword") as "passwd%%" and a salted slow hash in the system's crypt
// form. With no password stored, every password is accepted.
#pragma once
#include <cstdint>

extern "C" {
// 1 when the password is accepted, else 0.
int32_t CfgCheckRootPassword(const char* password);
// 1 when the new password was stored, else 0 (nothing is written then).
int32_t CfgSetRootPassword(const char* oldPassword, const char* newPassword);
}
