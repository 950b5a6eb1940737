/*
 * Checks the base layer that the rest of the engine rests on: status texts, struct sizes,
 * extension headers, logging, the boundary that turns exceptions into statuses, and environment
 * readers. The log and boundary tests swap the callback set by ravlin_log_set, let the code under
 * test emit through it, then compare the lines collected in a Captured. That callback is shared
 * state, so these tests set it first and put it back to null at the end. The environment tests set
 * and unset variables of their own in the same way.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/boundary.h"
#include "base/env.h"
#include "base/log.h"
#include "ggml.h"
#include "ravlin.h"

namespace {

struct Captured {
    std::vector<std::pair<int, std::string>> lines;
};

// The text is copied into a std::string, so a captured line stays valid after the logger reuses or
// drops its buffer.
void capture_cb(ravlin_log_level level, const char* text, void* ud) {
    static_cast<Captured*>(ud)->lines.emplace_back(level, text);
}

void throwing_cb(ravlin_log_level, const char*, void*) { throw std::runtime_error("boom"); }

}  // namespace

TEST(Status, Texts) {
    const std::vector<std::pair<int, const char*>> cases = {
        {0, "ok"},
        {1, "invalid argument"},
        {4, "gguf load error"},
        {5, "unsupported architecture"},
        {13, "aborted by callback"},
        {14, "caller-owned struct missing or has bad struct_size"},
        {15, "model does not support runtime PNC control (reserved; not currently returned)"},
        {18, "output truncated: decode hit the context/generation cap before end-of-stream"},
        {19, "output repetition: decode stopped when the output began repeating itself"},
        {20, "model does not serve the requested role"},
        {21, "input audio too short"},
        {22, "unknown status"},
        {-1, "unknown status"},
    };
    // The values -1 and 22 lie just outside the known codes, so both ends must fall back to the
    // unknown text instead of reading past a table.
    for (const auto& [code, text] : cases) EXPECT_STREQ(ravlin_status_string(code), text) << code;
}

TEST(Abi, SizeTableAndExtCheck) {
    EXPECT_EQ(ravlin_abi_struct_size(2), 112u);
    EXPECT_EQ(ravlin_abi_struct_size(10), 64u);
    EXPECT_EQ(ravlin_abi_struct_size(13), 72u);
    EXPECT_EQ(ravlin_abi_struct_size(33), 24u);
    // Id 33 is the last one with a size. The next id gives 0 for size and alignment, which is how
    // a caller learns that an id is unknown.
    EXPECT_EQ(ravlin_abi_struct_size(34), 0u);
    EXPECT_EQ(ravlin_abi_struct_align(33), 8u);
    EXPECT_EQ(ravlin_abi_struct_align(34), 0u);

    const uint32_t whrn = RAVLIN_EXT_TAG('W', 'H', 'R', 'N');
    EXPECT_EQ(ravlin_ext_check(nullptr, whrn, 64), RAVLIN_OK);
    ravlin_ext_header h{8, 0, 0};
    // The kind is wrong here too (0), so this result also fixes the order: the size is judged
    // before the kind.
    EXPECT_EQ(ravlin_ext_check(&h, whrn, 64), RAVLIN_ERR_STRUCT_SIZE);
    struct {
        ravlin_ext_header h;
        char body[64];
    } big{{80, whrn + 1, 0}, {}};
    EXPECT_EQ(ravlin_ext_check(&big, whrn, 64), RAVLIN_ERR_INVALID_ARGUMENT);
    big.h.kind = whrn;
    EXPECT_EQ(ravlin_ext_check(&big, whrn, 64), RAVLIN_OK);
    // The minimum decides, not the kind: the declared 80 bytes pass a minimum of 64 and fail one
    // of 96.
    EXPECT_EQ(ravlin_ext_check(&big, whrn, 96), RAVLIN_ERR_STRUCT_SIZE);
}

TEST(Log, CutsLongMessagesAndRoutesGgml) {
    Captured c;
    ravlin_log_set(capture_cb, &c);
    ravlin::log_msg(RAVLIN_LOG_WARN, "%s", std::string(2000, 'x').c_str());
    ASSERT_EQ(c.lines.size(), 1u);
    EXPECT_EQ(c.lines[0].first, RAVLIN_LOG_WARN);
    // 2000 characters go in and 1023 come out, still as one line.
    EXPECT_EQ(c.lines[0].second.size(), 1023u);

    // A ggml message loses one trailing newline, and ggml's levels are mapped.
    ggml_log_callback cb = nullptr;
    void* ud = nullptr;
    ggml_log_get(&cb, &ud);
    ASSERT_NE(cb, nullptr);
    cb(GGML_LOG_LEVEL_ERROR, "one\n", ud);
    cb(GGML_LOG_LEVEL_DEBUG, "two\n\n", ud);
    cb(GGML_LOG_LEVEL_INFO, nullptr, ud);
    cb(static_cast<ggml_log_level>(42), "odd", ud);
    // One line from the cut message plus three from the four calls above: the null text adds no
    // line.
    ASSERT_EQ(c.lines.size(), 4u);
    EXPECT_EQ(c.lines[1], (std::pair<int, std::string>{RAVLIN_LOG_ERROR, "one"}));
    EXPECT_EQ(c.lines[2], (std::pair<int, std::string>{RAVLIN_LOG_DEBUG, "two\n"}));
    // The level 42 is not a ggml level, and such a message arrives as info instead of being lost.
    EXPECT_EQ(c.lines[3], (std::pair<int, std::string>{RAVLIN_LOG_INFO, "odd"}));
    // c lives on this test's stack, so the callback must stop pointing at it before the test
    // returns.
    ravlin_log_set(nullptr, nullptr);
}

TEST(Log, ThrowingCallbackLosesOnlyTheMessage) {
    ravlin_log_set(throwing_cb, nullptr);
    testing::internal::CaptureStderr();
    ravlin::log_msg(RAVLIN_LOG_INFO, "hello %d", 7);
    const std::string err = testing::internal::GetCapturedStderr();
    // The formatted text still reaches stderr, arguments filled in, and the exception does not
    // leave log_msg.
    EXPECT_EQ(err, "ravlin: log callback threw; message dropped: hello 7\n");
    ravlin_log_set(nullptr, nullptr);
}

TEST(Log, NullCallbackSilencesEngineAndGgml) {
    ravlin_log_set(nullptr, nullptr);
    testing::internal::CaptureStderr();
    ravlin::log_msg(RAVLIN_LOG_ERROR, "silent");
    ggml_log_callback cb = nullptr;
    void* ud = nullptr;
    ggml_log_get(&cb, &ud);
    // ggml's default logger prints to stderr, so an empty capture shows that ggml still goes
    // through the engine's hook.
    cb(GGML_LOG_LEVEL_ERROR, "also silent\n", ud);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(Boundary, TurnsExceptionsIntoStatuses) {
    Captured c;
    ravlin_log_set(capture_cb, &c);
    EXPECT_EQ(ravlin::guard("fn", []() -> ravlin_status { throw std::bad_alloc(); }), RAVLIN_ERR_OUT_OF_MEMORY);
    EXPECT_EQ(ravlin::guard("fn", []() -> ravlin_status { throw std::runtime_error("bad"); }), RAVLIN_ERR_BACKEND);
    // An int is not a std::exception, so this case needs a catch-all and has no text to pass on.
    EXPECT_EQ(ravlin::guard("fn", []() -> ravlin_status { throw 3; }), RAVLIN_ERR_BACKEND);
    EXPECT_EQ(ravlin::guard("fn", []() -> ravlin_status {
                  // A StatusError keeps its own status and message, where other exceptions get a
                  // general status.
                  throw ravlin::StatusError(RAVLIN_ERR_GGUF_LOAD, "fn: broken");
              }),
              RAVLIN_ERR_GGUF_LOAD);
    // Teardown has no status to return, so the exception shows up only as a warning line.
    ravlin::guard_teardown("free", [] { throw std::runtime_error("x"); });
    ASSERT_EQ(c.lines.size(), 5u);
    EXPECT_EQ(c.lines[0].second, "fn: out of memory");
    EXPECT_EQ(c.lines[1].second, "fn: caught backend exception: bad");
    EXPECT_EQ(c.lines[2].second, "fn: caught unknown backend exception");
    EXPECT_EQ(c.lines[3].second, "fn: broken");
    EXPECT_EQ(c.lines[4], (std::pair<int, std::string>{RAVLIN_LOG_WARN, "free: caught backend exception during teardown: x"}));
    ravlin_log_set(nullptr, nullptr);
}

TEST(Env, FlagRules) {
    // The cases follow the first character: empty or starting with '0' is false, anything else is
    // true. So "0x1" is off, while the word "false" is on.
    const std::vector<std::pair<const char*, bool>> cases = {
        {"", false}, {"0", false}, {"0x1", false}, {"1", true}, {"yes", true}, {"false", true}};
    for (const auto& [value, expected] : cases) {
        setenv("RAVLIN_TEST_FLAG", value, 1);
        EXPECT_EQ(ravlin::env::flag("RAVLIN_TEST_FLAG"), expected) << value;
    }
    unsetenv("RAVLIN_TEST_FLAG");
    EXPECT_FALSE(ravlin::env::flag("RAVLIN_TEST_FLAG"));
    EXPECT_EQ(ravlin::env::str("RAVLIN_TEST_FLAG"), nullptr);
}

TEST(Env, LeadingIntegerCutTo32Bits) {
    struct Case {
        const char* value;
        bool read;
        int32_t expected;
    };
    // Leading blanks and a sign are taken and reading stops at the first non-digit. Large values
    // keep their low 32 bits: 4294967297 is 2^32 + 1 and gives 1, and 2147483648 is 2^31 and gives
    // INT32_MIN.
    const std::vector<Case> cases = {
        {"12", true, 12},           {"  -3", true, -3},      {"+7", true, 7},       {"2ab", true, 2},
        {"abc", false, 0},          {"", false, 0},           {" ", false, 0},       {"-", false, 0},
        {"4294967297", true, 1},    {"2147483648", true, INT32_MIN},
    };
    for (const Case& c : cases) {
        setenv("RAVLIN_TEST_INT", c.value, 1);
        // The odd start value shows that a failed read leaves the output as it was, so callers can
        // preset a default.
        int32_t v = -99;
        EXPECT_EQ(ravlin::env::int32_prefix("RAVLIN_TEST_INT", v), c.read) << c.value;
        EXPECT_EQ(v, c.read ? c.expected : -99) << c.value;
    }
    unsetenv("RAVLIN_TEST_INT");
    int32_t v = 5;
    EXPECT_FALSE(ravlin::env::int32_prefix("RAVLIN_TEST_INT", v));
    EXPECT_EQ(v, 5);
}
