// The console written without stdio.
#include "platform/console.h"

#include <errno.h>
#include <unistd.h>

void ConsoleWrite(const char* text, size_t n) {
    int saved = errno;  // a signal handler must leave it as it found it
    while (n > 0) {
        ssize_t done = write(STDOUT_FILENO, text, n);
        if (done < 0) {
            if (errno == EINTR) continue;
            break;  // nowhere else to say it
        }
        text += done;
        n -= static_cast<size_t>(done);
    }
    errno = saved;
}
