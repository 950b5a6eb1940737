// A family's hyper-parameter keys as one table, read in order by the checked
// readers of gguf_read.h: the first key that fails ends the read with its
// reader's message and status.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <variant>

#include "gguf.h"
#include "ravlin.h"

namespace ravlin {

class KeyRead {
public:
    KeyRead(const char* key, int32_t& out) : key_(key), target_(&out) {}      // required u32
    KeyRead(const char* key, float& out) : key_(key), target_(&out) {}        // required f32
    KeyRead(const char* key, std::string& out) : key_(key), target_(&out) {}  // required string
    KeyRead(const char* key, std::string& out, const char* def)                // optional string
        : key_(key), target_(OptString{&out, def}) {}
    KeyRead(const char* key, bool& out, bool def) : key_(key), target_(OptBool{&out, def}) {}  // optional bool

    ravlin_status read(const gguf_context* ctx, const char* family) const;

private:
    struct OptString {
        std::string* out;
        const char* def;
    };
    struct OptBool {
        bool* out;
        bool def;
    };
    const char* key_;
    std::variant<int32_t*, float*, std::string*, OptString, OptBool> target_;
};

// 0, or the status of the first key that fails.
ravlin_status read_key_table(const gguf_context* ctx, const char* family, std::initializer_list<KeyRead> keys);

// Ids and counts a header gives, checked before a table is indexed or anything
// is sized by them. Each is 0, or 4 after a message naming the family, the key,
// the value and the limit.

// `id` names one of `rows` rows of `table` (a vocabulary, an embedding): 0 <= id < rows;
// with `none_ok` the value -1 (no such id) passes too.
ravlin_status check_row_id(const char* family, const char* key, int64_t id, int64_t rows, const char* table,
                           bool none_ok = false);
// `count` lies in [lo, hi]; `limit` says what bounds it.
ravlin_status check_count(const char* family, const char* key, int64_t count, int64_t lo, int64_t hi,
                          const char* limit);
// A window of `frames` front-end frames (0 allowed) that the input is padded to:
// no more than the frames of the longest audio (`max_audio_ms` at `sample_rate`
// and `hop`), or than 65536 frames where that is unknown (any of them below 1).
ravlin_status check_window_frames(const char* family, const char* key, int64_t frames, int64_t max_audio_ms,
                                  int64_t sample_rate, int64_t hop);

}  // namespace ravlin
