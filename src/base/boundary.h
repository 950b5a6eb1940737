// The exception boundary of exported functions.
#pragma once

#include <exception>
#include <new>
#include <stdexcept>
#include <string>

#include "base/log.h"
#include "ravlin.h"

namespace ravlin {

// An internal failure that carries its own status; the boundary logs the
// message at error level and returns the status.
class StatusError : public std::runtime_error {
public:
    StatusError(ravlin_status status, const std::string& message) : std::runtime_error(message), status_(status) {}
    ravlin_status status() const { return status_; }

private:
    ravlin_status status_;
};

// Runs `body` (returning ravlin_status) and turns anything it throws into a status.
template <typename F>
ravlin_status guard(const char* fn, F&& body) noexcept {
    try {
        return body();
    } catch (const StatusError& e) {
        log_msg(RAVLIN_LOG_ERROR, "%s", e.what());
        return e.status();
    } catch (const std::bad_alloc&) {
        log_msg(RAVLIN_LOG_ERROR, "%s: out of memory", fn);
        return RAVLIN_ERR_OUT_OF_MEMORY;
    } catch (const std::exception& e) {
        log_msg(RAVLIN_LOG_ERROR, "%s: caught backend exception: %s", fn, e.what());
        return RAVLIN_ERR_BACKEND;
    } catch (...) {
        log_msg(RAVLIN_LOG_ERROR, "%s: caught unknown backend exception", fn);
        return RAVLIN_ERR_BACKEND;
    }
}

// For freeing functions: failures are logged as warnings and swallowed.
template <typename F>
void guard_teardown(const char* fn, F&& body) noexcept {
    try {
        body();
    } catch (const std::exception& e) {
        log_msg(RAVLIN_LOG_WARN, "%s: caught backend exception during teardown: %s", fn, e.what());
    } catch (...) {
        log_msg(RAVLIN_LOG_WARN, "%s: caught unknown backend exception during teardown", fn);
    }
}

// Guard for queries that return a value: logs what was thrown, then returns `fallback`.
template <typename T, typename F>
T guard_value(const char* fn, T fallback, F&& body) noexcept {
    try {
        return body();
    } catch (const std::exception& e) {
        log_msg(RAVLIN_LOG_ERROR, "%s: caught backend exception: %s", fn, e.what());
    } catch (...) {
        log_msg(RAVLIN_LOG_ERROR, "%s: caught unknown backend exception", fn);
    }
    return fallback;
}

}  // namespace ravlin
