// Speaker cache and FIFO of the chunked diarizers: the host-side memory that
// follows every chunk step, its compression by per-speaker scores, and the
// chunk windows of a chunked stream. Matrices are row-major, one row per
// encoder frame: embeddings have d columns, predictions n (speakers) columns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ravlin.h"

namespace ravlin::diarize_cache {

// How a compression picks its k best entries.
enum class Topk {
    lowest_index_first,  // higher value first, ties to the lower index, NaN below every number
    torch_cpu,           // the selection of aten_topk_indices
};

// Reads a reference selection for compression `compress_count` from directory
// `dir`: one frame entry and one disabled entry per slot; false when unreadable.
using ReferenceReader = bool (*)(const char* dir, int32_t compress_count, std::vector<int64_t>& frames,
                                 std::vector<int64_t>& disabled);

// The cache settings of one stream, and what differs between the families.
struct Rule {
    int32_t fifo_len = 0;
    int32_t spkcache_len = 0;
    int32_t spkcache_update_period = 0;
    int32_t sil_frames_per_spk = 0;
    float pred_score_threshold = 0.25f;
    float scores_boost_latest = 0.05f;
    float strong_boost_rate = 0.75f;
    float weak_boost_rate = 1.5f;
    float min_pos_scores_rate = 0.5f;
    int32_t max_index = 99999;
    Topk topk = Topk::lowest_index_first;
    // Re-take the cache predictions from every step until the first compression
    // (otherwise only the compressing step takes them).
    bool refresh_unready_preds = false;
    // Debug aids, active while tensor dumping is on: the variable that turns the
    // compression dumps on and the name of their frame list; the variable naming
    // a directory of reference selections, their reader, and the family tag of
    // the line that reports an unusable one.
    const char* dump_env = nullptr;
    const char* frames_dump_name = "frame_idx";
    const char* reference_env = nullptr;
    ReferenceReader read_reference = nullptr;
    const char* tag = "";
};

// The rule of a family's stream settings record, which names its cache and
// score fields as Rule does (spkcache_sil_frames_per_spk for the silence slots).
template <typename Params>
Rule rule_from(const Params& p, Topk topk) {
    Rule r;
    r.fifo_len = p.fifo_len;
    r.spkcache_len = p.spkcache_len;
    r.spkcache_update_period = p.spkcache_update_period;
    r.sil_frames_per_spk = p.spkcache_sil_frames_per_spk;
    r.pred_score_threshold = p.pred_score_threshold;
    r.scores_boost_latest = p.scores_boost_latest;
    r.strong_boost_rate = p.strong_boost_rate;
    r.weak_boost_rate = p.weak_boost_rate;
    r.min_pos_scores_rate = p.min_pos_scores_rate;
    r.max_index = p.max_index;
    r.topk = topk;
    return r;
}

// The memory of one stream. A new state is empty.
struct State {
    std::vector<float> spkcache;
    std::vector<float> spkcache_preds;
    int32_t spkcache_frames = 0;
    bool spkcache_preds_ready = false;
    std::vector<float> fifo;
    std::vector<float> fifo_preds;
    int32_t fifo_frames = 0;
    int32_t compress_count = 0;
    std::vector<float> out_preds;
    int64_t out_frames = 0;

    // Back to a new state, keeping the vectors' storage.
    void clear();
};

// Running mean of the embeddings of silent frames moved out of the FIFO: a
// frame is silent when its speaker probabilities sum to less than `threshold`.
struct SilenceMean {
    std::vector<float>& mean;
    int64_t& n_frames;
    float threshold;
};

// Per-speaker slot budget of a compression: per = L / n - silence slots.
struct Budget {
    int32_t per = 0;
    int32_t strong_k = 0;
    int32_t weak_k = 0;
    int32_t min_pos = 0;
};
Budget budget(const Rule& rule, int32_t n_speakers);

// Scores of n_rows cache rows (predictions p, n columns) before the boosts:
// ln(max(θ, p)) - ln(max(θ, 1-p)) + Σ_s' ln(max(θ, 1-p_s')) + ln 2, the sum taken as
// four strided partial sums ((A0 + A1) + A2) + A3; then the non-speech, overlap
// and recency rules. max(θ, NaN) is NaN.
std::vector<float> cache_scores(const std::vector<float>& preds, int32_t n_rows, int32_t n_speakers, const Rule& rule);

// Indices of the k largest values as PyTorch's CPU top-k (largest, unsorted)
// chooses them: NaN first, ties left as introselect (k <= m/64 the other way:
// heap selection) leaves them over (value, index) pairs in index order.
std::vector<int64_t> aten_topk_indices(const std::vector<double>& values, int64_t k);
// Indices of the k largest values, ties to the lower index, NaN last; in no order.
std::vector<int64_t> topk_lowest_index(const std::vector<double>& values, int64_t k);

// Adds scale × ln 2 to the k best scores of every speaker column (-∞ stays -∞).
void boost_topk_scores(std::vector<float>& scores, int32_t n_frames, int32_t n_speakers, int32_t k, float scale,
                       Topk topk);

// Shrinks the cache to spkcache_len rows; empty slots take `silence` (d floats;
// zeros where it is shorter) and zero predictions.
void compress(State& state, const Rule& rule, int32_t n_speakers, int32_t d, const std::vector<float>& silence);

// Folds one step into the memory. `preds` holds a row for every frame of the
// step's sequence [cache; FIFO; chunk] as it was when the step was built;
// `chunk_embs` the chunk's n_chunk rows, of which lc_frames at the front and
// rc_frames at the back are context and never enter the FIFO. With `sil`, the
// popped frames update its mean and compression fills empty slots with it;
// otherwise with `silence`. Returns where the chunk core's predictions are in preds.
struct CoreRows {
    int64_t first_row = 0;  // row of preds holding the chunk core's first frame
    int32_t frames = 0;
};
CoreRows update(State& state, const Rule& rule, int32_t n_speakers, int32_t d, const std::vector<float>& chunk_embs,
                int32_t n_chunk, const std::vector<float>& preds, int32_t lc_frames, int32_t rc_frames,
                const SilenceMean* sil, const std::vector<float>& silence);

// 0, or 1 when a chunk or cache length of a stream is unusable: chunk_len below
// 1, or a negative context, FIFO, cache, update or silence-slot length.
ravlin_status check_lengths(int32_t chunk_len, int32_t lc, int32_t rc, const Rule& rule);

// One chunk of a chunked stream in mel frames [start, end), its core ending at
// core_end, and its context in encoder frames at both ends.
struct Window {
    int64_t start = 0;
    int64_t core_end = 0;
    int64_t end = 0;
    int32_t lc_frames = 0;
    int32_t rc_frames = 0;
};
// The chunk whose core begins at mel frame `pos` (encoder frames of `sub` mel
// frames). Stream mode (limit < 0): false until `available` mel frames cover its
// right context. Recording mode (limit = the recording's mel frames): false once
// pos reaches the limit; the last chunk takes the right context that remains.
bool next_window(int64_t pos, int32_t chunk_len, int32_t lc, int32_t rc, int32_t sub, int64_t limit,
                 int64_t available, Window& w);

// The row of a constant preset table whose name equals `name` exactly, or null.
template <typename Row, size_t N>
const Row* find_named(const Row (&table)[N], const char* name) {
    if (!name) return nullptr;
    for (const Row& row : table)
        if (std::strcmp(row.name, name) == 0) return &row;
    return nullptr;
}

}  // namespace ravlin::diarize_cache
