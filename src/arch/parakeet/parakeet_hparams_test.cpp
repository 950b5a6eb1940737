/*
 * Builds small GGUF model files with chosen keys and checks what the Parakeet header code makes of
 * them: the values it accepts, the exact messages it refuses with, and the model description it
 * fills in. Most tests are tables whose rows start from a fixture geometry, which supplies a
 * consistent set of keys, and may add an edit that changes or removes some before the file is
 * written. KeyFile turns such a row into an opened loader, and the helper `read` adds log capture
 * around the reader, so a row can be compared by status, record and log text. Records and models
 * are created anew for each row of the file-based tables, so no value leaks between rows. The last
 * test needs no file: it fills a record by hand and exercises the language-prompt lookups on it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>

#include "arch/parakeet/parakeet_hparams.h"
#include "core/model.h"
#include "core/seams/test_files.h"
#include "fixtures/parakeet_fixture.h"
#include "tokenizer/tokenizer.h"

namespace fx = ravlin::fixtures;
namespace pk = ravlin::parakeet;
using ravlin::test_seams::LogCapture;
using ravlin::test_seams::TempDir;

namespace {

using Edit = std::function<void(fx::GgufWriter&)>;

// The keys of `g`, edited, written and opened as a model load opens them.
class KeyFile {
public:
    // Writes the geometry's keys first and applies the edit after them, so an edit can overwrite
    // or remove what the fixture wrote. An empty `edit`, which is what `{}` gives in the tables,
    // is skipped because calling an empty std::function throws. The open is checked with EXPECT
    // because gtest's ASSERT macros cannot be used in a constructor; a failed open is therefore
    // recorded while the test carries on.
    KeyFile(const fx::ParakeetGeometry& g, const Edit& edit) {
        fx::GgufWriter w;
        fx::parakeet_gguf_keys(w, g);
        if (edit) edit(w);
        w.write(dir_.file("model.gguf"));
        EXPECT_EQ(loader.open(dir_.file("model.gguf").c_str()), RAVLIN_OK);
    }
    // Public because the tests hand either the whole loader or its `gguf` context to the code
    // under test; they keep the KeyFile alive for as long as they read through it.
    ravlin::Loader loader;

private:
    TempDir dir_;
};

// Reads the hyper-parameters; `last_error` receives the last error line.
ravlin_status read(const fx::ParakeetGeometry& g, const Edit& edit, pk::ParakeetHParams& hp,
                   std::string* last_error = nullptr, std::vector<std::string>* info = nullptr) {
    // The file is written and opened before the log capture starts, so lines logged by the opening
    // do not end up in `last_error` or `info`. Swapping the two declarations would mix loader
    // output into the comparisons.
    KeyFile f(g, edit);
    LogCapture log;
    const ravlin_status st = pk::read_parakeet_hparams(f.loader.gguf, hp);
    // Each error line overwrites the one before, which leaves the last in `last_error`; without an
    // error the caller's string keeps its old content. Info lines are appended in log order, so a
    // caller can check both their text and their number.
    for (const auto& [level, text] : log.lines()) {
        if (level == RAVLIN_LOG_ERROR && last_error) *last_error = text;
        if (level == RAVLIN_LOG_INFO && info) info->push_back(text);
    }
    return st;
}

// The result of gguf_remove_key is dropped: removing a key that is not there changes nothing and
// raises no failure here. A misspelt key in a row shows up only because the expected outcome then
// fails to appear.
void remove_key(fx::GgufWriter& w, const char* key) { gguf_remove_key(w.gguf(), key); }

// Starts from a default-constructed geometry and lets `f` change it, so a row names only what
// differs from the small default model. `f` is called without a check and must not be empty. Use
// this for properties the fixture knows how to write; use an Edit for raw keys, wrong types and
// removed keys.
fx::ParakeetGeometry with(std::function<void(fx::ParakeetGeometry&)> f) {
    fx::ParakeetGeometry g;
    f(g);
    return g;
}

// Five names over three prompt ids: "en" and "en-US" share id 0, "de" and "de-DE" share id 1, and
// "fr" alone has id 2. The two lists are parallel and must stay equally long, and each index must
// lie in [0, num_prompts). Rows that break one of these rules start from this valid dictionary.
fx::ParakeetGeometry prompted() {
    return with([](auto& g) {
        g.num_prompts = 3;
        g.prompt_locales = {"en", "en-US", "de", "de-DE", "fr"};
        g.prompt_indices = {0, 0, 1, 1, 2};
    });
}
// Adds the voice-activity head with the fixture's own settings; the rows below show them as hidden
// size 16, context kernel 5 and activation "silu".
fx::ParakeetGeometry with_vad() {
    return with([](auto& g) { g.vad = true; });
}
// A buffered-streaming model. Its attention window comes from the left, chunk and right menus
// instead of a single context pair, so the rows about those menus start here.
fx::ParakeetGeometry style2() {
    return with([](auto& g) { g.style = "chunked_limited_with_rc"; });
}

}  // namespace

// Reads the small TDT model and compares the record field by field, then checks the info line and
// the null-context status. The seeded `ctc_n_classes` shows that the reader fills the caller's
// record in place instead of resetting it first.
TEST(ParakeetHParams, ReadsATdtModel) {
    pk::ParakeetHParams hp;
    hp.ctc_n_classes = 77;  // no key names it: kept
    std::vector<std::string> info;
    ASSERT_EQ(read(fx::ParakeetGeometry::tiny(), {}, hp, nullptr, &info), RAVLIN_OK);
    EXPECT_EQ(hp.head_kind, pk::k_head_tdt);
    EXPECT_EQ(hp.n_layers, 2);
    EXPECT_EQ(hp.d_model, 32);
    EXPECT_EQ(hp.subsampling_channels, 16);
    // The blank counts as an entry and takes the last id, so 16 entries mean ids 0 to 14 for
    // pieces and 15 for the blank.
    EXPECT_EQ(hp.predictor_vocab, 16);
    // One extra joint output per duration: five outputs for the five entries 0 to 4 on the next
    // line. The refusal table has a row where the two numbers differ.
    EXPECT_EQ(hp.num_extra_outputs, 5);
    EXPECT_EQ(hp.durations, (std::vector<int32_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(hp.max_symbols, 10);
    EXPECT_FALSE(hp.global_symbol_budget);
    EXPECT_EQ(hp.conv_norm_type, pk::k_conv_norm_batch);
    EXPECT_EQ(hp.ctc_n_classes, 77);
    EXPECT_FLOAT_EQ(hp.dither, 1e-5f);
    EXPECT_FLOAT_EQ(hp.pre_emphasis, 0.97f);
    EXPECT_EQ(hp.normalize, "per_feature");
    EXPECT_FALSE(hp.has_prompt);
    EXPECT_FALSE(hp.has_vad);
    EXPECT_FALSE(hp.has_spk_kernel);
    // A regular model without contexts runs with local attention, said once.
    EXPECT_EQ(hp.att_context_left, 256);
    // Both sides are negative in the file, meaning unlimited, and the reader replaces them with
    // k_local_attention_context. The choice list has to follow, since its entry 0 is by rule the
    // same pair as the left and right fields.
    EXPECT_EQ(hp.att_context_right, 256);
    EXPECT_EQ(hp.att_context_size_choices, (std::vector<std::pair<int32_t, int32_t>>{{256, 256}}));
    // Compares the whole list of info lines, so a repeated or additional message fails as well as
    // a changed text.
    EXPECT_EQ(info, std::vector<std::string>{"parakeet: full-attention checkpoint; using local attention [256, 256]"});

    // A null context is a caller's mistake and gets its own status, distinct from the load error
    // that a bad file produces. The record passed in is the one already filled above.
    EXPECT_EQ(pk::read_parakeet_hparams(nullptr, hp), RAVLIN_ERR_INVALID_ARGUMENT);
}

// Rows of files that must load, each with a check on the fields its keys decide. The geometry sets
// up the model, the edit adjusts single keys, and the check sees the finished record. Defaults,
// alternatives and limit values that are still accepted belong here; anything refused belongs in
// the next test.
TEST(ParakeetHParams, WhatTheKeysDecide) {
    struct Case {
        const char* what;
        fx::ParakeetGeometry g;
        Edit edit;
        std::function<void(const pk::ParakeetHParams&)> check;
    };
    using Pairs = std::vector<std::pair<int32_t, int32_t>>;
    const std::vector<Case> cases = {
        {"the default variant's sizes", fx::ParakeetGeometry::real(), {},
         [](const auto& hp) {
             EXPECT_EQ(hp.n_layers, 24);
             EXPECT_EQ(hp.d_model, 1024);
             EXPECT_EQ(hp.num_mels, 128);
             EXPECT_EQ(hp.predictor_n_layers, 2);
             // The blank is included here too, so its id is 1024.
             EXPECT_EQ(hp.predictor_vocab, 1025);
         }},
        {"no head key is a TDT head", {}, [](auto& w) { remove_key(w, "stt.parakeet.head_kind"); },
         [](const auto& hp) { EXPECT_EQ(hp.head_kind, pk::k_head_tdt); }},
        {"stored max_symbols", with([](auto& g) { g.max_symbols = 3; }), {},
         [](const auto& hp) { EXPECT_EQ(hp.max_symbols, 3); }},
        {"rnnt: no durations, 10 symbols", with([](auto& g) { g.head = "rnnt"; }),
         [](auto& w) { w.set_u32("stt.parakeet.tdt.max_symbols", 3); },
         [](const auto& hp) {
             // The edit stores `tdt.max_symbols` as 3, yet 10 is expected: for an RNN-T head that
             // key has no effect and the record's default stands. The row above with a TDT head
             // shows the same key being honoured.
             EXPECT_EQ(hp.head_kind, pk::k_head_rnnt);
             EXPECT_TRUE(hp.durations.empty());
             EXPECT_EQ(hp.max_symbols, 10);
         }},
        {"ctc needs no predictor, joint or TDT keys",
         with([](auto& g) { g.head = "ctc"; }), {},
         [](const auto& hp) {
             // Zero symbols is not the record's default, which is 10, so the reader has to set it
             // for a CTC head. The predictor fields simply keep their zero because a CTC file is
             // read without predictor keys.
             EXPECT_EQ(hp.head_kind, pk::k_head_ctc);
             EXPECT_EQ(hp.max_symbols, 0);
             EXPECT_EQ(hp.predictor_hidden, 0);
         }},
        {"global budget", with([](auto& g) { g.symbol_budget = "global"; }), {},
         [](const auto& hp) { EXPECT_TRUE(hp.global_symbol_budget); }},
        {"kestrel masking keeps full attention", with([](auto& g) { g.length_masking = "kestrel"; }), {},
         [](const auto& hp) {
             // A regular model with no contexts would normally be switched to the 256-frame
             // window, as in the first test. With "kestrel" masking it must stay unlimited, and
             // the choice list then holds the single pair (-1, -1) so that entry 0 still equals
             // the left and right fields.
             EXPECT_TRUE(hp.length_masking);
             EXPECT_FALSE(hp.length_masking_transformers);
             EXPECT_EQ(hp.att_context_left, -1);
             EXPECT_EQ(hp.att_context_right, -1);
             EXPECT_EQ(hp.att_context_size_choices, (Pairs{{-1, -1}}));
         }},
        {"transformers masking", with([](auto& g) { g.length_masking = "transformers"; }), {},
         [](const auto& hp) { EXPECT_TRUE(hp.length_masking_transformers); }},
        {"context menu in pairs",
         with([](auto& g) {
             // The main pair (70, 13) becomes entry 0 of the menu and the extra choice follows it.
             // Their order matters: a menu whose first pair differs from `att_context_left` and
             // `att_context_right` is refused as inconsistent.
             g.style = "chunked_limited";
             g.att_left = 70;
             g.att_right = 13;
             g.extra_att_choices = {{70, 1}};
         }),
         {},
         [](const auto& hp) {
             EXPECT_EQ(hp.att_context_style, pk::k_style_chunked_limited);
             EXPECT_EQ(hp.att_context_size_choices, (Pairs{{70, 13}, {70, 1}}));
         }},
        {"one-sided context stays", with([](auto& g) { g.att_left = 64; }), {},
         [](const auto& hp) {
             // Local attention is substituted only when both sides are negative. One limited side
             // is enough to leave the pair as stored, here 64 to the left and unlimited to the
             // right.
             EXPECT_EQ(hp.att_context_left, 64);
             EXPECT_EQ(hp.att_context_right, -1);
         }},
        {"layer norm and streaming settings", with([](auto& g) { g.conv_norm = "layer_norm"; }),
         [](auto& w) {
             w.set_i32("stt.parakeet.encoder.streaming.pre_encode_cache_size", 9);
             w.set_i32("stt.parakeet.encoder.streaming.drop_extra_pre_encoded", 2);
             // Explicit convolution contexts must add up to the kernel size minus one. The kernel
             // here is 9, so 8 on the left and 0 on the right fit, which gives a purely
             // left-looking convolution.
             w.set_i32("stt.parakeet.encoder.conv_context_left", 8);
             w.set_i32("stt.parakeet.encoder.conv_context_right", 0);
         },
         [](const auto& hp) {
             EXPECT_EQ(hp.conv_norm_type, pk::k_conv_norm_layer);
             EXPECT_EQ(hp.pre_encode_cache_size, 9);
             EXPECT_EQ(hp.drop_extra_pre_encoded, 2);
             EXPECT_EQ(hp.conv_context_left, 8);
             EXPECT_EQ(hp.conv_context_right, 0);
         }},
        {"no prompts with num_prompts 0, other prompt keys unread", {},
         [](auto& w) {
             w.set_u32("stt.parakeet.prompt.num_prompts", 0);
             // Written as a float on purpose: a reader that looked at this key would refuse its
             // type. Loading without an error therefore shows that a prompt count of 0 ends the
             // prompt section before the other keys are touched.
             w.set_f32("stt.parakeet.prompt.hidden", 1.0f);
         },
         [](const auto& hp) { EXPECT_FALSE(hp.has_prompt); }},
        {"prompt dictionary", prompted(), [](auto& w) { w.set_u32("stt.parakeet.prompt.auto_id", 1); },
         [](const auto& hp) {
             // The number of prompts and the number of names are separate: three ids, five locale
             // names. The automatic id of 1 comes from the edit and lies inside [0, 3).
             EXPECT_TRUE(hp.has_prompt);
             EXPECT_EQ(hp.num_prompts, 3);
             EXPECT_EQ(hp.prompt_hidden, 32);
             EXPECT_EQ(hp.prompt_field, "target_lang");
             EXPECT_EQ(hp.prompt_locales.size(), 5u);
             EXPECT_EQ(hp.prompt_auto_id, 1);
         }},
        {"voice-activity head", with_vad(), {},
         [](const auto& hp) {
             // The expected 0.25 s of minimum speech differs from the record's initial 0.1 s, so
             // the check passes only if the value really comes from the file.
             EXPECT_TRUE(hp.has_vad);
             EXPECT_EQ(hp.vad_hidden, 16);
             EXPECT_EQ(hp.vad_context_kernel, 5);
             EXPECT_FLOAT_EQ(hp.min_speech_seconds, 0.25f);
             EXPECT_FLOAT_EQ(hp.scan_block_seconds, 120.0f);
         }},
        {"longest segment equal to the scan block",
         with([](auto& g) {
             // The limit case of the segmenter rule: a longest segment as long as the scan block
             // is still accepted. In the refusal table a block of 29.5 s is already too short for
             // the fixture's longest segment.
             g.vad = true;
             g.max_segment_seconds = g.scan_block_seconds = 60.0f;
         }),
         {}, [](const auto& hp) { EXPECT_FLOAT_EQ(hp.max_segment_seconds, 60.0f); }},
        {"speaker kernels", with([](auto& g) {
             // Layer 0 is the one layer a speaker kernel may be injected into, so {0} is the list
             // that loads. An absent or empty list leaves `has_spk_kernel` false.
             g.spk_kernel_layers = {0};
             g.bg_spk_kernel = true;
         }),
         {},
         [](const auto& hp) {
             EXPECT_TRUE(hp.has_spk_kernel);
             EXPECT_EQ(hp.spk_kernel_type, "ff");
             EXPECT_TRUE(hp.add_bg_spk_kernel);
         }},
        {"empty speaker-kernel list", {}, [](auto& w) { w.set_arr_i32("stt.parakeet.encoder.spk_kernel_layers", {}); },
         [](const auto& hp) { EXPECT_FALSE(hp.has_spk_kernel); }},
        {"buffered-streaming menus", style2(), {},
         [](const auto& hp) {
             // The left context stays -1 although no pair is stored. The 256-frame substitution
             // applies to the regular style; for buffered streaming the window is in the menus,
             // and the local-attention version is made separately as the offline variant.
             EXPECT_EQ(hp.att_context_style, pk::k_style_chunked_limited_with_rc);
             EXPECT_EQ(hp.att_chunk_left_choices, std::vector<int32_t>{70});
             EXPECT_EQ(hp.att_context_left, -1);
         }},
    };
    for (const auto& c : cases) {
        // A new record per row, because the reader leaves fields without a key untouched and a
        // value from an earlier row would otherwise survive into the next check.
        pk::ParakeetHParams hp;
        std::string error;
        // ASSERT stops at the first row that does not load, since its checks would run on a
        // half-filled record. The message names the row and quotes the last error line, which
        // usually says which key was at fault.
        ASSERT_EQ(read(c.g, c.edit, hp, &error), RAVLIN_OK) << c.what << ": " << error;
        c.check(hp);
    }
}

// Each row breaks an otherwise valid file and expects the load-error status together with the
// exact last error line. Because the text is compared in full, rewording a message or moving one
// check ahead of another can fail rows here. Key readers test the stored GGUF type and not just
// the value: `d_model` written as a signed 32 is refused although 32 is the right number.
TEST(ParakeetHParams, EveryRefusalIsALoadErrorWithItsMessage) {
    struct Case {
        fx::ParakeetGeometry g;
        Edit edit;
        const char* message;
    };
    // The default geometry, shared by the rows that break a raw key; each row holds its own copy.
    const fx::ParakeetGeometry tiny;
    // NaN makes every ordered comparison false, so a limit written as "refuse if below or above"
    // would let it through. The rows using it demand that it is reported as outside the range.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Unsigned values are reported as stored, before any narrowing to int32_t: -8 written as an
    // unsigned number appears as 4294967288, which is 2^32 - 8, and 0x80000000 as 2147483648
    // instead of a negative count. Several rows sit right beside a limit. A hop of 15 samples is
    // refused because a millisecond at 16000 Hz is 16 samples, and the menus 1475, 13 and 13 add
    // up to 1501 frames, one more than the 1500 that fit in 120 s.
    const std::vector<Case> cases = {
        // The core's key readers.
        {tiny, [](auto& w) { remove_key(w, "stt.parakeet.encoder.n_layers"); },
         "parakeet: required KV \"stt.parakeet.encoder.n_layers\" missing or wrong type"},
        {tiny, [](auto& w) { w.set_i32("stt.parakeet.encoder.d_model", 32); },
         "parakeet: required KV \"stt.parakeet.encoder.d_model\" missing or wrong type"},
        {tiny, [](auto& w) { w.set_u32("stt.parakeet.encoder.use_bias", 1); },
         "parakeet: optional KV \"stt.parakeet.encoder.use_bias\" has wrong type"},
        {tiny, [](auto& w) { w.set_u32("stt.parakeet.encoder.att_context_left", 4); },
         "parakeet: optional KV \"stt.parakeet.encoder.att_context_left\" has wrong type"},
        {tiny, [](auto& w) { w.set_i32("stt.parakeet.encoder.att_context_style", 1); },
         "parakeet: optional KV \"stt.parakeet.encoder.att_context_style\" has wrong type"},
        {tiny, [](auto& w) { remove_key(w, "stt.parakeet.joint.activation"); },
         "parakeet: required KV \"stt.parakeet.joint.activation\" missing or wrong type"},
        {tiny, [](auto& w) { w.set_f32("stt.frontend.n_fft", 512.0f); },
         "parakeet: required KV \"stt.frontend.n_fft\" missing or wrong type"},
        {tiny, [](auto& w) { remove_key(w, "stt.frontend.dither"); },
         "parakeet: required KV \"stt.frontend.dither\" missing or wrong type"},
        {tiny, [](auto& w) { w.set_i32("stt.parakeet.prompt.num_prompts", 2); },
         "parakeet: required KV \"stt.parakeet.prompt.num_prompts\" missing or wrong type"},
        {tiny, [](auto& w) { w.set_i32("stt.parakeet.vad.hidden", 8); },
         "parakeet: required KV \"stt.parakeet.vad.hidden\" missing or wrong type"},
        {with_vad(), [](auto& w) { remove_key(w, "stt.parakeet.segmenter.min_pause_seconds"); },
         "parakeet: required KV \"stt.parakeet.segmenter.min_pause_seconds\" missing or wrong type"},
        // 1: the context menu.
        {tiny, [](auto& w) { w.set_arr_u32("stt.parakeet.encoder.att_context_size_choices", {1, 2}); },
         "parakeet: stt.parakeet.encoder.att_context_size_choices has wrong type (expected int32 array)"},
        {tiny, [](auto& w) { w.set_arr_i32("stt.parakeet.encoder.att_context_size_choices", {}); },
         "parakeet: stt.parakeet.encoder.att_context_size_choices has odd length 0 (expected pairs)"},
        {tiny, [](auto& w) { w.set_arr_i32("stt.parakeet.encoder.att_context_size_choices", {-1, -1, 70}); },
         "parakeet: stt.parakeet.encoder.att_context_size_choices has odd length 3 (expected pairs)"},
        {tiny, [](auto& w) { w.set_arr_i32("stt.parakeet.encoder.att_context_size_choices", {70, 13, 70, 1}); },
         "parakeet: att_context_size_choices[0] = (70, 13) but att_context_left/right = (-1, -1); GGUF is "
         "inconsistent"},
        // 2, 3: chunk menus and style.
        {tiny, [](auto& w) { w.set_arr_str("stt.parakeet.encoder.att_chunk_chunk_choices", {"13"}); },
         "parakeet: stt.parakeet.encoder.att_chunk_chunk_choices has wrong type (expected int32 array)"},
        {tiny, [](auto& w) { w.set_str("stt.parakeet.encoder.att_context_style", "chunked"); },
         "parakeet: unsupported att_context_style \"chunked\" (allowed: regular, chunked_limited, "
         "chunked_limited_with_rc)"},
        {style2(), [](auto& w) { remove_key(w, "stt.parakeet.encoder.att_chunk_chunk_choices"); },
         "parakeet: att_context_style=chunked_limited_with_rc requires non-empty "
         "att_chunk_{left,chunk,right}_choices arrays in the GGUF; got 1/0/1 entries"},
        // 4, 5, 6: normalisation, head, TDT keys.
        {tiny, [](auto& w) { w.set_str("stt.parakeet.encoder.conv_norm_type", "group_norm"); },
         "parakeet: unsupported conv_norm_type \"group_norm\" (allowed: batch_norm, layer_norm)"},
        {tiny, [](auto& w) { w.set_str("stt.parakeet.head_kind", "TDT"); },
         "parakeet: unsupported head_kind \"TDT\" (allowed: tdt, rnnt, ctc)"},
        {tiny, [](auto& w) { remove_key(w, "stt.parakeet.tdt.durations"); },
         "parakeet: required KV \"stt.parakeet.tdt.durations\" missing or wrong type (head_kind=tdt)"},
        {tiny, [](auto& w) { w.set_arr_u32("stt.parakeet.tdt.durations", {0, 1, 2, 3, 4}); },
         "parakeet: required KV \"stt.parakeet.tdt.durations\" missing or wrong type (head_kind=tdt)"},
        {tiny, [](auto& w) { w.set_i32("stt.parakeet.tdt.max_symbols", 4); },
         "parakeet: optional KV \"stt.parakeet.tdt.max_symbols\" has wrong type"},
        // 7: prompts.
        {prompted(), [](auto& w) { w.set_arr_i32("stt.parakeet.prompt.dictionary.locales", {1}); },
         "parakeet: stt.parakeet.prompt.dictionary.locales has wrong type (expected string array)"},
        {prompted(), [](auto& w) { remove_key(w, "stt.parakeet.prompt.dictionary.locales"); },
         "parakeet: stt.parakeet.prompt.dictionary.locales is required when prompt.num_prompts > 0"},
        {prompted(), [](auto& w) { w.set_arr_str("stt.parakeet.prompt.dictionary.indices", {"0"}); },
         "parakeet: stt.parakeet.prompt.dictionary.indices has wrong type (expected int32 array)"},
        {prompted(), [](auto& w) { remove_key(w, "stt.parakeet.prompt.dictionary.indices"); },
         "parakeet: stt.parakeet.prompt.dictionary.indices is required when prompt.num_prompts > 0"},
        {prompted(), [](auto& w) { w.set_arr_i32("stt.parakeet.prompt.dictionary.indices", {0, 0, 1}); },
         "parakeet: prompt dictionary locales/indices length mismatch (5 vs 3)"},
        {prompted(), [](auto& w) { w.set_i32("stt.parakeet.prompt.auto_id", 0); },
         "parakeet: required KV \"stt.parakeet.prompt.auto_id\" missing or wrong type"},
        {prompted(), [](auto& w) { w.set_str("stt.parakeet.prompt.activation", "gelu"); },
         "parakeet: unsupported prompt activation \"gelu\" (only \"relu\" is implemented)"},
        {prompted(), [](auto& w) { w.set_u32("stt.parakeet.prompt.hidden", 0); },
         "parakeet: prompt.hidden must be > 0 (got 0)"},
        {prompted(), [](auto& w) { w.set_arr_i32("stt.parakeet.prompt.dictionary.indices", {0, 0, 1, 1, 3}); },
         "parakeet: prompt dictionary index 3 out of range [0, 3)"},
        {prompted(), [](auto& w) { w.set_arr_i32("stt.parakeet.prompt.dictionary.indices", {0, -1, 1, 1, 2}); },
         "parakeet: prompt dictionary index -1 out of range [0, 3)"},
        {prompted(), [](auto& w) { w.set_u32("stt.parakeet.prompt.auto_id", 3); },
         "parakeet: prompt.auto_id 3 out of range [0, 3)"},
        // 8: masking and budget.
        {tiny, [](auto& w) { w.set_str("stt.parakeet.encoder.length_masking", "always"); },
         "parakeet: unsupported encoder.length_masking \"always\""},
        {tiny, [](auto& w) { w.set_str("stt.parakeet.tdt.symbol_budget", "per_utterance"); },
         "parakeet: unsupported tdt.symbol_budget \"per_utterance\""},
        // 10: the voice-activity head.
        {with_vad(), [](auto& w) { w.set_str("stt.parakeet.vad.activation", "relu"); },
         "parakeet: unsupported vad/segmenter config (activation \"relu\", hidden 16, kernel 5)"},
        {with_vad(), [](auto& w) { w.set_u32("stt.parakeet.vad.hidden", 0); },
         "parakeet: unsupported vad/segmenter config (activation \"silu\", hidden 0, kernel 5)"},
        {with_vad(), [](auto& w) { w.set_u32("stt.parakeet.vad.context_kernel", 4); },
         "parakeet: unsupported vad/segmenter config (activation \"silu\", hidden 16, kernel 4)"},
        {with_vad(), [](auto& w) { w.set_f32("stt.parakeet.segmenter.min_segment_seconds", 30.0f); },
         "parakeet: unsupported vad/segmenter config (activation \"silu\", hidden 16, kernel 5)"},
        {with_vad(), [](auto& w) { w.set_f32("stt.parakeet.segmenter.scan_block_seconds", 29.5f); },
         "parakeet: unsupported vad/segmenter config (activation \"silu\", hidden 16, kernel 5)"},
        // 11, 12: style and head combinations.
        {with([](auto& g) {
             // Either of the two features alone calls for regular attention, and they share one
             // message. This row combines masking with the cache-aware style, the next one the
             // voice-activity head with the buffered style, so both features and both chunked
             // styles are covered.
             g.style = "chunked_limited";
             g.length_masking = "kestrel";
         }),
         {}, "parakeet: kestrel masking / VAD head require regular attention"},
        {with([](auto& g) {
             g.style = "chunked_limited_with_rc";
             g.vad = true;
         }),
         {}, "parakeet: kestrel masking / VAD head require regular attention"},
        {with([](auto& g) {
             // The global symbol budget is tied to the TDT head. RNN-T and CTC are tried
             // separately because the reader treats their TDT and joint keys differently, yet both
             // must reach the same refusal.
             g.head = "rnnt";
             g.symbol_budget = "global";
         }),
         {}, "parakeet: tdt.symbol_budget=global requires a TDT head"},
        {with([](auto& g) {
             g.head = "ctc";
             g.symbol_budget = "global";
         }),
         {}, "parakeet: tdt.symbol_budget=global requires a TDT head"},
        // 13: speaker kernels.
        {tiny, [](auto& w) { w.set_arr_str("stt.parakeet.encoder.spk_kernel_layers", {"0"}); },
         "parakeet: stt.parakeet.encoder.spk_kernel_layers has wrong type (expected int32 array)"},
        {with([](auto& g) { g.spk_kernel_layers = {0}; }),
         [](auto& w) { w.set_str("stt.parakeet.encoder.spk_kernel_type", "conv"); },
         "parakeet: unsupported spk_kernel_type \"conv\" (only \"ff\" is implemented)"},
        {with([](auto& g) { g.spk_kernel_layers = {0}; }),
         [](auto& w) { remove_key(w, "stt.parakeet.encoder.spk_kernel_type"); },
         "parakeet: required KV \"stt.parakeet.encoder.spk_kernel_type\" missing or wrong type"},
        {with([](auto& g) { g.spk_kernel_layers = {0, 3}; }), {},
         "parakeet: spk_kernel_layers entry 3 unsupported (only layer-0 injection implemented)"},
        // 14: encoder geometry.
        {with([](auto& g) { g.conv_kernel = 0; }), {}, "parakeet: encoder hparams must be positive"},
        {with([](auto& g) { g.subsampling_channels = -8; }), {},
         "parakeet: KV stt.parakeet.encoder.subsampling_channels = 4294967288 lies outside [0, 16384] (the width "
         "ceiling)"},
        {with([](auto& g) { g.n_heads = 3; }), {}, "parakeet: encoder d_model (32) not divisible by n_heads (3)"},
        // 15: prediction and joint networks.
        {with([](auto& g) { g.predictor_layers = 0; }), {}, "parakeet: predictor hparams must be positive"},
        {tiny, [](auto& w) { w.set_u32("stt.parakeet.predictor.vocab", 1); },
         "parakeet: predictor hparams must be positive"},
        {with([](auto& g) { g.joint_hidden = 0; }), {}, "parakeet: joint hparams invalid"},
        {tiny, [](auto& w) { w.set_u32("stt.parakeet.joint.num_extra_outputs", 0x80000000u); },
         "parakeet: KV stt.parakeet.joint.num_extra_outputs = 2147483648 lies outside [0, 1024] (the extra-output "
         "ceiling)"},
        {with([](auto& g) { g.joint_activation = "gelu"; }), {},
         "parakeet: unsupported joint activation \"gelu\" (only relu, sigmoid, tanh are implemented)"},
        {with([](auto& g) { g.head = "rnnt"; }), [](auto& w) { w.set_u32("stt.parakeet.joint.num_extra_outputs", 5); },
         "parakeet: head_kind=rnnt requires joint.num_extra_outputs=0 (got 5)"},
        {with([](auto& g) { g.durations = {}; }), {},
         "parakeet: stt.parakeet.tdt.durations must be non-empty (head_kind=tdt)"},
        {tiny, [](auto& w) { w.set_u32("stt.parakeet.joint.num_extra_outputs", 4); },
         "parakeet: stt.parakeet.tdt.durations length (5) must equal joint.num_extra_outputs (4)"},
        {with([](auto& g) { g.durations = {0, 1, -2, 3}; }), {},
         "parakeet: stt.parakeet.tdt.durations contains negative value -2"},
        {tiny, [](auto& w) { w.set_u32("stt.parakeet.tdt.max_symbols", 0x80000000u); },
         "parakeet: KV stt.parakeet.tdt.max_symbols = 2147483648 lies outside [0, 1000] (the symbol ceiling)"},
        // 16: front end.
        {with([](auto& g) { g.hop_length = 0; }), {}, "parakeet: frontend dimensions must be positive"},
        {with([](auto& g) { g.win_length = 1024; }), {}, "parakeet: frontend win_length (1024) > n_fft (512)"},
        {with([](auto& g) { g.hop_length = 15; }), {},
         "parakeet: stt.frontend.hop_length 15 is under a millisecond at 16000 Hz"},
        {tiny, [](auto& w) { w.set_f32("stt.frontend.f_min", 8000.0f); },
         "parakeet: frontend mel band invalid: f_min=8000.000000 f_max=8000.000000"},
        {tiny, [](auto& w) { w.set_f32("stt.frontend.f_min", -1.0f); },
         "parakeet: frontend mel band invalid: f_min=-1.000000 f_max=8000.000000"},
        {tiny, [nan](auto& w) { w.set_f32("stt.frontend.f_max", nan); },
         "parakeet: KV stt.frontend.f_max = nan lies outside [-1e+06, 1e+06]"},
        {tiny, [](auto& w) { w.set_f32("stt.frontend.dither", -0.5f); },
         "parakeet: frontend dither must be >= 0 (got -0.500000)"},
        {tiny, [nan](auto& w) { w.set_f32("stt.frontend.dither", nan); },
         "parakeet: KV stt.frontend.dither = nan lies outside [-1, 1]"},
        {tiny, [](auto& w) { w.set_str("stt.frontend.type", "fbank"); },
         "parakeet: unsupported frontend type \"fbank\" (only \"mel\")"},
        {tiny, [](auto& w) { w.set_str("stt.frontend.window", "hamming"); },
         "parakeet: unsupported frontend window \"hamming\" (only \"hann\" is implemented)"},
        {with([](auto& g) { g.normalize = "all_features"; }), {},
         "parakeet: unsupported frontend normalize \"all_features\" (only \"per_feature\" and \"none\" are "
         "implemented)"},
        {with([](auto& g) { g.n_fft = g.win_length = 400; }), {},
         "parakeet: frontend n_fft (400) must be a power of 2 (radix-2 FFT requirement)"},
        // Values no model has, refused as stored with the bound they pass.
        {tiny, [](auto& w) { w.set_u32("stt.frontend.win_length", 0xFFFFFFFFu); },
         "parakeet: KV stt.frontend.win_length = 4294967295 lies outside [0, 65536] (the front-end ceiling)"},
        {tiny, [](auto& w) { w.set_u32("stt.parakeet.encoder.n_layers", 0x7FFFFFFFu); },
         "parakeet: KV stt.parakeet.encoder.n_layers = 2147483647 lies outside [0, 256] (the layer ceiling)"},
        {tiny, [](auto& w) { w.set_i32("stt.parakeet.encoder.att_context_left", 0x7FFFFFFF); },
         "parakeet: KV stt.parakeet.encoder.att_context_left = 2147483647 lies outside [-2147483648, 8192] (the "
         "context ceiling)"},
        {prompted(), [](auto& w) { w.set_u32("stt.parakeet.prompt.auto_id", 0xFFFFFFFFu); },
         "parakeet: KV stt.parakeet.prompt.auto_id = 4294967295 lies outside [0, 65536] (the prompt ceiling)"},
        {tiny, [](auto& w) { w.set_arr_i32("stt.parakeet.encoder.att_chunk_chunk_choices", {13, -1}); },
         "parakeet: KV stt.parakeet.encoder.att_chunk_chunk_choices[1] = -1 lies outside [0, 8192] (the context "
         "ceiling)"},
        // What every run would fail on (ggml aborted on the convolution contexts).
        {tiny, [](auto& w) { w.set_u32("stt.parakeet.encoder.subsampling_factor", 4); },
         "parakeet: stt.parakeet.encoder.subsampling_factor = 4; only 8 is built"},
        {tiny, [](auto& w) {
             // The sum is 9 where the kernel of 9 needs 8. Each value would be acceptable alone;
             // only their sum is wrong, so the check has to look at the pair.
             w.set_i32("stt.parakeet.encoder.conv_context_left", 8);
             w.set_i32("stt.parakeet.encoder.conv_context_right", 1);
         },
         "parakeet: stt.parakeet.encoder.conv_context_left (8) + conv_context_right (1) must be conv_kernel - 1 (8)"},
        {with([](auto& g) {
             // The opposite direction: 1 + 0 falls short of 8. Together with the row above it
             // shows that the rule is equality and not just an upper limit.
             g.conv_context_left = 1;
             g.conv_context_right = 0;
         }),
         {}, "parakeet: stt.parakeet.encoder.conv_context_left (1) + conv_context_right (0) must be conv_kernel - 1 (8)"},
        // A buffered stream's default window comes from the menus.
        {style2(), [](auto& w) { w.set_arr_i32("stt.parakeet.encoder.att_chunk_chunk_choices", {0}); },
         "parakeet: stt.parakeet.encoder.att_chunk_chunk_choices holds no chunk of at least one frame"},
        {style2(), [](auto& w) { w.set_arr_i32("stt.parakeet.encoder.att_chunk_left_choices", {70, 1475}); },
         "parakeet: the largest stt.parakeet.encoder.att_chunk_{left,chunk,right}_choices (1475, 13, 13) span more "
         "than the 120 s buffered window (1500 frames)"},
        {with([](auto& g) { g.conv_kernel = 8; }), {},
         "parakeet: stt.parakeet.encoder.conv_kernel 8 is even: a kernel without conv_context_left/right is centred "
         "and must be odd"},
    };
    // EXPECT is used here so that one wrong message does not hide the rows after it. `error`
    // starts empty in each round, so a refusal that logs no error line also fails the text
    // comparison.
    for (const auto& c : cases) {
        pk::ParakeetHParams hp;
        std::string error;
        EXPECT_EQ(read(c.g, c.edit, hp, &error), RAVLIN_ERR_GGUF_LOAD) << c.message;
        EXPECT_EQ(error, c.message);
    }
}

// Runs the complete header load and checks what it leaves in the model: variant, capabilities,
// feature bits, language aliases and the optional offline variant. The rows pair a setting that
// switches something on with one that leaves it off, so that a bit that is set unconditionally is
// noticed too.
TEST(ParakeetHParams, ModelHeader) {
    struct Case {
        const char* what;
        fx::ParakeetGeometry g;
        Edit edit;
        std::function<void(const ravlin_model&, const pk::ParakeetHParams&,
                           const std::optional<pk::ParakeetHParams>&)>
            check;
    };
    // Reads one feature bit by shifting it down to position 0: with a mask of binary 1000, bit 3
    // gives true and bit 2 false. The checks capture it by reference, which is fine because they
    // are called only while this scope is alive.
    const auto bit = [](const ravlin_model& m, int b) { return ((m.features >> b) & 1u) != 0; };
    const std::vector<Case> cases = {
        {"tdt, regular", {}, {},
         [&](const auto& m, const auto& hp, const auto& off) {
             EXPECT_EQ(m.variant, "tdt-0.6b-v2");
             EXPECT_EQ(m.caps.sample_rate, 16000);
             EXPECT_EQ(m.caps.timestamp_granularity, RAVLIN_TIMESTAMPS_TOKEN);
             // The loop sets this capability to 1 before the load, so the expected 0 must have
             // been written by the header load.
             EXPECT_EQ(m.caps.supports_translate, 0);
             EXPECT_EQ(m.caps.supports_streaming, 0);
             EXPECT_EQ(m.caps.n_languages, 0);
             EXPECT_TRUE(bit(m, 3));
             EXPECT_TRUE(bit(m, RAVLIN_FEATURE_VOCABULARY));
             // Bit 2 stands for long audio being segmented inside the model and appears only with
             // the voice-activity head; the matching positive row is further down.
             EXPECT_FALSE(bit(m, 2));
             EXPECT_FALSE(bit(m, RAVLIN_FEATURE_DIARIZATION));
             EXPECT_EQ(hp.d_model, 32);
             EXPECT_FALSE(off.has_value());
         }},
        {"variant key", {}, [](auto& w) { w.set_str("stt.variant", "rnnt-1.1b"); },
         [](const auto& m, const auto&, const auto&) { EXPECT_EQ(m.variant, "rnnt-1.1b"); }},
        {"ctc: no vocabulary boost", with([](auto& g) { g.head = "ctc"; }), {},
         [&](const auto& m, const auto&, const auto&) { EXPECT_FALSE(bit(m, RAVLIN_FEATURE_VOCABULARY)); }},
        {"vad head: long audio segmented inside", with_vad(), {},
         [&](const auto& m, const auto&, const auto&) { EXPECT_TRUE(bit(m, 2)); }},
        {"embedded diarizer", with([](auto& g) { g.diarizer_embedded = true; }), {},
         [&](const auto& m, const auto&, const auto&) { EXPECT_TRUE(bit(m, RAVLIN_FEATURE_DIARIZATION)); }},
        {"diarizer key false", {}, [](auto& w) { w.set_bool("stt.parakeet.diarizer.embedded", false); },
         [&](const auto& m, const auto&, const auto&) { EXPECT_FALSE(bit(m, RAVLIN_FEATURE_DIARIZATION)); }},
        {"cache-aware streaming", with([](auto& g) {
             // Cache-aware streaming needs the chunked style and limited contexts together. The
             // next row has the style without contexts and must not stream. No offline variant is
             // made here, since that copy belongs to the buffered style.
             g.style = "chunked_limited";
             g.att_left = 70;
             g.att_right = 13;
         }),
         {},
         [](const auto& m, const auto&, const auto& off) {
             EXPECT_EQ(m.caps.supports_streaming, 1);
             EXPECT_FALSE(off.has_value());
         }},
        {"chunked style without contexts does not stream", with([](auto& g) { g.style = "chunked_limited"; }), {},
         [](const auto& m, const auto&, const auto&) { EXPECT_EQ(m.caps.supports_streaming, 0); }},
        {"streaming key alone", {}, [](auto& w) { w.set_bool("stt.capability.streaming", true); },
         [](const auto& m, const auto&, const auto&) { EXPECT_EQ(m.caps.supports_streaming, 1); }},
        {"buffered streaming and the offline variant", style2(), {},
         [](const auto& m, const auto& hp, const auto& off) {
             EXPECT_EQ(m.caps.supports_streaming, 1);
             EXPECT_EQ(hp.att_context_style, pk::k_style_chunked_limited_with_rc);
             // The main record must still hold the buffered settings after the offline variant is
             // made: the variant is a separate copy with its own attention style and window.
             EXPECT_EQ(hp.att_context_left, -1);
             // Guards the dereferences below. In a lambda without a return value, ASSERT leaves
             // only the lambda, so later rows still run.
             ASSERT_TRUE(off.has_value());
             EXPECT_EQ(off->att_context_style, pk::k_style_regular);
             EXPECT_EQ(off->att_context_left, 256);
             EXPECT_EQ(off->att_context_right, 256);
             EXPECT_EQ(off->att_context_size_choices, (std::vector<std::pair<int32_t, int32_t>>{{256, 256}}));
             // The chunk menus are carried over even though the regular style does not use them as
             // its window; the style, the context pair and the choice list are what changes.
             EXPECT_EQ(off->att_chunk_left_choices, hp.att_chunk_left_choices);
             EXPECT_EQ(off->d_model, hp.d_model);
         }},
        {"languages and prompt aliases",
         with([](auto& g) {
             // The whole geometry is replaced first, so the languages have to be set afterwards;
             // in the other order the assignment would discard them.
             g = prompted();
             g.languages = {"en", "de"};
         }),
         {},
         [](const auto& m, const auto&, const auto&) {
             EXPECT_EQ(m.caps.n_languages, 2);
             // "en" has prompt id 0 and "de" has id 1, so the other names with those ids, "en-US"
             // and "de-DE", become aliases in dictionary order. "fr" has id 2, which no declared
             // language shares, and is therefore not accepted even though the dictionary knows it.
             EXPECT_EQ(m.language_aliases(), (std::vector<std::string>{"en-US", "de-DE"}));
             EXPECT_TRUE(m.accepts_language("de-DE"));
             EXPECT_FALSE(m.accepts_language("fr"));
         }},
    };
    for (const auto& c : cases) {
        KeyFile f(c.g, c.edit);
        ravlin_model model;
        ravlin::Tokenizer tok;
        pk::ParakeetHParams hp;
        std::optional<pk::ParakeetHParams> off;
        // Stale values planted before the load. The header load is expected to clear the backend
        // name and to reset translation to 0, so a model object that was used before cannot pass
        // old state on.
        model.backend_name = "stale";
        model.caps.supports_translate = 1;
        ASSERT_EQ(pk::read_model_header(f.loader, model, tok, hp, off), RAVLIN_OK) << c.what;
        EXPECT_TRUE(model.backend_name.empty()) << c.what;
        // The vocabulary size counts the blank, which has no piece in the tokenizer: a size of 16
        // means 15 pieces.
        EXPECT_EQ(tok.pieces.size(), static_cast<size_t>(c.g.vocab - 1)) << c.what;
        c.check(model, hp, off);
    }
}

// Checks that the status of the failing step comes out of the header load unchanged. A bad key is
// a load error, whereas a readable but unsupported tokenizer kind is reported as not implemented,
// so callers can tell the two apart.
TEST(ParakeetHParams, ModelHeaderRefusals) {
    struct Case {
        fx::ParakeetGeometry g;
        Edit edit;
        ravlin_status status;
        const char* message;  // the last error line, or null for none
    };
    const std::vector<Case> cases = {
        {{}, [](auto& w) { w.set_u32("stt.parakeet.diarizer.embedded", 1); }, RAVLIN_ERR_GGUF_LOAD,
         "parakeet: optional KV \"stt.parakeet.diarizer.embedded\" has wrong type"},
        {{}, [](auto& w) { w.set_bool("stt.parakeet.diarizer.tensor_prefix", true); }, RAVLIN_ERR_GGUF_LOAD,
         "parakeet: optional KV \"stt.parakeet.diarizer.tensor_prefix\" has wrong type"},
        {{}, [](auto& w) { w.set_u32("stt.capability.streaming", 1); }, RAVLIN_ERR_GGUF_LOAD,
         "parakeet: optional KV \"stt.capability.streaming\" has wrong type"},
        {{}, [](auto& w) { remove_key(w, "tokenizer.ggml.tokens"); }, RAVLIN_ERR_GGUF_LOAD,
         "parakeet: required KV \"tokenizer.ggml.tokens\" missing or wrong type"},
        {{}, [](auto& w) { w.set_str("tokenizer.ggml.model", "wordpiece"); }, RAVLIN_ERR_NOT_IMPLEMENTED,
         "parakeet: tokenizer.ggml.model \"wordpiece\" is not one of unigram, bpe, gpt2, char"},
        {{}, [](auto& w) { remove_key(w, "stt.parakeet.encoder.d_ff"); }, RAVLIN_ERR_GGUF_LOAD,
         "parakeet: required KV \"stt.parakeet.encoder.d_ff\" missing or wrong type"},
    };
    for (const auto& c : cases) {
        // As in `read`, the file is opened before the capture begins, so the last error line can
        // only come from the header load.
        KeyFile f(c.g, c.edit);
        ravlin_model model;
        ravlin::Tokenizer tok;
        pk::ParakeetHParams hp;
        std::optional<pk::ParakeetHParams> off;
        LogCapture log;
        EXPECT_EQ(pk::read_model_header(f.loader, model, tok, hp, off), c.status);
        std::string last;
        for (const auto& [level, text] : log.lines())
            if (level == RAVLIN_LOG_ERROR) last = text;
        // A null message would mean that no error line is expected; it is compared as an empty
        // string, which is also what `last` holds when nothing was logged.
        EXPECT_EQ(last, c.message ? c.message : "");
    }
    // The prefix of a diarizer, read for the weights.
    KeyFile f(fx::ParakeetGeometry::tiny(), [](auto& w) { w.set_str("stt.parakeet.diarizer.tensor_prefix", "diar."); });
    // The prefix is read although `embedded` is false, so it does not depend on that flag.
    pk::DiarizerKeys keys;
    ASSERT_EQ(pk::read_diarizer_keys(f.loader.gguf, keys), RAVLIN_OK);
    EXPECT_FALSE(keys.embedded);
    EXPECT_EQ(keys.tensor_prefix, "diar.");
    KeyFile plain(fx::ParakeetGeometry::tiny(), {});
    pk::DiarizerKeys defaults;
    ASSERT_EQ(pk::read_diarizer_keys(plain.loader.gguf, defaults), RAVLIN_OK);
    // Without the key, the default prefix from the struct stays in place.
    EXPECT_EQ(defaults.tensor_prefix, "sortformer.");
}

// The dictionary is chosen to tell similar rules apart: ids 2, 1 and 3 have names while 0 has
// none, the first entry's id is not 0, and "en" occurs twice. Tests that only used ids in
// ascending order from 0 could not distinguish "the first entry's id" from "id 0".
TEST(ParakeetHParams, PromptIdsAndAliases) {
    pk::ParakeetHParams hp;
    hp.has_prompt = true;
    hp.num_prompts = 4;
    hp.prompt_locales = {"en", "en-US", "de", "de-DE", "fr", "en"};
    hp.prompt_indices = {2, 2, 1, 1, 3, 2};
    struct Case {
        const char* language;
        int32_t auto_id;
        int32_t id;
    };
    // A missing or empty language takes the automatic id as it is, even id 0, which no name refers
    // to. A given name is looked up exactly: "EN" is not "en". An unknown name such as "it" yields
    // -1 even when an automatic prompt exists, and a known one such as "fr" keeps its id 3
    // regardless of it.
    const std::vector<Case> ids = {
        {nullptr, -1, 2},  // no language, no automatic prompt: the first entry
        {"", -1, 2},      {"", 3, 3},       {nullptr, 0, 0}, {"de-DE", -1, 1},
        {"fr", 0, 3},     {"EN", -1, -1},   {"it", 0, -1},
    };
    for (const auto& c : ids) {
        hp.prompt_auto_id = c.auto_id;
        EXPECT_EQ(pk::resolve_prompt_id(hp, c.language), c.id) << (c.language ? c.language : "null") << c.auto_id;
    }
    // Keeps the filled dictionary and clears only the flag, so the -1 for "en" comes from
    // `has_prompt` and not from a failed lookup.
    pk::ParakeetHParams none = hp;
    none.has_prompt = false;
    EXPECT_EQ(pk::resolve_prompt_id(none, "en"), -1);

    // The languages are C strings as in the capabilities struct, and may include a null entry,
    // which the alias search has to step over.
    struct AliasCase {
        std::vector<const char*> languages;
        int32_t auto_id;
        std::vector<std::string> aliases;
    };
    // To trace the first row: "en" has id 2, the entries with id 2 are "en", "en-US" and "en", and
    // dropping the declared name leaves "en-US". In the row with "fr", the automatic id 2 adds
    // those same three entries, and neither "en" is dropped because only "fr" is declared. "it"
    // has no entry, so it contributes no id and no aliases.
    const std::vector<AliasCase> alias_cases = {
        {{"en"}, -1, {"en-US"}},
        {{"en", nullptr, "de"}, -1, {"en-US", "de-DE"}},
        {{"de-DE"}, -1, {"de"}},
        // The automatic prompt's names join; a name listed twice appears twice.
        {{"fr"}, 2, {"en", "en-US", "en"}},
        {{"it"}, -1, {}},
        {{}, -1, {}},
    };
    for (const auto& c : alias_cases) {
        hp.prompt_auto_id = c.auto_id;
        ravlin_capabilities caps{};
        // The count includes a null entry. The capabilities only point into the row's vector,
        // which outlives the call; an empty list is passed as a null pointer with count 0, since
        // data() of an empty vector need not be null.
        caps.n_languages = static_cast<int32_t>(c.languages.size());
        caps.languages = c.languages.empty() ? nullptr : c.languages.data();
        EXPECT_EQ(pk::prompt_language_aliases(hp, caps), c.aliases);
    }
    ravlin_capabilities caps{};
    const char* en[] = {"en"};
    caps.n_languages = 1;
    caps.languages = en;
    // The same declared "en" gave "en-US" above; with `has_prompt` cleared the leftover dictionary
    // must be ignored.
    EXPECT_TRUE(pk::prompt_language_aliases(none, caps).empty());
}
