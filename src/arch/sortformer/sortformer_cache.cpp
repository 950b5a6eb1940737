/*
 * Settles the settings of one stream and folds each chunk step into the speaker cache. Settings
 * are resolved first and are not checked on the way, so a caller has to validate the result before
 * it runs a stream with it. Updates and compressions build their cache rule from the settings they
 * are given and keep all results in the stream state, which the shared diarize_cache code
 * modifies.
 */
#include "arch/sortformer/sortformer_cache.h"

#include "base/env.h"

namespace ravlin::sortformer {
namespace {

int32_t at_least_one_or_188(int32_t v) { return v < 1 ? 188 : v; }

void apply(SortformerStreamParams& p, const SortformerPreset& row) {
    p.chunk_len = row.chunk_len;
    p.rc = row.rc;
    p.fifo_len = row.fifo_len;
    p.spkcache_update_period = row.spkcache_update_period;
    p.spkcache_len = row.spkcache_len;
}

}  // namespace

SortformerStreamParams resolve_stream_params(const SortformerHParams& hp, int32_t preset) {
    SortformerStreamParams p;
    p.chunk_len = at_least_one_or_188(hp.chunk_len);
    // Copied as stored, unlike the other lengths, because 0 is a usable value here: it means no
    // FIFO.
    p.fifo_len = hp.fifo_len;
    p.spkcache_len = at_least_one_or_188(hp.spkcache_len);
    p.spkcache_update_period = at_least_one_or_188(hp.spkcache_update_period);
    // The range test also guards the table index: preset 3 reads row 2, while 4 or -1 leaves the
    // model's values in place.
    if (preset >= 1 && preset <= 3) apply(p, k_presets[preset - 1]);
    if (const SortformerPreset* row = diarize_cache::find_named(k_presets, env::str("RAVLIN_SORTFORMER_STREAM_PRESET")))
        apply(p, *row);
    const struct {
        const char* name;
        int32_t* field;
    } overrides[] = {
        {"RAVLIN_SORTFORMER_STREAM_CHUNK_LEN", &p.chunk_len},
        {"RAVLIN_SORTFORMER_STREAM_FIFO_LEN", &p.fifo_len},
        {"RAVLIN_SORTFORMER_STREAM_SPKCACHE_LEN", &p.spkcache_len},
        {"RAVLIN_SORTFORMER_STREAM_UPDATE_PERIOD", &p.spkcache_update_period},
        {"RAVLIN_SORTFORMER_STREAM_RC", &p.rc},
        {"RAVLIN_SORTFORMER_STREAM_LC", &p.lc},
    };
    // Runs last and writes through the pointers into p, so a variable beats both kinds of preset.
    // A negative number gets through here and is left to validate_stream_params.
    for (const auto& o : overrides) env::int32_prefix(o.name, *o.field);
    return p;
}

diarize_cache::Rule cache_rule(const SortformerStreamParams& p) {
    diarize_cache::Rule r = diarize_cache::rule_from(p, diarize_cache::Topk::lowest_index_first);
    r.dump_env = "RAVLIN_SORTFORMER_COMPRESS_DUMP";
    r.frames_dump_name = "frame_idx";
    r.tag = "sortformer";
    return r;
}

ravlin_status validate_stream_params(const SortformerStreamParams& p) {
    if (const ravlin_status st = diarize_cache::check_lengths(p.chunk_len, p.lc, p.rc, cache_rule(p))) return st;
    if (p.first_chunk_frames < 0 || p.pre_encode_cache_frames < 0 || p.drop_extra_pre_encoded < 0)
        return RAVLIN_ERR_INVALID_ARGUMENT;
    // lc and rc default to 1, so the fixed-window mode needs both set to 0 explicitly.
    if (p.first_chunk_frames > 0 && (p.lc != 0 || p.rc != 0)) return RAVLIN_ERR_INVALID_ARGUMENT;
    return RAVLIN_OK;
}

void streaming_update_sync(SortformerStreamState& st, const SortformerStreamParams& p, int32_t n_spk, int32_t d,
                           const std::vector<float>& chunk_embs, int32_t n_chunk_frames, const std::vector<float>& preds,
                           int32_t /*seq_len*/, int32_t lc_frames, int32_t rc_frames) {
    const diarize_cache::SilenceMean sil{st.mean_sil_emb, st.n_sil_frames, p.sil_threshold};
    const diarize_cache::CoreRows core = diarize_cache::update(st, cache_rule(p), n_spk, d, chunk_embs, n_chunk_frames,
                                                               preds, lc_frames, rc_frames, &sil, st.mean_sil_emb);
    const int64_t width = n_spk > 0 ? n_spk : 0;
    // first_row counts rows of preds, not floats. With 188 cache rows, no FIFO and one left
    // context frame the core starts at row 189, which is float 756 for 4 speakers.
    const auto first = preds.begin() + core.first_row * width;
    st.out_preds.insert(st.out_preds.end(), first, first + core.frames * width);
    st.out_frames += core.frames;
}

void compress_spkcache(SortformerStreamState& st, const SortformerStreamParams& p, int32_t n_spk, int32_t d) {
    diarize_cache::compress(st, cache_rule(p), n_spk, d, st.mean_sil_emb);
}

}  // namespace ravlin::sortformer
