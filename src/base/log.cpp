/*
 * Sends log messages from the engine and from ggml to one callback. ravlin_log_set publishes the
 * callback with its user data through one atomic pointer, and log_dispatch loads that pointer for
 * each message without taking a lock. The printf-style functions format into a stack buffer and
 * end in log_dispatch, as does the bridge that receives ggml's messages. Until a callback is set,
 * messages go to stderr.
 */
#include "base/log.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <forward_list>
#include <mutex>

#include "ggml.h"

namespace ravlin {
namespace {

// Stands in for a null callback, so that "set to null" (silence) stays distinct from "never set"
// (a null g_sink, which prints to stderr).
void drop_callback(ravlin_log_level, const char*, void*) {}

// Callback and user data are published together: a reader never pairs a new
// user-data pointer with an old callback. Superseded pairs are kept alive for
// readers still holding them (installing is rare).
struct LogSink {
    ravlin_log_callback callback;
    void* user_data;
};
std::atomic<const LogSink*> g_sink{nullptr};

// Every pair ever installed stays reachable here for the life of the process.
const LogSink* retain_sink(ravlin_log_callback callback, void* user_data) {
    static std::mutex lock;
    // Allocated and never deleted, so a message logged during static destruction can still read
    // its pair.
    static auto* kept = new std::forward_list<LogSink>();
    std::lock_guard<std::mutex> guard(lock);
    kept->push_front(LogSink{callback, user_data});
    // List nodes do not move when others are added, so this address stays valid after later
    // installs.
    return &kept->front();
}

constexpr size_t kBufSize = 1024;

void ggml_bridge(ggml_log_level level, const char* text, void*) {
    if (!text) return;
    char buf[kBufSize];
    std::snprintf(buf, sizeof buf, "%s", text);
    const size_t n = std::strlen(buf);
    // The stderr route adds its own newline, so one trailing newline is removed: "loaded\n"
    // becomes "loaded". A text of 1024 characters or more has already lost its end to the cut
    // above.
    if (n > 0 && buf[n - 1] == '\n') buf[n - 1] = '\0';
    ravlin_log_level mapped;
    switch (static_cast<int>(level)) {
        case 0: mapped = RAVLIN_LOG_NONE; break;
        case 1: mapped = RAVLIN_LOG_DEBUG; break;
        case 2: mapped = RAVLIN_LOG_INFO; break;
        case 3: mapped = RAVLIN_LOG_WARN; break;
        case 4: mapped = RAVLIN_LOG_ERROR; break;
        case 5: mapped = RAVLIN_LOG_CONT; break;
        default: mapped = RAVLIN_LOG_INFO; break;
    }
    log_dispatch(mapped, buf);
}

}  // namespace

void log_dispatch(ravlin_log_level level, const char* text) {
    // Pairs with the release store in ravlin_log_set: a thread that sees the new pointer also sees
    // both fields filled in.
    const LogSink* sink = g_sink.load(std::memory_order_acquire);
    if (!sink) {
        std::fprintf(stderr, "%s\n", text);
        return;
    }
    if (sink->callback == drop_callback) return;
    // An exception must not unwind into the code that logged, which may be ggml's C code calling
    // through the bridge.
    try {
        sink->callback(level, text, sink->user_data);
    } catch (...) {
        std::fprintf(stderr, "ravlin: log callback threw; message dropped: %s\n", text);
    }
}

bool log_callback_installed() {
    const LogSink* sink = g_sink.load(std::memory_order_acquire);
    return sink && sink->callback != drop_callback;
}

void log_msgv(ravlin_log_level level, const char* fmt, va_list args) {
    char buf[kBufSize];
    std::vsnprintf(buf, sizeof buf, fmt, args);
    log_dispatch(level, buf);
}

ravlin_status log_error_status(ravlin_status status, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    log_msgv(RAVLIN_LOG_ERROR, fmt, args);
    va_end(args);
    return status;
}

void log_msg(ravlin_log_level level, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    log_msgv(level, fmt, args);
    va_end(args);
}

}  // namespace ravlin

extern "C" void ravlin_log_set(ravlin_log_callback callback, void* user_data) {
    const auto* sink = ravlin::retain_sink(callback ? callback : ravlin::drop_callback, user_data);
    ravlin::g_sink.store(sink, std::memory_order_release);
    // The bridge needs no user data because log_dispatch looks up the current pair itself. ggml
    // keeps its own logging until the first call here.
    ggml_log_set(ravlin::ggml_bridge, nullptr);
}
