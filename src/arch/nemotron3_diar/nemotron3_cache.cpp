/*
 * Turns the model's stored settings, a preset number and an environment variable into the settings
 * of one stream, and passes the cache work on to diarize_cache. cache_rule is the link between the
 * two: the length check and the state update both build their rule with it, so they work from the
 * same settings. The rule also carries read_reference, which loads a saved selection through the
 * NumPy reader at the end. That reader checks the header length and the extent against the file
 * size before it allocates memory for them.
 */
#include "arch/nemotron3_diar/nemotron3_cache.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "base/env.h"

namespace ravlin::nemotron3_diar {
namespace {

void apply_named_preset(StreamParams& p, const char* name) {
    // An unknown name leaves p as it was. A match replaces only the stream sizes, so lc and the
    // score settings keep the model's values.
    const StreamPreset* row = diarize_cache::find_named(k_presets, name);
    if (!row) return;
    p.chunk_len = row->chunk_len;
    p.rc = row->rc;
    p.fifo_len = row->fifo_len;
    p.spkcache_len = row->spkcache_len;
    p.spkcache_update_period = row->spkcache_update_period;
}

using File = std::unique_ptr<FILE, int (*)(FILE*)>;

bool read_exact(FILE* f, void* dst, size_t n) { return std::fread(dst, 1, n, f) == n; }

// The last byte is the most significant, so the loop runs backwards: bytes 2C 01 give 1, then 1 x
// 256 + 44 = 300.
uint64_t little_endian(const unsigned char* b, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | b[i];
    return v;
}

// The reference selection of one compression: "<dir>/compress.NNN.topk_indices.npy"
// and "<dir>/compress.NNN.is_disabled.npy".
bool read_reference(const char* dir, int32_t count, std::vector<int64_t>& frames, std::vector<int64_t>& disabled) {
    char middle[32];
    std::snprintf(middle, sizeof middle, "/compress.%03d.", count);
    const std::string base = std::string(dir) + middle;
    // Both files are needed; the second is not opened when the first fails.
    return read_npy_1d(base + "topk_indices.npy", frames) && read_npy_1d(base + "is_disabled.npy", disabled);
}

}  // namespace

bool preset_is_valid(int32_t preset) { return preset >= 0 && preset <= 4; }

StreamParams resolve_stream_params(const Nemotron3DiarHParams& hp, int32_t preset) {
    StreamParams p;
    p.chunk_len = hp.chunk_len;
    p.lc = 0;
    p.rc = hp.chunk_right_context;
    p.fifo_len = hp.fifo_len;
    p.spkcache_len = hp.spkcache_len;
    p.spkcache_update_period = hp.spkcache_update_period;
    p.spkcache_sil_frames_per_spk = hp.spkcache_sil_frames_per_spk;
    p.pred_score_threshold = hp.pred_score_threshold;
    p.scores_boost_latest = hp.scores_boost_latest;
    p.strong_boost_rate = hp.strong_boost_rate;
    p.weak_boost_rate = hp.weak_boost_rate;
    p.min_pos_scores_rate = hp.min_pos_scores_rate;
    p.max_index = hp.max_index;
    // Preset 2 takes row 1, "low_latency". Preset 0 and numbers out of range keep the model's
    // values without an error.
    if (preset >= 1 && preset <= 4) apply_named_preset(p, k_presets[preset - 1].name);
    // Applied last, so a known name wins over the numbered preset.
    if (const char* name = env::str("RAVLIN_NEMOTRON3_DIAR_PRESET")) apply_named_preset(p, name);
    return p;
}

diarize_cache::Rule cache_rule(const StreamParams& p) {
    diarize_cache::Rule r = diarize_cache::rule_from(p, diarize_cache::Topk::torch_cpu);
    r.refresh_unready_preds = true;
    r.dump_env = "RAVLIN_NEMOTRON3_DIAR_COMPRESS_DUMP";
    r.frames_dump_name = "topk_indices";
    r.reference_env = "RAVLIN_NEMOTRON3_DIAR_COMPRESS_FROM_REF";
    r.read_reference = read_reference;
    r.tag = "nemotron3_diar";
    return r;
}

ravlin_status validate_stream_params(const StreamParams& p) {
    // The FIFO and cache lengths reach the check inside the rule.
    return diarize_cache::check_lengths(p.chunk_len, p.lc, p.rc, cache_rule(p));
}

void streaming_update(StreamState& st, const StreamParams& p, int32_t n, int32_t d, const std::vector<float>& chunk_embs,
                      int32_t n_chunk, const std::vector<float>& preds, int32_t lc, int32_t rc,
                      const std::vector<float>& sil_emb) {
    diarize_cache::update(st, cache_rule(p), n, d, chunk_embs, n_chunk, preds, lc, rc, nullptr, sil_emb);
}

bool read_npy_1d(const std::string& path, std::vector<int64_t>& out) {
    out.clear();
    File f(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!f) return false;
    if (std::fseek(f.get(), 0, SEEK_END) != 0) return false;
    const long size = std::ftell(f.get());
    if (size < 0 || std::fseek(f.get(), 0, SEEK_SET) != 0) return false;

    unsigned char pre[8];
    if (!read_exact(f.get(), pre, sizeof pre) || std::memcmp(pre + 1, "NUMPY", 5) != 0) return false;
    unsigned char len_bytes[4];
    // Major version 1 stores the header length in 2 bytes, later ones in 4, so the header begins
    // at byte 10 or 12.
    const int len_width = pre[6] == 1 ? 2 : 4;
    if (!read_exact(f.get(), len_bytes, size_t(len_width))) return false;
    const uint64_t header_len = little_endian(len_bytes, len_width);
    const uint64_t after_len = uint64_t(sizeof pre) + uint64_t(len_width);
    // The bytes before the header were just read, so size is at least after_len and the
    // subtraction does not wrap.
    if (header_len < 10 || header_len > uint64_t(size) - after_len) return false;
    std::string header(header_len, '\0');
    if (!read_exact(f.get(), header.data(), header.size())) return false;

    const char* key = "'shape': (";
    const size_t at = header.find(key);
    if (at == std::string::npos) return false;
    const char* first = header.c_str() + at + std::strlen(key);
    char* end = nullptr;
    // strtoll reports overflow only through errno and never resets it, so an old ERANGE would
    // reject a good extent.
    errno = 0;
    const long long extent = std::strtoll(first, &end, 10);
    if (end == first || errno == ERANGE || extent < 0) return false;

    size_t width = 0;
    if (header.find("'<i8'") != std::string::npos) {
        width = 8;
    } else if (header.find("'|b1'") != std::string::npos) {
        width = 1;
    } else {
        return false;
    }
    // Never more values than the file holds after its header.
    const uint64_t data_bytes = uint64_t(size) - after_len - header_len;
    // Dividing avoids the overflow of extent x width: 2^62 x 8 would wrap to 0 and pass.
    if (uint64_t(extent) > data_bytes / width) return false;
    std::vector<int64_t> v(static_cast<size_t>(extent), 0);
    if (width == 8) {
        std::vector<unsigned char> raw(size_t(extent) * 8);
        if (!read_exact(f.get(), raw.data(), raw.size())) return false;
        for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<int64_t>(little_endian(raw.data() + i * 8, 8));
    } else {
        std::vector<unsigned char> raw(static_cast<size_t>(extent));
        if (!read_exact(f.get(), raw.data(), raw.size())) return false;
        for (size_t i = 0; i < v.size(); ++i) v[i] = raw[i];
    }
    // out is filled only here, so a failure at an earlier step leaves it empty.
    out = std::move(v);
    return true;
}

}  // namespace ravlin::nemotron3_diar
