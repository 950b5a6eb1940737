// Test builds only: a temporary directory per test and log capture.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ravlin.h"

namespace ravlin::test_seams {

// Built with a sanitizer: it reserves terabytes of address space and aborts on
// an allocation that cannot be had, so tests of address-space limits and of
// refused allocations do not apply.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool k_sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool k_sanitized = true;
#else
inline constexpr bool k_sanitized = false;
#endif
#else
inline constexpr bool k_sanitized = false;
#endif

class TempDir {
public:
    // A fresh directory of its own: a name left behind by an earlier process
    // (process ids come round again) is never reused.
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "ravlin_t_XXXXXX").string();
        if (!::mkdtemp(tmpl.data()))
            throw std::filesystem::filesystem_error("mkdtemp", tmpl, std::error_code(errno, std::generic_category()));
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::string file(const std::string& name) const { return (path_ / name).string(); }
    std::string write(const std::string& name, const std::string& bytes) const {
        const std::string p = file(name);
        std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return p;
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Installs itself as the log callback; on destruction all messages are dropped.
class LogCapture {
public:
    LogCapture() { ravlin_log_set(&LogCapture::cb, this); }
    ~LogCapture() { ravlin_log_set(nullptr, nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::vector<std::pair<int, std::string>> lines() {
        std::lock_guard<std::mutex> lock(mu_);
        return lines_;
    }
    bool contains(const std::string& text) {
        for (const auto& l : lines())
            if (l.second.find(text) != std::string::npos) return true;
        return false;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mu_);
        lines_.clear();
    }

private:
    static void cb(ravlin_log_level level, const char* text, void* ud) {
        auto* self = static_cast<LogCapture*>(ud);
        std::lock_guard<std::mutex> lock(self->mu_);
        self->lines_.emplace_back(level, text);
    }
    std::mutex mu_;
    std::vector<std::pair<int, std::string>> lines_;
};

// In a child process: runs `body`, writes its failures to stderr and exits with 1
// when anything failed.
template <typename Body>
[[noreturn]] void run_in_child(Body& body) {
    body();
    const ::testing::TestResult* r = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    for (int i = 0; i < r->total_part_count(); ++i) {
        const ::testing::TestPartResult& part = r->GetTestPartResult(i);
        if (part.failed())
            std::fprintf(stderr, "%s:%d: %s\n", part.file_name() ? part.file_name() : "?", part.line_number(),
                         part.message());
    }
    std::fflush(nullptr);
    std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}

}  // namespace ravlin::test_seams

// Runs `body` (a callable using EXPECT_*) in a fresh process of the test binary,
// for process-wide state that is fixed once (backend mask, dump switch).
#define RAVLIN_IN_FRESH_PROCESS(...)                                                                   \
    do {                                                                                               \
        GTEST_FLAG_SET(death_test_style, "threadsafe");                                                \
        auto fresh_body = (__VA_ARGS__);                                                               \
        EXPECT_EXIT(::ravlin::test_seams::run_in_child(fresh_body), ::testing::ExitedWithCode(0), ""); \
    } while (0)
