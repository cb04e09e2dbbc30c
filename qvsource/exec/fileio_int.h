// What the file primitives (fileio.cpp, fileiorw.cpp, fileiosys.cpp) share
// beyond fileio.h: the lookup of a refnum for the length of one primitive,
// the registration of clean-ups, the bytes-left answer of reads, short
// strings from long ones, and outputs in packed data.
#pragma once
#include <cstring>

#include "qvsource/exec/fileio.h"

// The source the file primitives' checks report.
constexpr char kFileIOSrc[] = "fileio";

// A refnum looked up for one primitive. While it lives the record stays
// (its use count); Lock holds the record's mutex for the transfers.
class FileRefUse {
  public:
    explicit FileRefUse(uint32_t refnum);
    ~FileRefUse();
    FileRefUse(const FileRefUse&) = delete;
    FileRefUse& operator=(const FileRefUse&) = delete;

    bool Live() const { return rec_ != nullptr; }
    // Takes the record's mutex: false, and not held, when the refnum was
    // closed since the lookup (the caller answers 1 as for a dead refnum).
    bool Lock();
    void Unlock();
    // Under Lock.
    FileRefRec* Rec() const { return *rec_; }
    FileRefnum File() const { return (*rec_)->file; }

  private:
    FileRefRecHandle rec_ = nullptr;
    bool locked_ = false;
};

// Registers CloseFileRefNum for the refnum with the clean-up mode of the
// opens. 0 when registered or when there is no VI to register with (a
// library caller: the refnum stands unregistered); 2 when the table had no
// memory, after which the caller closes the file.
MgErr RegisterFileCleanup(uint32_t refnum);

// An output word that may lie anywhere in packed data.
template <class T>
inline void PutOut(T* out, T v) {
    if (out) memcpy(out, &v, sizeof v);
}
template <class T>
inline T GetIn(const T* in) {
    T v;
    memcpy(&v, in, sizeof v);
    return v;
}

// The file primitives' answer to FEnsureBytesLeft (flatten.h): for the
// read in progress on this thread, whether n bytes remain (4, at the end,
// when not); any other context is granted.
MgErr FileEnsureBytesLeft(void* context, int32_t count);

// A string as the manager's short string in buf (*out null for a null
// string): false for a negative length or one over 255 bytes, which a cut
// would turn into another name.
bool LStrToPStr(LStrHandle s, uint8_t (&buf)[256], ConstPStr* out);
