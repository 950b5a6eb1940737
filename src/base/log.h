// The engine's one logging route.
#pragma once

#include <cstdarg>

#include "ravlin.h"

namespace ravlin {

// Formats into a 1024-byte buffer (longer messages are cut to 1023 characters)
// and hands the message to the installed callback.
void log_msg(ravlin_log_level level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void log_msgv(ravlin_log_level level, const char* fmt, va_list args);

// Logs at error level and returns `status`: for "fail with a message" paths.
ravlin_status log_error_status(ravlin_status status, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Returns the status of `expr` from the enclosing function unless it is 0.
#define RAVLIN_TRY(expr)                                  \
    do {                                                  \
        if (ravlin_status st_ = (expr); st_ != RAVLIN_OK) \
            return st_;                                   \
    } while (0)

// Dispatches one already formatted message.
void log_dispatch(ravlin_log_level level, const char* text);

// Whether the caller installed a callback of its own (not none, not the null one).
bool log_callback_installed();

}  // namespace ravlin
