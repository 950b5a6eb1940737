/*
 * Checks the Sortformer key reader, the embedded-diarizer reader, the mel settings and the diarize
 * extension record. The header tests write a key set from a fixture geometry, apply an edit that
 * drops, retypes or replaces keys, run the real reader on the result and compare the status, the
 * logged errors and the filled records. Error texts are compared whole, so a change to a message,
 * a ceiling or the order of reading has to be made here as well.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "arch/sortformer/sortformer.h"
#include "core/diarize_test_support.h"
#include "core/seams/key_file.h"
#include "fixtures/sortformer_fixture.h"

namespace fx = ravlin::fixtures;
namespace pk = ravlin::parakeet;
namespace sf = ravlin::sortformer;
using namespace ravlin::test_seams;
using Ints = std::vector<int32_t>;

namespace {

using Header = HeaderRead<sf::SortformerHParams, pk::ParakeetHParams>;

// Adapts the family's reader to the shared helper: the first lambda writes the fixture's keys, the
// second runs read_sortformer_header, and the encoder record it fills comes back as `extra`. The
// default edit is empty and leaves the fixture as it is.
std::unique_ptr<Header> header(const fx::SortformerGeometry& g, const Edit& edit = {}) {
    return read_header<sf::SortformerHParams, pk::ParakeetHParams>(
        [&](fx::GgufWriter& w) { fx::sortformer_gguf_keys(w, g); }, edit,
        [](const ravlin::Loader& l, ravlin_model& m, sf::SortformerHParams& hp, pk::ParakeetHParams& enc) {
            return sf::read_sortformer_header(l, m, hp, enc);
        });
}

// A std::string rather than a literal, so that k_p + "name" concatenates; two literals cannot be
// added.
const std::string k_p = "stt.sortformer.";

}  // namespace

// Follows one complete key set through the reader into all three results: the hyper-parameters,
// the derived encoder record and the model's own fields.
TEST(SortformerHParams, ReadsEveryKeyAndDescribesTheEncoder) {
    fx::SortformerGeometry g;
    g.encoder.normalize = "none";
    // Four different stream sizes, so that two keys swapped in the reader would show up in the
    // comparison below.
    g.chunk_len = 6;
    g.spkcache_len = 24;
    g.fifo_len = 0;
    g.spkcache_update_period = 20;
    const auto h = header(g);
    // Stops the test on a refusal, as the fields below would mean nothing then, and prints the
    // first logged error as the cause.
    ASSERT_EQ(h->status, RAVLIN_OK) << (h->errors.empty() ? "" : h->errors[0]);
    EXPECT_TRUE(h->errors.empty());
    const sf::SortformerHParams& hp = h->hp;
    // Packing the fields into one list makes a failure print all values side by side. The numbers
    // hang together: a subsampling factor of 8 times a mel hop of 160 samples gives the frame hop
    // of 1280.
    EXPECT_EQ(Ints({hp.max_speakers, hp.frame_hop, hp.n_layers, hp.d_model, hp.n_heads, hp.d_ff, hp.conv_kernel,
                    hp.subsampling_factor, hp.subsampling_channels, hp.feat_in, hp.pos_emb_max_len}),
              Ints({4, 1280, 2, 32, 2, 64, 9, 8, 16, 80, 5000}));
    EXPECT_EQ(hp.conv_norm_type, "batch_norm");
    EXPECT_EQ(Ints({hp.tf_n_layers, hp.tf_d_model, hp.tf_n_heads, hp.tf_d_ff}), Ints({2, 16, 2, 32}));
    EXPECT_EQ(hp.activation, "relu");
    EXPECT_FALSE(hp.pre_ln) << "absent: post-LN";
    EXPECT_EQ(Ints({hp.num_mels, hp.sample_rate, hp.n_fft, hp.win_length, hp.hop_length}),
              Ints({80, 16000, 512, 400, 160}));
    EXPECT_EQ(hp.window, "hann");
    EXPECT_EQ(hp.normalize, "none");
    EXPECT_FLOAT_EQ(hp.dither, 1e-5f);
    EXPECT_FLOAT_EQ(hp.pre_emphasis, 0.97f);
    EXPECT_EQ(Ints({hp.chunk_len, hp.spkcache_len, hp.fifo_len, hp.spkcache_update_period}), Ints({6, 24, 0, 20}));

    const pk::ParakeetHParams& e = h->extra;
    // The same numbers as in hp above, now on the encoder side: a field left out of
    // fill_encoder_hparams would keep its default and fail here.
    EXPECT_EQ(Ints({e.n_layers, e.d_model, e.n_heads, e.d_ff, e.conv_kernel, e.subsampling_factor,
                    e.subsampling_channels, e.pos_emb_max_len}),
              Ints({2, 32, 2, 64, 9, 8, 16, 5000}));
    EXPECT_TRUE(e.use_bias);
    EXPECT_TRUE(e.xscaling);
    // These come from constants in fill_encoder_hparams, not from keys of the file.
    EXPECT_EQ(Ints({e.att_context_left, e.att_context_right, e.att_context_style, e.conv_context_left,
                    e.conv_context_right, e.conv_norm_type}),
              Ints({-1, -1, pk::k_style_regular, -1, -1, pk::k_conv_norm_batch}));
    EXPECT_EQ(Ints({e.num_mels, e.sample_rate, e.n_fft, e.win_length, e.hop_length}), Ints({80, 16000, 512, 400, 160}));
    EXPECT_EQ(e.normalize, "none");
    EXPECT_FLOAT_EQ(e.dither, 1e-5f);
    EXPECT_FLOAT_EQ(e.pre_emphasis, 0.97f);
    EXPECT_EQ(e.head_kind, pk::k_head_tdt) << "what no Sortformer key names keeps the Parakeet default";
    EXPECT_EQ(e.max_symbols, 10);

    EXPECT_EQ(h->model.variant, "diar_streaming_sortformer_4spk-v2.1");
    EXPECT_EQ(h->model.roles, uint32_t{RAVLIN_ROLE_DIARIZATION});
    EXPECT_EQ(h->model.features, uint64_t{1} << 3);
    EXPECT_TRUE(h->model.backend_name.empty());
    // 1280 samples * 1000 / 16000 Hz = 80 ms for each output frame.
    EXPECT_DOUBLE_EQ(sf::frame_ms(hp), 80.0);

    // A non-empty stored variant is taken as it stands, while an empty one gives way to the
    // default name.
    const auto named = header(g, set_str("stt.variant", "diar_sortformer_4spk-v1"));
    EXPECT_EQ(named->model.variant, "diar_sortformer_4spk-v1");
    const auto empty = header(g, set_str("stt.variant", ""));
    EXPECT_EQ(empty->model.variant, "diar_streaming_sortformer_4spk-v2.1");
    // A stored false takes another path than an absent flag: it is read as a required key, and
    // must still pass the post-LN check.
    const auto post_ln = header(g, set_bool(k_p + "transformer.pre_ln", false));
    EXPECT_EQ(post_ln->status, RAVLIN_OK);
    EXPECT_EQ(sf::read_sortformer_hparams(nullptr, h->hp), RAVLIN_ERR_INVALID_ARGUMENT);
}

// Each row spoils the tiny fixture with its edit and gives the error line expected. The faults are
// of three kinds: a key that is absent or of the wrong type, both reported as missing; a value
// outside its range; and values that are fine alone but do not fit together, which are checked
// after all keys are read.
TEST(SortformerHParams, Refusals) {
    // The type must match exactly: a layer count of 2 stored signed counts as missing although the
    // value itself would do. Ranges are judged on the unsigned value before it becomes an int32_t,
    // which is why 0xFFFFFFFF is reported as 4294967295 and not as -1.
    const struct {
        const char* what;
        Edit edit;
        const char* error;
    } cases[] = {
        {"first key absent", drop(k_p + "max_speakers"),
         "sortformer: missing KV stt.sortformer.max_speakers"},
        {"integer stored as text", retype(k_p + "encoder.d_model"),
         "sortformer: missing KV stt.sortformer.encoder.d_model"},
        {"integer stored signed", set_i32(k_p + "transformer.n_layers", 2),
         "sortformer: missing KV stt.sortformer.transformer.n_layers"},
        {"text stored as integer", retype("stt.frontend.normalize"),
         "sortformer: missing KV stt.frontend.normalize"},
        {"float stored as text", retype("stt.frontend.dither"),
         "sortformer: missing KV stt.frontend.dither"},
        {"last key absent", drop(k_p + "stream.spkcache_update_period"),
         "sortformer: missing KV stt.sortformer.stream.spkcache_update_period"},
        {"the earlier of two absent keys is named",
         all_of({drop(k_p + "stream.chunk_len"), drop("stt.frontend.num_mels")}),
         "sortformer: missing KV stt.frontend.num_mels"},
        {"optional flag of another type", set_u32(k_p + "transformer.pre_ln", 0),
         "sortformer: missing KV stt.sortformer.transformer.pre_ln"},
        {"pre-LN", set_bool(k_p + "transformer.pre_ln", true),
         "sortformer: pre_ln=true transformer not supported (post-LN only)"},
        {"no heads", set_u32(k_p + "transformer.n_heads", 0), "sortformer: tf_d_model 16 not divisible by tf_n_heads 0"},
        {"heads do not divide", set_u32(k_p + "transformer.n_heads", 3),
         "sortformer: tf_d_model 16 not divisible by tf_n_heads 3"},
        {"no speakers", set_u32(k_p + "max_speakers", 0),
         "sortformer: KV stt.sortformer.max_speakers = 0 lies outside [1, 64] (the speaker ceiling)"},
        {"no frame hop (every result would have 0 ms frames)", set_u32(k_p + "frame_hop", 0),
         "sortformer: KV stt.sortformer.frame_hop = 0 lies outside [1, 1048576] (the hop ceiling)"},
        {"no encoder heads", set_u32(k_p + "encoder.n_heads", 0),
         "sortformer: KV stt.sortformer.encoder.n_heads = 0 lies outside [1, 256] (the head ceiling)"},
        {"encoder heads do not divide", set_u32(k_p + "encoder.n_heads", 3),
         "sortformer: stt.sortformer.encoder.d_model 32 not divisible by stt.sortformer.encoder.n_heads 3"},
        {"no encoder width", set_u32(k_p + "encoder.d_model", 0),
         "sortformer: KV stt.sortformer.encoder.d_model = 0 lies outside [1, 16384] (the width ceiling)"},
        {"no subsampling", set_u32(k_p + "encoder.subsampling_factor", 0),
         "sortformer: KV stt.sortformer.encoder.subsampling_factor = 0 lies outside [1, 64] (the subsampling ceiling)"},
        {"no convolution kernel", set_u32(k_p + "encoder.conv_kernel", 0),
         "sortformer: KV stt.sortformer.encoder.conv_kernel = 0 lies outside [1, 1023] (the kernel ceiling)"},
        {"count beyond 2^31 - 1", set_u32(k_p + "encoder.n_layers", 0xFFFFFFFFu),
         "sortformer: KV stt.sortformer.encoder.n_layers = 4294967295 lies outside [1, 256] (the layer ceiling)"},
        // Once the loop over the claimed blocks' tensor names took more than 20 s.
        {"two billion blocks", set_u32(k_p + "encoder.n_layers", 0x7FFFFFFFu),
         "sortformer: KV stt.sortformer.encoder.n_layers = 2147483647 lies outside [1, 256] (the layer ceiling)"},
        {"a hop past the window", set_u32("stt.frontend.hop_length", 65536),
         "sortformer: stt.frontend.hop_length 65536 exceeds stt.frontend.win_length 400"},
        {"negative dither", set_f32("stt.frontend.dither", -1.0f), "sortformer: KV stt.frontend.dither = -1 lies outside [0, 1]"},
        {"a stream size past every model", set_u32(k_p + "stream.fifo_len", 0xFFFFFFFFu),
         "sortformer: KV stt.sortformer.stream.fifo_len = 4294967295 lies outside [0, 65536] (the stream ceiling)"},
        {"no transformer feed-forward", set_u32(k_p + "transformer.d_ff", 0),
         "sortformer: KV stt.sortformer.transformer.d_ff = 0 lies outside [1, 65536] (the feed-forward ceiling)"},
        {"no hop", set_u32("stt.frontend.hop_length", 0), "sortformer: KV stt.frontend.hop_length = 0 lies outside [1, 65536] (the front-end ceiling)"},
        {"no FFT", set_u32("stt.frontend.n_fft", 0), "sortformer: KV stt.frontend.n_fft = 0 lies outside [1, 65536] (the front-end ceiling)"},
        {"no mel bins", set_u32("stt.frontend.num_mels", 0),
         "sortformer: KV stt.frontend.num_mels = 0 lies outside [1, 1024] (the mel-bin ceiling)"},
    };
    for (const auto& c : cases) {
        // Names the row in any failure below, since all rows share the same expectations.
        SCOPED_TRACE(c.what);
        // Several expected texts quote sizes of this geometry, such as the transformer width 16,
        // the encoder width 32 and the window 400, so changing tiny() changes them too.
        const auto h = header(fx::SortformerGeometry::tiny(), c.edit);
        EXPECT_EQ(h->status, RAVLIN_ERR_GGUF_LOAD);
        // Comparing with a list of one also proves that nothing else was logged: the reader stops
        // at the first fault instead of adding follow-up errors.
        EXPECT_EQ(h->errors, std::vector<std::string>{c.error});
        EXPECT_EQ(h->model.roles, 0u) << "a refused header sets no role";
    }
}

TEST(SortformerHParams, StreamKeysMayBeZero) {
    // Below 1 the stream settings fall back to 188 (and fifo_len 0 is a valid FIFO).
    fx::SortformerGeometry g;
    g.chunk_len = g.spkcache_len = g.fifo_len = g.spkcache_update_period = 0;
    const auto h = header(g);
    ASSERT_EQ(h->status, RAVLIN_OK);
    // The reader lets the zeros through unchanged; the fallback is applied here, when the stream
    // sizes are resolved.
    const sf::SortformerStreamParams p = sf::resolve_stream_params(h->hp, 0);
    EXPECT_EQ(Ints({p.chunk_len, p.fifo_len, p.spkcache_len, p.spkcache_update_period}), Ints({188, 0, 188, 188}));
}

// Covers a file that holds the keys of two families: the Parakeet side says that a diarizer is
// embedded and under which tensor prefix, and the Sortformer side describes it.
TEST(SortformerEmbedded, ReadsTheDiarizerKeysOfAParakeetFile) {
    // A fresh record has sizes of 0 but already carries the Parakeet defaults, which
    // fill_encoder_hparams relies on for the fields it does not set.
    const auto defaults = sf::make_embedded_diarizer();
    EXPECT_EQ(defaults->hparams.max_speakers, 4);
    EXPECT_EQ(defaults->hparams.d_model, 0);
    EXPECT_EQ(defaults->encoder.d_model, 0);
    EXPECT_EQ(defaults->encoder.att_context_left, -1);
    EXPECT_EQ(defaults->encoder.max_symbols, 10);

    fx::SortformerGeometry sg;
    // Not the 32 and 2 seen in the header test, so fixture defaults cannot pass for values read
    // from this file. 48 / 4 = 12 also satisfies the head check.
    sg.encoder.d_model = 48;
    sg.encoder.n_heads = 4;
    sg.max_speakers = 4;
    fx::ParakeetGeometry pg;
    pg.diarizer_embedded = true;
    pg.spk_kernel_layers = {0};
    KeyFile f([&](fx::GgufWriter& w) {
        // The Parakeet keys include the front-end section, so the Sortformer writer adds only its
        // own keys after them.
        fx::parakeet_gguf_keys(w, pg);
        fx::sortformer_keys(w, sg);
    });
    pk::DiarizerKeys keys;
    ASSERT_EQ(pk::read_diarizer_keys(f.loader.gguf, keys), RAVLIN_OK);
    EXPECT_TRUE(keys.embedded);
    // This prefix goes in front of the tensor names when the embedded weights are bound.
    EXPECT_EQ(keys.tensor_prefix, "sortformer.");

    auto emb = sf::make_embedded_diarizer();
    ASSERT_EQ(sf::read_embedded_diarizer_hparams(f.loader.gguf, *emb), RAVLIN_OK);
    EXPECT_EQ(Ints({emb->hparams.d_model, emb->hparams.n_heads, emb->hparams.num_mels, emb->hparams.frame_hop}),
              Ints({48, 4, 80, 1280}));
    // The encoder record must follow the diarizer's own keys, not the sizes of the Parakeet model
    // around it.
    EXPECT_EQ(Ints({emb->encoder.d_model, emb->encoder.n_heads, emb->encoder.num_mels}), Ints({48, 4, 80}));
    EXPECT_TRUE(emb->encoder.use_bias);
    EXPECT_EQ(emb->hparams.normalize, "per_feature") << "the Parakeet file's own front-end keys";
    EXPECT_EQ(sf::read_embedded_diarizer_hparams(nullptr, *emb), RAVLIN_ERR_INVALID_ARGUMENT);

    // A file that says it embeds a diarizer but carries none of its keys.
    KeyFile bare([&](fx::GgufWriter& w) { fx::parakeet_gguf_keys(w, pg); });
    auto missing = sf::make_embedded_diarizer();
    std::vector<std::string> errors;
    // The flag on the Parakeet side does not make the diarizer keys optional: the read fails at
    // max_speakers, the first in the chain, and logs that one line.
    EXPECT_EQ(logged([&] { return sf::read_embedded_diarizer_hparams(bare.loader.gguf, *missing); }, errors),
              RAVLIN_ERR_GGUF_LOAD);
    EXPECT_EQ(errors, std::vector<std::string>{"sortformer: missing KV stt.sortformer.max_speakers"});

    KeyFile prefixed([&](fx::GgufWriter& w) {
        fx::parakeet_gguf_keys(w, pg);
        // An edit is a function on the writer, so it can be called directly. It comes after the
        // fixture's keys to set the prefix last.
        set_str("stt.parakeet.diarizer.tensor_prefix", "diar2.")(w);
    });
    // `keys` still holds "sortformer." from the first read, so this also shows that a stored
    // prefix replaces an earlier value.
    ASSERT_EQ(pk::read_diarizer_keys(prefixed.loader.gguf, keys), RAVLIN_OK);
    EXPECT_EQ(keys.tensor_prefix, "diar2.");
}

// Fills the hyper-parameters by hand, as mel_config needs no file, and tells copied settings from
// those the family fixes.
TEST(SortformerFrontEnd, MelSettings) {
    sf::SortformerHParams hp;
    hp.sample_rate = 16000;
    hp.num_mels = 128;
    hp.n_fft = 512;
    hp.win_length = 400;
    hp.hop_length = 160;
    hp.pre_emphasis = 0.97f;
    hp.dither = 1e-5f;
    hp.window = "hann";
    hp.normalize = "per_feature";
    const ravlin::MelConfig c = sf::mel_config(hp);
    EXPECT_EQ(Ints({c.sample_rate, c.num_mels, c.n_fft, c.win_length, c.hop_length}), Ints({16000, 128, 512, 400, 160}));
    EXPECT_FLOAT_EQ(c.pre_emphasis, 0.97f);
    // From here the family's fixed values mix with copied ones: the frequency limits, window,
    // padding and frame rounding do not come from hp, so "hann" above turns into "hann_symmetric".
    EXPECT_EQ(c.f_min, 0.0f);
    EXPECT_EQ(c.f_max, 8000.0f);
    EXPECT_EQ(c.window, "hann_symmetric");
    EXPECT_EQ(c.normalize, "per_feature");
    EXPECT_EQ(c.pad_mode, "constant");
    EXPECT_TRUE(c.ceil_frames);
    // The settings carry no precomputed filterbank or window values.
    EXPECT_TRUE(c.mel_filterbank.empty());
    EXPECT_TRUE(c.window_values.empty());
    // ceil(samples / hop) frames.
    const ravlin::MelFrontend fe(c);
    // 16000 / 160 is exactly 100. One sample more starts another hop, and the partial hop counts
    // as a frame, hence 101.
    EXPECT_EQ(fe.n_frames_for(16000), 100);
    EXPECT_EQ(fe.n_frames_for(16001), 101);
}

TEST(SortformerExtension, RecordAndValidation) {
    // Pinned as a literal, so that a changed constant is noticed: callers mark their records with
    // this kind.
    EXPECT_EQ(sf::k_ext_kind, 0x52444653u);
    // The rows probe the edges. Sizes 24 and 32 are accepted while 20 and 8 get the struct-size
    // status, so a longer record passes and a shorter one does not. In the third column 0, 1 and 3
    // pass, and -1 and 4, just past either end, are invalid arguments.
    ravlin::diarize_test::check_extension<ravlin_sortformer_diarize_ext>(
        {ravlin_sortformer_diarize_ext_init, "SFDR", "N3DD", sf::diarize_run_validate, sf::diarize_preset,
         sf::accepts_ext_kind},
        {
            {24, true, 0, RAVLIN_OK},
            {24, true, 3, RAVLIN_OK},
            {32, true, 1, RAVLIN_OK},
            {24, true, 4, RAVLIN_ERR_INVALID_ARGUMENT},
            {24, true, -1, RAVLIN_ERR_INVALID_ARGUMENT},
            {24, false, 0, RAVLIN_ERR_INVALID_ARGUMENT},
            {20, true, 0, RAVLIN_ERR_STRUCT_SIZE},
            {8, true, 0, RAVLIN_ERR_STRUCT_SIZE},
        });
}
