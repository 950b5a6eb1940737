// The "stt.frontend." keys of a Kaldi filterbank front end with low-frame-rate
// stacking, and the front end built from them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "frontend/kaldi_fbank.h"
#include "ravlin.h"

namespace ravlin {

class KeyReader;

struct KaldiFrontendKeys {
    std::string type;
    int32_t num_mels = 0;
    int32_t sample_rate = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;  // frame length in samples
    int32_t hop_length = 0;  // frame shift in samples
    std::string window;
    std::string normalize;
    std::string fbank_style;
    float dither = 0.0f;          // stored only: no dither is applied
    bool upscale_samples = true;  // samples x 32768
    bool snip_edges = true;       // stored only: frames are always snipped
    int32_t lfr_m = 0;
    int32_t lfr_n = 0;
};

// Reads the "stt.frontend." keys, in this order: type, num_mels, sample_rate,
// n_fft, win_length, hop_length, window, normalize, fbank_style, dither (all
// required), upscale_samples, snip_edges (optional, true when absent), lfr_m,
// lfr_n (required); then puts `prefix_after` back as the reader's prefix.
// Sizes are bounded by ceilings; sizes below 1 are left to the family's
// checks. The reader's status tells the outcome.
void read_kaldi_frontend_keys(KeyReader& r, const std::string& prefix_after, KaldiFrontendKeys& out);

// Whether num_mels, sample_rate, win_length, hop_length, lfr_m and lfr_n are
// all positive (the sizes the front end divides by or allocates from).
bool kaldi_frontend_sizes_positive(const KaldiFrontendKeys& keys);

// The front-end configuration of the keys: output rows of num_mels x lfr_m
// values, CMVN as given.
KaldiFbankParams kaldi_fbank_params(const KaldiFrontendKeys& keys, bool apply_cmvn, std::vector<float> cmvn_shift,
                                    std::vector<float> cmvn_scale);

// Builds the front end into `out` (replacing what it held). Settings the front
// end refuses log "<family>: front-end settings refused (<reason>)" and give 4
// with `out` emptied.
ravlin_status make_kaldi_frontend(KaldiFbankParams params, const char* family,
                                  std::unique_ptr<KaldiFbankFrontend>& out);

}  // namespace ravlin
