// The GGUF header walk that runs before ggml's reader sees a file. ggml aborts the
// process on some malformed headers (an empty key, a zero extent past the first
// dimension, a mistyped "general.alignment"); the walk refuses those, and anything
// that does not fit inside the file, with a message that says what and where.
#pragma once

#include <cstdint>

#include "gguf.h"
#include "ravlin.h"

namespace ravlin {

// Bytes of one value of a fixed-size GGUF type; 0 for strings, arrays and unknown types.
uint64_t gguf_fixed_size(uint32_t type);

// Reads magic, version, counts, every key and value and every tensor info of the
// file at `path`, never past its end and without allocating from a claimed count.
// 0, or 4 after logging "<tag>: invalid GGUF file \"<path>\" at byte <n>: <what>"
// (or "<tag>: cannot read \"<path>\"" when the file does not open).
ravlin_status check_gguf_header(const char* path, const char* tag);

// check_gguf_header, then ggml's `gguf_init_from_file`; null on either failure.
gguf_context* open_gguf(const char* path, gguf_init_params params, const char* tag);

}  // namespace ravlin
