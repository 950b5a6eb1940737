// ravlin-cli: drives the engine through its C interface.
#include <cstdio>
#include <cstring>

#include "ravlin.h"

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("ravlin-cli %s (%s)\n", ravlin_version(), ravlin_version_commit());
        return 0;
    }
    std::fprintf(stderr, "usage: ravlin-cli --version\n");
    return 1;
}
