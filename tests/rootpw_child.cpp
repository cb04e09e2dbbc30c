// A second program on the same board folder: checks the password given on
// its command line against the stored root password and exits with the
// check's result (1 accepted, 0 refused; 2 for a bad command line).
#include <cstdio>

#include "mgsource/rootpw.h"
#include "platform/drive.h"

int main(int argc, char** argv) {
    if (argc != 3 || !DriveSetRoot(argv[1])) {
        fprintf(stderr, "usage: rootpw_child <board folder> <password>\n");
        return 2;
    }
    return CfgCheckRootPassword(argv[2]);
}
