#include "base/env.h"

#include <cstdlib>

namespace ravlin::env {

const char* str(const char* name) {
    const char* v = std::getenv(name);
    return (v && *v) ? v : nullptr;
}

bool flag(const char* name) {
    const char* v = str(name);
    return v && v[0] != '0';
}

}  // namespace ravlin::env
