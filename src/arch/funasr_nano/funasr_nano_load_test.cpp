/*
 * Writes generated GGUF keys, reads them back through the family's header code and compares the
 * values, or the status and last error line, with what is expected. A geometry is turned into a
 * key writer, an optional edit changes single keys, and the reader under test fills a
 * hyper-parameter struct, to which the header load adds tokenizer, chat tokens and model
 * capabilities. The later tests fill hyper-parameters by hand or from the same keys and follow
 * them into the audio limit, the session limits and the front end. No tensors are written here, so
 * each refusal comes from keys alone.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "arch/funasr_nano/funasr_nano.h"
#include "core/model.h"
#include "core/seams/key_file.h"
#include "core/session.h"
#include "fixtures/funasr_nano_fixture.h"
#include "tokenizer/tokenizer.h"

namespace fx = ravlin::fixtures;
namespace fn = ravlin::funasr_nano;
namespace ts = ravlin::test_seams;
using ts::set_u32;
using ts::set_str;
using ts::edit;

namespace {

// Prefixes for the edits only. The expected messages spell their keys out in full, so a wrong
// prefix shows as a mismatch and does not cancel itself out.
const std::string E = "stt.funasr_nano.encoder.", A = "stt.funasr_nano.adaptor.", D = "stt.funasr_nano.decoder.";

// Starts from a fresh default geometry on each call, so a case states only what differs and no
// change reaches the next case.
fx::FunAsrNanoGeometry with(const std::function<void(fx::FunAsrNanoGeometry&)>& change) {
    fx::FunAsrNanoGeometry g;
    change(g);
    return g;
}

// The geometry is captured by value: the writer runs later, when a temporary made by with() is
// already gone.
ts::KeyWrite keys(const fx::FunAsrNanoGeometry& g = {}) {
    return [g](fx::GgufWriter& w) { fx::funasr_nano_gguf_keys(w, g); };
}

// Drops the values it reads. The refusal table needs just the status and the logged message.
ravlin_status read_hparams(const ravlin::Loader& l) {
    fn::FunAsrNanoHParams hp;
    return fn::read_funasr_nano_hparams(l.gguf, hp);
}

// Receives what read_model_header fills besides the model and the hyper-parameters, so that a test
// can look at it after the load.
struct HeaderExtra {
    ravlin::Tokenizer tok;
    fn::ChatTokens chat;
    // Starts as a text no header writes, so the "" that ModelHeader expects for the default
    // geometry can only come from the header read itself.
    std::string chat_template = "unset";
};
using Header = ts::HeaderRead<fn::FunAsrNanoHParams, HeaderExtra>;
// Runs the whole header read, tokenizer included, where read_hparams stops at the
// hyper-parameters. Status, errors, model and extras come back together in one owned object, so a
// failed read can be inspected like a good one.
std::unique_ptr<Header> header(const ts::KeyWrite& write, const ts::KeyWrite& edit = {}) {
    return ts::read_header<fn::FunAsrNanoHParams, HeaderExtra>(
        write, edit, [](const ravlin::Loader& l, ravlin_model& m, fn::FunAsrNanoHParams& hp, HeaderExtra& x) {
            return fn::read_model_header(l, m, x.tok, hp, x.chat, x.chat_template);
        });
}


}  // namespace

TEST(FunAsrNanoHParams, ReadsEveryKey) {
    fn::FunAsrNanoHParams hp;
    const ts::KeyRead r = ts::read_keys(keys(), {}, [&](const ravlin::Loader& l) {
        return fn::read_funasr_nano_hparams(l.gguf, hp);
    });
    // The guard is needed because back() on an empty vector is undefined, and a failure may have
    // logged nothing.
    ASSERT_EQ(r.status, RAVLIN_OK) << (r.errors.empty() ? "" : r.errors.back());
    EXPECT_EQ(hp.enc.n_blocks, 3);
    EXPECT_EQ(hp.enc.d_model, 16);
    // The stacked input width: 8 mel bins x 7 frames = 56. The reader refuses a file in which the
    // three disagree.
    EXPECT_EQ(hp.enc.d_input, 56);
    EXPECT_EQ(hp.adaptor_n_blocks, 1);
    EXPECT_EQ(hp.encoder_dim, 16);
    EXPECT_EQ(hp.llm_dim, 32);
    EXPECT_EQ(hp.pre_ffn_dim, 24);
    EXPECT_EQ(hp.block_ffn_dim, 48);
    EXPECT_EQ(hp.adaptor_n_heads, 2);
    // Tied to two values above: 2 adaptor heads x 16 = 32, which must equal llm_dim.
    EXPECT_EQ(hp.d_head, 16);
    EXPECT_FLOAT_EQ(hp.layer_norm_eps, 1e-5f);
    EXPECT_EQ(hp.adaptor_activation, "relu");
    EXPECT_EQ(hp.downsample_rate, 1);
    EXPECT_EQ(hp.n_layers, 2);
    EXPECT_EQ(hp.hidden_size, 32);
    EXPECT_EQ(hp.intermediate_size, 64);
    EXPECT_EQ(hp.dec_n_heads, 4);
    EXPECT_EQ(hp.n_kv_heads, 2);
    EXPECT_EQ(hp.head_dim, 8);
    EXPECT_EQ(hp.vocab_size, fx::funasr_nano_vocab().size());
    EXPECT_EQ(hp.max_position_embeddings, 2048);
    EXPECT_FLOAT_EQ(hp.rms_norm_eps, 1e-6f);
    EXPECT_FLOAT_EQ(hp.rope_theta, 1e6f);
    EXPECT_EQ(hp.dec_activation, "silu");
    EXPECT_EQ(hp.fe.normalize, "none");
    EXPECT_EQ(hp.fe.lfr_n, 6);
    EXPECT_FALSE(hp.apply_cmvn);
    // The tokenizer's figures are the header load's to set.
    EXPECT_EQ(hp.eos_id, -1);
    EXPECT_EQ(hp.n_vocab, 0);

    // A null GGUF is the caller's mistake and gets its own status, unlike a bad file, which is a
    // load error.
    EXPECT_EQ(fn::read_funasr_nano_hparams(nullptr, hp), RAVLIN_ERR_INVALID_ARGUMENT);
}

TEST(FunAsrNanoHParams, AcceptedForms) {
    struct Case {
        const char* what;
        fx::FunAsrNanoGeometry g;
        std::function<void(const fn::FunAsrNanoHParams&)> check;
    };
    const std::vector<Case> cases = {
        {"optional keys absent", with([](auto& g) {
             // The geometry's values are set to the opposite of what the check expects. If one of
             // these keys were written after all, its false would show; the true results below are
             // therefore the reader's defaults.
             g.optional_keys = false;
             g.encoder.normalize_before = false;
             g.use_low_frame_rate = false;
             g.frontend.upscale_samples = false;
             g.frontend.snip_edges = false;
         }),
         [](const auto& hp) {
             EXPECT_TRUE(hp.enc.normalize_before);
             EXPECT_TRUE(hp.use_low_frame_rate);
             EXPECT_TRUE(hp.tie_word_embeddings);
             EXPECT_TRUE(hp.fe.upscale_samples);
             EXPECT_TRUE(hp.fe.snip_edges);
             EXPECT_FALSE(hp.apply_cmvn);
         }},
        {"low frame rate off", with([](auto& g) { g.use_low_frame_rate = false; }),
         [](const auto& hp) { EXPECT_FALSE(hp.use_low_frame_rate); }},
        {"apply_cmvn written false", with([](auto& g) { g.apply_cmvn = 0; }),
         [](const auto& hp) { EXPECT_FALSE(hp.apply_cmvn); }},
        {"swish", with([](auto& g) { g.activation = "swish"; }),
         [](const auto& hp) { EXPECT_EQ(hp.dec_activation, "swish"); }},
        {"16 adaptor heads of 64 into a decoder of 1024", with([](auto& g) {
             // The four values have to move together: 16 x 64 = 1024 must equal llm_dim, and
             // llm_dim must equal the decoder's hidden_size. Changing one alone is refused, as the
             // refusal table shows.
             g.adaptor_heads = 16;
             g.d_head = 64;
             g.llm_dim = 1024;
             g.hidden_size = 1024;
         }),
         [](const auto& hp) { EXPECT_EQ(hp.llm_dim, 1024); }},
        {"empty second stack and adaptor", with([](auto& g) {
             // Zero is accepted for these two counts, while the encoder's own n_blocks is already
             // refused at 1.
             g.encoder.tp_blocks = 0;
             g.adaptor_blocks = 0;
         }),
         [](const auto& hp) {
             EXPECT_EQ(hp.enc.tp_blocks, 0);
             EXPECT_EQ(hp.adaptor_n_blocks, 0);
         }},
        {"the published size", fx::FunAsrNanoGeometry::nano(),
         [](const auto& hp) {
             EXPECT_EQ(hp.n_layers, 28);
             EXPECT_EQ(hp.vocab_size, 151936);
         }},
    };
    for (const Case& c : cases) {
        // A new struct for each case, so a value read from the previous file cannot satisfy this
        // check.
        fn::FunAsrNanoHParams hp;
        const ts::KeyRead r = ts::read_keys(keys(c.g), {}, [&](const ravlin::Loader& l) {
            return fn::read_funasr_nano_hparams(l.gguf, hp);
        });
        // Fatal on purpose: the check below would otherwise run on a partly filled struct.
        ASSERT_EQ(r.status, RAVLIN_OK) << c.what << ": " << (r.errors.empty() ? "" : r.errors.back());
        c.check(hp);
    }
}

TEST(FunAsrNanoHParams, EveryRefusalIsALoadErrorWithItsMessage) {
    // Each entry pairs an edit of the default keys with the message it must bring out. Numbers
    // that the edit leaves alone come from the default geometry: with d_head set to 8, 2 x 8 = 16
    // no longer matches llm_dim 32. The value 0x80000000 must be reported as 2147483648, so the
    // range check has to see it unsigned; as a signed 32-bit number it would be negative. The two
    // entries with a double edit fix the order of the checks, since just the earlier one may
    // speak.
    const std::vector<ts::Refusal> cases = {
        // Key readers, in reading order.
        {edit(fx::KeyEdit::drop(E + "sanm_shift")),
         "funasr_nano: required KV \"stt.funasr_nano.encoder.sanm_shift\" missing or wrong type"},
        {edit(fx::KeyEdit::retype(A + "layer_norm_eps")),
         "funasr_nano: required KV \"stt.funasr_nano.adaptor.layer_norm_eps\" missing or wrong type"},
        {edit(fx::KeyEdit::retype(A + "use_low_frame_rate")),
         "funasr_nano: optional KV \"stt.funasr_nano.adaptor.use_low_frame_rate\" has wrong type"},
        {edit(fx::KeyEdit::drop(D + "rope_theta")),
         "funasr_nano: required KV \"stt.funasr_nano.decoder.rope_theta\" missing or wrong type"},
        {edit(fx::KeyEdit::retype(D + "tie_word_embeddings")),
         "funasr_nano: optional KV \"stt.funasr_nano.decoder.tie_word_embeddings\" has wrong type"},
        {edit(fx::KeyEdit::drop("stt.frontend.fbank_style")),
         "funasr_nano: required KV \"stt.frontend.fbank_style\" missing or wrong type"},
        {set_str("stt.frontend.apply_cmvn", "yes"), "funasr_nano: optional KV \"stt.frontend.apply_cmvn\" has wrong type"},
        // Values the graphs cannot take, refused as stored.
        {ts::set_f32(A + "layer_norm_eps", -1.0f),
         "funasr_nano: KV stt.funasr_nano.adaptor.layer_norm_eps = -1 lies outside (0, 1]"},
        {ts::set_f32(A + "layer_norm_eps", std::nanf("")),
         "funasr_nano: KV stt.funasr_nano.adaptor.layer_norm_eps = nan lies outside (0, 1]"},
        {set_u32(D + "max_position_embeddings", 0),
         "funasr_nano: KV stt.funasr_nano.decoder.max_position_embeddings = 0 lies outside [1, 262144] (the context "
         "ceiling)"},
        {set_u32(D + "max_position_embeddings", 0x80000000u),
         "funasr_nano: KV stt.funasr_nano.decoder.max_position_embeddings = 2147483648 lies outside [1, 262144] (the "
         "context ceiling)"},
        // The checks, in order.
        {set_u32(E + "n_blocks", 1),
         "funasr_nano: encoder hparams invalid (n_blocks=1 tp_blocks=1 d_model=16 d_input=56 n_heads=2 d_ff=32 "
         "kernel=5 \xE2\x80\x94 kernel must be positive and odd)"},
        {set_u32(E + "n_heads", 5), "funasr_nano: encoder d_model (16) not divisible by n_heads (5)"},
        {set_u32(E + "d_input", 80), "funasr_nano: encoder d_input (80) must equal num_mels (8) \xC3\x97 lfr_m (7) = 56"},
        {set_str(E + "attention_type", "mha"), "funasr_nano: unsupported encoder attention type \"mha\""},
        {set_u32(A + "d_head", 8), "funasr_nano: adaptor llm_dim (32) != n_heads (2) * d_head (8)"},
        {set_u32(A + "n_heads", 0), "funasr_nano: adaptor llm_dim (32) != n_heads (0) * d_head (16)"},
        {set_str(A + "activation", "gelu"),
         "funasr_nano: unsupported adaptor activation \"gelu\" (only \"relu\" is implemented)"},
        {set_u32(D + "intermediate_size", 0), "funasr_nano: decoder hparams must be positive"},
        {set_u32(D + "n_kv_heads", 3), "funasr_nano: dec n_heads (4) not divisible by n_kv_heads (3)"},
        {set_u32(D + "head_dim", 7),
         "funasr_nano: stt.funasr_nano.decoder.head_dim (7) must be even and at least 2 (rotary positions turn pairs)"},
        {set_str(D + "activation", "gelu"), "funasr_nano: unsupported decoder activation \"gelu\""},
        {[](fx::GgufWriter& w) { w.set_bool(D + "tie_word_embeddings", false); },
         "funasr_nano: decoder.tie_word_embeddings=false is not supported (graph reuses dec.token_embd.weight as the "
         "lm_head)"},
        {set_u32(D + "hidden_size", 896), "funasr_nano: adaptor.llm_dim (32) != decoder.hidden_size (896)"},
        {set_str("stt.frontend.type", "mel"), "funasr_nano: unsupported frontend type \"mel\""},
        {set_str("stt.frontend.window", "hann"), "funasr_nano: unsupported frontend window \"hann\""},
        {set_str("stt.frontend.normalize", "per_feature"),
         "funasr_nano: unsupported frontend normalize \"per_feature\" (only \"none\" is implemented; CMVN was dropped "
         "at convert)"},
        {set_str("stt.frontend.fbank_style", "kaldi"), "funasr_nano: unsupported fbank_style \"kaldi\""},
        // Refused here rather than at run time.
        {set_u32(A + "encoder_dim", 32), "funasr_nano: adaptor.encoder_dim (32) != encoder.d_model (16)"},
        {set_u32("stt.frontend.hop_length", 0), "funasr_nano: frontend dimensions must be positive"},
        {set_u32("stt.frontend.sample_rate", 0), "funasr_nano: frontend dimensions must be positive"},
        {[](fx::GgufWriter& w) { w.set_bool("stt.frontend.apply_cmvn", true); },
         "funasr_nano: stt.frontend.apply_cmvn=true is not supported (the file carries no CMVN tables)"},
        // Every clip would be too long for a context the reserves fill.
        {set_u32(D + "max_position_embeddings", 304),
         "funasr_nano: stt.funasr_nano.decoder.max_position_embeddings (304) leaves no room for 1 audio position(s) after "
         "the 304 positions of the prompt and the output reserve"},
        // The first failing check speaks.
        {ts::both(set_u32("stt.frontend.hop_length", 0), set_str("stt.frontend.window", "hann")),
         "funasr_nano: unsupported frontend window \"hann\""},
        {ts::both(set_u32(D + "hidden_size", 896), set_u32(D + "n_kv_heads", 3)),
         "funasr_nano: dec n_heads (4) not divisible by n_kv_heads (3)"},
    };
    // The unedited keys are accepted, as ReadsEveryKey shows, so a refusal here is due to the
    // case's edit.
    ts::expect_refusals(keys(), cases, read_hparams);
}

TEST(FunAsrNanoHParams, ModelHeader) {
    auto h = header(keys());
    ASSERT_EQ(h->status, RAVLIN_OK) << (h->errors.empty() ? "" : h->errors.back());
    // Refers into the object h owns. The assignment to h further down destroys that object, so m
    // must not be used after it.
    const ravlin_model& m = h->model;
    EXPECT_EQ(m.variant, "fun-asr-nano-2512");
    // Reading the header selects no backend, so the name is still blank at this stage.
    EXPECT_TRUE(m.backend_name.empty());
    EXPECT_EQ(m.caps.sample_rate, 16000);
    EXPECT_EQ(m.caps.timestamp_granularity, RAVLIN_TIMESTAMPS_NONE);
    EXPECT_EQ(m.caps.supports_translate, 0);
    // The feature constants are bit positions, hence the shifts, done in 64 bits to match the
    // field. Comparing the whole word also catches a bit that should not be set.
    EXPECT_EQ(m.features, (uint64_t{1} << 3) | (uint64_t{1} << RAVLIN_FEATURE_ITN) |
                              (uint64_t{1} << RAVLIN_FEATURE_VOCABULARY));
    EXPECT_TRUE(m.languages().empty());
    EXPECT_EQ(m.caps.n_languages, 0);
    EXPECT_EQ(h->extra.chat_template, "");
    const fx::SpVocab v = fx::funasr_nano_vocab();
    EXPECT_EQ(h->extra.chat.im_start_id, v.id("<|im_start|>"));
    EXPECT_EQ(h->extra.chat.im_end_id, v.id("<|im_end|>"));
    // The newline token is looked up under this two-byte piece, not under a raw line feed. A
    // refusal below withholds the same piece.
    EXPECT_EQ(h->extra.chat.newline_id, v.id("\xC4\x8A"));
    EXPECT_EQ(h->extra.chat.system_id, v.id("system"));
    EXPECT_EQ(h->extra.chat.user_id, v.id("user"));
    EXPECT_EQ(h->extra.chat.assistant_id, v.id("assistant"));
    EXPECT_EQ(h->hp.n_vocab, v.size());
    // The end-of-text piece ends the output; <|im_end|> is kept apart as a chat token.
    EXPECT_EQ(h->hp.eos_id, v.id("<|endoftext|>"));
    EXPECT_EQ(h->hp.bos_id, -1);
    // 2048 positions: 1744 placeholders of 8 LFR frames of 6 x 10 ms.
    EXPECT_EQ(m.caps.max_audio_ms, 1744 * 480);
    EXPECT_TRUE(m.context_limited);

    // Two routes to a changed header: the template goes in through the geometry, while the variant
    // is overwritten by the edit.
    h = header(keys(with([](auto& g) { g.chat_template = "{{ messages }}"; })),
               [](fx::GgufWriter& w) { w.set_str("stt.variant", "fun-asr-mlt-nano-2512"); });
    ASSERT_EQ(h->status, RAVLIN_OK);
    EXPECT_EQ(h->model.variant, "fun-asr-mlt-nano-2512");
    EXPECT_EQ(h->extra.chat_template, "{{ messages }}");

    // A case spoils the header either through the geometry, which controls pieces and sizes, or
    // through the edit, which can give a key the wrong type. The part left as {} keeps its
    // default.
    struct Case {
        fx::FunAsrNanoGeometry g;
        ts::KeyWrite edit;
        ravlin_status status;
        std::string message;  // the last error line
    };
    // The fourth entry breaks two things at once, a missing piece and untied embeddings, and
    // expects the message about the piece. That holds the lookup of the chat pieces ahead of the
    // hyper-parameter checks.
    const std::vector<Case> refusals = {
        {with([](auto& g) { g.missing_piece = "assistant"; }), {}, RAVLIN_ERR_GGUF_LOAD,
         "funasr_nano: chat-template piece \"assistant\" not in tokenizer"},
        {with([](auto& g) { g.missing_piece = "<|im_start|>"; }), {}, RAVLIN_ERR_GGUF_LOAD,
         "funasr_nano: chat-template piece \"<|im_start|>\" not in tokenizer"},
        {with([](auto& g) { g.missing_piece = "\xC4\x8A"; }), {}, RAVLIN_ERR_GGUF_LOAD,
         "funasr_nano: chat-template piece \"\xC4\x8A\" not in tokenizer"},
        // The pieces are looked up before the hyper-parameters are read.
        {with([](auto& g) {
             g.missing_piece = "user";
             g.tie_word_embeddings = false;
         }),
         {}, RAVLIN_ERR_GGUF_LOAD, "funasr_nano: chat-template piece \"user\" not in tokenizer"},
        {with([](auto& g) { g.vocab_size = 500; }), {}, RAVLIN_ERR_GGUF_LOAD,
         "funasr_nano: tokenizer vocab (" + std::to_string(fx::funasr_nano_vocab().size()) +
             ") != decoder vocab_size (500)"},
        {with([](auto& g) { g.with_eos = false; }), {}, RAVLIN_ERR_GGUF_LOAD,
         "funasr_nano: GGUF tokenizer has no eos_token_id"},
        {{}, [](fx::GgufWriter& w) { w.set_u32("tokenizer.chat_template", 1); }, RAVLIN_ERR_GGUF_LOAD,
         "funasr_nano: optional KV \"tokenizer.chat_template\" has wrong type"},
        {{}, [](fx::GgufWriter& w) { w.set_u32("stt.capability.streaming", 1); }, RAVLIN_ERR_GGUF_LOAD,
         "funasr_nano: optional KV \"stt.capability.streaming\" has wrong type"},
    };
    for (const Case& c : refusals) {
        h = header(keys(c.g), c.edit);
        // Not fatal, so the remaining cases still run; the message serves as the case's label.
        EXPECT_EQ(h->status, c.status) << c.message;
        EXPECT_EQ(h->errors.empty() ? "" : h->errors.back(), c.message);
    }
}

// The figures follow one calculation. 304 positions go to the prompt and the output reserve, and
// each one left holds 8 LFR frames, or 1 with the low frame rate off. An LFR frame advances lfr_n
// x hop samples, here 6 x 160 = 960. So 306 positions without the low frame rate give 2 x 960 =
// 1920 samples, 120 ms at 16 kHz, and 305 with it give 8 x 960 = 7680 samples, 480 ms.
TEST(FunAsrNanoHParams, MaximumAudio) {
    struct Case {
        int32_t max_positions, lfr_n, hop, sample_rate;
        bool low_frame_rate;
        uint64_t ms;
    };
    // The first two rows sit on either side of the boundary: 304 leaves nothing, 305 leaves one
    // placeholder. The last four put a zero in each size in turn and expect 0, which for the
    // sample rate also means no division by zero.
    const std::vector<Case> cases = {
        {304, 6, 160, 16000, true, 0},
        {305, 6, 160, 16000, true, 480},
        {306, 6, 160, 16000, false, 120},
        {2048, 6, 160, 16000, true, 837120},
        {305, 6, 160, 44100, true, 174},  // 7680 samples: 174.1 ms, truncated
        {0, 6, 160, 16000, true, 0},
        {2048, 0, 160, 16000, true, 0},
        {2048, 6, 0, 16000, true, 0},
        {2048, 6, 160, 0, true, 0},
    };
    for (const Case& c : cases) {
        // Filled by hand because the reader refuses a zero context, hop length or sample rate, so
        // those rows could not arrive through a file.
        fn::FunAsrNanoHParams hp;
        hp.max_position_embeddings = c.max_positions;
        hp.fe.lfr_n = c.lfr_n;
        hp.fe.hop_length = c.hop;
        hp.fe.sample_rate = c.sample_rate;
        hp.use_low_frame_rate = c.low_frame_rate;
        EXPECT_EQ(fn::funasr_nano_max_audio_ms(hp), c.ms) << c.max_positions << " " << c.sample_rate;
    }
}

TEST(FunAsrNanoHParams, SessionLimits) {
    fn::FunAsrNanoHParams hp;
    hp.max_position_embeddings = 2048;
    hp.fe.lfr_n = 6;
    hp.fe.hop_length = 160;
    hp.fe.sample_rate = 16000;
    // These three set the cache size per position: 2 heads x 8 x 3 layers = 48 values, doubled to
    // 96 for keys and values.
    hp.n_kv_heads = 2;
    hp.head_dim = 8;
    hp.n_layers = 3;
    ravlin_model model;
    // A value none of the cases expects, so a limit that merely repeated the capability would be
    // noticed.
    model.caps.max_audio_ms = 5;
    fn::set_context_limits(model, hp);

    struct Case {
        int32_t cap, kv_type;
        int32_t n_ctx;
        int64_t max_audio_ms, kv_bytes;
    };
    // The last factor of kv_bytes is the element size: 4 bytes for kv_type 1, 2 bytes for 0 and 2.
    // With a cap of 1024 the audio gets 1024 - 304 = 720 positions, and the cache takes 1024 x 96
    // x 4 = 393216 bytes. A cap of 300 is below the 304 reserved positions, so the audio limit is
    // 0 and not negative.
    const std::vector<Case> cases = {
        {0, 0, 2048, 1744 * 480, 2048LL * 96 * 2},
        {1024, 1, 1024, 720 * 480, 1024LL * 96 * 4},
        {4096, 2, 2048, 1744 * 480, 2048LL * 96 * 2},  // a cap above the maximum is no cap
        {300, 0, 300, 0, 300LL * 96 * 2},              // no room for audio
    };
    for (const Case& c : cases) {
        ravlin_session s;
        s.model = &model;
        s.n_ctx_cap = c.cap;
        s.kv_type = c.kv_type;
        ravlin_session_limits l{};
        // The caller states the size of its struct before the call; the other fields start at
        // zero.
        l.struct_size = sizeof l;
        ASSERT_EQ(ravlin_session_get_limits(&s, &l), RAVLIN_OK);
        EXPECT_EQ(l.n_ctx, c.n_ctx) << c.cap;
        EXPECT_EQ(l.max_audio_ms, c.max_audio_ms) << c.cap;
        EXPECT_EQ(l.kv_bytes, c.kv_bytes) << c.cap;
        // The model is a local that the session merely points to. It is detached before the
        // session is destroyed at the end of the loop body.
        s.model = nullptr;
    }

    // A size that is not positive leaves the limits off: the capability stands.
    ravlin_model off;
    off.caps.max_audio_ms = 5;
    // One zero is enough to switch the limits off; hp keeps its other sizes from above, which are
    // positive.
    hp.fe.hop_length = 0;
    fn::set_context_limits(off, hp);
    ravlin_session s;
    s.model = &off;
    ravlin_session_limits l{};
    l.struct_size = sizeof l;
    ASSERT_EQ(ravlin_session_get_limits(&s, &l), RAVLIN_OK);
    EXPECT_EQ(l.n_ctx, 0);
    EXPECT_EQ(l.kv_bytes, 0);
    EXPECT_EQ(l.max_audio_ms, 5);
    s.model = nullptr;
}

TEST(FunAsrNanoHParams, FrontEndWithoutCmvn) {
    fn::FunAsrNanoHParams hp;
    ASSERT_EQ(ts::read_keys(keys(), {}, [&](const ravlin::Loader& l) { return fn::read_funasr_nano_hparams(l.gguf, hp); })
                  .status,
              RAVLIN_OK);
    std::unique_ptr<ravlin::KaldiFbankFrontend> fe;
    // Built from hyper-parameters that came through the reader, so this also shows that an
    // accepted header is enough to make a front end.
    ASSERT_EQ(fn::make_frontend(hp, fe), RAVLIN_OK);
    EXPECT_FALSE(fe->params().apply_cmvn);
    EXPECT_TRUE(fe->params().cmvn_shift.empty());
    EXPECT_EQ(fe->params().feat_dim, 56);
    // A 1 s clip: 98 frames, 17 LFR frames.
    std::vector<float> pcm(16000, 0.01f), out;
    // The 98 frames are taken 6 at a time and rounded up: 16 steps cover 96, and the remaining 2
    // still yield a 17th row.
    EXPECT_EQ(fe->compute(pcm.data(), pcm.size(), out), 17);
    // One row of 56 values for each LFR frame, 952 floats in all, with no padding.
    EXPECT_EQ(out.size(), 17u * 56u);
}
