// Test builds only: generated Qwen3-ASR models loaded through the C interface,
// with their sessions, and test audio.
#pragma once

#include "arch/qwen3_asr/qwen3_asr.h"
#include "audio_llm/audio_llm_test_support.h"
#include "fixtures/qwen3_asr_fixture.h"

namespace ravlin::qwen3_asr::test {

namespace fx = ravlin::fixtures;

struct LoadOptions : audio_llm::test::LoadOptions {
    fx::Qwen3AsrTensors tensors{};
    fx::KeyEdit edit{};
};

class Loaded : public audio_llm::test::LoadedModel<QwenAsrModel, QwenAsrSession> {
public:
    explicit Loaded(const fx::Qwen3AsrGeometry& g, const LoadOptions& o = {})
        : LoadedModel([&](fx::GgufWriter& w) { fx::qwen3_asr_gguf_model(w, g, o.tensors, o.edit); }, "qwen3_asr.gguf",
                      o) {}
};

using audio_llm::test::tone;

}  // namespace ravlin::qwen3_asr::test
