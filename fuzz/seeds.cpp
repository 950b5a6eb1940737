// Writes the seed corpus of every harness below OUT, one folder per harness, from the
// fixture writers: valid models of each family present (GGUF and legacy), vocabularies
// of each tokenizer kind, WAV files of every accepted encoding and container, JSON
// samples, and the capture fixtures (ImageMagick and ffmpeg).
//   fuzz_seeds OUT
#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fixtures/canary_fixture.h"
#include "fixtures/canary_qwen_fixture.h"
#include "fixtures/cohere_fixture.h"
#include "fixtures/cohere_v2_fixture.h"
#include "fixtures/ecapa_fixture.h"
#include "fixtures/gguf_writer.h"
#include "fixtures/gigaam_fixture.h"
#include "fixtures/granite5_ctc_fixture.h"
#include "fixtures/granite_fixture.h"
#include "fixtures/granite_nar_fixture.h"
#include "fixtures/medasr_fixture.h"
#include "fixtures/moonshine_fixture.h"
#include "fixtures/moonshine_streaming_fixture.h"
#include "fixtures/moss_fixture.h"
#include "fixtures/nemotron3_diar_fixture.h"
#include "fixtures/orvik_fixture.h"
#include "fixtures/parakeet_fixture.h"
#include "fixtures/qwen3_asr_fixture.h"
#include "fixtures/funasr_nano_fixture.h"
#include "fixtures/sensevoice_fixture.h"
#include "fixtures/silero_fixture.h"
#include "fixtures/smart_turn_fixture.h"
#include "fixtures/sortformer_fixture.h"
#include "fixtures/voxtral_fixture.h"
#include "fixtures/wav_writer.h"
#include "fixtures/whisper_fixture.h"
#include "tests/fixtures.h"
#include "tokenizer/unicode.h"

namespace fs = std::filesystem;
namespace fx = ravlin::fixtures;

namespace {

// Builds small inputs in memory and writes each as a file named by harness and seed. main sets
// g_out before anything else, because put and the scratch file in gguf take their paths from it;
// the five sections then run in turn and do not depend on one another. GGUF seeds pass from a
// writer through gguf, which returns their bytes, to put or put_model. Errors travel as exceptions
// up to main, which prints them and exits with 1, leaving the seeds already written in place.
fs::path g_out;

// Creates the harness folder when needed and replaces a seed of the same name, so names must be
// unique within a harness. skip drops that many leading bytes and must not exceed bytes.size(),
// since the remaining length is an unsigned difference.
void put(const std::string& harness, const std::string& name, const std::vector<uint8_t>& bytes, size_t skip = 0) {
    const fs::path dir = g_out / harness;
    fs::create_directories(dir);
    std::ofstream f(dir / name, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()) + skip, static_cast<std::streamsize>(bytes.size() - skip));
    // A failed open is noticed here as well, because writing to such a stream leaves it in its
    // failed state.
    if (!f) throw std::runtime_error("cannot write seed " + (dir / name).string());
}

void put_text(const std::string& harness, const std::string& name, const std::string& text) {
    put(harness, name, std::vector<uint8_t>(text.begin(), text.end()));
}

// A file that cannot be opened gives an empty vector and no exception.
std::vector<uint8_t> read(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// A whole model of a family: loaded by the loader harness, loaded and run by the
// family harness.
void put_model(const std::string& name, const std::vector<uint8_t>& bytes) {
    put("model_load", name, bytes);
    put("family_run", name, bytes);
}

// A GGUF writer's file as bytes.
std::vector<uint8_t> gguf(const fx::GgufWriter& w) {
    // One fixed scratch name is enough, since each call reads the file back and removes it before
    // the next call starts. It lies directly in g_out, which therefore has to exist already.
    const fs::path tmp = g_out / ".tmp.gguf";
    w.write(tmp.string());
    std::vector<uint8_t> b = read(tmp);
    fs::remove(tmp);
    return b;
}

void models() {
    // Used again at the end of this function, so the legacy Whisper seed has the same geometry as
    // the GGUF one.
    const fx::WhisperGeometry g = fx::WhisperGeometry::small();
    {
        fx::GgufWriter w;
        fx::whisper_gguf_model(w, g);
        // Goes to the loader harness alone; the family harness gets a different model under the
        // same file name below.
        put("model_load", "whisper.gguf", gguf(w));
    }
    {
        // The family harness runs a decoder that ends after a few tokens (one of random
        // weights decodes to the end of its context at every temperature) over a 3 s
        // window instead of 30 s.
        fx::WhisperGeometry short_window = g;
        // These sizes belong together: 48000 samples at 16 kHz are 3 s, which make 300 frames of
        // 10 ms, and Whisper's encoder halves the frames to 150 positions. Change one and the
        // others must follow.
        short_window.n_audio_ctx = 150;
        fx::GgufWriter w;
        fx::whisper_gguf_scripted(w, short_window, fx::distinct_text_script(4, 2), GGML_TYPE_F16);
        w.set_u32("stt.frontend.n_samples", 48000).set_u32("stt.frontend.nb_max_frames", 300);
        put("family_run", "whisper.gguf", gguf(w));
    }
    {
        fx::GgufWriter w;
        fx::moonshine_gguf_model(w, fx::MoonshineGeometry::tiny());
        put_model("moonshine_tiny.gguf", gguf(w));
    }
    {
        fx::GgufWriter w;
        fx::MoonshineStreamingGeometry sg;
        sg.adapter_has_proj = true;
        fx::moonshine_streaming_gguf_model(w, sg);
        put_model("moonshine_streaming_tiny.gguf", gguf(w));
    }
    {
        fx::GgufWriter w;
        // Keys and tensors are written by separate calls, so both need the same parameters, or the
        // header would not describe the tensors that follow it.
        ravlin::silero_vad::testing::write_keys(w, ravlin::silero_vad::standard_hparams());
        ravlin::silero_vad::testing::write_tensors(w, ravlin::silero_vad::standard_hparams());
        put_model("silero_vad.gguf", gguf(w));
    }
    {
        fx::GgufWriter w;
        fx::cohere_hello_world_model(w);
        put_model("cohere_asr_model.gguf", gguf(w));
    }
    {
        fx::GgufWriter w;
        fx::canary_the_cat_model(w);
        put_model("canary_model.gguf", gguf(w));
    }
    {
        fx::GgufWriter w;
        fx::cohere_v2_gguf_model(w, fx::CohereV2Geometry::tiny());
        put_model("cohere_v2_model.gguf", gguf(w));
    }
    {
        fx::GgufWriter w;
        fx::ecapa_gguf_keys(w, fx::EcapaGeometry::tiny());
        fx::ecapa_gguf_tensors(w, fx::EcapaGeometry::tiny());
        put_model("ecapa_tdnn_model.gguf", gguf(w));
    }
    {
        fx::GgufWriter w;
        fx::smart_turn_gguf_model(w, fx::SmartTurnGeometry::tiny());
        put_model("smart_turn_model.gguf", gguf(w));
    }
    {
        fx::GgufWriter w;
        fx::OrvikFixture().write(w);
        put_model("orvik_model.gguf", gguf(w));
    }
    {
        // Parakeet: a TDT model, and a CTC model with a voice-activity head and a prompt.
        fx::GgufWriter tdt;
        fx::parakeet_gguf_model(tdt, fx::ParakeetGeometry::tiny());
        put_model("parakeet_tdt.gguf", gguf(tdt));
        // Hides the outer Whisper g inside this block only; the legacy seed at the end still sees
        // the outer one.
        fx::ParakeetGeometry g = fx::ParakeetGeometry::tiny();
        g.head = "ctc", g.vad = true, g.num_prompts = 2, g.prompt_locales = {"en"}, g.prompt_indices = {0};
        fx::GgufWriter ctc;
        fx::parakeet_gguf_model(ctc, g);
        put_model("parakeet_ctc.gguf", gguf(ctc));
        // A cache-aware multi-speaker model with its embedded diarizer.
        fx::ParakeetGeometry mt = fx::ParakeetGeometry::tiny_cache_aware();
        // Starts from the cache-aware geometry and switches on the speaker parts;
        // diarizer_embedded goes with the sortformer keys and tensors added to the same writer
        // below.
        mt.spk_kernel_layers = {0}, mt.bg_spk_kernel = true, mt.diarizer_embedded = true;
        fx::GgufWriter multi;
        fx::parakeet_gguf_model(multi, mt);
        fx::sortformer_keys(multi, fx::SortformerGeometry::tiny());
        fx::ParakeetTensors diar;
        // Recognizer and diarizer share one file, so the diarizer's tensors get a prefix that
        // keeps their names apart from the recognizer's.
        diar.prefix = "sortformer.";
        fx::sortformer_gguf_tensors(multi, fx::SortformerGeometry::tiny(), diar);
        put_model("parakeet_multitalker.gguf", gguf(multi));
    }
    {
        fx::GgufWriter w;
        fx::qwen3_asr_gguf_model(w, fx::Qwen3AsrGeometry::tiny());
        put_model("qwen3_asr_model.gguf", gguf(w));
    }
    {
        fx::GgufWriter w;
        fx::granite_gguf_model(w, fx::GraniteGeometry::tiny());
        put_model("granite_model.gguf", gguf(w));
    }
    {
        fx::GgufWriter w;
        fx::granite5_ctc_gguf_model(w, fx::Granite5CtcGeometry::tiny());
        put_model("granite5_ctc_model.gguf", gguf(w));
    }
    {
        fx::GgufWriter w;
        fx::granite_nar_gguf_model(w, fx::GraniteNarGeometry::tiny());
        put_model("granite_nar_model.gguf", gguf(w));
    }
    {
        fx::GgufWriter w;
        fx::voxtral_gguf_model(w, fx::VoxtralGeometry::tiny());
        put_model("voxtral_model.gguf", gguf(w));
    }
    {
        fx::GgufWriter w;
        fx::moss_gguf_model(w, fx::MossGeometry::tiny());
        put_model("moss_model.gguf", gguf(w));
    }
    {
        fx::GgufWriter w;
        fx::canary_qwen_gguf_model(w, fx::CanaryQwenGeometry::tiny());
        put_model("canary_qwen_model.gguf", gguf(w));
    }
    // One model per output head, with the head in the file name, so the second does not overwrite
    // the first.
    for (const char* head : {"ctc", "rnnt"}) {
        fx::GgufWriter w;
        fx::GigaamGeometry g = fx::GigaamGeometry::tiny();
        g.head = head;
        fx::gigaam_gguf_model(w, g);
        put_model(std::string("gigaam_") + head + "_model.gguf", gguf(w));
    }
    {
        fx::GgufWriter w;
        fx::gigaam_gguf_model(w, fx::GigaamGeometry::tiny_zapformer_languages());
        put_model("gigaam_zapformer_model.gguf", gguf(w));
    }
    {
        fx::GgufWriter w;
        fx::medasr_gguf_model(w, fx::MedAsrGeometry::tiny());
        put_model("medasr_model.gguf", gguf(w));
    }
    {
        fx::GgufWriter w;
        fx::sensevoice_gguf_model(w, fx::SenseVoiceGeometry::tiny());
        put_model("sensevoice_model.gguf", gguf(w));
    }
    {
        fx::GgufWriter w;
        fx::funasr_nano_gguf_model(w, fx::FunAsrNanoGeometry::tiny());
        put_model("funasr_nano_model.gguf", gguf(w));
    }
    {
        fx::GgufWriter w;
        fx::sortformer_gguf_model(w, fx::SortformerGeometry::tiny());
        put_model("sortformer_model.gguf", gguf(w));
    }
    {
        fx::GgufWriter w;
        fx::nemotron3_diar_gguf_model(w, fx::Nemotron3DiarGeometry::tiny());
        put_model("nemotron3_diar_model.gguf", gguf(w));
    }
    {
        fx::GgufWriter w;
        fx::voxtral_realtime_gguf_model(w, fx::VoxtralRealtimeGeometry::tiny());
        put_model("voxtral_realtime_model.gguf", gguf(w));
    }
    // Headers of every family name with one value of each type and one tensor each:
    // the registry and the header readers behind it.
    for (const char* arch : {"parakeet", "cohere_asr", "canary", "qwen3_asr", "voxtral", "voxtral_realtime",
                             "canary_qwen", "moonshine", "moonshine_streaming", "sensevoice", "funasr_nano", "gigaam",
                             "granite_speech", "granite_speech_nar", "medasr", "moss", "sortformer",
                             "granite_speech5_ctc", "ecapa_tdnn", "smart_turn", "orvik", "nemotron3_diar",
                             "cohere_v2"}) {
        // Written with put and not put_model, since a header with a single tensor is no model to
        // run. The bare family names do not collide with the whole models in model_load: those
        // carry a suffix, or are whisper and silero_vad, which this list leaves out.
        fx::GgufWriter w;
        w.set_str("general.architecture", arch).set_str("stt.variant", "small").set_str("general.name", "seed");
        w.set_arr_str("general.languages", {"en", "de"}).set_bool("stt.capability.streaming", true);
        w.set_u32("general.alignment", 32).set_i32("i", -1).set_f32("f", 0.5f).set_u64("u64", 1).set_f64("d", 2.0);
        w.set_arr_f32("stt.frontend.window", {0.5f, 1.0f}).set_arr_i32("ids", {1, 2});
        // The 4 by 2 shape needs exactly the eight values generated here.
        w.add_tensor_f32("enc.w", {4, 2}, fx::random_floats(8, 1));
        put("model_load", std::string(arch) + ".gguf", gguf(w));
    }
    // The legacy harnesses put the magic (and the Silero tag) in front themselves.
    put("legacy_whisper", "whisper.bin", fx::legacy_bytes(fx::whisper_legacy_model(g)), 4);
    // 18 is the length of the prefix the loader harness writes for this kind: 4 bytes of magic, 4
    // bytes after it and the 10 characters of the tag. Left in the seed, they would appear twice
    // in the file the reader gets.
    put("legacy_silero", "silero.bin", ravlin::silero_vad::testing::LegacyFile().bytes(), 18);
    // (The 8 MB legacy Whisper file is left to its reader's harness: it runs as its GGUF form.)
    put("family_run", "silero.bin", ravlin::silero_vad::testing::LegacyFile().bytes());
}

void vocabularies() {
    namespace unicode = ravlin::unicode;
    std::vector<std::string> bytes;
    // One piece for each byte value, in byte order, so that any text can be split into known
    // pieces even where no merge applies.
    for (int b = 0; b < 256; ++b) bytes.push_back(unicode::byte_to_unicode(static_cast<uint8_t>(b)));
    // Pieces and merges must spell the space the same way, as its mapped character and not as a
    // raw space, which in a merge line separates the two halves.
    const std::string space = unicode::byte_to_unicode(' ');
    {
        std::vector<std::string> pieces = bytes;
        for (const char* p : {"he", "ll", "wo", "or", "ld", "hell", "hello"}) pieces.push_back(p);
        pieces.push_back(space + "w");
        pieces.push_back(space + "wor");
        fx::GgufWriter w;
        w.set_str("tokenizer.ggml.model", "gpt2").set_str("tokenizer.ggml.pre", "gpt2").set_arr_str("tokenizer.ggml.tokens", pieces);
        // Earlier merges have priority, and the result of each must itself be a piece. "hello"
        // goes from h e l l o to he l l o, he ll o, hell o and then hello.
        w.set_arr_str("tokenizer.ggml.merges", {"h e", "l l", "w o", "o r", "l d", "he ll", "hell o", space + " w",
                                                space + "w or"});
        w.set_u32("tokenizer.ggml.eos_token_id", 0).set_i32("tokenizer.ggml.bos_token_id", 1);
        put("tokenizer_load", "gpt2.gguf", gguf(w));
        // The same writer again with only this key set anew, so both seeds share their vocabulary
        // and merges.
        w.set_str("tokenizer.ggml.pre", "qwen2");
        put("tokenizer_load", "qwen2.gguf", gguf(w));
    }
    {
        // The position in this list is the token id, and the types and special ids below rely on
        // it: the first three are special, the last is a byte piece.
        const std::vector<std::string> pieces = {"<unk>", "<s>", "</s>", "\xe2\x96\x81", "\xe2\x96\x81hello",
                                                 "\xe2\x96\x81world", "h", "e", "l", "o", "w", "r", "d", "<0x41>"};
        std::vector<float> scores;
        std::vector<int32_t> types;
        for (size_t i = 0; i < pieces.size(); ++i) {
            // Scores fall with the id, from 0 to -13, and a unigram tokenizer looks for the
            // highest sum. The whole word at id 4 costs -4, while its spelling from ids 3, 6, 7,
            // 8, 8 and 9 costs -41, so the word wins.
            scores.push_back(-static_cast<float>(i));
            // GGUF token types: 2 is unknown (id 0), 3 control (ids 1 and 2), 6 byte (id 13, the
            // last), and 1 normal for the rest.
            types.push_back(i == 0 ? 2 : i < 3 ? 3 : i == pieces.size() - 1 ? 6 : 1);
        }
        fx::GgufWriter w;
        w.set_str("tokenizer.ggml.model", "unigram").set_arr_str("tokenizer.ggml.tokens", pieces);
        w.set_arr_f32("tokenizer.ggml.scores", scores).set_arr_i32("tokenizer.ggml.token_type", types);
        w.set_u32("tokenizer.ggml.unknown_token_id", 0).set_u32("tokenizer.ggml.bos_token_id", 1);
        w.set_u32("tokenizer.ggml.eos_token_id", 2).set_i32("tokenizer.ggml.blank_token_id", 3);
        put("tokenizer_load", "unigram.gguf", gguf(w));
    }
    {
        std::vector<std::string> pieces;
        // The count-and-character constructor makes a string of length one even for byte 0, which
        // a C string would turn into an empty piece. From 128 on, a piece is not valid UTF-8 by
        // itself.
        for (int b = 0; b < 256; ++b) pieces.emplace_back(1, static_cast<char>(b));
        fx::GgufWriter w;
        w.set_str("tokenizer.ggml.model", "char").set_arr_str("tokenizer.ggml.tokens", pieces);
        put("tokenizer_load", "char.gguf", gguf(w));
    }
}

void wavs() {
    using F = fx::WavFormat;
    using C = fx::WavContainer;
    const std::vector<float> tone = fx::sine(0.02, 440.0);
    // Counts files written, not combinations tried: a refused pair leaves the loop before the
    // increment, so the names have no gaps.
    int n = 0;
    for (F f : {F::pcm8, F::pcm16, F::pcm24, F::pcm32, F::float32, F::float64, F::alaw, F::mulaw, F::ms_adpcm,
                F::ima_adpcm}) {
        for (C c : {C::riff, C::rifx, C::rf64, C::w64, C::aiff, C::aifc}) {
            for (uint16_t channels : {1, 2}) {
                std::vector<float> frames;
                // Interleaves by repeating each sample once per channel: a, b becomes a, a, b, b
                // in stereo, so both channels carry the same tone.
                for (float v : tone)
                    for (uint16_t k = 0; k < channels; ++k) frames.push_back(v);
                std::vector<uint8_t> b;
                try {
                    // The extensible header is asked for only with stereo RIFF; mono RIFF keeps
                    // the plain one, so both forms are among the seeds.
                    b = fx::wav_bytes(frames, {.channels = channels, .format = f, .container = c,
                                               .extensible = channels == 2 && c == C::riff});
                } catch (const std::invalid_argument&) {
                    continue;  // not a pair the container holds
                }
                put("wav_input", "wav" + std::to_string(n++), b);
            }
        }
    }
    put("wav_input", "chunks", fx::wav_bytes(tone, {.chunks = {{"LIST", {'I', 'N', 'F', 'O'}}, {"fact", {1, 0, 0, 0}}}}));
    // ADPCM at the limits of its arithmetic: the most negative coefficients, and after the
    // first block header only nibbles that grow the step (later block headers too).
    for (F f : {F::ms_adpcm, F::ima_adpcm}) {
        std::vector<uint8_t> b = fx::wav_bytes(fx::sine(0.1, 440.0, 16000, 1.0f), {.format = f});
        // The pairs start at byte 42: 12 bytes of RIFF header, 8 of chunk header, 18 of basic
        // format, then 2 each for samples per block and pair count. Seven pairs of 16-bit values
        // take 28 bytes, and low byte 0 with high byte 0x80 reads as -32768.
        if (f == F::ms_adpcm)
            for (size_t i = 0; i < 28; i += 2) b[42 + i + 1] = 0x80, b[42 + i] = 0;  // the seven pairs
        const std::string tag = "data";
        const auto at = std::search(b.begin(), b.end(), tag.begin(), tag.end()) - b.begin();
        // Skips the 4-byte tag, the 4-byte size and 7 bytes of data, the length of a mono
        // Microsoft ADPCM block header. In 0x77 both nibbles are 7, which raises the step in
        // either format.
        std::fill(b.begin() + at + 8 + 7, b.end(), uint8_t{0x77});
        put("wav_input", f == F::ms_adpcm ? "ms_adpcm_limits" : "ima_adpcm_limits", b);
    }
}

void json() {
    const std::vector<std::string> values = {
        R"({"a":[1,2.5,-3e2,true,false,null],"b":{"c":"d\u00e9\n\ud83d\ude00"}})",
        R"([[[[]]],{},"",0,-0,1E+308,123456789012345678901234567890])",
        R"("\"\\\/\b\f\n\r\t")",
        "  {\"k\" : \"v\" ,\"k2\":[ ]}  ",
    };
    // Both harnesses get the same texts, but only v0 and v3 are objects: for v1 and v2 the
    // document harness stops before its edit.
    for (size_t i = 0; i < values.size(); ++i) {
        put_text("json_value", "v" + std::to_string(i), values[i]);
        put_text("json_document", "v" + std::to_string(i), values[i]);
    }
    // Has a "fuzz" member already, so the document harness parses it and returns before the edit.
    // The uneven spacing, 1.50 and the escape are spellings that a rewritten document could lose.
    put_text("json_document", "members", R"({"name" : "x",  "n":1.50, "e":"caf\u00e9", "fuzz":2})");
    // The first record fills in the nested parts, down to words, attribution and provenance; the
    // second leaves those out and has an empty cue list.
    const std::vector<std::string> transcripts = {
        R"({"id":"t1","episodeId":"ep1","source":"onDeviceSpeechRecognition",)"
        R"("cues":[{"startTime":0,"endTime":1.5,"text":"one line","speaker":"A",)"
        R"("words":[{"text":"one","startTime":0,"endTime":0.5},{"text":"line","startTime":0.6,"endTime":1.5}]}],)"
        R"("language":"en-US","attribution":{"kind":"community","displayName":"Ann","isVerified":true,"createdAt":100},)"
        R"("provenance":{"source":"companion","audioDuration":61.5,"audioBytes":1024,)"
        R"("audioSha256":"ab12","timings":"mapped","language":"en","contributionID":"c-9"}})",
        R"({"id":"t2","episodeId":"ep1","source":"feed","cues":[]})",
    };
    for (size_t i = 0; i < transcripts.size(); ++i) put_text("json_decoder", "t" + std::to_string(i), transcripts[i]);
}

void captures() {
    namespace ct = capture::test;
    put("capture_still", "text.png", ct::read_file(ct::text_png()));
    put("capture_still", "oriented.jpg", ct::read_file(ct::orientation_jpeg()));
    put("capture_still", "animated.png", ct::read_file(ct::animated_png()));
    // The movie harness reads its container from the first byte: even QuickTime, odd MPEG-4.
    auto movie = [](const std::string& name, uint8_t container, const std::string& path) {
        // The harness tests the lowest bit of this byte and then strips it, so the decoder sees
        // the movie file unchanged from its first byte.
        std::vector<uint8_t> b = {container};
        const std::vector<uint8_t> file = ct::read_file(path);
        b.insert(b.end(), file.begin(), file.end());
        put("capture_movie", name, b);
    };
    movie("clip.mov", 0, ct::small_mov(1.0, 2));
    movie("clip.mp4", 1, ct::small_mov(1.0, 2, "48x32", "libx264"));
    movie("audio.mov", 0, ct::audio_only_mov());
    movie("encrypted.mp4", 1, ct::encrypted_mp4());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_seeds OUT\n");
        return 1;
    }
    // Covers the file system calls as well, since their errors derive from std::exception. The
    // first failure ends the run, and later sections are not written.
    try {
        g_out = argv[1];
        fs::create_directories(g_out);
        models();
        vocabularies();
        wavs();
        json();
        captures();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fuzz_seeds: %s\n", e.what());
        return 1;
    }
    return 0;
}
