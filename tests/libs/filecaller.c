/* A library that wraps a file it opened itself in a file refnum through the
 * engine's exports, as external code handing a file to a VI does.
 * RunFileCases answers 0, or the number of the first check that failed. */
#include <stdint.h>

typedef uint8_t** Path;
typedef void* FileRefnum;
int32_t FNewRefNum(Path path, FileRefnum fd, uint32_t* refnum);
int32_t FDisposeRefNum(uint32_t refnum);
int32_t FIsARefNum(uint32_t refnum);
int32_t FRefNumToFD(uint32_t refnum, FileRefnum* fd);
int32_t FRefNumToPath(uint32_t refnum, Path path);

int RunFileCases(Path path, FileRefnum fd, Path copy, uint32_t* kept) {
    uint32_t r = 0;
    FileRefnum back = 0;
    if (FNewRefNum(path, fd, &r) != 0 || r == 0) return 1;
    if (!FIsARefNum(r)) return 2;
    if (FRefNumToFD(r, &back) != 0 || back != fd) return 3;
    if (FRefNumToPath(r, copy) != 0) return 4;
    if (FNewRefNum(path, fd, kept) != 0) return 5;
    if (FDisposeRefNum(r) != 0 || FIsARefNum(r)) return 6;
    if (FDisposeRefNum(r) != 1) return 7;
    return 0;
}
