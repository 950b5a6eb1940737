// Test builds only: generated Moss models loaded through the C interface,
// with their sessions, and test audio.
#pragma once

#include "arch/moss/moss.h"
#include "audio_llm/audio_llm_test_support.h"
#include "fixtures/moss_fixture.h"

namespace ravlin::moss::test {

namespace fx = ravlin::fixtures;

struct LoadOptions : audio_llm::test::LoadOptions {
    fx::MossTensors tensors{};
    fx::KeyEdit edit{};
};

class Loaded : public audio_llm::test::LoadedModel<MossModel, MossSession> {
public:
    explicit Loaded(const fx::MossGeometry& g, const LoadOptions& o = {})
        : LoadedModel([&](fx::GgufWriter& w) { fx::moss_gguf_model(w, g, o.tensors, o.edit); }, "moss.gguf", o) {}
};

using audio_llm::test::tone;

// The tiny model whose successor decoder answers "[0.0][S1]hello[2.5][S2]world".
inline const fx::MossAnswering& answering() {
    static const fx::MossAnswering a = fx::moss_diarized_answering();
    return a;
}
inline const fx::LmVocab& vocab() {
    static const fx::LmVocab v = fx::moss_vocab(answering().geometry);
    return v;
}
inline int32_t id(const std::string& piece) { return vocab().id(piece); }
inline int32_t nl() { return vocab().bytes("\n")[0]; }  // the prompt's last token
inline int32_t eos() { return vocab().eos_id; }

inline std::vector<int32_t> diarized_chain() {
    return {nl(), id("[0.0]"), id("[S1]"), id("hello"), id("[2.5]"), id("[S2]"), id("world"), eos()};
}
inline std::vector<int32_t> long_chain() { return audio_llm::test::plain_chain(vocab(), nl()); }

// The answering model with greedy decoding along `chain` from the prompt's
// last token (closed into a loop with `cycle`; empty: a random decoder).
inline LoadOptions chain_model(const std::vector<int32_t>& chain, bool cycle = false, int32_t n_ctx = 0) {
    LoadOptions o;
    o.tensors = answering().tensors;
    o.tensors.successors = chain.empty() ? std::vector<int32_t>{} : fx::successor_chain(vocab().size(), chain, cycle);
    o.n_ctx = n_ctx;
    return o;
}

}  // namespace ravlin::moss::test
