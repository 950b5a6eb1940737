// Test vocabulary: every byte one token, plus pieces that exercise the
// control-token checks of prompting text.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures/gguf_writer.h"
#include "tokenizer/test_support.h"
#include "tokenizer/tokenizer.h"

namespace ravlin::test {

struct TestVocab {
    static constexpr int32_t k_barred = 257;    // "<|startoftranscript|>", an ordinary piece
    static constexpr int32_t k_bracket = 258;   // "[laugh]", an ordinary piece
    static constexpr int32_t k_control = 259;   // "<ctl>", typed control
    static constexpr int32_t k_bos = 260;       // "<s>"
    static constexpr int32_t k_eos = 261;       // "</s>"
    static constexpr int32_t k_barred48 = 262;  // a 48-byte barred piece
    static constexpr int32_t k_barred49 = 263;  // a 49-byte barred piece

    static std::string barred(size_t bytes) { return "<|" + std::string(bytes - 4, 'x') + "|>"; }

    static std::shared_ptr<Tokenizer> make() {
        std::vector<std::string> pieces = byte_pieces();
        pieces.push_back(byte_mapped("qz"));  // one merge, so that the vocabulary can encode
        pieces.push_back("<|startoftranscript|>");
        pieces.push_back("[laugh]");
        pieces.push_back("<ctl>");
        pieces.push_back("<s>");
        pieces.push_back("</s>");
        pieces.push_back(barred(48));
        pieces.push_back(barred(49));
        std::vector<int32_t> types(pieces.size(), 1);
        types[k_control] = Tokenizer::k_type_control;
        fixtures::GgufWriter w;
        w.set_str("tokenizer.ggml.model", "gpt2");
        w.set_arr_str("tokenizer.ggml.tokens", pieces);
        w.set_arr_i32("tokenizer.ggml.token_type", types);
        w.set_arr_str("tokenizer.ggml.merges", {byte_mapped("q") + " " + byte_mapped("z")});
        w.set_u32("tokenizer.ggml.bos_token_id", k_bos);
        w.set_u32("tokenizer.ggml.eos_token_id", k_eos);
        auto tok = std::make_shared<Tokenizer>();
        if (load_via_file(w, *tok) != RAVLIN_OK) throw std::runtime_error("test vocabulary did not load");
        return tok;
    }
};

}  // namespace ravlin::test
