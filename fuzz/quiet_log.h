// The engine's log off for the whole run: harnesses that feed it damaged files expect
// its refusals, and the fuzzer's output stays readable. Include in one file per harness.
#pragma once

#include "ravlin.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ravlin_log_set(nullptr, nullptr);
    return 0;
}
