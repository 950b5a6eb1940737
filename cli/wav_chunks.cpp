#include "wav_chunks.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

namespace ravlin_cli {
namespace {

// Reads at explicit positions of one file whose size is known.
class ChunkReader {
public:
    bool open(const std::string& path) {
        file_.reset(std::fopen(path.c_str(), "rb"));
        if (!file_ || std::fseek(file_.get(), 0, SEEK_END) != 0) return false;
        const long end = std::ftell(file_.get());
        if (end < 0) return false;
        size = static_cast<uint64_t>(end);
        return true;
    }
    // `n` bytes at `at`; false when they are not all in the file.
    bool read(uint64_t at, void* out, size_t n) {
        if (at > size || n > size - at) return false;
        if (fseeko(file_.get(), static_cast<off_t>(at), SEEK_SET) != 0) return false;
        return std::fread(out, 1, n, file_.get()) == n;
    }

    uint64_t size = 0;

private:
    struct Close {
        void operator()(FILE* f) const { std::fclose(f); }
    };
    std::unique_ptr<FILE, Close> file_;
};

uint64_t unsigned_at(const uint8_t* b, size_t n, bool big_endian) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= uint64_t{b[big_endian ? n - 1 - i : i]} << (8 * i);
    return v;
}

bool is(const uint8_t* id, const char* tag) { return std::memcmp(id, tag, 4) == 0; }

// Smallest body of the chunks whose fields the decoder reads at once.
uint64_t least_body(const uint8_t* id) {
    if (is(id, "fmt ")) return 16;
    if (is(id, "fact")) return 4;
    if (is(id, "ds64")) return 24;
    return 0;
}

// RIFF, RIFX and RF64: 4-character ids, 32-bit sizes, bodies padded to even.
bool riff_sound(ChunkReader& r, bool big_endian) {
    for (uint64_t at = 12;;) {
        uint8_t h[8];
        if (!r.read(at, h, sizeof h)) return false;
        if (is(h, "data")) return true;
        const uint64_t body = unsigned_at(h + 4, 4, big_endian);
        at += sizeof h;
        if (body > r.size - at || body < least_body(h)) return false;
        at += body + (body & 1);
    }
}

// Wave64: 16-byte ids, 64-bit sizes that count the 24-byte header, 8-byte alignment.
constexpr uint8_t k_w64_riff[16] = {0x72, 0x69, 0x66, 0x66, 0x2E, 0x91, 0xCF, 0x11,
                                    0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00};
// The other Wave64 ids end in these 12 bytes after a 4-character tag.
constexpr uint8_t k_w64_tail[12] = {0xF3, 0xAC, 0xD3, 0x11, 0x8C, 0xD1, 0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A};

bool w64_id(const uint8_t* id, const char* tag) { return is(id, tag) && std::memcmp(id + 4, k_w64_tail, 12) == 0; }

bool w64_sound(ChunkReader& r) {
    for (uint64_t at = 40;;) {
        uint8_t h[24];
        if (!r.read(at, h, sizeof h)) return false;
        const uint64_t size = unsigned_at(h + 16, 8, false);
        if (size < sizeof h) return false;
        if (w64_id(h, "data")) return true;
        if (size % 4 != 0) return false;
        const uint64_t body = size - sizeof h;
        at += sizeof h;
        if (body > r.size - at) return false;
        const bool known = w64_id(h, "fmt ") || w64_id(h, "fact");
        if (known && body < least_body(h)) return false;
        at += body + (8 - size % 8) % 8;
    }
}

// AIFF and AIFF-C: big-endian 32-bit sizes, bodies padded to even; the sample
// data ("SSND") may come before the format ("COMM").
bool aiff_sound(ChunkReader& r) {
    bool comm = false, ssnd = false;
    for (uint64_t at = 12;;) {
        uint8_t h[8];
        if (!r.read(at, h, sizeof h)) return false;
        const bool is_ssnd = is(h, "SSND"), is_comm = is(h, "COMM");
        const uint64_t body = unsigned_at(h + 4, 4, true);
        at += sizeof h;
        if (is_ssnd) {
            // Its offset and block size, then the samples from that offset on.
            uint8_t fields[8];
            if (body < sizeof fields || !r.read(at, fields, sizeof fields)) return false;
            const uint64_t offset = unsigned_at(fields, 4, true);
            // The samples start inside the chunk and inside the file.
            if (offset > body - sizeof fields || offset > r.size - at - sizeof fields) return false;
            if (comm) return true;
        }
        if (body > r.size - at) return false;
        if (is_comm && body < 18) return false;
        comm = comm || is_comm;
        ssnd = ssnd || is_ssnd;
        if (comm && ssnd) return true;
        at += body + (body & 1);
    }
}

}  // namespace

bool wav_chunks_sound(const std::string& path) {
    ChunkReader r;
    if (!r.open(path)) return false;
    uint8_t head[40] = {};
    if (!r.read(0, head, r.size < sizeof head ? static_cast<size_t>(r.size) : sizeof head) || r.size < 12)
        return false;
    if (is(head + 8, "WAVE")) {
        if (is(head, "RIFF") || is(head, "RF64")) return riff_sound(r, false);
        if (is(head, "RIFX")) return riff_sound(r, true);
    }
    if (is(head, "FORM") && (is(head + 8, "AIFF") || is(head + 8, "AIFC"))) return aiff_sound(r);
    if (r.size >= sizeof head && std::memcmp(head, k_w64_riff, 16) == 0 && w64_id(head + 24, "wave"))
        return w64_sound(r);
    return false;
}

}  // namespace ravlin_cli
