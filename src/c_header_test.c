/* Compiled as C: the public header is valid C and its records match the size table. */
#include <stdio.h>
#include <string.h>

#include "ravlin.h"

static int failures = 0;
#define CHECK(cond)                                                   \
    do {                                                              \
        if (!(cond)) {                                                \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                               \
        }                                                             \
    } while (0)

int main(void) {
    CHECK(sizeof(ravlin_ext_header) == 16);
    CHECK(ravlin_abi_struct_size(12) == sizeof(ravlin_ext_header));
    CHECK(strcmp(ravlin_status_string(RAVLIN_ERR_AUDIO_TOO_SHORT), "input audio too short") == 0);
    CHECK(RAVLIN_EXT_TAG('W', 'H', 'R', 'N') == 0x4e524857u);
    CHECK(strcmp(ravlin_version(), "0.6.0") == 0);
    if (failures == 0) printf("1 passed, 0 failed\n");
    return failures == 0 ? 0 : 1;
}
