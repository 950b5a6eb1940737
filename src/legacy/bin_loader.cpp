/*
 * Reads a legacy whisper.cpp model in two passes. parse_whisper_bin walks the file once from front
 * to back, checks each count before it is used to allocate or skip, and records the type, shape,
 * offset and size of each tensor while seeking over its data. stream_tensor_data_from_bin later
 * reopens the file and copies the recorded ranges into tensors that already have a backend buffer,
 * converting where the type has changed. Both stop at the first problem and return a status, and
 * the log carries the detail.
 */
#include "legacy/bin_loader.h"

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "base/log.h"
#include "ggml-backend.h"
#include "runtime/weights.h"

namespace ravlin::bin_loader {
namespace {

// Prefix of the parser's messages; the streaming pass uses the caller's label instead. The tests
// compare whole messages, prefix included.
constexpr const char* kTag = "whisper-bin";

// Closes the file on each of the many early returns. A unique_ptr does not call its deleter on
// null, so a failed fopen needs no special case.
struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// A partial read counts as a failure, and a read of zero bytes succeeds.
bool read_exact(FILE* f, void* dst, size_t n) { return std::fread(dst, 1, n, f) == n; }

// Copies the bytes with no swap, so the host must have the byte order of the file: the bytes l m g
// g give the magic 0x67676d6c on a little-endian machine.
template <typename T>
bool read_value(FILE* f, T& v) {
    return read_exact(f, &v, sizeof v);
}

// Logs at error level; a malformed file is a load error.
#define fail(...) log_error_status(RAVLIN_ERR_GGUF_LOAD, __VA_ARGS__)

// The number is later cast to ggml_type and handed to ggml's size and name functions, so a value
// outside this list has to be stopped before that.
bool known_ttype(int32_t t) {
    switch (t) {
        case 0: case 1: case 2: case 3: case 6: case 7: case 8:
        case 10: case 11: case 12: case 13: case 14: case 15: case 30:
            return true;
        default:
            return false;
    }
}

// Everything after the header is sized or checked against these fields, so garbage is refused
// here. In the two head checks the count is tested before the modulo, which keeps a zero from
// reaching the division; 64 states over 3 heads fail because 64 % 3 is 1.
bool plausible_geometry(const WhisperBinHParams& h) {
    auto in = [](int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; };
    if (!in(h.n_audio_layer, 1, 64) || !in(h.n_text_layer, 1, 64)) return false;
    if (h.n_mels != 80 && h.n_mels != 128) return false;
    if (!in(h.n_vocab, 51864, 51866)) return false;
    if (h.n_audio_head < 1 || h.n_audio_state <= 0 || h.n_audio_state % h.n_audio_head != 0) return false;
    if (h.n_text_head < 1 || h.n_text_state <= 0 || h.n_text_state % h.n_text_head != 0) return false;
    if (!in(h.n_audio_ctx, 1, 4096) || !in(h.n_text_ctx, 1, 4096)) return false;
    // Only the last three digits are checked, so 1001 passes as 1. The remainder keeps the sign in
    // C++, so -1 stays -1 and is refused.
    return in(h.ftype % 1000, 0, 30);
}

}  // namespace

// Counts elements, then whole blocks, then bytes. For 128 elements of Q5_0 that is 4 blocks of 22
// bytes, or 88.
uint64_t legacy_tensor_nbytes(int32_t ttype, const std::array<int64_t, 4>& ne) {
    const auto type = static_cast<ggml_type>(ttype);
    const int64_t block = ggml_blck_size(type);
    if (block <= 0) return 0;
    uint64_t count = 1;
    for (int64_t e : ne) {
        // An extent below 2 counts as 1, so a zero or negative one does not show up in the result;
        // the parser refuses those itself before calling.
        const uint64_t extent = e < 2 ? 1 : static_cast<uint64_t>(e);
        // Four extents of 65536 multiply to 2^64, which would wrap to 0 in 64 bits.
        if (__builtin_mul_overflow(count, extent, &count)) return 0;
    }
    // 33 elements in blocks of 32 leave one over, and no byte size can describe that.
    if (count % static_cast<uint64_t>(block) != 0) return 0;
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(count / static_cast<uint64_t>(block), static_cast<uint64_t>(ggml_type_size(type)), &bytes))
        return 0;
    return bytes;
}

// Resets out first, so a model can be reused between calls. After a failure it holds whatever was
// read up to that point, and only RAVLIN_OK means it is complete. A null path and a missing file
// return their own status without a log line.
ravlin_status parse_whisper_bin(const char* path, WhisperBinModel& out) {
    out = WhisperBinModel{};
    if (!path) return RAVLIN_ERR_INVALID_ARGUMENT;
    std::error_code ec;
    // The overload with an error code does not throw; a path that cannot be examined counts as not
    // found.
    if (!std::filesystem::exists(path, ec)) return RAVLIN_ERR_FILE_NOT_FOUND;
    out.path = path;

    File f(std::fopen(path, "rb"));
    if (!f) return fail("%s: failed to open %s", kTag, path);
    if (fseeko(f.get(), 0, SEEK_END) != 0) return fail("%s: failed to open %s", kTag, path);
    // The size is taken up front because a seek beyond the end succeeds and would not reveal a
    // truncated payload.
    const off_t file_size = ftello(f.get());
    if (file_size < 0 || fseeko(f.get(), 0, SEEK_SET) != 0) return fail("%s: failed to open %s", kTag, path);

    uint32_t magic = 0;
    if (!read_value(f.get(), magic)) return fail("%s: short read on magic", kTag);
    if (magic != kLegacyMagic)
        return fail("%s: bad magic 0x%08x (expected 0x%08x for legacy whisper.cpp .bin)", kTag, magic, kLegacyMagic);

    WhisperBinHParams& h = out.hparams;
    // The order of this array is the order of the fields in the file, which differs from a
    // grouping by meaning; moving an entry shifts values without a read error.
    int32_t* fields[] = {&h.n_vocab,      &h.n_audio_ctx, &h.n_audio_state, &h.n_audio_head,
                         &h.n_audio_layer, &h.n_text_ctx, &h.n_text_state,  &h.n_text_head,
                         &h.n_text_layer, &h.n_mels,      &h.ftype};
    for (int32_t* field : fields)
        if (!read_value(f.get(), *field)) return fail("%s: short read on hparams", kTag);
    // This is a different status from a malformed file, so it logs directly instead of going
    // through fail.
    if (!plausible_geometry(h)) {
        log_msg(RAVLIN_LOG_ERROR,
                "%s: hparams do not match a known Whisper geometry (n_audio_layer=%d n_text_layer=%d n_mels=%d "
                "n_vocab=%d) — refusing to load as Whisper",
                kTag, h.n_audio_layer, h.n_text_layer, h.n_mels, h.n_vocab);
        return RAVLIN_ERR_UNSUPPORTED_ARCH;
    }
    // 51864 tokens mean an English-only model. The count of languages follows from the size: 51864
    // and 51865 both give 99, and 51866 gives 100.
    out.multilingual = h.n_vocab > 51864;
    out.n_languages = h.n_vocab - 51765 - (out.multilingual ? 1 : 0);

    int32_t n_mel = 0, n_fft = 0;
    if (!read_value(f.get(), n_mel) || !read_value(f.get(), n_fft))
        return fail("%s: short read on mel filter dims", kTag);
    // Since n_mels is already known to be 80 or 128, equality also bounds the allocation below.
    if (n_mel != h.n_mels) return fail("%s: mel filter n_mel=%d disagrees with hparams n_mels=%d", kTag, n_mel, h.n_mels);
    if (n_mel <= 0 || n_fft <= 0) return fail("%s: invalid mel filter dims n_mel=%d n_fft=%d", kTag, n_mel, n_fft);
    // The file's n_fft is the number of frequency bins, not the transform length, and the resize
    // below relies on exactly 201.
    if (n_fft != 201)
        return fail("%s: mel filter n_fft=%d is not 201 (whisper canonical n_fft=400 → n_fft/2+1=201); refusing to load",
                    kTag, n_fft);
    out.mel_bands = n_mel;
    out.mel_bins = n_fft;
    out.mel_filters.resize(static_cast<size_t>(n_mel) * 201);
    if (!read_exact(f.get(), out.mel_filters.data(), out.mel_filters.size() * sizeof(float)))
        return fail("%s: short read on mel filterbank (%zu floats)", kTag, out.mel_filters.size());

    int32_t n_tokens = 0;
    if (!read_value(f.get(), n_tokens)) return fail("%s: short read on vocab count", kTag);
    // The list may be shorter than n_vocab, as the file need not spell out each token, and up to
    // 64 longer.
    if (n_tokens < 1 || n_tokens > h.n_vocab + 64)
        return fail("%s: implausible vocab count %d (hparams n_vocab=%d)", kTag, n_tokens, h.n_vocab);
    out.vocab.reserve(static_cast<size_t>(n_tokens));
    for (int32_t i = 0; i < n_tokens; ++i) {
        uint32_t len = 0;
        if (!read_value(f.get(), len)) return fail("%s: short read on vocab token %d length", kTag, i);
        // The length is checked before the string is allocated, so a corrupt value cannot ask for
        // gigabytes.
        if (len > 1024) return fail("%s: vocab token %d claims absurd length %u", kTag, i, len);
        std::string piece(len, '\0');
        if (len > 0 && !read_exact(f.get(), piece.data(), len))
            return fail("%s: short read on vocab token %d body", kTag, i);
        // Pieces are raw bytes that may contain zeros, and empty ones are kept, so an index in
        // vocab stays the token's place in the file.
        out.vocab.push_back(std::move(piece));
    }

    // No count of tensors is stored; records follow one another until the file ends.
    for (;;) {
        int32_t n_dims = 0;
        // This read is done by hand because end of file is legal at this one place. Zero bytes at
        // the end finish the parse, while one to three bytes, or a read error, fall through to the
        // truncated header below.
        const size_t got = std::fread(&n_dims, 1, sizeof n_dims, f.get());
        if (got == 0 && std::feof(f.get())) {
            if (out.tensors.empty()) return fail("%s: file declares no tensors", kTag);
            return RAVLIN_OK;
        }
        int32_t name_len = 0, ttype = 0;
        if (got != sizeof n_dims || !read_value(f.get(), name_len) || !read_value(f.get(), ttype))
            return fail("%s: truncated tensor header (after %zu tensors)", kTag, out.tensors.size());
        if (n_dims < 1 || n_dims > 4) return fail("%s: tensor n_dims=%d out of range", kTag, n_dims);
        if (name_len < 1 || name_len > 256) return fail("%s: tensor name_len=%d out of range", kTag, name_len);
        if (!known_ttype(ttype)) return fail("%s: unknown ttype %d", kTag, ttype);

        BinTensorEntry t;
        t.ttype = ttype;
        t.n_dims = n_dims;
        for (int32_t d = 0; d < n_dims; ++d) {
            int32_t extent = 0;
            if (!read_value(f.get(), extent)) return fail("%s: truncated tensor dims", kTag);
            if (extent <= 0) return fail("%s: tensor dim ne[%d]=%d non-positive", kTag, d, extent);
            // Dimensions the file does not give keep their default of 1.
            t.ne[d] = extent;
        }
        t.name.assign(static_cast<size_t>(name_len), '\0');
        if (!read_exact(f.get(), t.name.data(), t.name.size())) return fail("%s: truncated tensor name", kTag);

        t.nbytes = legacy_tensor_nbytes(ttype, t.ne);
        if (t.nbytes == 0)
            return fail("%s: tensor \"%s\" has 0 nbytes (type=%s, ne=[%lld,%lld,%lld,%lld] not a multiple of block size)",
                        kTag, t.name.c_str(), ggml_type_name(static_cast<ggml_type>(ttype)),
                        static_cast<long long>(t.ne[0]), static_cast<long long>(t.ne[1]),
                        static_cast<long long>(t.ne[2]), static_cast<long long>(t.ne[3]));

        // The data starts right after the name, with no padding, and the offset counts from the
        // start of the file.
        const off_t pos = ftello(f.get());
        t.offset = pos < 0 ? 0 : static_cast<uint64_t>(pos);
        uint64_t end = 0;
        // The order matters: the sum is checked for overflow before it is compared with the file
        // size, and only a size known to fit is cast to off_t for the seek.
        const bool past_end = pos < 0 || __builtin_add_overflow(t.offset, t.nbytes, &end) ||
                              end > static_cast<uint64_t>(file_size) ||
                              fseeko(f.get(), static_cast<off_t>(t.nbytes), SEEK_CUR) != 0;
        if (past_end)
            return fail("%s: tensor \"%s\" payload runs past end of file (offset=%llu nbytes=%llu) — file is truncated",
                        kTag, t.name.c_str(), static_cast<unsigned long long>(t.offset),
                        static_cast<unsigned long long>(t.nbytes));
        out.tensors.push_back(std::move(t));
    }
}

// Handles the slots in order and returns at the first failure, with the tensors before it already
// written. The file is opened again by path, so it must still be the one that was parsed.
ravlin_status stream_tensor_data_from_bin(const char* path, const std::vector<BinStreamSlot>& slots,
                                          const char* label) {
    File f(path ? std::fopen(path, "rb") : nullptr);
    if (!f) return fail("%s: failed to reopen %s for tensor data", label, path ? path : "(null)");
    // The buffers are shared by all slots, so a large model does not allocate for each tensor.
    std::vector<uint8_t> staging, converted;
    std::vector<float> scratch;
    for (const BinStreamSlot& slot : slots) {
        if (!slot.dst) return fail("%s: stream slot has null dst tensor", label);
        if (!slot.dst->buffer)
            return fail("%s: tensor \"%s\" has no backend buffer", label, ggml_get_name(slot.dst));
        const size_t want = ggml_nbytes(slot.dst);
        // A tensor retyped at load is read as stored, then converted.
        const bool retyped = slot.type != GGML_TYPE_COUNT && slot.type != slot.dst->type;
        const int64_t n = ggml_nelements(slot.dst);
        if (retyped) {
            const int64_t block = ggml_blck_size(slot.type);
            // The size of dst says nothing about the file once the type has changed, so the record
            // is checked against its own type: 128 elements of Q5_0 must be 88 bytes, though a
            // Q8_0 dst takes 136.
            if (block <= 0 || n % block != 0 ||
                slot.nbytes != static_cast<uint64_t>(n / block) * ggml_type_size(slot.type))
                return fail("%s: tensor \"%s\" byte-size mismatch (.bin says %llu for %s)", label,
                            ggml_get_name(slot.dst), static_cast<unsigned long long>(slot.nbytes),
                            ggml_type_name(slot.type));
        } else if (want != slot.nbytes) {
            return fail("%s: tensor \"%s\" byte-size mismatch (.bin says %llu, ggml expects %zu)", label,
                        ggml_get_name(slot.dst), static_cast<unsigned long long>(slot.nbytes), want);
        }
        if (staging.size() < slot.nbytes) staging.resize(slot.nbytes);
        // A larger offset would turn negative as off_t. One merely past the end passes the seek,
        // and the read below then comes up short.
        if (slot.offset > static_cast<uint64_t>(INT64_MAX) ||
            fseeko(f.get(), static_cast<off_t>(slot.offset), SEEK_SET) != 0)
            return fail("%s: seek failed for tensor \"%s\"", label, ggml_get_name(slot.dst));
        if (!read_exact(f.get(), staging.data(), slot.nbytes))
            return fail("%s: short read for tensor \"%s\"", label, ggml_get_name(slot.dst));
        if (!retyped) {
            ggml_backend_tensor_set(slot.dst, staging.data(), 0, want);
            continue;
        }
        converted.resize(want);
        // The conversion is complete before anything is written, so a pair of types it refuses
        // leaves dst untouched.
        if (!load_common::convert_elements(slot.type, staging.data(), slot.dst->type, converted.data(), n, scratch))
            return fail("%s: tensor \"%s\" cannot be converted from %s to %s", label, ggml_get_name(slot.dst),
                        ggml_type_name(slot.type), ggml_type_name(slot.dst->type));
        ggml_backend_tensor_set(slot.dst, converted.data(), 0, want);
    }
    return RAVLIN_OK;
}

}  // namespace ravlin::bin_loader
