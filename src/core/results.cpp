// Result getters of the last run and of the last batch.
#include <cstring>
#include <vector>

#include "core/model.h"
#include "base/records.h"
#include "core/session.h"
#include "ravlin.h"

namespace {

using Result = ravlin::RecognitionResult;

// The single result when it shows anything: a finished run, or stream text.
const Result* single(const ravlin_session* s) {
    // Stream text counts even before a run has finished. The session itself is returned, since it
    // derives from the result type and holds the single result in its own fields.
    if (!s || !(s->has_result || s->stream.has_text == 1)) return nullptr;
    return s;
}

// The result of utterance i; without a batch list index 0 is the single result.
// Null when the entry does not exist or holds no result.
const Result* utterance(const ravlin_session* s, int32_t i) {
    // The sign is tested first because a negative index would turn into a huge size_t in the casts
    // below.
    if (!s || i < 0) return nullptr;
    // Unlike single(), this asks for has_result alone, so stream text by itself is not visible
    // through the batch getters.
    if (s->batch_results.empty()) return i == 0 && s->has_result ? s : nullptr;
    if (static_cast<size_t>(i) >= s->batch_results.size()) return nullptr;
    const auto& r = s->batch_results[static_cast<size_t>(i)];
    return r.has_result ? &r : nullptr;
}

// Never returns null. The pointer refers to the string inside the result, so it is valid only as
// long as that string is neither changed nor destroyed.
const char* text_or_empty(const Result* r, std::string Result::*field) { return r ? (r->*field).c_str() : ""; }

// The member pointer lets one function serve segments, words, tokens and speaker segments; a null
// result counts as 0.
template <typename List>
int32_t count(const Result* r, List Result::*field) {
    return r ? static_cast<int32_t>((r->*field).size()) : 0;
}

// Checks the record, zeroes it after its size and, when entry `j` exists,
// fills it. An entry that does not exist is status 1.
template <typename Rec, typename List, typename Fill>
ravlin_status get_entry(const Result* r, List Result::*field, int32_t j, Rec* out, uint64_t min_size, Fill&& fill) {
    // The record is checked before anything is written, so a rejected one returns here whether or
    // not the entry exists.
    if (ravlin_status st = ravlin::check_result(out, min_size); st != RAVLIN_OK) return st;
    Rec rec{};
    // Null result, negative index and index past the end are all treated alike: with 3 entries, j
    // = 3 leaves rec zeroed.
    const bool exists = r && j >= 0 && static_cast<size_t>(j) < (r->*field).size();
    if (exists) fill((r->*field)[static_cast<size_t>(j)], rec);
    // Written even when the entry is missing, so the caller finds zeros instead of values from an
    // earlier call, along with the error status.
    ravlin::write_result(out, rec, min_size);
    return exists ? RAVLIN_OK : RAVLIN_ERR_INVALID_ARGUMENT;
}

ravlin_status segment(const Result* r, int32_t j, ravlin_segment* out) {
    return get_entry(r, &Result::segments, j, out, 48, [](const Result::SegmentEntry& e, ravlin_segment& o) {
        o.t0_ms = e.t0_ms;
        o.t1_ms = e.t1_ms;
        o.first_word = e.first_word;
        o.n_words = e.n_words;
        o.first_token = e.first_token;
        o.n_tokens = e.n_tokens;
        // Borrowed from the entry, not copied: the caller must not free it, and must copy the text
        // to keep it beyond the life of this result. The same holds for words and tokens.
        o.text = e.text.c_str();
        o.speaker_id = e.speaker;
    });
}

ravlin_status word(const Result* r, int32_t j, ravlin_word* out) {
    return get_entry(r, &Result::words, j, out, 48, [](const Result::WordEntry& e, ravlin_word& o) {
        o.t0_ms = e.t0_ms;
        o.t1_ms = e.t1_ms;
        o.segment = e.segment;
        o.first_token = e.first_token;
        o.n_tokens = e.n_tokens;
        o.text = e.text.c_str();
    });
}

ravlin_status token(const Result* r, int32_t j, ravlin_token* out) {
    return get_entry(r, &Result::tokens, j, out, 48, [](const Result::TokenEntry& e, ravlin_token& o) {
        o.id = e.id;
        o.p = e.p;
        o.t0_ms = e.t0_ms;
        o.t1_ms = e.t1_ms;
        o.segment = e.segment;
        o.word = e.word;
        o.text = e.text.c_str();
    });
}

ravlin_status speaker_segment(const Result* r, int32_t j, ravlin_speaker_segment* out) {
    // These entries carry no text, so the record holds no pointer into the session.
    return get_entry(r, &Result::speaker_segments, j, out, 32,
                     [](const ravlin::SpeakerSegmentEntry& e, ravlin_speaker_segment& o) {
                         o.t0_ms = e.t0_ms;
                         o.t1_ms = e.t1_ms;
                         o.speaker_id = e.speaker;
                         o.p = e.p;
                     });
}

ravlin_status fill_timings(const ravlin_session* s, int64_t mel, int64_t enc, int64_t dec, ravlin_timings* out) {
    ravlin_timings t{};
    // Load time belongs to the model, so each utterance of a batch reports the same value; a
    // session without a model reports 0.
    t.load_ms = s->model ? static_cast<float>(s->model->load_time_us / 1000.0) : 0.0f;
    // Stage times are kept in whole microseconds; dividing by 1000.0 keeps the fraction, so 1500
    // becomes 1.5 ms.
    t.mel_ms = static_cast<float>(mel / 1000.0);
    t.encode_ms = static_cast<float>(enc / 1000.0);
    t.decode_ms = static_cast<float>(dec / 1000.0);
    return ravlin::write_result(out, t, sizeof(ravlin_timings));
}

}  // namespace

extern "C" {

// The getters from here to ravlin_get_timings read the single result. Without one, texts are
// empty, counts are 0 and records come back zeroed with an error status.
const char* ravlin_full_text(const ravlin_session* s) { return text_or_empty(single(s), &Result::text); }
const char* ravlin_raw_text(const ravlin_session* s) { return text_or_empty(single(s), &Result::raw_text); }
const char* ravlin_detected_language(const ravlin_session* s) {
    return text_or_empty(single(s), &Result::detected_language);
}
// 0 is also the answer when there is no result, so this value alone does not tell the two cases
// apart.
int32_t ravlin_returned_timestamp_kind(const ravlin_session* s) {
    const Result* r = single(s);
    return r ? r->returned_timestamps : 0;
}
int32_t ravlin_n_segments(const ravlin_session* s) { return count(single(s), &Result::segments); }
int32_t ravlin_n_words(const ravlin_session* s) { return count(single(s), &Result::words); }
int32_t ravlin_n_tokens(const ravlin_session* s) { return count(single(s), &Result::tokens); }
int32_t ravlin_n_speaker_segments(const ravlin_session* s) { return count(single(s), &Result::speaker_segments); }

// A null session needs no check here: single() turns it into a null result, which get_entry
// reports as a missing entry.
ravlin_status ravlin_get_segment(const ravlin_session* s, int32_t i, ravlin_segment* out) {
    return segment(single(s), i, out);
}
ravlin_status ravlin_get_word(const ravlin_session* s, int32_t i, ravlin_word* out) { return word(single(s), i, out); }
ravlin_status ravlin_get_token(const ravlin_session* s, int32_t i, ravlin_token* out) {
    return token(single(s), i, out);
}
ravlin_status ravlin_get_speaker_segment(const ravlin_session* s, int32_t i, ravlin_speaker_segment* out) {
    return speaker_segment(single(s), i, out);
}

ravlin_status ravlin_get_timings(const ravlin_session* s, ravlin_timings* out) {
    if (!s || !out) return RAVLIN_ERR_INVALID_ARGUMENT;
    // The caller must set struct_size before the call, since it is read here before anything is
    // written.
    if (out->struct_size < sizeof(ravlin_timings)) return RAVLIN_ERR_STRUCT_SIZE;
    // There is no has_result test, so the session's current counters are reported whether or not a
    // run has finished.
    return fill_timings(s, s->mel_us, s->encode_us, s->decode_us, out);
}

int32_t ravlin_batch_n_results(const ravlin_session* s) {
    if (!s) return 0;
    // A single run looks like a batch of one, so callers can loop over the batch getters in either
    // case.
    if (s->batch_results.empty()) return s->has_result ? 1 : 0;
    // Counts every entry, including those without a result; ravlin_batch_status tells how each one
    // ended.
    return static_cast<int32_t>(s->batch_results.size());
}

ravlin_status ravlin_batch_status(const ravlin_session* s, int32_t i) {
    if (!s || i < 0) return RAVLIN_ERR_INVALID_ARGUMENT;
    if (s->batch_results.empty()) return i == 0 && s->has_result ? RAVLIN_OK : RAVLIN_ERR_INVALID_ARGUMENT;
    if (static_cast<size_t>(i) >= s->batch_results.size()) return RAVLIN_ERR_INVALID_ARGUMENT;
    // Reads the entry directly instead of through utterance(), which would hide an entry that has
    // no result and with it the status explaining why.
    return s->batch_results[static_cast<size_t>(i)].status;
}

// An empty string can mean a bad index, an entry without a result or a result with no text; the
// status getter separates the first two from a finished utterance.
const char* ravlin_batch_full_text(const ravlin_session* s, int32_t i) {
    return text_or_empty(utterance(s, i), &Result::text);
}
const char* ravlin_batch_raw_text(const ravlin_session* s, int32_t i) {
    return text_or_empty(utterance(s, i), &Result::raw_text);
}
const char* ravlin_batch_detected_language(const ravlin_session* s, int32_t i) {
    return text_or_empty(utterance(s, i), &Result::detected_language);
}
int32_t ravlin_batch_returned_timestamp_kind(const ravlin_session* s, int32_t i) {
    const Result* r = utterance(s, i);
    return r ? r->returned_timestamps : 0;
}
int32_t ravlin_batch_n_segments(const ravlin_session* s, int32_t i) { return count(utterance(s, i), &Result::segments); }
int32_t ravlin_batch_n_words(const ravlin_session* s, int32_t i) { return count(utterance(s, i), &Result::words); }
int32_t ravlin_batch_n_tokens(const ravlin_session* s, int32_t i) { return count(utterance(s, i), &Result::tokens); }
int32_t ravlin_batch_n_speaker_segments(const ravlin_session* s, int32_t i) {
    return count(utterance(s, i), &Result::speaker_segments);
}

// Here i picks the utterance and j the entry inside it. If either does not exist, the outcome is
// the same: a zeroed record and an invalid-argument status.
ravlin_status ravlin_batch_get_segment(const ravlin_session* s, int32_t i, int32_t j, ravlin_segment* out) {
    return segment(utterance(s, i), j, out);
}
ravlin_status ravlin_batch_get_word(const ravlin_session* s, int32_t i, int32_t j, ravlin_word* out) {
    return word(utterance(s, i), j, out);
}
ravlin_status ravlin_batch_get_token(const ravlin_session* s, int32_t i, int32_t j, ravlin_token* out) {
    return token(utterance(s, i), j, out);
}
ravlin_status ravlin_batch_get_speaker_segment(const ravlin_session* s, int32_t i, int32_t j,
                                               ravlin_speaker_segment* out) {
    return speaker_segment(utterance(s, i), j, out);
}

ravlin_status ravlin_batch_get_timings(const ravlin_session* s, int32_t i, ravlin_timings* out) {
    if (!s || !out || i < 0) return RAVLIN_ERR_INVALID_ARGUMENT;
    if (out->struct_size < sizeof(ravlin_timings)) return RAVLIN_ERR_STRUCT_SIZE;
    // Without a batch list, index 0 falls back to the session's own times, the same values
    // ravlin_get_timings gives.
    if (s->batch_results.empty()) {
        if (i != 0) return RAVLIN_ERR_INVALID_ARGUMENT;
        return fill_timings(s, s->mel_us, s->encode_us, s->decode_us, out);
    }
    if (static_cast<size_t>(i) >= s->batch_results.size()) return RAVLIN_ERR_INVALID_ARGUMENT;
    const auto& r = s->batch_results[static_cast<size_t>(i)];
    // Stage times come from the entry while the load time still comes from the session's model. An
    // entry without a result is not refused here; its stored times are returned.
    return fill_timings(s, r.mel_us, r.encode_us, r.decode_us, out);
}

}  // extern "C"
