// WAV input of ravlin-cli: mono 32-bit float samples at 16000 Hz.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace ravlin_cli {

// Longest accepted file: 24 hours at 16000 Hz.
inline constexpr unsigned long long k_max_wav_frames = 1382400000ull;

// Reads `path`. Multi-channel audio is averaged; any rate but 16000 Hz is refused.
// On failure `samples` is empty and `error` holds one message without a trailing newline.
bool load_wav_mono_16k(const std::string& path, std::vector<float>& samples, std::string& error);

// "%zu" of `value`.
std::string format_size_t(size_t value);

// `text` as one word for a POSIX shell: inside single quotes, each ' written as '\''.
std::string shell_quote(const std::string& text);

}  // namespace ravlin_cli
