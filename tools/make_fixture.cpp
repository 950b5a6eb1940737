// Writes fixture files for demos and benchmarks:
//   make_fixture whisper-legacy[-scripted] {tiny|base} OUT.bin [TYPE]
//                                           (matrices F16, or TYPE: f32, f16, q4_0, q4_1,
//                                           q5_0, q5_1, q8_0, q4_k, q5_k or q6_k)
//   make_fixture qwen3-asr OUT.gguf         (a tiny Qwen3-ASR model answering "Hallo world")
//   make_fixture granite OUT.gguf           (a tiny Granite Speech model answering "Hi world")
//   make_fixture granite5_ctc OUT.gguf      (a tiny Granite Speech 5 CTC model whose every frame says "h")
//   make_fixture granite_nar OUT.gguf       (a tiny Granite Speech NAR model whose hypothesis and answer are "h")
//   make_fixture voxtral {transcribe|instruct} OUT.gguf
//                                           (a tiny Voxtral model answering "Hi world" after the
//                                           transcription prompt, or "Salut" after an instruction)
//   make_fixture voxtral_realtime OUT.gguf  (a tiny Voxtral Realtime model answering "Hi world")
//   make_fixture moss OUT.gguf              (a tiny Moss model answering "[0.0][S1]hello[2.5][S2]world")
//   make_fixture canary_qwen OUT.gguf       (a tiny Canary-Qwen model answering "Hallo world")
//   make_fixture cohere_v2 {tiny|successor} OUT.gguf
//   make_fixture hostile DIR                (every model whose header the load refuses, as DIR/NAME.gguf)
//   make_fixture wav SECONDS OUT.wav        (a 16 kHz mono tone sweep)
//   make_fixture orvik {tiny|bench|zero} OUT.gguf
//                                           (random weights at the test or benchmark
//                                           size, or the tiny model with zero matrices)
//   make_fixture moonshine[-streaming] {tiny|small|medium} OUT.gguf [TOKEN]
//                                           (random weights, or a decoder that says TOKEN at every step)
//   make_fixture cohere OUT.gguf            (a tiny Cohere ASR model that says "hello world")
//   make_fixture canary OUT.gguf            (a tiny Canary model that says "the cat")
//   make_fixture parakeet {tiny|real} OUT.gguf   (random weights; real: F16 at the default variant's sizes)
//   make_fixture sensevoice {tiny|small|hello} OUT.gguf
//   make_fixture funasr_nano OUT.gguf
//       (random weights at the test or the published size; hello: tiny, zero
//       weights, every frame scores " hello", which the model writes once)
//   make_fixture parakeet-scripted {tdt|rnnt|ctc} OUT.gguf
//       (tiny, zero weights: every frame's output is the chosen bias, so a
//       TDT model writes "c" every second frame, RNN-T ten per frame, CTC one)
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>

#include "arch/whisper/whisper.h"
#include "fixtures/canary_fixture.h"
#include "fixtures/canary_qwen_fixture.h"
#include "fixtures/cohere_fixture.h"
#include "fixtures/cohere_v2_fixture.h"
#include "fixtures/granite5_ctc_fixture.h"
#include "fixtures/hostile_fixture.h"
#include "fixtures/granite_nar_fixture.h"
#include "fixtures/granite_fixture.h"
#include "fixtures/moonshine_fixture.h"
#include "fixtures/moonshine_streaming_fixture.h"
#include "fixtures/moss_fixture.h"
#include "fixtures/orvik_fixture.h"
#include "fixtures/parakeet_fixture.h"
#include "fixtures/qwen3_asr_fixture.h"
#include "fixtures/funasr_nano_fixture.h"
#include "fixtures/sensevoice_fixture.h"
#include "fixtures/voxtral_fixture.h"
#include "fixtures/voxtral_realtime_fixture.h"
#include "fixtures/wav_writer.h"
#include "fixtures/whisper_fixture.h"

namespace fx = ravlin::fixtures;

namespace {

// A weight type by its lower-case ggml name ("q8_0"), for the legacy writers.
int32_t legacy_matrix_type(const std::string& name) {
    for (int t = 0; t < GGML_TYPE_COUNT; ++t) {
        const char* n = ggml_type_name(static_cast<ggml_type>(t));
        std::string lower = n ? n : "";
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (!lower.empty() && name == lower) {
            fx::legacy_ftype(t);  // throws for a type legacy files do not hold
            return t;
        }
    }
    throw std::invalid_argument("unknown weight type " + name);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::string kind = argc > 1 ? argv[1] : "";
        if (kind == "hostile" && argc == 3) {
            for (const fx::HostileModel& h : fx::hostile_models()) {
                fx::GgufWriter w;
                h.write(w);
                w.write(std::string(argv[2]) + "/" + h.name + ".gguf");
            }
            return 0;
        }
        if (kind == "whisper-legacy" && (argc == 4 || argc == 5)) {
            const std::string size = argv[2];
            if (size != "tiny" && size != "base") throw std::invalid_argument("size must be tiny or base");
            const auto g = size == "tiny" ? fx::WhisperGeometry::tiny() : fx::WhisperGeometry::base();
            fx::write_legacy(argv[3], fx::whisper_legacy_model(g, argc == 5 ? legacy_matrix_type(argv[4]) : GGML_TYPE_F16));
            return 0;
        }
        if (kind == "whisper-legacy-scripted" && (argc == 4 || argc == 5)) {
            // Each window decodes 200 distinct text tokens, then end-of-text. The
            // tokens avoid the suppress list this engine applies to legacy files,
            // so programs with and without that list decode the same tokens.
            const std::string size = argv[2];
            if (size != "tiny" && size != "base") throw std::invalid_argument("size must be tiny or base");
            const auto g = size == "tiny" ? fx::WhisperGeometry::tiny() : fx::WhisperGeometry::base();
            const auto avoid = ravlin::whisper::synthesize_bin_suppress_tokens(g.n_vocab >= 51865, g.n_vocab);
            fx::write_legacy(argv[3], fx::whisper_legacy_scripted(g, fx::distinct_text_script(3, 200, 50257, avoid),
                                                                  argc == 5 ? legacy_matrix_type(argv[4]) : GGML_TYPE_F16));
            return 0;
        }
        if (kind == "cohere_v2" && argc == 4) {
            // tiny: random weights; successor: a decoder that writes "hello the cat sat." for English.
            const std::string which = argv[2];
            if (which != "tiny" && which != "successor") throw std::invalid_argument("kind must be tiny or successor");
            fx::GgufWriter w;
            if (which == "tiny") {
                fx::cohere_v2_gguf_model(w, fx::CohereV2Geometry::tiny());
            } else {
                const fx::CohereV2Geometry g = fx::cohere_v2_successor_geometry();
                fx::cohere_v2_gguf_model(w, g, {.edit = fx::cohere_v2_successor_edit(g, fx::cohere_v2_english_script(g))});
            }
            w.write(argv[3]);
            return 0;
        }
        if (kind == "orvik" && argc == 4) {
            const std::string size = argv[2];
            if (size != "tiny" && size != "bench" && size != "zero")
                throw std::invalid_argument("size must be tiny, bench or zero");
            fx::OrvikFixture f;
            if (size == "bench") f.geometry = fx::OrvikGeometry::bench();
            if (size == "zero") f.weights = fx::OrvikWeights::zero_matrices;
            f.write_file(argv[3]);
            return 0;
        }
        if ((kind == "moonshine" || kind == "moonshine-streaming") && (argc == 4 || argc == 5)) {
            const std::string size = argv[2];
            if (size != "tiny" && size != "small" && size != "medium")
                throw std::invalid_argument("size must be tiny, small or medium");
            const bool scripted = argc == 5;
            const int32_t token = scripted ? std::atoi(argv[4]) : 0;
            fx::GgufWriter w;
            if (kind == "moonshine") {
                const auto g = size == "tiny" ? fx::MoonshineGeometry::tiny()
                               : size == "small" ? fx::MoonshineGeometry::small() : fx::MoonshineGeometry::medium();
                scripted ? fx::moonshine_gguf_scripted(w, g, token) : fx::moonshine_gguf_model(w, g, GGML_TYPE_F16);
            } else {
                const auto g = size == "tiny" ? fx::MoonshineStreamingGeometry::tiny()
                               : size == "small" ? fx::MoonshineStreamingGeometry::small()
                                                 : fx::MoonshineStreamingGeometry::medium();
                scripted ? fx::moonshine_streaming_gguf_scripted(w, g, token)
                         : fx::moonshine_streaming_gguf_model(w, g, GGML_TYPE_F16);
            }
            w.write(argv[3]);
            return 0;
        }
        if ((kind == "cohere" || kind == "canary") && argc == 3) {
            fx::GgufWriter w;
            if (kind == "cohere")
                fx::cohere_hello_world_model(w);
            else
                fx::canary_the_cat_model(w);
            w.write(argv[2]);
            return 0;
        }
        if (kind == "parakeet" && argc == 4) {
            const std::string size = argv[2];
            if (size != "tiny" && size != "real") throw std::invalid_argument("size must be tiny or real");
            fx::ParakeetTensors t;
            if (size == "real") t.matrix_type = GGML_TYPE_F16;
            fx::GgufWriter w;
            fx::parakeet_gguf_model(w, size == "tiny" ? fx::ParakeetGeometry::tiny() : fx::ParakeetGeometry::real(), t);
            w.write(argv[3]);
            return 0;
        }
        if (kind == "parakeet-scripted" && argc == 4) {
            const std::string head = argv[2];
            if (head != "tdt" && head != "rnnt" && head != "ctc") throw std::invalid_argument("head must be tdt, rnnt or ctc");
            fx::ParakeetGeometry g = fx::ParakeetGeometry::tiny();
            g.head = head;
            if (head != "tdt") g.durations.clear();
            // Token 3 ("c") scores 2 and, for TDT, duration 2 scores 1; everything else 0.
            std::vector<float> bias(static_cast<size_t>(g.vocab + g.durations.size()), 0.0f);
            bias[3] = 2.0f;
            if (head == "tdt") bias[static_cast<size_t>(g.vocab) + 2] = 1.0f;
            fx::ParakeetTensors t;
            t.zero = true;
            t.values[head == "ctc" ? "head.ctc.bias" : "joint.out.bias"] = bias;
            fx::GgufWriter w;
            fx::parakeet_gguf_model(w, g, t);
            w.write(argv[3]);
            return 0;
        }
        if (kind == "sensevoice" && argc == 4) {
            const std::string size = argv[2];
            if (size != "tiny" && size != "small" && size != "hello")
                throw std::invalid_argument("size must be tiny, small or hello");
            const fx::SenseVoiceGeometry g = size == "small" ? fx::SenseVoiceGeometry::small() : fx::SenseVoiceGeometry::tiny();
            fx::SenseVoiceWeightsSpec o;
            if (size == "small") o.matrix_type = GGML_TYPE_F16;
            if (size == "hello") {
                o.zero = true;
                o.ctc_bias.assign(static_cast<size_t>(fx::sensevoice_vocab(g.vocab_size).size()), 0.0f);
                o.ctc_bias[static_cast<size_t>(fx::sensevoice_vocab(g.vocab_size).id(" hello"))] = 3.0f;
            }
            fx::GgufWriter w;
            fx::sensevoice_gguf_model(w, g, o);
            w.write(argv[3]);
            return 0;
        }
        if (kind == "funasr_nano" && argc == 3) {
            fx::GgufWriter w;
            fx::funasr_nano_gguf_model(w, fx::FunAsrNanoGeometry::tiny(), 1, true);  // says "hello"
            w.write(argv[2]);
            return 0;
        }
        if (kind == "canary_qwen" && argc == 3) {
            const fx::CanaryQwenAnswering a = fx::canary_qwen_answering({"Hallo", " world"});
            fx::GgufWriter w;
            fx::canary_qwen_gguf_model(w, a.geometry, a.tensors);
            w.write(argv[2]);
            return 0;
        }
        if (kind == "qwen3-asr" && argc == 3) {
            const fx::Qwen3AsrAnswering a = fx::qwen3_asr_answering({"Hallo", " world"});
            fx::GgufWriter w;
            fx::qwen3_asr_gguf_model(w, a.geometry, a.tensors);
            w.write(argv[2]);
            return 0;
        }
        if (kind == "granite" && argc == 3) {
            std::vector<std::string> chain;
            for (char c : std::string("Hi world")) chain.emplace_back(1, c);
            chain.emplace_back("<|end_of_text|>");
            const fx::GraniteScripted a = fx::granite_scripted(chain);
            fx::GgufWriter w;
            fx::granite_gguf_model(w, a.geometry, a.tensors);
            w.write(argv[2]);
            return 0;
        }
        if (kind == "granite5_ctc" && argc == 3) {
            fx::Granite5CtcTensors t;
            t.favoured = fx::granite5_ctc_vocab().id("h");
            fx::GgufWriter w;
            fx::granite5_ctc_gguf_model(w, fx::Granite5CtcGeometry::tiny(), t);
            w.write(argv[2]);
            return 0;
        }
        if (kind == "granite_nar" && argc == 3) {
            fx::GraniteNarTensors t;
            t.bpe_class = fx::granite_char_vocab().id("h") + 1;
            fx::GgufWriter w;
            fx::granite_nar_gguf_model(w, fx::GraniteNarGeometry::tiny(), t);
            w.write(argv[2]);
            return 0;
        }
        if (kind == "voxtral" && argc == 4) {
            const std::string mode = argv[2];
            if (mode != "transcribe" && mode != "instruct") throw std::invalid_argument("voxtral: transcribe or instruct");
            const fx::VoxtralTensors t =
                mode == "transcribe" ? fx::voxtral_answering("Hi world")
                                     : fx::voxtral_answering("Salut", fx::VoxtralVocab::k_end_inst);
            fx::GgufWriter w;
            fx::voxtral_gguf_model(w, fx::voxtral_successor_geometry(), t);
            w.write(argv[3]);
            return 0;
        }
        if (kind == "voxtral_realtime" && argc == 3) {
            const fx::VoxtralRealtimeGeometry g = fx::voxtral_realtime_successor_geometry();
            fx::GgufWriter w;
            fx::voxtral_realtime_gguf_model(w, g, fx::voxtral_realtime_answering(g, "Hi world"));
            w.write(argv[2]);
            return 0;
        }
        if (kind == "moss" && argc == 3) {
            const fx::MossAnswering a = fx::moss_diarized_answering();
            fx::GgufWriter w;
            fx::moss_gguf_model(w, a.geometry, a.tensors);
            w.write(argv[2]);
            return 0;
        }
        if (kind == "wav" && argc == 4) {
            const double seconds = std::atof(argv[2]);
            if (!(seconds > 0)) throw std::invalid_argument("seconds must be positive");
            std::vector<float> s(static_cast<size_t>(seconds * 16000));
            for (size_t i = 0; i < s.size(); ++i) {
                const double t = static_cast<double>(i) / 16000.0;
                s[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * (200 + 50 * std::sin(t)) * t));
            }
            fx::write_wav(argv[3], s);
            return 0;
        }
        std::fprintf(stderr,
                     "usage: make_fixture whisper-legacy[-scripted] {tiny|base} OUT.bin [TYPE] | make_fixture wav SECONDS "
                     "OUT.wav | make_fixture orvik {tiny|bench|zero} OUT.gguf | make_fixture moonshine[-streaming] "
                     "{tiny|small|medium} OUT.gguf [TOKEN] | make_fixture {cohere|canary} OUT.gguf | make_fixture "
                       "parakeet {tiny|real} OUT.gguf | make_fixture parakeet-scripted {tdt|rnnt|ctc} OUT.gguf | make_fixture qwen3-asr OUT.gguf | make_fixture canary_qwen OUT.gguf | make_fixture granite OUT.gguf | make_fixture granite5_ctc OUT.gguf | make_fixture granite_nar OUT.gguf | make_fixture funasr_nano OUT.gguf | make_fixture moss OUT.gguf | make_fixture sensevoice {tiny|small|hello} OUT.gguf | make_fixture voxtral {transcribe|instruct} OUT.gguf | make_fixture voxtral_realtime OUT.gguf | make_fixture cohere_v2 {tiny|successor} OUT.gguf\n");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "make_fixture: %s\n", e.what());
    }
    return 1;
}
