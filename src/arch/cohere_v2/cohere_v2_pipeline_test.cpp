// Cohere v2 runs through the C interface on the successor decoder, whose
// tokens are known whatever the audio: text, timestamps, the sequence cap,
// long-form pieces, abort and cache reuse; greedy decoding's stop rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "arch/cohere_v2/cohere_v2.h"
#include "core/seams/test_files.h"
#include "fixtures/cohere_v2_fixture.h"

namespace fx = ravlin::fixtures;
namespace cv = ravlin::cohere_v2;

namespace {

// The successor decoder spells this out in five tokens followed by end-of-text, so the expected
// text does not depend on the samples passed in. The cap and abort tests below expect prefixes of
// it: two tokens give "hello the", three give "hello the cat".
const std::string kText = "hello the cat sat.";

// A quiet sine of 16000 samples per second of audio. The tests count in hops of 32 samples:
// tone(0.5) is 8000 samples or 250 mel frames, and tone(0.02) is 320 samples or 10.
std::vector<float> tone(double seconds) {
    std::vector<float> s(static_cast<size_t>(seconds * 16000));
    for (size_t i = 0; i < s.size(); ++i) s[i] = 0.3f * static_cast<float>(std::sin(0.05 * double(i)));
    return s;
}

// The successor model loaded through the C interface, with one session.
class Fixture {
public:
    // Writes the model file, loads it and opens one session. Checks are EXPECT because gtest's
    // ASSERT macros return from the function, which a constructor does not allow; a failed load
    // therefore shows up as a failure here, and the test goes on. Zero for n_ctx means the model's
    // own length limit, and a kv_type of 2 selects the f16 cache.
    explicit Fixture(fx::CohereV2Geometry g = fx::cohere_v2_successor_geometry(), int32_t n_ctx = 0, int32_t kv_type = 0) {
        fx::GgufWriter w;
        fx::cohere_v2_gguf_model(w, g, {.edit = fx::cohere_v2_successor_edit(g, fx::cohere_v2_english_script(g))});
        const std::string path = dir_.file("m.gguf");
        w.write(path);
        // Set before the load so that its warnings are caught too. The callback holds the address
        // of the log member, so the fixture must stay where it is until the destructor detaches
        // it.
        ravlin_log_set(
            [](ravlin_log_level level, const char* msg, void* ud) {
                if (level >= RAVLIN_LOG_WARN) static_cast<std::vector<std::string>*>(ud)->push_back(msg);
            },
            &log);
        EXPECT_EQ(ravlin_model_load_file(path.c_str(), nullptr, &model_), RAVLIN_OK);
        ravlin_session_params sp;
        ravlin_session_params_init(&sp);
        sp.n_threads = 2;
        sp.n_ctx = n_ctx;
        sp.kv_type = kv_type;
        EXPECT_EQ(ravlin_session_init(model_, &sp, &session_), RAVLIN_OK);
    }
    // The callback goes first, since it points into this object, and the session is freed before
    // the model it was opened on.
    ~Fixture() {
        ravlin_log_set(nullptr, nullptr);
        ravlin_session_free(session_);
        ravlin_model_free(model_);
    }
    // A null language leaves the choice to the model through its auto token. The status is handed
    // back unchecked because many tests expect a failure.
    ravlin_status run(const std::vector<float>& pcm, int timestamps = RAVLIN_TIMESTAMPS_NONE,
                      const char* language = nullptr) {
        ravlin_run_params rp;
        ravlin_run_params_init(&rp);
        rp.timestamps = timestamps;
        rp.language = language;
        return ravlin_run(session_, pcm.data(), static_cast<int>(pcm.size()), &rp);
    }
    std::string text() const { return ravlin_full_text(session_); }
    int n_segments() const { return ravlin_n_segments(session_); }
    int n_words() const { return ravlin_n_words(session_); }
    ravlin_segment segment(int i) const {
        ravlin_segment seg;
        ravlin_segment_init(&seg);
        EXPECT_EQ(ravlin_get_segment(session_, i, &seg), RAVLIN_OK);
        return seg;
    }
    ravlin_word word(int i) const {
        ravlin_word w;
        ravlin_word_init(&w);
        EXPECT_EQ(ravlin_get_word(session_, i, &w), RAVLIN_OK);
        return w;
    }
    // The C handles are base types of the model's own classes; these casts let tests look at
    // hyperparameters, caches and flags that the C interface does not show.
    const cv::HParams& hp() const { return static_cast<const cv::CohereV2Model&>(*model_).hparams; }
    cv::CohereV2Session& s() const { return *static_cast<cv::CohereV2Session*>(session_); }
    ravlin_session* session() const { return session_; }

    std::vector<std::string> log;

private:
    ravlin::test_seams::TempDir dir_;
    ravlin_model* model_ = nullptr;
    ravlin_session* session_ = nullptr;
};

}  // namespace

TEST(CohereV2Run, DecodesTheScriptedText) {
    // The same text must come out of both cache types and from both an automatic and a named
    // language. The type is checked on the cache itself, as the text alone could not tell f32 from
    // f16.
    const struct {
        const char* name;
        int32_t kv_type;
        const char* language;
    } cases[] = {{"f32 cache, auto", 0, nullptr}, {"f16 cache, en", 2, "en"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture r(fx::cohere_v2_successor_geometry(), 0, c.kv_type);
        ASSERT_EQ(r.run(tone(1.0), RAVLIN_TIMESTAMPS_NONE, c.language), RAVLIN_OK);
        EXPECT_EQ(r.text(), kText);
        EXPECT_EQ(r.n_segments(), 1);
        // Without timestamps fill_result publishes the whole text as one segment and adds no
        // words.
        EXPECT_EQ(r.n_words(), 0);
        ASSERT_EQ(r.s().kv_caches.size(), 1u);
        EXPECT_EQ(r.s().kv_caches[0]->type, c.kv_type == 2 ? GGML_TYPE_F16 : GGML_TYPE_F32);
    }
}

TEST(CohereV2Run, WordTimestampsLieInsideTheSegment) {
    Fixture r;
    ASSERT_EQ(r.run(tone(1.0), RAVLIN_TIMESTAMPS_WORD), RAVLIN_OK);
    EXPECT_EQ(r.text(), kText);
    ASSERT_EQ(r.n_segments(), 1);
    const int64_t end = r.segment(0).t1_ms;
    EXPECT_EQ(end, 1000);  // 500 frames of 2 ms
    const std::vector<std::string> words = {"hello", "the", "cat", "sat."};
    ASSERT_EQ(r.n_words(), static_cast<int>(words.size())) << testing::PrintToString(r.log);
    // Starts may repeat but must not go backwards. An end is compared with its own start and the
    // segment end, not with the next word's start, so touching or overlapping neighbours pass.
    int64_t prev = 0;
    for (int i = 0; i < static_cast<int>(words.size()); ++i) {
        EXPECT_EQ(std::string(r.word(i).text), words[size_t(i)]);
        const int64_t t0 = r.word(i).t0_ms, t1 = r.word(i).t1_ms;
        EXPECT_LE(prev, t0);
        EXPECT_LE(t0, t1);
        EXPECT_LE(t1, end);
        prev = t0;
    }
}

TEST(CohereV2Run, SequenceCapTruncatesAndKeepsTheText) {
    // The prompt is 3 tokens; a cap of 5 leaves room for two.
    Fixture r(fx::cohere_v2_successor_geometry(), 5);
    // Truncation is a status that comes with a result: finish_run publishes the text before it
    // returns the code, so both can be checked after one call.
    EXPECT_EQ(r.run(tone(0.5)), RAVLIN_ERR_OUTPUT_TRUNCATED);
    EXPECT_EQ(r.text(), "hello the");
    EXPECT_TRUE(r.s().truncated);
}

TEST(CohereV2Run, LongAudioIsDecodedPieceByPiece) {
    fx::CohereV2Geometry g = fx::cohere_v2_successor_geometry();
    // The single-pass limit is 1.0 - 0.25 = 0.75 s, so 2 s of audio goes long form. Each cut is
    // looked for in the last 0.25 s of a piece, that is between 12000 and 16000 samples after its
    // start.
    g.chunk_max_clip_s = 1.0f;
    g.chunk_overlap_s = 0.25f;
    Fixture r(g);
    ASSERT_EQ(r.run(tone(2.0), RAVLIN_TIMESTAMPS_SEGMENT), RAVLIN_OK);
    const int n = r.n_segments();
    ASSERT_GE(n, 2);
    std::string joined;
    for (int i = 0; i < n; ++i) joined += (i ? " " : "") + kText;
    EXPECT_EQ(r.text(), joined);
    EXPECT_EQ(r.segment(0).t0_ms, 0);
    // Segment times are built from running mel frame counts, so each piece must start exactly
    // where the last one ended. The final 2000 ms, or 1000 frames of 2 ms, is reached only if no
    // cut leaves part of a 32-sample hop behind.
    for (int i = 1; i < n; ++i)
        EXPECT_EQ(r.segment(i).t0_ms, r.segment(i - 1).t1_ms);
    EXPECT_EQ(r.segment(n - 1).t1_ms, 2000);
}

TEST(CohereV2Run, AbortDuringTheDecodeKeepsThePartialText) {
    Fixture r;
    // Polls: run, before the piece, then before every step; the third step stops.
    int calls = 0;
    // Polls 1 and 2 are the run and the piece. The first token is there before any step is polled,
    // polls 3 and 4 let two more through, and poll 5 stops the decode, which leaves three tokens.
    ravlin_set_abort_callback(
        r.session(), [](void* ud) { return ++*static_cast<int*>(ud) >= 5; }, &calls);
    EXPECT_EQ(r.run(tone(0.5)), RAVLIN_ERR_ABORTED);
    EXPECT_TRUE(r.s().aborted);
    EXPECT_EQ(r.text(), "hello the cat");
}

TEST(CohereV2Run, CachesAreReusedWhenTheSizesMatch) {
    Fixture r;
    ASSERT_EQ(r.run(tone(0.5)), RAVLIN_OK);
    // The buffer is compared rather than the text, because a cache allocated afresh would give the
    // same transcript.
    const ggml_backend_buffer_t first = r.s().kv_caches.at(0)->buffer;
    ASSERT_EQ(r.run(tone(0.5)), RAVLIN_OK);
    EXPECT_EQ(r.s().kv_caches.at(0)->buffer, first);
    ASSERT_EQ(r.run(tone(0.75)), RAVLIN_OK);  // another encoder length: a new cache
    EXPECT_EQ(r.text(), kText);
    // 0.75 s is 12000 samples, or 375 mel frames, and the cache must have the encoder length these
    // subsample to.
    EXPECT_EQ(r.s().kv_caches.at(0)->n_enc, cv::subsample_length(375, r.hp()));
}

TEST(CohereV2Run, RefusesAudioTooShortForTheEncoder) {
    Fixture r;
    // 40 samples hold one whole hop of 32, while check_piece_length asks for two, or 64. The
    // second call covers an empty vector, whose data pointer may be null.
    EXPECT_EQ(r.run(std::vector<float>(40, 0.1f)), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(r.run(std::vector<float>(), RAVLIN_TIMESTAMPS_NONE), RAVLIN_ERR_INVALID_ARGUMENT);
}

// The span starts at 64 and doubles until it covers the need, then is held to n_ctx. A need of 300
// goes 64, 128, 256, 512; with n_ctx 400 it stops at 400, and with n_ctx 40 even the first span is
// cut to 40.
TEST(CohereV2Decode, StaticSpanDoublesFromSixtyFour) {
    const struct {
        int32_t need, n_ctx, span;
    } cases[] = {{1, 1024, 64}, {64, 1024, 64}, {65, 1024, 128}, {300, 1024, 512}, {300, 400, 400}, {5, 40, 40}};
    for (const auto& c : cases) EXPECT_EQ(cv::static_span(c.need, c.n_ctx), c.span) << c.need << " " << c.n_ctx;
}

TEST(CohereV2Run, RefusalsBeforeTheRunKeepThePreviousResult) {
    Fixture r;
    ASSERT_EQ(r.run(tone(0.5)), RAVLIN_OK);
    ravlin_run_params rp;
    ravlin_run_params_init(&rp);
    const std::vector<float> pcm = tone(0.5);
    // cv::run is called directly, so the checks on a zero count and on null samples are the
    // model's own and not those of the C entry point.
    EXPECT_EQ(cv::run(r.session(), pcm.data(), 0, rp), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(cv::run(r.session(), nullptr, 100, rp), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(r.text(), kText);
    // This callback stops at the very first poll, before any piece has run. The aborted flag is
    // set, yet the text of the earlier run stays readable.
    ravlin_set_abort_callback(r.session(), [](void*) { return true; }, nullptr);
    EXPECT_EQ(cv::run(r.session(), pcm.data(), static_cast<int>(pcm.size()), rp), RAVLIN_ERR_ABORTED);
    EXPECT_TRUE(r.s().aborted);
    EXPECT_EQ(r.text(), kText);
}

TEST(CohereV2Decode, StopRulesPerStream) {
    Fixture r;
    cv::CohereV2Model& model = static_cast<cv::CohereV2Model&>(*r.s().model);
    const fx::CohereV2Vocab& v = fx::cohere_v2_successor_geometry().vocab;
    const int32_t sot = v.id("<|startoftranscript|>"), verbatim = v.id("<|verbatim|>");
    // The English script needs six places after the prompt: five tokens and the end-of-text. With
    // room 5 all the text is there, but the stream counts as truncated because the end was never
    // seen; with room 6 it ends properly. For Japanese the end comes at once, so there are no
    // tokens and no truncation.
    const struct {
        const char* language;
        int32_t room;  // n_ctx minus the prompt
        size_t tokens;
        bool ended, truncated;
    } cases[] = {{"<|en|>", 1, 1, false, true},
                 {"<|en|>", 5, 5, false, true},
                 {"<|en|>", 6, 5, true, false},
                 {"<|ja|>", 6, 0, true, false}};
    // Three streams of different encoder lengths decode together.
    std::vector<cv::Encoded> enc(3);
    // Valid lengths are 3, 5 and 7 frames, so the streams cannot share one shape. Random encoder
    // output will do, as this decoder's tokens do not depend on it, and every stream is held to
    // the same expectation.
    for (size_t s = 0; s < enc.size(); ++s) {
        enc[s].n_enc_valid = static_cast<int32_t>(3 + 2 * s);
        enc[s].enc_out = fx::random_floats(size_t(enc[s].n_enc_valid) * size_t(model.hparams.dec_d_model), 5u + s);
    }
    const std::vector<const cv::Encoded*> pieces = {&enc[0], &enc[1], &enc[2]};
    for (const auto& c : cases) {
        for (const bool f16 : {false, true}) {
            SCOPED_TRACE(std::string(c.language) + " room " + std::to_string(c.room) + (f16 ? " f16" : " f32"));
            cv::RunConfig config;
            config.prompt_ids = {sot, verbatim, v.id(c.language)};
            // The cap counts the three prompt tokens as well, so room 6 is passed as 9.
            const cv::DecodeRequest request{&config, 3 + c.room, f16, 0, false};
            std::vector<cv::StreamOut> out;
            ASSERT_EQ(cv::decode_streams(r.s(), model, pieces, request, out), RAVLIN_OK);
            ASSERT_EQ(out.size(), 3u);
            for (size_t s = 0; s < out.size(); ++s) {
                EXPECT_EQ(out[s].tokens.size(), c.tokens) << s;
                EXPECT_EQ(out[s].ended, c.ended) << s;
                EXPECT_EQ(out[s].truncated, c.truncated) << s;
                // Each stream keeps a cache of its own, sized to its own encoder length and not to
                // the longest in the group.
                EXPECT_EQ(r.s().kv_caches[s]->n_enc, enc[s].n_enc_valid);
            }
            // Only the cases with all five tokens can be compared with the full sentence; stream
            // 2, the longest, stands for the group.
            if (c.tokens == 5) {
                EXPECT_EQ(model.text.decode(out[2].tokens.data(), out[2].tokens.size()), "hello the cat sat.");
            }
        }
    }
    // No room after the prompt: refused before any graph.
    cv::RunConfig config;
    config.prompt_ids = {sot, verbatim, v.id("<|en|>")};
    std::vector<cv::StreamOut> out;
    // A cap of 3 is used up by the prompt. The call is refused, but the output list still gets one
    // entry per stream.
    EXPECT_EQ(cv::decode_streams(r.s(), model, pieces, {&config, 3, false, 0, false}, out), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(out.size(), 3u);
}

// ---- Batch runs -------------------------------------------------------------------------

namespace {

// What a caller reads of one result: status, text, segments and words.
struct Entry {
    std::string text;
    int64_t t0_ms = 0, t1_ms = 0;
    bool operator==(const Entry&) const = default;
};
struct Outcome {
    ravlin_status status = RAVLIN_OK;
    std::string text;
    std::vector<Entry> segments, words;
    bool operator==(const Outcome&) const = default;
};
// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of Outcome. It
// prints list sizes only; two outcomes that differ just in a time will look the same in the
// failure message.
void PrintTo(const Outcome& o, std::ostream* os) {
    *os << "status " << o.status << " \"" << o.text << "\" " << o.segments.size() << " segments " << o.words.size()
        << " words";
}

// The current result after a single run.
Outcome current(const Fixture& r, ravlin_status status) {
    // The texts are copied into strings, so an outcome stays valid when the same session runs
    // again.
    Outcome o{status, r.text(), {}, {}};
    for (int i = 0; i < r.n_segments(); ++i) o.segments.push_back({r.segment(i).text, r.segment(i).t0_ms, r.segment(i).t1_ms});
    for (int i = 0; i < r.n_words(); ++i) o.words.push_back({r.word(i).text, r.word(i).t0_ms, r.word(i).t1_ms});
    return o;
}

// Result `index` of the last batch.
Outcome batched(const Fixture& r, int index) {
    ravlin_session* s = r.session();
    Outcome o{ravlin_batch_status(s, index), ravlin_batch_full_text(s, index), {}, {}};
    for (int i = 0; i < ravlin_batch_n_segments(s, index); ++i) {
        ravlin_segment seg;
        ravlin_segment_init(&seg);
        EXPECT_EQ(ravlin_batch_get_segment(s, index, i, &seg), RAVLIN_OK);
        o.segments.push_back({seg.text, seg.t0_ms, seg.t1_ms});
    }
    for (int i = 0; i < ravlin_batch_n_words(s, index); ++i) {
        ravlin_word w;
        ravlin_word_init(&w);
        EXPECT_EQ(ravlin_batch_get_word(s, index, i, &w), RAVLIN_OK);
        o.words.push_back({w.text, w.t0_ms, w.t1_ms});
    }
    return o;
}

// Entries missing from the null list count as false, so most callers pass an empty one. A null
// utterance keeps its sample count, which gives the batch a null pointer with a nonzero length.
ravlin_status run_batch(Fixture& r, const std::vector<std::vector<float>>& audio, const std::vector<bool>& null,
                        int timestamps, const char* language = nullptr) {
    std::vector<const float*> pcm;
    std::vector<int> n;
    for (size_t i = 0; i < audio.size(); ++i) {
        pcm.push_back(i < null.size() && null[i] ? nullptr : audio[i].data());
        n.push_back(static_cast<int>(audio[i].size()));
    }
    ravlin_run_params rp;
    ravlin_run_params_init(&rp);
    rp.timestamps = timestamps;
    rp.language = language;
    return ravlin_run_batch(r.session(), pcm.data(), n.data(), static_cast<int>(pcm.size()), &rp);
}

// Pieces of at most 1 s, so audio above 0.75 s takes the long-form path.
fx::CohereV2Geometry short_clip_geometry() {
    fx::CohereV2Geometry g = fx::cohere_v2_successor_geometry();
    g.chunk_max_clip_s = 1.0f;
    g.chunk_overlap_s = 0.25f;
    return g;
}

}  // namespace

TEST(CohereV2Batch, EachUtteranceGetsItsSingleRunResult) {
    // A long utterance first, then short ones around one without samples.
    const std::vector<std::vector<float>> audio = {tone(2.0), tone(0.5), tone(0.5), tone(0.75)};
    const std::vector<bool> null = {false, false, true, false};
    for (const int ts : {RAVLIN_TIMESTAMPS_NONE, RAVLIN_TIMESTAMPS_SEGMENT, RAVLIN_TIMESTAMPS_WORD}) {
        SCOPED_TRACE("timestamps " + std::to_string(ts));
        Fixture r(short_clip_geometry());
        std::vector<Outcome> single;
        for (size_t i = 0; i < audio.size(); ++i) {
            // The single run stands in for the null utterance with an empty vector; both forms
            // must be refused with the same status.
            const std::vector<float> none;
            const ravlin_status st = r.run(null[i] ? none : audio[i], ts);
            single.push_back(current(r, st));
        }
        ASSERT_EQ(single[2].status, RAVLIN_ERR_INVALID_ARGUMENT);
        // A refused single run can leave the previous utterance's text readable, whereas a batch
        // result belongs to one utterance alone. The expected outcome is therefore replaced by an
        // empty one.
        single[2] = Outcome{RAVLIN_ERR_INVALID_ARGUMENT, "", {}, {}};

        ASSERT_EQ(run_batch(r, audio, null, ts), RAVLIN_OK);
        ASSERT_EQ(ravlin_batch_n_results(r.session()), 4);
        // With a hop of 32 samples at 16 kHz this is 2 ms, and since times are frame counts times
        // this value, each must divide by it evenly.
        const int64_t frame = cv::frame_ms(r.hp());
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE("utterance " + std::to_string(i));
            const Outcome b = batched(r, i);
            EXPECT_EQ(b, single[size_t(i)]);
            for (const auto* list : {&b.segments, &b.words})
                for (const Entry& e : *list) {
                    EXPECT_EQ(e.t0_ms % frame, 0);
                    EXPECT_EQ(e.t1_ms % frame, 0);
                }
        }
        // Without timestamps the pieces are joined into one segment, so the split can be seen only
        // in the other two modes.
        if (ts != RAVLIN_TIMESTAMPS_NONE) {
            EXPECT_GE(single[0].segments.size(), 2u);  // the long one went piece by piece
        }
        if (ts == RAVLIN_TIMESTAMPS_WORD) {
            EXPECT_EQ(single[1].words.size(), 4u);
        }
        // The single-result accessors show utterance 0.
        EXPECT_EQ(r.text(), single[0].text);
        EXPECT_FALSE(r.s().truncated);
    }
}

TEST(CohereV2Batch, TruncatedUtterancesWarnAndTheBatchSucceeds) {
    Fixture r(short_clip_geometry(), 5);  // a 3-token prompt leaves room for two
    const std::vector<std::vector<float>> audio = {tone(0.5), tone(2.0), tone(0.5)};
    // The batch call reports success although every utterance was cut short; truncation is told
    // per utterance through its own status.
    ASSERT_EQ(run_batch(r, audio, {}, RAVLIN_TIMESTAMPS_SEGMENT), RAVLIN_OK);
    ASSERT_EQ(ravlin_batch_n_results(r.session()), 3);
    // Utterance 1 is long form and joins the text of several pieces, so only its status is
    // checked, further down.
    for (int i : {0, 2}) {
        EXPECT_EQ(ravlin_batch_status(r.session(), i), RAVLIN_ERR_OUTPUT_TRUNCATED) << i;
        EXPECT_EQ(std::string(ravlin_batch_full_text(r.session(), i)), "hello the") << i;
        // std::find compares whole strings, so the utterance number, the cap and the wording all
        // have to match.
        const std::string warning =
            "cohere_v2: utterance " + std::to_string(i) + " truncated at the 5-token sequence cap before end-of-text";
        EXPECT_NE(std::find(r.log.begin(), r.log.end(), warning), r.log.end()) << testing::PrintToString(r.log);
    }
    EXPECT_EQ(ravlin_batch_status(r.session(), 1), RAVLIN_ERR_OUTPUT_TRUNCATED);
    EXPECT_TRUE(r.s().truncated);
}

TEST(CohereV2Batch, AbortPublishesTheFinishedPrefix) {
    // Polls: one before each short encode, one before each of the five steps of
    // the shared decode, one before the long utterance, then the long one's own.
    const std::vector<float> shrt = tone(0.5), lng = tone(2.0);
    // With two short utterances, polls 1 and 2 are their encodes, 3 to 7 the shared steps, 8 comes
    // before the long one and 9 is its own first. Stopping at 5 is thus the third step and leaves
    // three tokens. With one short utterance everything moves down by one, so poll 8 is already
    // inside the long one.
    const struct {
        const char* name;
        std::vector<std::vector<float>> audio;
        int abort_at;
        ravlin_status status0;
        const char* text0;
    } cases[] = {
        {"before the first encode", {shrt, lng, shrt}, 1, RAVLIN_ERR_ABORTED, ""},
        {"at the third step", {shrt, lng, shrt}, 5, RAVLIN_ERR_ABORTED, "hello the cat"},
        {"before the long utterance", {shrt, lng, shrt}, 8, RAVLIN_OK, "hello the cat sat."},
        {"inside the long utterance", {shrt, lng, shrt}, 9, RAVLIN_OK, "hello the cat sat."},
        // The short one finished, but the long one before it did not.
        {"inside a long first utterance", {lng, shrt}, 8, RAVLIN_ERR_ABORTED, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture r(short_clip_geometry());
        struct Poll {
            int calls = 0, at = 0;
        } poll{0, c.abort_at};
        ravlin_set_abort_callback(
            r.session(),
            [](void* ud) {
                auto* p = static_cast<Poll*>(ud);
                // It keeps answering true once the chosen poll is reached, so a later poll cannot
                // start the work again.
                return ++p->calls >= p->at;
            },
            &poll);
        EXPECT_EQ(run_batch(r, c.audio, {}, RAVLIN_TIMESTAMPS_NONE), RAVLIN_ERR_ABORTED);
        const int n = static_cast<int>(c.audio.size());
        ASSERT_EQ(ravlin_batch_n_results(r.session()), n);
        EXPECT_EQ(ravlin_batch_status(r.session(), 0), c.status0);
        EXPECT_EQ(std::string(ravlin_batch_full_text(r.session(), 0)), c.text0);
        // Later utterances, finished or not, are the caller's aborted fill.
        for (int i = 1; i < n; ++i) {
            EXPECT_EQ(ravlin_batch_status(r.session(), i), RAVLIN_ERR_ABORTED) << i;
            EXPECT_EQ(std::string(ravlin_batch_full_text(r.session(), i)), "") << i;
        }
    }
}
TEST(CohereV2Batch, AFailedAlignmentKeepsTheTextAndSegment) {
    // 320 samples: 10 mel frames, 3 encoder frames for the 4 words' CTC labels.
    const std::string warning =
        "cohere_v2: word alignment of piece 0 failed (3 frames are too few for 4 CTC labels with 0 adjacent "
        "repeats); its words are missing";
    // 10 mel frames of 2 ms end the segment at 20 ms. The status stays OK and the word list is
    // empty, because a failed alignment costs only the words.
    const Outcome expected{RAVLIN_OK, kText, {{kText, 0, 20}}, {}};
    for (const bool batch : {false, true}) {
        SCOPED_TRACE(batch ? "batch" : "single run");
        Fixture r;
        Outcome got;
        if (batch) {
            ASSERT_EQ(run_batch(r, {tone(0.5), tone(0.02)}, {}, RAVLIN_TIMESTAMPS_WORD), RAVLIN_OK);
            got = batched(r, 1);
            EXPECT_EQ(ravlin_batch_n_words(r.session(), 0), 4);  // the other utterance keeps its words
        } else {
            got = current(r, r.run(tone(0.02), RAVLIN_TIMESTAMPS_WORD));
        }
        EXPECT_EQ(got, expected);
        // The piece number in the warning is 0 in both forms, as it counts pieces within the
        // utterance and not utterances. It must appear exactly once.
        EXPECT_EQ(std::count(r.log.begin(), r.log.end(), warning), 1) << testing::PrintToString(r.log);
    }
}

TEST(CohereV2Batch, RefusalsPublishNothing) {
    const struct {
        const char* name;
        int32_t n_ctx;
        const char* language;
        ravlin_status status;
    } cases[] = {{"unsupported language", 0, "fr", RAVLIN_ERR_UNSUPPORTED_LANGUAGE},
                 {"no room after the prompt", 3, nullptr, RAVLIN_ERR_INVALID_ARGUMENT}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture r(short_clip_geometry(), c.n_ctx);
        EXPECT_EQ(run_batch(r, {tone(0.5), tone(2.0)}, {}, RAVLIN_TIMESTAMPS_NONE, c.language), c.status);
        EXPECT_EQ(ravlin_batch_n_results(r.session()), 0);
        EXPECT_EQ(r.n_segments(), 0);
    }
}
