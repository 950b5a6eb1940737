/*
 * Turns decoder logits into tokens and finished window tokens into timed text segments. For each
 * step, the timestamp rules write -inf over entries that may not come next, and a token is then
 * picked greedily or by weighted random draw; the rules must run before the pick, because the
 * pickers look only at the logits. The log-probability of a greedy pick can be summed on a worker
 * thread while the caller goes on, and that sum is complete only after waiting for it. Once a
 * window is decoded, its tokens are cut into segments at adjacent timestamp pairs, which also
 * settles how far the audio position moves. A compression ratio over the token bytes measures how
 * repetitive the output is.
 */
#include "arch/whisper/whisper_decode.h"

#include "base/vec_math.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

namespace ravlin::whisper {
namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

bool finite(float v) { return std::isfinite(v); }

// Sum of exp(x * scale - m) over the finite entries (exp and sum in double).
double sum_exp(const float* x, size_t n, float m, float scale) {
    // One buffer per thread, because the GreedyLogprobs worker can be in here at the same time as
    // the thread that feeds it.
    thread_local std::vector<float> scratch;
    return vec::sum_exp_shifted(x, n, m, scale, scratch);
}

// Sets [from, to) to -inf. The range is clamped to the row and may be empty or reversed, so
// callers can pass computed limits without checking them first.
void forbid(std::vector<float>& logits, int64_t from, int64_t to) {
    from = std::max<int64_t>(from, 0);
    to = std::min<int64_t>(to, static_cast<int64_t>(logits.size()));
    if (from < to) std::fill(logits.begin() + from, logits.begin() + to, kNegInf);
}

bool is_ts(int32_t id, int first_ts, int64_t n_vocab) { return id >= first_ts && id < n_vocab; }

// Maximum over [from, to), ignoring NaN; -inf when empty.
float max_over(const std::vector<float>& v, size_t from, size_t to) {
    return from < to ? vec::max_ignoring_nan(v.data() + from, to - from) : kNegInf;
}

// log(sum(exp(l - m))) + m over the finite entries, -inf when nothing is finite.
float log_sum_exp(const std::vector<float>& v, size_t from, size_t to, float m) {
    // With no finite maximum there is nothing to shift by: exp(l - m) would turn into NaN or zero
    // terms.
    if (!finite(m)) return kNegInf;
    const double s = sum_exp(v.data() + from, to - from, m, 1.0f);
    if (s <= 0.0) return kNegInf;
    return m + static_cast<float>(std::log(s));
}

// Eight 32-bit lanes each, as GCC/Clang vector extensions. Comparing two F8 gives an I8 with -1 in
// the lanes that hold and 0 elsewhere, which the ternaries and the OR of hits below rely on.
typedef float F8 __attribute__((vector_size(32)));
typedef int32_t I8 __attribute__((vector_size(32)));

// In one pass over a row of logits: the largest entry ignoring NaN (infinities
// count) and the largest finite entry (-inf when there is none).
struct Peaks {
    float any = kNegInf;
    float finite = kNegInf;
};
Peaks peaks(const float* x, size_t n) {
    F8 m, f;
    for (int k = 0; k < 8; ++k) m[k] = f[k] = kNegInf;
    const F8 none = m;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        F8 v;
        I8 bits;
        // memcpy loads the lanes without requiring x + i to be aligned to 32 bytes, and reads the
        // float bits without breaking aliasing rules.
        std::memcpy(&v, x + i, sizeof v);
        std::memcpy(&bits, x + i, sizeof bits);
        m = v > m ? v : m;  // NaN compares false
        // An exponent with all bits set means infinity or NaN. Those lanes become -inf, which can
        // never raise the finite maximum.
        const F8 fv = (bits & 0x7f800000) != 0x7f800000 ? v : none;
        f = fv > f ? fv : f;
    }
    Peaks p;
    // Folds the eight lane maxima into one; the scalar loop after it takes the last n % 8 entries.
    for (int k = 0; k < 8; ++k) {
        p.any = m[k] > p.any ? m[k] : p.any;
        p.finite = f[k] > p.finite ? f[k] : p.finite;
    }
    for (; i < n; ++i) {
        p.any = x[i] > p.any ? x[i] : p.any;
        if (finite(x[i])) p.finite = x[i] > p.finite ? x[i] : p.finite;
    }
    return p;
}

// First index of an entry equal to m, n when there is none.
size_t first_equal(const float* x, size_t n, float m) {
    size_t i = 0;
    F8 mv;
    for (int k = 0; k < 8; ++k) mv[k] = m;
    for (; i + 32 <= n; i += 32) {
        F8 a, b, c, d;
        std::memcpy(&a, x + i, sizeof a);
        std::memcpy(&b, x + i + 8, sizeof b);
        std::memcpy(&c, x + i + 16, sizeof c);
        std::memcpy(&d, x + i + 24, sizeof d);
        // The wide loop only finds the block of 32 that holds a match. It stops without advancing
        // i, so the scalar loop rescans that block and returns the lowest index, which makes ties
        // go to the smaller token id.
        const I8 hit = (a == mv) | (b == mv) | (c == mv) | (d == mv);
        int any = 0;
        for (int k = 0; k < 8; ++k) any |= hit[k];
        if (any) break;
    }
    for (; i < n; ++i)
        if (x[i] == m) return i;
    return n;
}

// First index of the largest entry of a row whose peaks are p; NaN never wins
// (a NaN at index 0 stays).
int argmax(const std::vector<float>& v, const Peaks& p) {
    // Comparisons with NaN are false, so a plain scan starting at index 0 would never leave a NaN
    // there; this keeps that result.
    if (v.empty() || std::isnan(v[0])) return 0;
    const size_t i = first_equal(v.data(), v.size(), p.any);
    return i < v.size() ? static_cast<int>(i) : 0;
}

int argmax(const std::vector<float>& v) { return argmax(v, peaks(v.data(), v.size())); }

float max_finite(const std::vector<float>& v) { return peaks(v.data(), v.size()).finite; }

std::string trim(std::string s) {
    const char* ws = " \t\n\r";
    const size_t a = s.find_first_not_of(ws);
    if (a == std::string::npos) return {};
    const size_t b = s.find_last_not_of(ws);
    return s.substr(a, b - a + 1);
}

// Text of tokens [a, b) with timestamps and ids from 50257 up left out. The remaining ids are
// decoded in one call, and a range without text gives an empty string, which callers use to drop
// the segment.
std::string segment_text(const std::vector<int32_t>& tokens, size_t a, size_t b, const Tokenizer& tok, int first_ts,
                         int64_t n_vocab) {
    if (a >= b) return {};
    std::vector<int32_t> kept;
    for (size_t i = a; i < b && i < tokens.size(); ++i) {
        const int32_t id = tokens[i];
        if (id >= 0 && id < 50257 && !is_ts(id, first_ts, n_vocab)) kept.push_back(id);
    }
    if (kept.empty()) return {};
    return trim(tok.decode(kept.data(), static_cast<int>(kept.size())));
}

}  // namespace

// Converts a time limit to a count of 0.02 s timestamp steps, so 1.0 s gives 50. Negative or
// non-finite input gives -1, which the timestamp rules read as no limit.
int max_initial_timestamp_index(float seconds) {
    if (!std::isfinite(seconds) || seconds < 0.0f) return -1;
    return static_cast<int>(std::floor(static_cast<double>(seconds) / 0.02));
}

// Edits logits in place given the tokens sampled so far in this window. The order matters: the
// final probability comparison must see only the timestamps that the earlier steps left possible.
void apply_whisper_timestamp_rules(std::vector<float>& logits, const std::vector<int32_t>& tokens, bool timestamps,
                                   int no_ts, int first_ts, int64_t n_vocab, int eot, int max_initial) {
    if (!timestamps) return;
    n_vocab = std::min<int64_t>(n_vocab, static_cast<int64_t>(logits.size()));
    if (no_ts >= 0 && no_ts < n_vocab) logits[static_cast<size_t>(no_ts)] = kNegInf;

    const bool last_ts = !tokens.empty() && is_ts(tokens.back(), first_ts, n_vocab);
    // Fewer than two tokens count as a timestamp before the last one, so a single opening
    // timestamp must be followed by text and not by another timestamp.
    const bool penult_ts = tokens.size() < 2 || is_ts(tokens[tokens.size() - 2], first_ts, n_vocab);
    // After a pair of timestamps, no third may follow. After text and one timestamp, ordinary text
    // is blocked, leaving a second timestamp to complete the pair, or end-of-text, since eot
    // itself lies outside the forbidden range.
    if (last_ts) {
        if (penult_ts)
            forbid(logits, first_ts, n_vocab);
        else
            forbid(logits, 0, std::min<int64_t>(eot, n_vocab));
    }
    for (auto it = tokens.rbegin(); it != tokens.rend(); ++it) {
        if (!is_ts(*it, first_ts, n_vocab)) continue;
        // Time may not run backwards from the newest timestamp. If that one just ended some text,
        // its value may repeat to open the next segment: after "<|2.00|>" the next may be 2.00
        // again. If text has followed it, the next must be later, 2.02 at the earliest.
        int64_t limit = (last_ts && !penult_ts) ? *it : *it + 1;
        forbid(logits, first_ts, std::min<int64_t>(limit, n_vocab));
        break;
    }
    // The first token must be a timestamp, and at most max_initial steps in: with 50, "<|1.00|>"
    // is still allowed and "<|1.02|>" is not.
    if (tokens.empty()) {
        forbid(logits, 0, first_ts);
        if (max_initial >= 0 && first_ts + max_initial + 1 < n_vocab) forbid(logits, first_ts + max_initial + 1, n_vocab);
    }
    // If the timestamps together are more probable than the best single other token, a timestamp
    // is forced. Raw logits suffice, because the softmax normaliser is the same on both sides. Two
    // timestamps at 2.0 have a combined mass of about 2.69, so they beat a text token at 2.5
    // although its own logit is higher.
    if (first_ts < n_vocab && first_ts > 0) {
        const size_t t0 = static_cast<size_t>(first_ts), v = static_cast<size_t>(n_vocab);
        const float mass = log_sum_exp(logits, t0, v, max_over(logits, t0, v));
        if (mass > max_over(logits, 0, t0)) forbid(logits, 0, first_ts);
    }
}

// Also hands back the largest finite logit, so greedy_logprob can use it as its shift without
// scanning the row again.
int greedy_argmax(const std::vector<float>& logits, float& peak) {
    const Peaks p = peaks(logits.data(), logits.size());
    peak = p.finite;
    return argmax(logits, p);
}

// Log-softmax at id. Subtracting the peak before exponentiating keeps the sum from overflowing. id
// is not range-checked and must index the row; peak must come from the same row.
float greedy_logprob(const std::vector<float>& logits, int id, float peak) {
    if (!finite(peak) || logits.empty()) return kNegInf;
    const double s = sum_exp(logits.data(), logits.size(), peak, 1.0f);
    return s > 0.0 ? logits[static_cast<size_t>(id)] - (peak + static_cast<float>(std::log(s))) : kNegInf;
}

int sample_argmax_and_logprob(const std::vector<float>& logits, float& logprob) {
    float peak = kNegInf;
    const int id = greedy_argmax(logits, peak);
    logprob = greedy_logprob(logits, id, peak);
    return id;
}

GreedyLogprobs::~GreedyLogprobs() {
    if (!thread_.joinable()) return;
    {
        // stop_ changes under the mutex so the worker cannot miss it between testing its condition
        // and going to sleep. A job already handed over is still finished before join returns, so
        // its sum target must outlive this object or an earlier wait().
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

// Queues one row for the worker, blocking while the previous one is in progress. The row is
// swapped, not copied: the caller gets back a buffer of equal size with stale contents and must
// refill it. *sum is written later from the worker, so it must stay alive and unread until wait()
// returns.
void GreedyLogprobs::add(std::vector<float>& row, int id, float peak, double* sum) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !busy_; });
    if (row_.size() != row.size()) row_.resize(row.size());
    row_.swap(row);
    id_ = id, peak_ = peak, sum_ = sum;
    busy_ = true;
    // The thread starts with the first row, so an object that never gets one has no thread to
    // join.
    if (!thread_.joinable()) thread_ = std::thread(&GreedyLogprobs::loop, this);
    lock.unlock();
    cv_.notify_all();
}

void GreedyLogprobs::wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !busy_; });
}

void GreedyLogprobs::loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        cv_.wait(lock, [&] { return busy_ || stop_; });
        if (!busy_) return;  // stopping with nothing left
        // While busy_ is set, add() does not touch the row, id, peak or sum pointer, so the worker
        // can compute without holding the lock.
        lock.unlock();
        const float lp = greedy_logprob(row_, id_, peak_);
        // The sum is updated and busy_ cleared under the lock, so a caller returning from wait()
        // sees the added value. Rows are handled one at a time, so additions happen in the order
        // they were queued.
        lock.lock();
        *sum_ += lp;
        busy_ = false;
        cv_.notify_all();
    }
}

// Draws an index with probability proportional to exp(logit / temperature). A temperature of 0 or
// less is greedy and leaves rng untouched, as does a row without finite logits, which gives 0.
int sample_from_logits(const std::vector<float>& logits, float temperature, std::mt19937& rng,
                       std::vector<double>* scratch) {
    if (temperature <= 0.0f) return argmax(logits);
    const float m = max_finite(logits);
    if (!finite(m)) return 0;
    std::vector<double> local;
    std::vector<double>& w = scratch ? *scratch : local;
    const size_t n = logits.size();
    if (w.size() < n) w.resize(n);
    // A reused scratch may be longer than the row and hold old weights. Only the first n are
    // cleared and used; non-finite logits then keep weight 0.
    std::fill(w.begin(), w.begin() + static_cast<long>(n), 0.0);
    double total = 0.0;
    for (size_t i = 0; i < n; ++i)
        if (finite(logits[i])) total += (w[i] = std::exp(static_cast<double>((logits[i] - m) / temperature)));
    if (total <= 0.0) return argmax(logits);
    // Two 32-bit draws, low half first, form one 64-bit fraction. Every sampled token thus uses up
    // exactly two draws, and changing their number or order would change the output for a given
    // seed.
    const uint64_t a = rng(), b = rng();
    const double u = (static_cast<double>(a) + static_cast<double>(b) * 4294967296.0) * 0x1p-64;
    const double target = total * u;
    double run = 0.0;
    for (size_t i = 0; i < n; ++i) {
        run += w[i];
        // With weights 1, 0.5, 0.5 and u = 0.6 the target is 1.2, and the running sum first passes
        // it at index 1. The strict comparison keeps a zero weight at the front from being chosen
        // when u is 0.
        if (run > target) return static_cast<int>(i);
    }
    return static_cast<int>(n) - 1;
}

float logprob_of_token_hf(const std::vector<float>& logits, int id, float temperature) {
    if (id < 0 || static_cast<size_t>(id) >= logits.size()) return kNegInf;
    const float scale = temperature > 0.0f ? temperature : 1.0f;
    // The maximum is taken over the scaled logits, since sum_exp scales each entry before it
    // subtracts m.
    float m = kNegInf;
    for (float l : logits) {
        const float x = l * scale;
        if (finite(x) && x > m) m = x;
    }
    if (!finite(m)) return kNegInf;
    const double s = sum_exp(logits.data(), logits.size(), m, scale);
    if (s <= 0.0) return kNegInf;
    return scale * logits[static_cast<size_t>(id)] - (m + static_cast<float>(std::log(s)));
}

float compute_compression_ratio_hf(const std::vector<int32_t>& tokens, int64_t n_vocab) {
    if (tokens.empty()) return 0.0f;
    // Bytes needed per token id: for 51865 entries, log2 is about 15.66, an eighth of that is
    // 1.96, so the width is 2. Ids are written low byte first, so 50257 becomes 0x51 0xC4.
    const int width = n_vocab >= 2 ? static_cast<int>(std::floor(std::log2(static_cast<double>(n_vocab)) * 0.125)) + 1 : 1;
    std::vector<uint8_t> bytes;
    bytes.reserve(tokens.size() * static_cast<size_t>(width));
    for (int32_t t : tokens)
        for (int k = 0; k < width; ++k) bytes.push_back(static_cast<uint8_t>(static_cast<uint32_t>(t) >> (8 * k)));
    // compressBound gives the worst-case size, so the output buffer cannot be too small; compress2
    // then replaces out_len with the real size.
    uLongf out_len = compressBound(static_cast<uLong>(bytes.size()));
    std::vector<uint8_t> out(out_len);
    if (compress2(out.data(), &out_len, bytes.data(), static_cast<uLong>(bytes.size()), Z_DEFAULT_COMPRESSION) != Z_OK ||
        out_len == 0)
        return 0.0f;
    return static_cast<float>(bytes.size()) / static_cast<float>(out_len);
}

// Cuts a window's tokens into segments and sets how many frames to advance. One timestamp step is
// 20 ms, or two frames. Slices collect the raw tokens of each segment even when timestamps is off
// or the text is empty; no tokens at all means skipping the whole window.
WhisperSegmentResult whisper_retrieve_segment(const std::vector<int32_t>& tokens, const Tokenizer& tok,
                                              int64_t offset_ms, int frames, bool timestamps, int first_ts,
                                              int64_t n_vocab) {
    WhisperSegmentResult r;
    r.seek_advance = frames;
    const size_t n = tokens.size();
    if (n == 0) return r;
    auto ts = [&](size_t i) { return is_ts(tokens[i], first_ts, n_vocab); };
    auto time_of = [&](int32_t t) { return offset_ms + static_cast<int64_t>(t - first_ts) * 20; };

    std::vector<size_t> cuts;
    // Each cut is the index of the second timestamp of an adjacent pair, where one segment ends
    // and the next begins.
    for (size_t i = 1; i < n; ++i)
        if (ts(i - 1) && ts(i)) cuts.push_back(i);
    const bool single_ending = n >= 2 && !ts(n - 2) && ts(n - 1);

    // With a lone closing timestamp, the tokens after the last pair form a complete segment and
    // the whole window is consumed. Otherwise the last cut moves one further to take in both
    // timestamps of the pair, and what follows is left for the next window. For 0.00 a 2.00 2.00
    // b, the cut at 3 becomes 4 and b is dropped here.
    if (!cuts.empty()) {
        if (single_ending)
            cuts.push_back(n);
        else
            cuts.back() += 1;
        size_t start = 0;
        for (size_t j = 0; j < cuts.size(); ++j) {
            const size_t c = cuts[j];
            if (start < c && ts(start)) {
                const bool final_cut = j + 1 == cuts.size();
                // The closing timestamp is normally the last token of the slice, but second to
                // last in the extended final slice.
                const size_t back = (final_cut && !single_ending) ? 2 : 1;
                if (c >= back) {
                    const size_t e = c - back;
                    if (e >= start && e < n && ts(e)) {
                        const int32_t a = tokens[start], b = tokens[e];
                        if (timestamps) {
                            std::string text = segment_text(tokens, start, c, tok, first_ts, n_vocab);
                            if (!text.empty()) {
                                const int64_t t0 = time_of(a);
                                r.segments.push_back({std::move(text), t0, b < a ? t0 : time_of(b)});
                            }
                        }
                        r.slices.emplace_back(tokens.begin() + static_cast<long>(start),
                                              tokens.begin() + static_cast<long>(std::min(c, n)));
                    }
                }
            }
            start = c;
        }
        if (!single_ending) {
            const size_t c = cuts.back();
            // Resumes at the last closed segment's end: in the example above that is 2.00, step
            // 100, so 200 frames.
            if (c > 1 && c - 2 < n && ts(c - 2)) r.seek_advance = (tokens[c - 2] - first_ts) * 2;
        }
        return r;
    }

    // Without a pair, everything is one segment from the window's start. It ends at the last
    // timestamp other than 0.00, or at the window's end: 3000 frames give 1500 steps, or 30000 ms.
    int64_t p = frames / 2;
    for (size_t i = n; i-- > 0;) {
        if (ts(i) && tokens[i] != first_ts) {
            p = tokens[i] - first_ts;
            break;
        }
    }
    if (timestamps) {
        std::string text = segment_text(tokens, 0, n, tok, first_ts, n_vocab);
        if (!text.empty()) r.segments.push_back({std::move(text), offset_ms, offset_ms + p * 20});
    }
    r.slices.push_back(tokens);
    return r;
}

// Renders tokens with timestamps written out, so first_ts + 75 becomes "<|1.50|>". Ids between
// timestamps are decoded together, because a character can be spread over several tokens.
std::string whisper_decode_raw(const Tokenizer& tok, const std::vector<int32_t>& tokens, int first_ts) {
    std::string out;
    std::vector<int32_t> pending;
    auto flush = [&] {
        if (!pending.empty()) out += tok.decode(pending.data(), static_cast<int>(pending.size()));
        pending.clear();
    };
    for (int32_t id : tokens) {
        if (id < first_ts) {
            pending.push_back(id);
            continue;
        }
        flush();
        char buf[32];
        std::snprintf(buf, sizeof buf, "<|%.2f|>", static_cast<double>(id - first_ts) * 0.02);
        out += buf;
    }
    flush();
    return out;
}

}  // namespace ravlin::whisper
