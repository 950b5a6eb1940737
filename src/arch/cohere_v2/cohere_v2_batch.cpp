// Cohere v2 batch runs: the utterances that fit one pass are encoded one by
// one and decoded together as streams; long ones then run one by one.
#include <chrono>
#include <string>
#include <vector>

#include "arch/cohere_v2/cohere_v2.h"
#include "base/log.h"
#include "core/session.h"
#include "runtime/debug_dump.h"

namespace ravlin::cohere_v2 {
namespace {

using Clock = std::chrono::steady_clock;
using ResultSet = ravlin_session::ResultSet;

// Working state of one batch call.
struct Batch {
    ravlin_session& session;
    std::vector<ResultSet> results;
    // An entry turns true once its slot in results holds a final outcome, and a rejected or failed
    // utterance counts as done too.
    std::vector<bool> done;
    // Kept apart from the session's own flag, which is reset before each long utterance; publish
    // writes the collected value back.
    bool any_truncated = false;

    // Length of the finished prefix. With done = {true, false, true} it returns 1, so the result
    // of utterance 2 is left out after an abort although it exists; list positions therefore keep
    // matching utterance indices.
    size_t first_not_done() const {
        size_t k = 0;
        while (k < done.size() && done[k]) ++k;
        return k;
    }

    // Results 0 .. k-1 into the session's list; the first of the list becomes
    // the session's current result.
    void publish(size_t k) {
        for (size_t i = 0; i < k && i < results.size(); ++i) session.batch_results.push_back(results[i]);
        if (!session.batch_results.empty())
            static_cast<RecognitionResult&>(session) =
                static_cast<const RecognitionResult&>(session.batch_results.front());
        session.truncated = any_truncated;
    }
};

}  // namespace

// Returns RAVLIN_OK even when single utterances failed, so callers must look at the status of each
// result. An abort, or a failure of the shared decode, is what ends the whole call with an error
// once the arguments and the configuration are accepted.
ravlin_status run_batch(ravlin_session* base, const float* const* pcm, const int* n_samples, int n_utterances,
                        const ravlin_run_params& params) {
    auto* session = static_cast<CohereV2Session*>(base);
    auto* model = session ? static_cast<CohereV2Model*>(session->model) : nullptr;
    if (n_utterances < 1 || !pcm || !n_samples || !session || !model || model->plan.backends.empty() || !model->mel)
        return RAVLIN_ERR_INVALID_ARGUMENT;
    const HParams& hp = model->hparams;
    debug::init();
    RunConfig config;
    RAVLIN_TRY(make_run_config(hp, session->n_ctx_cap, session->kv_type, &params, config));

    const size_t n = static_cast<size_t>(n_utterances);
    Batch b{*session, std::vector<ResultSet>(n), std::vector<bool>(n, false)};
    const ChunkerParams chunker = chunker_params(hp);
    std::vector<size_t> single;
    for (size_t i = 0; i < n; ++i) {
        // The sign check has to come before the casts to uint64_t below, where a negative count
        // would turn into a huge length.
        if (!pcm[i] || n_samples[i] < 1) {
            b.results[i].status = RAVLIN_ERR_INVALID_ARGUMENT;
            // A bad entry fails alone and is marked done, so neither of the later loops touches
            // its null pointer.
            b.done[i] = true;
        } else if (fits_single_pass(static_cast<uint64_t>(n_samples[i]), chunker)) {
            // Utterances that do not fit are left with done false, which is how the last loop
            // finds them.
            single.push_back(i);
        }
    }

    // Single-pass utterances: every encoder output first, then one decode.
    std::vector<Encoded> encoded(n);
    std::vector<size_t> ok;
    for (size_t i : single) {
        if (session->should_abort()) {
            // No text exists yet at this stage, so an abort while encoding publishes none of this
            // call's results.
            b.publish(0);
            return RAVLIN_ERR_ABORTED;
        }
        // The options keep a bare pointer into this string, so it must live until encode_piece
        // returns.
        const std::string suffix = batch_dump_suffix(i);
        EncodeOptions options;
        options.with_word_heads = config.ts_kind == RAVLIN_TIMESTAMPS_WORD;
        options.dump_suffix = suffix.c_str();
        const ravlin_status st = encode_piece(*session, *model, pcm[i], static_cast<uint64_t>(n_samples[i]), options,
                                              encoded[i]);
        if (st == RAVLIN_OK) {
            ok.push_back(i);
        } else {
            // An encoder failure stays with its utterance; the others still go into the shared
            // decode.
            b.results[i].status = st;
            b.done[i] = true;
        }
    }
    ravlin_status decode_status = RAVLIN_OK;
    if (!ok.empty()) {
        std::vector<const Encoded*> pieces;
        // These pointers stay valid because encoded got its full size of n up front and is not
        // resized before the decode and the alignment are over.
        for (size_t i : ok) pieces.push_back(&encoded[i]);
        std::vector<StreamOut> out;
        const DecodeRequest request{&config, config.n_ctx, config.kv_f16, 0, false};
        const Clock::time_point t0 = Clock::now();
        decode_status = decode_streams(*session, *model, pieces, request, out);
        const int64_t total_us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
        // The streams share one decode, so its time is split evenly: 900000 us over 3 utterances
        // gives 300000 us each. The division is safe from zero because ok is not empty here.
        const int64_t share_us = total_us / static_cast<int64_t>(ok.size());
        // out may be shorter than ok. An utterance without an entry keeps done false, so after an
        // abort the published prefix stops before it.
        for (size_t j = 0; j < ok.size() && j < out.size(); ++j) {
            const size_t i = ok[j];
            const Encoded& enc = encoded[i];
            PieceResult piece;
            piece.n_frames = enc.n_valid;
            piece.text = model->text.decode(out[j].tokens.data(), out[j].tokens.size());
            piece.truncated = out[j].truncated;
            if (decode_status == RAVLIN_OK && config.ts_kind == RAVLIN_TIMESTAMPS_WORD) {
                align_piece(*model, config, enc, false, piece);
                if (!piece.align_error.empty())
                    log_msg(RAVLIN_LOG_WARN, "%s: word alignment of piece %zu failed (%s); its words are missing",
                            k_tag, size_t{0}, piece.align_error.c_str());
            }
            ResultSet& r = b.results[i];
            fill_result(r, {piece}, config, hp);
            r.mel_us = enc.mel_us;
            r.encode_us = enc.encode_us;
            r.decode_us = share_us;
            if (decode_status == RAVLIN_OK && piece.truncated) {
                log_msg(RAVLIN_LOG_WARN, "%s: utterance %d truncated at the %d-token sequence cap before end-of-text",
                        k_tag, static_cast<int>(i), config.n_ctx);
                b.any_truncated = true;
                r.status = RAVLIN_ERR_OUTPUT_TRUNCATED;
            } else if (decode_status == RAVLIN_OK || decode_status == RAVLIN_ERR_ABORTED) {
                // After an abort the text decoded so far is kept under the aborted status, while
                // any other failure below withdraws the result through has_result.
                r.status = decode_status;
            } else {
                r.status = decode_status;
                r.has_result = false;
            }
            b.done[i] = true;
        }
        // Alignment was the last reader of the encoder outputs, so they are released before the
        // long utterances need memory.
        encoded.clear();
    }
    if (decode_status == RAVLIN_ERR_ABORTED) {
        b.publish(b.first_not_done());
        return RAVLIN_ERR_ABORTED;
    }
    if (decode_status != RAVLIN_OK) {
        b.publish(0);
        return decode_status;
    }

    // The long utterances, one by one. An aborted one counts as unfinished, so
    // the published prefix ends before it.
    for (size_t i = 0; i < n; ++i) {
        if (b.done[i]) continue;
        if (session->should_abort()) {
            b.publish(b.first_not_done());
            return RAVLIN_ERR_ABORTED;
        }
        // Clears what the previous utterance left, so that has_result after the run speaks for
        // this one alone.
        session->clear_result();
        session->truncated = session->repetition = false;
        const ravlin_status st =
            ravlin_one(*session, *model, pcm[i], static_cast<uint64_t>(n_samples[i]), config, false);
        if (st == RAVLIN_ERR_ABORTED) {
            b.publish(b.first_not_done());
            return RAVLIN_ERR_ABORTED;
        }
        if (st == RAVLIN_ERR_OUTPUT_TRUNCATED) b.any_truncated = true;
        // A run can fail and still leave a usable result, for example one cut at the token cap; it
        // is then captured together with its status.
        if (st == RAVLIN_OK || session->has_result)
            b.results[i] = session->capture_result(st);
        else
            b.results[i].status = st;
        b.done[i] = true;
    }
    // Drops the last long utterance's result first, since publish then makes the first list entry
    // the current one.
    session->clear_result();
    b.publish(n);
    return RAVLIN_OK;
}

}  // namespace ravlin::cohere_v2
