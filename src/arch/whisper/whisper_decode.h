// Stateless pieces of Whisper decoding: timestamp rules, greedy and sampled choice,
// compression ratio, segment retrieval and raw text.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ravlin.h"
#include "tokenizer/tokenizer.h"

namespace ravlin::whisper {

struct WhisperSegment {
    std::string text;
    int64_t start_ms = 0;
    int64_t end_ms = 0;
};

struct WhisperSegmentResult {
    std::vector<WhisperSegment> segments;
    std::vector<std::vector<int32_t>> slices;
    int32_t seek_advance = 0;  // mel frames
};

// Index of the latest allowed initial timestamp for `max_initial_timestamp`
// seconds, or -1 (no limit) when it is negative or not finite.
int max_initial_timestamp_index(float seconds);

void apply_whisper_timestamp_rules(std::vector<float>& logits, const std::vector<int32_t>& tokens, bool timestamps,
                                   int no_ts_id, int first_ts_id, int64_t n_vocab, int eot_id, int max_initial_index);
int sample_argmax_and_logprob(const std::vector<float>& logits, float& logprob);
// Its two halves: the id, with in `peak` the largest finite entry; then the
// log-probability of that id against that peak.
int greedy_argmax(const std::vector<float>& logits, float& peak);
float greedy_logprob(const std::vector<float>& logits, int id, float peak);

// Greedy log-probabilities summed on a second thread while the caller goes on
// (the next decoding step computes meanwhile); the sums are as
// sample_argmax_and_logprob's, added in the same order.
class GreedyLogprobs {
public:
    GreedyLogprobs() = default;
    GreedyLogprobs(const GreedyLogprobs&) = delete;
    GreedyLogprobs& operator=(const GreedyLogprobs&) = delete;
    ~GreedyLogprobs();
    // Takes `row` over, leaving a buffer of its size in its place, and adds the
    // log-probability of `id` against `peak` to `*sum`.
    void add(std::vector<float>& row, int id, float peak, double* sum);
    // Returns once every added log-probability is in its sum.
    void wait();

private:
    void loop();
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<float> row_;
    int id_ = 0;
    float peak_ = 0.0f;
    double* sum_ = nullptr;
    bool busy_ = false;
    bool stop_ = false;
};
int sample_from_logits(const std::vector<float>& logits, float temperature, std::mt19937& rng,
                       std::vector<double>* scratch);
float logprob_of_token_hf(const std::vector<float>& logits, int id, float temperature);
float compute_compression_ratio_hf(const std::vector<int32_t>& tokens, int64_t n_vocab);
WhisperSegmentResult whisper_retrieve_segment(const std::vector<int32_t>& tokens, const Tokenizer& tok,
                                              int64_t offset_ms, int frames, bool timestamps, int first_ts_id,
                                              int64_t n_vocab);
std::string whisper_decode_raw(const Tokenizer& tok, const std::vector<int32_t>& tokens, int first_ts_id);

}  // namespace ravlin::whisper
