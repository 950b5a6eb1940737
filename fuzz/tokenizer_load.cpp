// A model's vocabulary: the "tokenizer.ggml." keys of a GGUF file, opened as the
// loader opens files, then every piece decoded and a text encoded with it.
#include <cstdint>
#include <string>
#include <vector>

#include "base/gguf_guard.h"
#include "ggml.h"
#include "input_file.h"
#include "quiet_log.h"
#include "ravlin.h"
#include "tokenizer/tokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static ravlin_fuzz::InputFile file("tokenizer.gguf");
    const std::string& path = file.write(data, size);
    // As the model loader opens a file: the header walk first, then ggml's reader with
    // the tensor descriptions.
    ggml_context* tensors = nullptr;
    gguf_context* ctx = ravlin::open_gguf(path.c_str(), gguf_init_params{true, &tensors}, "tokenizer");
    if (!ctx) {
        if (tensors) ggml_free(tensors);
        return 0;
    }
    ravlin::Tokenizer tok;
    if (tok.load(ctx) == RAVLIN_OK) {
        std::vector<int32_t> ids;
        for (int32_t id = -1; id <= static_cast<int32_t>(tok.pieces.size()) && id < 4096; ++id) ids.push_back(id);
        (void)tok.decode(ids.data(), static_cast<int>(ids.size()));
        std::vector<int32_t> out;
        const std::string text = "Hello, world! It's 2024 - caf\xc3\xa9 \xe4\xbd\xa0\xe5\xa5\xbd  ";
        if (tok.has_encoder()) (void)tok.encode(text, out);
        if (tok.vocab_kind == ravlin::VocabKind::sentencepiece)
            (void)tok.encode_sentencepiece_bpe(text, out, -1, -1, true);
    }
    gguf_free(ctx);
    if (tensors) ggml_free(tensors);
    return 0;
}
