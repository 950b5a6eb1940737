// Every recognition family on a small model, through the C interface, with its
// matrices stored in each weight type and again with those same weights
// dequantized to F32. The quantized run takes the quantized products, the
// other the F32 products on exactly the values the quantized weights stand
// for, so what differs is only how the products round (ggml rounds the
// activations to 8 bits, or to F16/BF16, for them). Both runs give the same
// transcript, or part where the decoder met a near-tie (a token's probability
// then agrees within the type's tolerance); the debug dumps of the encoder
// agree within the type's tolerance, and so do all other dumps while the
// transcripts agree. Token probabilities are compared where a family gives
// them (token timestamps).
//
// The models are widened where a tiny fixture is too narrow for the block
// types: widths of 256 wherever a matrix's rows depend on a free dimension,
// so that K-type rows (256 values a block) fit. Rows a family ties to
// something else (mel bands times channels, frame lengths) stay as they are
// and are stored in the widest-block type they fit, as quantizing tools leave
// them; each row prints their names.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/seams/test_files.h"
#include "fixtures/canary_fixture.h"
#include "fixtures/canary_qwen_fixture.h"
#include "fixtures/cohere_fixture.h"
#include "fixtures/cohere_v2_fixture.h"
#include "fixtures/dequantized_copy.h"
#include "fixtures/funasr_nano_fixture.h"
#include "fixtures/gigaam_fixture.h"
#include "fixtures/granite5_ctc_fixture.h"
#include "fixtures/granite_fixture.h"
#include "fixtures/granite_nar_fixture.h"
#include "fixtures/medasr_fixture.h"
#include "fixtures/moonshine_fixture.h"
#include "fixtures/moonshine_streaming_fixture.h"
#include "fixtures/moss_fixture.h"
#include "fixtures/parakeet_fixture.h"
#include "fixtures/qwen3_asr_fixture.h"
#include "fixtures/sensevoice_fixture.h"
#include "fixtures/temp_model_file.h"
#include "fixtures/voxtral_fixture.h"
#include "fixtures/wav_writer.h"
#include "fixtures/whisper_fixture.h"
#include "ravlin.h"
#include "runtime/debug_dump.h"

namespace fx = ravlin::fixtures;
namespace dbg = ravlin::debug;

namespace {

// Head counts and head sizes below have to multiply to this width, as 4 heads of 64 do. Another
// width must stay a multiple of 256, or the K-type rows no longer fit.
constexpr int32_t k_wide = 256;  // a K-type block

// Matrix types with the tolerance on a token's probability between the
// quantized run and the dequantized one.
struct TypeCase {
    ggml_type type;
    double p_tol;     // a token's probability, absolute
    double dump_tol;  // an intermediate tensor, ||quantized - dequantized|| / ||dequantized||
};
// The F32 row is the control: both files then hold the same F32 values, so its tight limits bound
// the noise of the comparison itself. F16 has limits between that and the shared ones of BF16 and
// the block types.
const std::vector<TypeCase>& type_cases() {
    static const std::vector<TypeCase> cases = {
        {GGML_TYPE_F32, 1e-4, 1e-4},  {GGML_TYPE_F16, 2e-3, 1e-2},  {GGML_TYPE_BF16, 2e-2, 5e-2},
        {GGML_TYPE_Q4_0, 2e-2, 5e-2}, {GGML_TYPE_Q4_1, 2e-2, 5e-2}, {GGML_TYPE_Q5_0, 2e-2, 5e-2},
        {GGML_TYPE_Q5_1, 2e-2, 5e-2}, {GGML_TYPE_Q8_0, 2e-2, 5e-2}, {GGML_TYPE_Q4_K, 2e-2, 5e-2},
        {GGML_TYPE_Q5_K, 2e-2, 5e-2}, {GGML_TYPE_Q6_K, 2e-2, 5e-2},
    };
    return cases;
}

using Write = std::function<void(fx::GgufWriter&, int32_t matrix_type)>;

// The name is used for more than printing: it picks the row for a test, names the test and is part
// of the model file names. It must therefore be unique and fit in an identifier. A null language
// is passed on to the run as it is.
struct FamilyRow {
    const char* name;
    Write write;
    const char* language = nullptr;
    bool whisper = false;  // one greedy temperature, no timestamps
};

// The decoder keys of the audio-language families at the wide geometry.
fx::LmDecoderKeys wide_lm(fx::LmDecoderKeys d) {
    // Takes the keys by value and changes only the geometry, so the vocabulary and other settings
    // of the tiny fixture stay. Four heads of 64 give the hidden size of 256, and the two
    // key/value heads are each shared by two query heads.
    d.hidden_size = k_wide;
    d.intermediate_size = k_wide;
    d.n_heads = 4;
    d.n_kv_heads = 2;
    d.head_dim = 64;
    return d;
}

fx::ConformerEncoderKeys wide_conformer(fx::ConformerEncoderKeys e) {
    // One layer keeps the wide model small. The 32 channels fill one block of the 32-value types
    // such as Q4_0, but not a K-type block of 256.
    e.n_layers = 1;
    e.d_model = k_wide;
    e.n_heads = 4;
    e.d_ff = k_wide;
    e.subsampling_channels = 32;
    return e;
}

// Each row holds a function and not a model: nothing is written until a test calls it with a
// matrix type. The functions capture nothing and rebuild their geometry on each call, so one type
// leaves no trace in the next. To add a family, start from its tiny geometry, widen the free
// dimensions to k_wide and pass the type on.
std::vector<FamilyRow> family_rows() {
    using W = fx::GgufWriter;
    std::vector<FamilyRow> rows;
    rows.push_back({"whisper",
                    [](W& w, int32_t t) {
                        // Positional, so the order of the fields matters: the two groups of
                        // k_wide, 4, 1 set the width, heads and layers of the encoder and of the
                        // decoder. The true at the end of the row selects the whisper run options
                        // in decode.
                        const fx::WhisperGeometry g{51865, 1500, k_wide, 4, 1, 448, k_wide, 4, 1, 80};
                        fx::whisper_gguf_model(w, g, t);
                    },
                    "en", true});
    rows.push_back({"parakeet", [](W& w, int32_t t) {
                        fx::ParakeetGeometry g = fx::ParakeetGeometry::tiny();
                        // The commas chain plain assignments into one statement; this form is used
                        // in the rows below as well.
                        g.n_layers = 1, g.d_model = k_wide, g.n_heads = 4, g.d_ff = k_wide;
                        g.subsampling_channels = 32, g.predictor_hidden = k_wide, g.joint_hidden = k_wide;
                        fx::ParakeetTensors pt;
                        pt.matrix_type = t;
                        fx::parakeet_gguf_model(w, g, pt);
                    }});
    rows.push_back({"canary",
                    [](W& w, int32_t t) {
                        fx::CanaryGeometry g = fx::CanaryGeometry::tiny();
                        g.encoder = wide_conformer(g.encoder);
                        g.dec_d_model = k_wide, g.dec_heads = 4, g.dec_ff = k_wide;
                        fx::canary_gguf_model(w, g, t);
                    },
                    "en"});
    rows.push_back({"cohere",
                    [](W& w, int32_t t) {
                        fx::CohereGeometry g = fx::CohereGeometry::tiny();
                        g.encoder = wide_conformer(g.encoder);
                        g.dec_hidden = k_wide, g.dec_heads = 4, g.dec_inner = k_wide;
                        fx::cohere_gguf_model(w, g, t);
                    },
                    "en"});
    rows.push_back({"cohere_v2",
                    [](W& w, int32_t t) {
                        fx::CohereV2Geometry g = fx::CohereV2Geometry::tiny();
                        g.enc_n_layers = 2, g.enc_d_model = k_wide, g.enc_n_heads = 4, g.enc_head_dim = 64;
                        g.enc_d_ff = k_wide, g.subsampling_channels = 32;
                        g.dec_n_layers = 1, g.dec_d_model = k_wide, g.dec_n_heads = 4, g.dec_n_kv_heads = 2;
                        // The encoder width appears twice in this geometry, as enc_d_model and as
                        // encoder_d_model, and both take k_wide. Change them together.
                        g.dec_head_dim = 64, g.dec_d_ff = k_wide, g.encoder_d_model = k_wide, g.cross_n_heads = 4;
                        fx::CohereV2Tensors ct;
                        ct.matrix_type = t;
                        fx::cohere_v2_gguf_model(w, g, ct);
                    },
                    "en"});
    rows.push_back({"qwen3_asr", [](W& w, int32_t t) {
                        fx::Qwen3AsrGeometry g = fx::Qwen3AsrGeometry::tiny();
                        g.enc_d_model = k_wide, g.enc_heads = 4, g.enc_ffn = k_wide, g.downsample_hidden = k_wide;
                        g.decoder = wide_lm(g.decoder);
                        // The three rotary sections add up to 16 + 8 + 8 = 32, half of the head
                        // size of 64, because rotary positions turn values in pairs. A different
                        // head size needs a new split.
                        g.mrope_t = 16, g.mrope_h = 8, g.mrope_w = 8;
                        fx::Qwen3AsrTensors qt;
                        qt.matrix_type = t;
                        fx::qwen3_asr_gguf_model(w, g, qt);
                    }});
    rows.push_back({"moss", [](W& w, int32_t t) {
                        fx::MossGeometry g = fx::MossGeometry::tiny();
                        g.enc_d_model = k_wide, g.enc_heads = 4, g.enc_ffn = k_wide;
                        g.decoder = wide_lm(g.decoder);
                        fx::MossTensors mt;
                        mt.matrix_type = t;
                        fx::moss_gguf_model(w, g, mt);
                    }});
    rows.push_back({"canary_qwen", [](W& w, int32_t t) {
                        fx::CanaryQwenGeometry g = fx::CanaryQwenGeometry::tiny();
                        g.encoder = wide_conformer(g.encoder);
                        g.decoder = wide_lm(g.decoder);
                        fx::CanaryQwenTensors ct;
                        ct.matrix_type = t;
                        // The kernels follow the matrix type only for F32. With every other type
                        // they are F16, so they are not stored in a block type.
                        ct.kernel_type = t == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
                        fx::canary_qwen_gguf_model(w, g, ct);
                    }});
    rows.push_back({"voxtral", [](W& w, int32_t t) {
                        fx::VoxtralGeometry g = fx::VoxtralGeometry::tiny();
                        g.enc_layers = 1, g.enc_d_model = k_wide, g.enc_heads = 4, g.enc_head_dim = 64;
                        g.enc_ffn = k_wide, g.dec_layers = 1, g.hidden = k_wide, g.intermediate = k_wide;
                        g.dec_heads = 4, g.dec_kv_heads = 2, g.dec_head_dim = 64;
                        fx::VoxtralTensors vt;
                        vt.matrix_type = t;
                        fx::voxtral_gguf_model(w, g, vt);
                    }});
    rows.push_back({"voxtral_realtime", [](W& w, int32_t t) {
                        fx::VoxtralRealtimeGeometry g = fx::VoxtralRealtimeGeometry::tiny();
                        g.enc_layers = 1, g.enc_d_model = k_wide, g.enc_heads = 4, g.enc_head_dim = 64;
                        g.enc_ffn = k_wide, g.dec_layers = 1, g.hidden = k_wide, g.intermediate = k_wide;
                        // A width of 32 is enough for the types with 32 values a block but not for
                        // a K-type, so a row of this length would have to be refitted.
                        g.dec_heads = 4, g.dec_kv_heads = 2, g.dec_head_dim = 64, g.ada_hidden = 32;
                        fx::VoxtralRealtimeTensors vt;
                        vt.matrix_type = t;
                        fx::voxtral_realtime_gguf_model(w, g, vt);
                    }});
    rows.push_back({"granite", [](W& w, int32_t t) {
                        fx::GraniteGeometry g = fx::GraniteGeometry::tiny();
                        g.encoder.n_layers = 1, g.encoder.hidden = k_wide, g.encoder.n_heads = 4;
                        // The head size is set explicitly along with the head count, so 4 times 64
                        // must go on matching the hidden size. The output size of 32 stays below a
                        // K-type block.
                        g.encoder.head_dim = 64, g.encoder.output_dim = 32;
                        g.prj_hidden = k_wide, g.prj_intermediate = k_wide, g.prj_heads = 4;
                        g.dec_layers = 1, g.dec_hidden = k_wide, g.dec_intermediate = k_wide, g.dec_heads = 4;
                        g.dec_kv_heads = 2, g.dec_head_dim = 64;
                        fx::GraniteTensors gt;
                        gt.matrix_type = t;
                        fx::granite_gguf_model(w, g, gt);
                    }});
    rows.push_back({"granite5_ctc", [](W& w, int32_t t) {
                        fx::Granite5CtcGeometry g = fx::Granite5CtcGeometry::tiny();
                        g.hidden = k_wide, g.n_heads = 4, g.head_dim = 64, g.intermediate = k_wide;
                        fx::Granite5CtcTensors gt;
                        gt.matrix_type = t;
                        fx::granite5_ctc_gguf_model(w, g, gt);
                    }});
    rows.push_back({"granite_nar", [](W& w, int32_t t) {
                        fx::GraniteNarGeometry g = fx::GraniteNarGeometry::tiny();
                        g.encoder.hidden = k_wide, g.encoder.n_heads = 4, g.encoder.head_dim = 64;
                        g.prj_hidden = k_wide, g.prj_heads = 4;
                        g.text_hidden = k_wide, g.text_intermediate = k_wide, g.text_heads = 4;
                        g.text_kv_heads = 2, g.text_head_dim = 64;
                        fx::GraniteNarTensors gt;
                        gt.matrix_type = t;
                        fx::granite_nar_gguf_model(w, g, gt);
                    }});
    rows.push_back({"moonshine", [](W& w, int32_t t) {
                        fx::MoonshineGeometry g = fx::MoonshineGeometry::tiny();
                        g.enc_layers = 1, g.dec_layers = 1, g.d_model = k_wide, g.enc_heads = 4, g.dec_heads = 4;
                        // All three channel counts are widened with the model, so that the rows
                        // that depend on them are 256 long too.
                        g.enc_ffn = k_wide, g.dec_ffn = k_wide, g.channels = {k_wide, k_wide, k_wide};
                        fx::moonshine_gguf_model(w, g, t);
                    }});
    rows.push_back({"moonshine_streaming", [](W& w, int32_t t) {
                        fx::MoonshineStreamingGeometry g = fx::MoonshineStreamingGeometry::tiny();
                        g.enc_layers = 1, g.enc_d_model = k_wide, g.enc_heads = 4, g.enc_head_dim = 64;
                        g.enc_ffn = k_wide, g.windows = {{4, 2}};
                        g.dec_layers = 1, g.dec_d_model = k_wide, g.dec_heads = 4, g.dec_head_dim = 64;
                        g.dec_ffn = k_wide;
                        fx::moonshine_streaming_gguf_model(w, g, t);
                    }});
    rows.push_back({"sensevoice", [](W& w, int32_t t) {
                        fx::SenseVoiceGeometry g = fx::SenseVoiceGeometry::tiny();
                        g.encoder.d_model = k_wide, g.encoder.n_heads = 4, g.encoder.d_ff = k_wide;
                        fx::SenseVoiceWeightsSpec o;
                        o.matrix_type = t;
                        fx::sensevoice_gguf_model(w, g, o);
                    }});
    rows.push_back({"funasr_nano", [](W& w, int32_t t) {
                        fx::FunAsrNanoGeometry g = fx::FunAsrNanoGeometry::tiny();
                        g.encoder.d_model = k_wide, g.encoder.n_heads = 4, g.encoder.d_ff = k_wide;
                        g.encoder_dim = k_wide, g.llm_dim = k_wide, g.pre_ffn_dim = k_wide;
                        g.block_ffn_dim = k_wide, g.adaptor_heads = 4, g.d_head = 64;
                        g.n_layers = 1, g.hidden_size = k_wide, g.intermediate_size = k_wide;
                        g.heads = 4, g.kv_heads = 2, g.head_dim = 64;
                        // This family writes keys and tensors in two calls. Both need the same
                        // geometry, since the keys describe the shapes of the tensors.
                        fx::funasr_nano_gguf_keys(w, g);
                        fx::funasr_nano_gguf_tensors(w, g, 1, t);
                    }});
    rows.push_back({"gigaam", [](W& w, int32_t t) {
                        fx::GigaamGeometry g = fx::GigaamGeometry::tiny();
                        g.n_layers = 1, g.d_model = k_wide, g.n_heads = 4, g.d_ff = k_wide;
                        g.predictor_hidden = k_wide, g.joint_hidden = k_wide;
                        fx::GigaamWeightsSpec o;
                        // The type travels as an int32_t in the common signature, while this field
                        // is a ggml_type, hence the cast.
                        o.matrix_type = static_cast<ggml_type>(t);
                        fx::gigaam_gguf_model(w, g, o);
                    }});
    rows.push_back({"medasr", [](W& w, int32_t t) {
                        fx::MedAsrGeometry g = fx::MedAsrGeometry::tiny();
                        g.n_layers = 1, g.hidden = k_wide, g.n_heads = 4, g.intermediate = k_wide;
                        fx::MedAsrWeightsSpec o;
                        o.matrix_type = static_cast<ggml_type>(t);
                        fx::medasr_gguf_model(w, g, o);
                    }});
    return rows;
}

// What one run leaves behind, copied out so that it outlives the session and the model. ids and p
// run in parallel: p[i] belongs to ids[i]. If loading or creating the session fails, only the
// status is set.
struct Decoded {
    ravlin_status status = RAVLIN_OK;
    std::vector<int32_t> ids;
    std::vector<float> p;
    std::string text;
    std::vector<std::pair<std::string, std::vector<float>>> dumps;  // in the order written
};

std::vector<float> read_floats(const std::string& path) {
    // Opening at the end makes tellg the file size, so 4096 bytes give 1024 floats. A file that
    // cannot be opened gives an empty vector, which then shows up as a size mismatch when it is
    // compared with real values.
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    std::vector<float> v(f ? static_cast<size_t>(f.tellg()) / sizeof(float) : 0);
    f.seekg(0);
    f.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
    return v;
}

// One run with every debug dump kept; token timestamps where the family
// gives them (its tokens then carry their probabilities).
Decoded decode(const std::string& path, const FamilyRow& row, const std::vector<float>& pcm) {
    Decoded d;
    // Declared before the dump scope and so destroyed after it. The dump files live here, which is
    // why they are read into memory before the function returns.
    ravlin::test_seams::TempDir dir;
    dbg::test::ScopedDumps dumps(dir.path().string());
    ravlin_model* model = nullptr;
    d.status = ravlin_model_load_file(path.c_str(), nullptr, &model);
    if (d.status != RAVLIN_OK) return d;
    ravlin_session_params sp;
    ravlin_session_params_init(&sp);
    // The same for both runs, so that the thread count is not a difference between them.
    sp.n_threads = 2;
    ravlin_session* s = nullptr;
    d.status = ravlin_session_init(model, &sp, &s);
    if (d.status != RAVLIN_OK) {
        // The session was not created, so the model is the only thing to release on this path.
        ravlin_model_free(model);
        return d;
    }
    ravlin_run_params rp;
    ravlin_run_params_init(&rp);
    rp.language = row.language;
    rp.timestamps = RAVLIN_TIMESTAMPS_TOKEN;
    // Declared outside the if because rp.ext keeps its address until the run, and possibly until
    // the second run below.
    ravlin_whisper_run_ext ext;
    if (row.whisper) {
        ravlin_whisper_run_ext_init(&ext);
        // With no increment there is no higher temperature to fall back to, so both runs stay with
        // the greedy decoding.
        ext.temperature_inc = 0.0f;
        rp.ext = &ext;
    }
    d.status = ravlin_run(s, pcm.data(), static_cast<int>(pcm.size()), &rp);
    // Families without token timestamps refuse the first request. The run is repeated in automatic
    // mode, and its status replaces the refusal, so the caller sees only the final result.
    if (d.status == RAVLIN_ERR_UNSUPPORTED_TIMESTAMPS) {
        rp.timestamps = RAVLIN_TIMESTAMPS_AUTO;
        d.status = ravlin_run(s, pcm.data(), static_cast<int>(pcm.size()), &rp);
    }
    // Read whatever the status is, because a truncated or repetitive output still has tokens to
    // compare. A token that cannot be fetched is skipped in both lists, which keeps them parallel.
    for (int32_t i = 0; i < ravlin_n_tokens(s); ++i) {
        ravlin_token t;
        ravlin_token_init(&t);
        if (ravlin_get_token(s, i, &t) != RAVLIN_OK) continue;
        d.ids.push_back(t.id);
        d.p.push_back(t.p);
    }
    // The text is copied before the session is freed, as the pointer comes from the session.
    if (const char* text = ravlin_full_text(s)) d.text = text;
    ravlin_session_free(s);
    ravlin_model_free(model);
    // Keeps the order in which the dumps were made and leaves out the records marked as host. Each
    // remaining record has its values in a file called after it, with the ending .f32.
    for (const dbg::test::Record& r : dumps.capture().dumps)
        if (!r.host) d.dumps.emplace_back(r.name, read_floats(dir.file(r.name + ".f32")));
    return d;
}

// ||q - r|| / ||r|| over two dumps of one tensor (infinite when the sizes differ).
double relative_error(const std::vector<float>& q, const std::vector<float>& r) {
    // For q = {1, 2} and r = {1, 1} the squared difference is 1 and the squared reference is 2, so
    // the result is about 0.71.
    if (q.size() != r.size()) return INFINITY;
    double num = 0, den = 0;
    for (size_t i = 0; i < r.size(); ++i) {
        // Widened to double before subtracting, so that small differences and long sums do not
        // suffer from float rounding.
        num += (static_cast<double>(q[i]) - r[i]) * (static_cast<double>(q[i]) - r[i]);
        den += static_cast<double>(r[i]) * r[i];
    }
    // A reference of all zeros would divide by zero, so the absolute error is returned for it. A
    // NaN in either input comes out as NaN, which fails the limit check in the test since no
    // comparison with NaN holds.
    return den > 0 ? std::sqrt(num / den) : std::sqrt(num);
}

// The pointer leads into the given result and is valid only as long as that lives. If a name
// occurs twice, the first dump is returned, and null means that there is none.
const std::vector<float>* find_dump(const Decoded& d, const std::string& name) {
    for (const auto& [n, v] : d.dumps)
        if (n == name) return &v;
    return nullptr;
}

// Called when the tests are registered. That is cheap, because building the rows only creates
// functions and writes no model.
std::vector<std::string> family_names() {
    std::vector<std::string> names;
    for (const FamilyRow& row : family_rows()) names.emplace_back(row.name);
    return names;
}

}  // namespace

// One test per family, so that the families run side by side.
class QuantizedWeights : public ::testing::TestWithParam<std::string> {};

// For each type the quantized file is written first, the reference is derived from it, and both
// are decoded on the same samples. The tokens are compared first, because whether the transcripts
// part decides which dumps can still be compared.
TEST_P(QuantizedWeights, EveryTypeDecodesAsItsDequantizedWeights) {
    ravlin_log_set(nullptr, nullptr);
    const std::vector<float> pcm = fx::sine(1.0, 300.0);
    for (const FamilyRow& row : family_rows()) {
        // Compares the characters, since the parameter is a std::string. One row matches, and the
        // others are passed over without writing a model.
        if (row.name != GetParam()) continue;
        for (const TypeCase& tc : type_cases()) {
            const std::string label = std::string(row.name) + " " + ggml_type_name(tc.type);
            SCOPED_TRACE(label);
            std::vector<std::string> refitted;
            const fx::TempModelFile quantized((std::string("quant_") + row.name + ".gguf").c_str(),
                                              [&](fx::GgufWriter& w) {
                                                  // Row fitting has to be switched on before the
                                                  // tensors are written, and the list of refitted
                                                  // names is complete only afterwards. It is copied
                                                  // out because the writer exists only for this
                                                  // callback.
                                                  w.fit_rows();
                                                  row.write(w, tc.type);
                                                  refitted = w.refitted();
                                              });
            // Reads the quantized file back instead of writing the family again. The reference
            // thus holds the values after quantization, rounding loss included, and that loss does
            // not count as a difference. The quantized file must still exist at this point.
            const fx::TempModelFile reference((std::string("dequant_") + row.name + ".gguf").c_str(),
                                              [&](fx::GgufWriter& w) { fx::dequantized_copy(w, quantized.path()); });
            const Decoded q = decode(quantized.path(), row, pcm);
            const Decoded r = decode(reference.path(), row, pcm);
            // Stopping on truncation or repetition is acceptable for the reference, as there are
            // still tokens to compare. Any other status ends the test for this family, including
            // the types that follow.
            ASSERT_TRUE(r.status == RAVLIN_OK || r.status == RAVLIN_ERR_OUTPUT_TRUNCATED ||
                        r.status == RAVLIN_ERR_OUTPUT_REPETITION)
                << "status " << r.status;
            EXPECT_EQ(q.status, r.status);

            // Tokens: the same up to where the runs part, and there a near-tie.
            size_t same = 0;
            while (same < q.ids.size() && same < r.ids.size() && q.ids[same] == r.ids[same]) ++same;
            // Only the common prefix counts here, since after it the two runs score different
            // histories. Tokens whose reference probability is not finite are skipped, which
            // covers families that give none.
            double worst_p = 0;
            for (size_t i = 0; i < same; ++i)
                if (std::isfinite(r.p[i])) worst_p = std::max(worst_p, std::fabs(static_cast<double>(q.p[i]) - r.p[i]));
            EXPECT_LE(worst_p, tc.p_tol);
            // With ids 5 7 9 against 5 7 8 the common length is 2 and the runs parted. They also
            // count as parted when one list is a prefix of the other, or when only the texts
            // differ.
            const bool parted = q.text != r.text || same < q.ids.size() || same < r.ids.size();
            // At the first different token each run chose its own favourite after the same
            // history. If those two probabilities are close, rounding could have tipped the
            // choice; if not, the products differ by more than rounding. When one list simply
            // ends, there is no pair to compare.
            if (parted && same < q.ids.size() && same < r.ids.size() && std::isfinite(r.p[same])) {
                EXPECT_NEAR(q.p[same], r.p[same], tc.p_tol) << "tokens part at " << same << " without a near-tie";
            }

            // Intermediates: the encoder's always; the rest while the runs agree.
            double worst_enc = 0, worst_dec = 0;
            size_t compared = 0;
            for (const auto& [name, values] : r.dumps) {
                // True only when the name starts with "enc", because the search is limited to
                // position 0. Encoder dumps depend on the audio and not on the tokens, so they
                // stay comparable after the runs part.
                const bool encoder = name.rfind("enc", 0) == 0;
                if (parted && !encoder) continue;
                const std::vector<float>* other = find_dump(q, name);
                // Fatal, because the next line dereferences the pointer.
                ASSERT_NE(other, nullptr) << "no dump " << name << " in the quantized run";
                const double e = relative_error(*other, values);
                EXPECT_LE(e, tc.dump_tol) << name;
                (encoder ? worst_enc : worst_dec) = std::max(encoder ? worst_enc : worst_dec, e);
                ++compared;
            }
            std::string refit;
            for (const std::string& n : refitted) refit += " " + n;
            // Printed on success too, so that the margin to each limit is visible. The token count
            // is that of the reference run, and the refitted names show which tensors were not
            // stored in the type under test.
            std::printf("%-28s %3zu tokens%s, max |dp| %.1e, %zu dumps: encoder %.1e, rest %.1e; refitted:%s\n",
                        label.c_str(), r.ids.size(), parted ? " (parted)" : "", worst_p, compared, worst_enc, worst_dec,
                        refit.empty() ? " none" : refit.c_str());
        }
    }
}

// The last argument makes the family name the test's suffix, so one family can be picked with a
// filter. GoogleTest requires these suffixes to be unique and free of characters such as spaces
// and dashes.
INSTANTIATE_TEST_SUITE_P(Families, QuantizedWeights, ::testing::ValuesIn(family_names()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });
