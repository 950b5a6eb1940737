/*
 * Tests how stream settings are resolved and checked, then drives the speaker cache with synthetic
 * steps whose content can be worked out by hand. Each embedding carries its own frame number, so a
 * test can tell from the cache which frames were kept. The cache tests share the Steps helper,
 * which holds the stream state and the running frame position from one step to the next. The
 * settings tests are tables of cases, with a text that names the failing one.
 */
#include "arch/sortformer/sortformer_cache.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/seams/test_files.h"
#include "graph/block_test_support.h"
#include "runtime/debug_dump.h"

using ravlin::block_test::ScopedEnv;
using ravlin::test_seams::TempDir;
namespace sf = ravlin::sortformer;

namespace {

// Every variable that resolve_stream_params reads; a new one belongs here too, or a value set in
// the calling shell could change the results.
const char* const kStreamVars[] = {
    "RAVLIN_SORTFORMER_STREAM_PRESET",     "RAVLIN_SORTFORMER_STREAM_CHUNK_LEN",
    "RAVLIN_SORTFORMER_STREAM_FIFO_LEN",   "RAVLIN_SORTFORMER_STREAM_SPKCACHE_LEN",
    "RAVLIN_SORTFORMER_STREAM_UPDATE_PERIOD", "RAVLIN_SORTFORMER_STREAM_RC",
    "RAVLIN_SORTFORMER_STREAM_LC",
};

// chunk_len, lc, rc, fifo_len, spkcache_len, spkcache_update_period
using Six = std::vector<int32_t>;
// The cache length comes before the update period here, while a row of k_presets has them the
// other way round. Preset 1 therefore reads 188, 300 at the end of its expected list.
Six six(const sf::SortformerStreamParams& p) {
    return {p.chunk_len, p.lc, p.rc, p.fifo_len, p.spkcache_len, p.spkcache_update_period};
}

sf::SortformerHParams stream_keys(int32_t chunk, int32_t fifo, int32_t cache, int32_t period) {
    sf::SortformerHParams hp;
    hp.chunk_len = chunk;
    hp.fifo_len = fifo;
    hp.spkcache_len = cache;
    hp.spkcache_update_period = period;
    return hp;
}

}  // namespace

// Walks the order of precedence: model keys, numbered preset, named preset, single variables. The
// model keys 100, 20, 150 and 50 differ from all defaults and presets, so a value from the wrong
// source shows up.
TEST(SortformerStreamParams, ModelKeysPresetsAndEnvironment) {
    using Env = std::vector<std::pair<const char*, const char*>>;
    struct Case {
        const char* what;
        sf::SortformerHParams hp;
        int32_t preset;
        Env env;
        Six want;
    };
    const sf::SortformerHParams zero = stream_keys(0, 0, 0, 0), model = stream_keys(100, 20, 150, 50);
    const std::vector<Case> cases = {
        {"keys below 1 give 188, fifo_len as stored", zero, 0, {}, {188, 1, 1, 0, 188, 188}},
        {"model keys", model, 0, {}, {100, 1, 1, 20, 150, 50}},
        {"very high latency", model, 1, {}, {340, 1, 40, 40, 188, 300}},
        {"high latency", model, 2, {}, {124, 1, 1, 124, 188, 124}},
        {"low latency", model, 3, {}, {6, 1, 7, 188, 188, 144}},
        {"preset 4 applies nothing", model, 4, {}, {100, 1, 1, 20, 150, 50}},
        {"preset -1 applies nothing", model, -1, {}, {100, 1, 1, 20, 150, 50}},
        {"small from the environment wins", model, 1, {{"RAVLIN_SORTFORMER_STREAM_PRESET", "small"}},
         {20, 1, 1, 10, 24, 20}},
        {"unknown preset name", model, 2, {{"RAVLIN_SORTFORMER_STREAM_PRESET", "Small"}}, {124, 1, 1, 124, 188, 124}},
        {"overrides after the presets", model, 1,
         {{"RAVLIN_SORTFORMER_STREAM_PRESET", "small"}, {"RAVLIN_SORTFORMER_STREAM_FIFO_LEN", "7"},
          {"RAVLIN_SORTFORMER_STREAM_CHUNK_LEN", " +30"}, {"RAVLIN_SORTFORMER_STREAM_SPKCACHE_LEN", "64"},
          {"RAVLIN_SORTFORMER_STREAM_UPDATE_PERIOD", "16"}},
         {30, 1, 1, 7, 64, 16}},
        {"digits then letters", model, 0, {{"RAVLIN_SORTFORMER_STREAM_LC", "2abc"}}, {100, 2, 1, 20, 150, 50}},
        {"letters first are ignored", model, 0, {{"RAVLIN_SORTFORMER_STREAM_LC", "abc"}}, {100, 1, 1, 20, 150, 50}},
        {"unchecked values", model, 0,
         {{"RAVLIN_SORTFORMER_STREAM_RC", "4294967297"}, {"RAVLIN_SORTFORMER_STREAM_LC", "-3"}},
         {100, -3, 1, 20, 150, 50}},
    };
    for (const Case& c : cases) {
        std::vector<std::unique_ptr<ScopedEnv>> cleared;
        // A null value stands for an unset variable. All names are cleared before the case sets
        // its own, and set is declared after cleared so that it is destroyed first.
        for (const char* name : kStreamVars) cleared.push_back(std::make_unique<ScopedEnv>(name, nullptr));
        std::vector<std::unique_ptr<ScopedEnv>> set;
        for (const auto& [name, value] : c.env) set.push_back(std::make_unique<ScopedEnv>(name, value));
        const sf::SortformerStreamParams p = sf::resolve_stream_params(c.hp, c.preset);
        EXPECT_EQ(six(p), c.want) << c.what;
        EXPECT_EQ(p.spkcache_sil_frames_per_spk, 3) << c.what;
        EXPECT_EQ(p.max_index, 99999) << c.what;
        // No key, preset or variable reaches the fixed-window fields, so they must keep their
        // default of 0.
        EXPECT_EQ(p.first_chunk_frames + p.pre_encode_cache_frames + p.drop_extra_pre_encoded, 0) << c.what;
    }
}

TEST(SortformerStreamParams, Validation) {
    struct Case {
        const char* what;
        // The lambdas capture nothing and so convert to a plain function pointer. Each one edits a
        // fresh default object, in which lc and rc are 1; that alone makes the case with only
        // first_chunk_frames set invalid.
        void (*edit)(sf::SortformerStreamParams&);
        ravlin_status want;
    };
    const std::vector<Case> cases = {
        {"defaults", [](sf::SortformerStreamParams&) {}, RAVLIN_OK},
        {"no context", [](sf::SortformerStreamParams& p) { p.lc = p.rc = 0; }, RAVLIN_OK},
        {"chunk_len 0", [](sf::SortformerStreamParams& p) { p.chunk_len = 0; }, 1},
        {"negative lc", [](sf::SortformerStreamParams& p) { p.lc = -1; }, 1},
        {"negative rc", [](sf::SortformerStreamParams& p) { p.rc = -2; }, 1},
        {"negative fifo_len", [](sf::SortformerStreamParams& p) { p.fifo_len = -1; }, 1},
        {"negative spkcache_len", [](sf::SortformerStreamParams& p) { p.spkcache_len = -188; }, 1},
        {"fixed window", [](sf::SortformerStreamParams& p) { p.lc = p.rc = 0, p.first_chunk_frames = 9; }, RAVLIN_OK},
        {"fixed window with context", [](sf::SortformerStreamParams& p) { p.first_chunk_frames = 9; }, 1},
        {"negative window cache", [](sf::SortformerStreamParams& p) { p.pre_encode_cache_frames = -1; }, 1},
        {"negative drop", [](sf::SortformerStreamParams& p) { p.drop_extra_pre_encoded = -1; }, 1},
    };
    for (const Case& c : cases) {
        sf::SortformerStreamParams p;
        c.edit(p);
        EXPECT_EQ(sf::validate_stream_params(p), c.want) << c.what;
    }
}

namespace {

// One step of a stream whose chunks all have `core` frames between one left and
// one right context frame; speaker 0 is active in every third frame, the other
// frames are silence. Embedding row = {absolute encoder frame, 1}.
struct Steps {
    static constexpr int32_t kSpk = 4, kD = 2;
    sf::SortformerStreamState st;
    int32_t frame = 0;

    // The active speaker rotates: frames 0, 3, 6 and 9 belong to speakers 0, 1, 2 and 3, and frame
    // 12 to speaker 0 again. In other frames the four values of 0.02 add up to 0.08, below the
    // silence threshold of 0.2. Frame -1, the left context of the first step, has remainder -1 and
    // is silent too.
    std::vector<float> row_preds(int32_t f) const {
        std::vector<float> p(kSpk, 0.02f);
        if (f % 3 == 0) p[f % 12 / 3] = 0.9f;
        return p;
    }
    void step(const sf::SortformerStreamParams& prm, int32_t core) {
        std::vector<float> embs, preds;
        // Covers core + 2 rows, from one frame before the core to one after it. The predictions of
        // the chunk below have to use the same range, or rows and embeddings would no longer
        // match.
        for (int32_t i = -1; i <= core; ++i) {
            embs.push_back(float(frame + i));
            embs.push_back(1.0f);
        }
        // The step's predictions of the cache and FIFO rows, then the chunk's.
        for (int32_t r = 0; r < st.spkcache_frames + st.fifo_frames; ++r) {
            // Frame 1 is a silent one, so the rows before the chunk carry no speech. Their count
            // comes from the state as the previous step left it, so they must be built before the
            // update call.
            const std::vector<float> p = row_preds(1);
            preds.insert(preds.end(), p.begin(), p.end());
        }
        for (int32_t i = -1; i <= core; ++i) {
            const std::vector<float> p = row_preds(frame + i);
            preds.insert(preds.end(), p.begin(), p.end());
        }
        sf::streaming_update_sync(st, prm, kSpk, kD, embs, core + 2, preds, 0, 1, 1);
        // Advances by the core alone, so neighbouring steps overlap: the last core frame of one
        // step is the left context of the next.
        frame += core;
    }
};

}  // namespace

TEST(SortformerCache, FirstCompressionWhenTheCacheFirstExceedsItsLength) {
    sf::SortformerStreamParams p;  // chunk 188, fifo_len 0, cache 188, period 188
    Steps s;
    struct After {
        int32_t cache_rows, compressions;
        bool preds_kept;
    };
    // The first step fills the cache to exactly 188 rows, which does not exceed the limit. The
    // second brings it to 188 + 188 = 376 rows and forces the first compression; from then on each
    // step compresses once, and predictions are kept beside the rows.
    const std::vector<After> want = {{188, 0, false}, {188, 1, true}, {188, 2, true}, {188, 3, true}};
    for (size_t k = 0; k < want.size(); ++k) {
        s.step(p, 188);
        EXPECT_EQ(s.st.spkcache_frames, want[k].cache_rows) << k;
        EXPECT_EQ(s.st.spkcache.size(), size_t(want[k].cache_rows) * Steps::kD) << k;
        EXPECT_EQ(s.st.compress_count, want[k].compressions) << k;
        EXPECT_EQ(s.st.spkcache_preds_ready, want[k].preds_kept) << k;
        EXPECT_EQ(s.st.spkcache_preds.size(), want[k].preds_kept ? 188u * Steps::kSpk : 0u) << k;
        EXPECT_EQ(s.st.fifo_frames, 0) << k;
    }
    // Every core frame comes out once, in order, with its own step's predictions.
    ASSERT_EQ(s.st.out_frames, 4 * 188);
    ASSERT_EQ(s.st.out_preds.size(), size_t(4 * 188 * Steps::kSpk));
    for (int32_t f = 0; f < 4 * 188; ++f)
        ASSERT_EQ(std::vector<float>(s.st.out_preds.begin() + f * Steps::kSpk, s.st.out_preds.begin() + (f + 1) * Steps::kSpk),
                  s.row_preds(f))
            << f;
    // Two of three frames are silent: their mean embedding {mean frame, 1} fills the 12 silence slots.
    EXPECT_EQ(s.st.n_sil_frames, 4 * 188 - (4 * 188 + 2) / 3);
    ASSERT_EQ(s.st.mean_sil_emb.size(), 2u);
    EXPECT_EQ(s.st.mean_sil_emb[1], 1.0f);
    int silence_slots = 0;
    for (int32_t j = 0; j < 188; ++j) {
        const float* e = s.st.spkcache.data() + j * 2;
        // Exact comparison works because the silent frame numbers sum to 188251, and divided by
        // 501 that gives about 375.75. A speech row holds a whole number and cannot be mistaken
        // for the mean.
        if (e[0] == s.st.mean_sil_emb[0] && e[1] == 1.0f) {
            ++silence_slots;
            for (int k = 0; k < Steps::kSpk; ++k) EXPECT_EQ(s.st.spkcache_preds[j * Steps::kSpk + k], 0.0f);
        } else {
            EXPECT_EQ(int32_t(e[0]) % 3, 0) << "only speech frames stay";
        }
    }
    // Three silence frames per speaker times 4 speakers.
    EXPECT_EQ(silence_slots, 12);
}

TEST(SortformerCache, FifoZeroMovesEveryCoreStraightIntoTheCache) {
    // With fifo_len 0 the update period must make no difference, whether it is zero, equal to the
    // first core or far longer.
    for (const int32_t period : {0, 5, 188}) {
        sf::SortformerStreamParams p;
        p.spkcache_update_period = period;
        Steps s;
        s.step(p, 5);
        EXPECT_EQ(s.st.spkcache_frames, 5) << period;
        EXPECT_EQ(s.st.fifo_frames, 0) << period;
        // Frames 0 to 4, each followed by its constant 1. The context frames -1 and 5 were in the
        // input and must not appear.
        EXPECT_EQ(s.st.spkcache, (std::vector<float>{0, 1, 1, 1, 2, 1, 3, 1, 4, 1})) << period;
        s.step(p, 3);
        EXPECT_EQ(s.st.spkcache_frames, 8) << period;
        EXPECT_EQ(s.st.out_frames, 8) << period;
    }
}

TEST(SortformerCache, CompressionDumpsWhenAsked) {
    TempDir dir;
    // Both variables are in place before the block runs, so that debug::init and the compression
    // find them.
    ScopedEnv dump_dir("RAVLIN_DUMP_DIR", dir.path().c_str());
    ScopedEnv dump("RAVLIN_SORTFORMER_COMPRESS_DUMP", "1");
    RAVLIN_IN_FRESH_PROCESS([&] {
        testing::internal::CaptureStderr();
        ASSERT_TRUE(ravlin::debug::init());
        testing::internal::GetCapturedStderr();
        sf::SortformerStreamParams p;
        // Small enough that both steps compress: the first has 188 rows for 10 places, the second
        // 10 + 188. That gives the dump numbers 000 and 001, and 002 must not exist.
        p.spkcache_len = 10;
        Steps s;
        s.step(p, 188);
        s.step(p, 188);
        EXPECT_EQ(s.st.compress_count, 2);
        for (const char* name : {"input_preds", "frame_idx", "is_disabled", "spkcache_preds"})
            for (const char* n : {"000", "001"}) {
                const std::filesystem::path f = dir.path() / ("compress." + std::string(n) + "." + name + ".json");
                EXPECT_TRUE(std::filesystem::exists(f)) << f;
            }
        std::ifstream in(dir.path() / "compress.001.spkcache_preds.json");
        const std::string json((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_NE(json.find("\"stage\": \"compress\""), std::string::npos);
        // Ten cache rows by four speakers, the size after compression and not that of the input.
        EXPECT_NE(json.find("\"shape\": [10, 4]"), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "compress.002.frame_idx.json"));
    });
}
