// Helpers shared by the tokenizer tests.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/gguf_writer.h"
#include "ravlin.h"
#include "tokenizer/tokenizer.h"
#include "tokenizer/unicode.h"

namespace ravlin::test {

// Collects engine log lines while alive; silences logging afterwards.
class LogCapture {
public:
    LogCapture() { ravlin_log_set(&LogCapture::collect, this); }
    ~LogCapture() { ravlin_log_set(nullptr, nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    size_t count(ravlin_log_level level, const std::string& text) const {
        size_t n = 0;
        for (const auto& [lv, line] : lines) n += (lv == level && line.find(text) != std::string::npos);
        return n;
    }
    std::vector<std::pair<ravlin_log_level, std::string>> lines;

private:
    static void collect(ravlin_log_level level, const char* text, void* ud) {
        static_cast<LogCapture*>(ud)->lines.emplace_back(level, text);
    }
};

// Writes the keys to a temporary GGUF file and loads a tokenizer from it, as a
// model load would.
inline ravlin_status load_via_file(const fixtures::GgufWriter& w, Tokenizer& tok) {
    static int serial = 0;
    const auto path = std::filesystem::temp_directory_path() /
                      ("ravlin_tok_" + std::to_string(::getpid()) + "_" + std::to_string(serial++) + ".gguf");
    w.write(path.string());
    gguf_init_params params{true, nullptr};
    std::unique_ptr<gguf_context, decltype(&gguf_free)> ctx(gguf_init_from_file(path.string().c_str(), params),
                                                            &gguf_free);
    std::filesystem::remove(path);
    if (!ctx) throw std::runtime_error("fixture GGUF did not open");
    return tok.load(ctx.get());
}

// Text with every byte spelled through the GPT-2 byte map.
inline std::string byte_mapped(const std::string& s) {
    std::string out;
    for (unsigned char c : s) out += unicode::byte_to_unicode(c);
    return out;
}

// The 256 byte-map characters in byte order: the base of every GPT-2 vocabulary.
inline std::vector<std::string> byte_pieces() {
    std::vector<std::string> out;
    for (int b = 0; b < 256; ++b) out.push_back(unicode::byte_to_unicode(static_cast<uint8_t>(b)));
    return out;
}

}  // namespace ravlin::test
