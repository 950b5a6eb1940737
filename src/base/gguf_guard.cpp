/*
 * Walks a GGUF header from front to back and turns the first broken rule into one logged error
 * before ggml opens the file. check_gguf_header opens a FileBytes, hands it to a Walk and maps the
 * outcome to a status; open_gguf goes on to ggml only when that status is RAVLIN_OK. The two
 * classes share one position: each step of the walk starts where the previous one left `pos`, so
 * pairs have to be consumed exactly before tensor infos can be read. Walk compares a length or
 * count with left() before it reads or skips, because FileBytes does not check that itself.
 */
#include "base/gguf_guard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/log.h"

namespace ravlin {

uint64_t gguf_fixed_size(uint32_t type) {
    switch (type) {
        case GGUF_TYPE_UINT8:
        case GGUF_TYPE_INT8:
        case GGUF_TYPE_BOOL: return 1;
        case GGUF_TYPE_UINT16:
        case GGUF_TYPE_INT16: return 2;
        case GGUF_TYPE_UINT32:
        case GGUF_TYPE_INT32:
        case GGUF_TYPE_FLOAT32: return 4;
        case GGUF_TYPE_UINT64:
        case GGUF_TYPE_INT64:
        case GGUF_TYPE_FLOAT64: return 8;
        // Zero is no usable divisor: Walk::value divides by this result, so strings, arrays and
        // unknown types have to be ruled out before it gets there.
        default: return 0;
    }
}

namespace {

// Sequential little-endian reads over one file through a window buffer; `pos`
// never passes `size`.
class FileBytes {
public:
    ~FileBytes() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool open(const char* path) {
        fd_ = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) return false;
        struct stat st {};
        // Only a regular file has an st_size that can bound the walk, so a directory or pipe is
        // refused here and logged as unreadable. The destructor still closes the descriptor.
        if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return false;
        size = static_cast<uint64_t>(st.st_size);
        return true;
    }
    // Unsigned, so it would wrap to a huge number if `pos` ever passed `size`; the bounds checks
    // before each read and skip prevent that.
    uint64_t left() const { return size - pos; }
    // Copies `n` bytes (at most left()) and moves past them; false on a read error.
    bool read(void* dst, size_t n) {
        if (n == 0) return true;
        // Refills only when the wanted bytes are not wholly inside the window. The new window
        // starts at `pos`, so many small reads share one pread, and a request larger than the
        // window grows it to `n`.
        if (pos < win_start_ || pos + n > win_start_ + win_.size()) {
            win_.resize(std::max(k_window, n));
            const ssize_t got = ::pread(fd_, win_.data(), win_.size(), static_cast<off_t>(pos));
            if (got < 0) {
                win_.clear();
                return false;
            }
            win_.resize(static_cast<size_t>(got));
            win_start_ = pos;
            if (n > win_.size()) return false;  // the file shrank under us
        }
        std::memcpy(dst, win_.data() + (pos - win_start_), n);
        pos += n;
        return true;
    }
    // Moves without touching the file. The caller has to check `n` against left() first; a later
    // read outside the window simply refills it at the new position.
    void skip(uint64_t n) { pos += n; }

    uint64_t size = 0;
    uint64_t pos = 0;

private:
    static constexpr size_t k_window = 1 << 18;
    int fd_ = -1;
    std::vector<uint8_t> win_;
    uint64_t win_start_ = 0;
};

// A key or tensor name as it may appear in a log line.
std::string printable(const std::string& text, bool cut) {
    constexpr size_t k_max = 64;
    std::string out;
    for (size_t i = 0; i < text.size() && i < k_max; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        out += c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
    }
    if (cut || text.size() > k_max) out += "...";
    return out;
}

// Checks one file and stops at the first fault. A Walk is meant for a single run(), since it
// starts reading at the current `pos` of the FileBytes, which it borrows and which must outlive
// it.
class Walk {
public:
    explicit Walk(FileBytes& f) : f_(f) {}

    bool run() {
        // 24 bytes are the magic (4), the version (4) and two 8-byte counts. The fixed offsets 0,
        // 4, 8 and 16 in the faults below are where those fields start.
        if (f_.size < 24) return fail(0, "the file holds %" PRIu64 " bytes, too few for a GGUF header", f_.size);
        char magic[4];
        uint32_t version = 0;
        int64_t n_tensors = 0, n_kv = 0;
        if (!f_.read(magic, 4) || !u32(version) || !i64(n_tensors) || !i64(n_kv)) return unreadable();
        if (std::memcmp(magic, GGUF_MAGIC, 4) != 0) return fail(0, "the file does not begin with \"GGUF\"");
        if (version != 2 && version != 3) return fail(4, "GGUF version %" PRIu32 " is not supported (2 and 3 are)", version);
        if (n_tensors < 0) return fail(8, "tensor count %" PRId64 " is negative", n_tensors);
        if (n_kv < 0) return fail(16, "key-value count %" PRId64 " is negative", n_kv);
        // Smallest pair: key length, one key byte, type, one value byte.
        if (static_cast<uint64_t>(n_kv) > f_.left() / 14)
            return fail(16, "key-value count %" PRId64 " is more than the remaining %" PRIu64 " bytes can hold", n_kv,
                        f_.left());
        for (int64_t i = 0; i < n_kv; ++i)
            if (!key_value(i)) return false;
        // Smallest tensor info: name length, no dimensions, type, offset.
        if (static_cast<uint64_t>(n_tensors) > f_.left() / 24)
            return fail(8, "tensor count %" PRId64 " is more than the remaining %" PRIu64 " bytes can hold", n_tensors,
                        f_.left());
        for (int64_t i = 0; i < n_tensors; ++i)
            if (!tensor_info(i)) return false;
        return true;
    }

    // Meaningful only after run() returned false: either `read_error` is set, or `fault` and
    // `fault_at` describe the broken rule and its byte.
    std::string fault;
    uint64_t fault_at = 0;
    bool read_error = false;

private:
    bool key_value(int64_t index) {
        const uint64_t at = f_.pos;
        uint64_t len = 0;
        if (f_.left() < 8) return fail(at, "key-value pair %" PRId64 " is cut off by the end of the file", index);
        if (!u64(len)) return unreadable();
        if (len == 0) return fail(at, "key-value pair %" PRId64 " has an empty key", index);
        if (len > f_.left()) return fail(at, "key of key-value pair %" PRId64 " runs past the end of the file", index);
        if (!name(len, key_)) return unreadable();
        const uint64_t type_at = f_.pos;
        uint32_t type = 0;
        if (f_.left() < 4) return fail(type_at, "key \"%s\" is cut off by the end of the file", shown(key_));
        if (!u32(type)) return unreadable();
        // Must come before value(): an unknown type has fixed size 0, which would become a
        // division by zero there.
        if (type >= GGUF_TYPE_COUNT)
            return fail(type_at, "key \"%s\" has unknown value type %" PRIu32, shown(key_), type);
        const bool alignment = key_ == GGUF_KEY_GENERAL_ALIGNMENT;
        if (alignment && type != GGUF_TYPE_UINT32)
            return fail(type_at, "\"%s\" has type %s; it must be u32", GGUF_KEY_GENERAL_ALIGNMENT,
                        gguf_type_name(static_cast<gguf_type>(type)));
        const uint64_t value_at = f_.pos;
        // The alignment value is read here rather than skipped by value(), because its content
        // matters. A power of 2 shares no bit with its predecessor: 64 & 63 is 0, while 48 & 47 is
        // 32. Zero would pass that test, so it is refused separately.
        if (alignment) {
            uint32_t value = 0;
            if (f_.left() < 4) return value_past_end(value_at);
            if (!u32(value)) return unreadable();
            if (value == 0 || (value & (value - 1)) != 0)
                return fail(value_at, "\"%s\" is %" PRIu32 "; it must be a power of 2", GGUF_KEY_GENERAL_ALIGNMENT,
                            value);
            return true;
        }
        if (type == GGUF_TYPE_ARRAY) return array(type_at);
        return value(type, 1, value_at);
    }

    bool array(uint64_t type_at) {
        uint32_t elem = 0;
        uint64_t n = 0;
        // An array value opens with a 4-byte element type and an 8-byte count. The element type
        // directly follows the pair's own type, hence `type_at + 4` in the fault below.
        if (f_.left() < 12) return value_past_end(f_.pos);
        if (!u32(elem) || !u64(n)) return unreadable();
        if (elem >= GGUF_TYPE_COUNT || elem == GGUF_TYPE_ARRAY)
            return fail(type_at + 4, "array \"%s\" has element type %" PRIu32 ", which a GGUF array cannot hold",
                        shown(key_), elem);
        return value(elem, n, f_.pos);
    }

    // `n` values of a non-array `type` starting at `at`.
    bool value(uint32_t type, uint64_t n, uint64_t at) {
        if (type == GGUF_TYPE_STRING) {
            // Strings have no fixed size, so each length is followed in turn. An element takes at
            // least 8 bytes, so the file's end stops the loop however large `n` is. A fault points
            // at `at`, the start of the values, not at the failing element.
            for (uint64_t k = 0; k < n; ++k) {
                uint64_t len = 0;
                if (f_.left() < 8) return value_past_end(at);
                if (!u64(len)) return unreadable();
                if (len > f_.left()) return value_past_end(at);
                f_.skip(len);
            }
            return true;
        }
        const uint64_t size = gguf_fixed_size(type);
        // Divides instead of multiplying so that the test cannot overflow: 2^62 values of 4 bytes
        // would wrap to 0 and seem to fit. Once it passes, `n * size` is at most left().
        if (n > f_.left() / size) return value_past_end(at);
        if (type != GGUF_TYPE_BOOL) {
            f_.skip(n * size);
            return true;
        }
        // ggml hands bools out as C++ bool: any byte but 0 and 1 is not one.
        uint8_t chunk[4096];
        // Works through a fixed buffer, so a long array needs no memory of its own size. `chunk_at
        // + k` is the file offset of the offending byte.
        for (uint64_t done = 0; done < n;) {
            const size_t m = static_cast<size_t>(std::min<uint64_t>(sizeof chunk, n - done));
            const uint64_t chunk_at = f_.pos;
            if (!f_.read(chunk, m)) return unreadable();
            for (size_t k = 0; k < m; ++k)
                if (chunk[k] > 1)
                    return fail(chunk_at + k, "key \"%s\" holds %u as a bool (only 0 and 1 are)", shown(key_),
                                unsigned{chunk[k]});
            done += m;
        }
        return true;
    }

    bool tensor_info(int64_t index) {
        const uint64_t at = f_.pos;
        uint64_t len = 0;
        if (f_.left() < 8) return fail(at, "tensor info %" PRId64 " is cut off by the end of the file", index);
        if (!u64(len)) return unreadable();
        if (len > f_.left())
            return fail(at, "name of tensor info %" PRId64 " runs past the end of the file", index);
        // The tensor name goes into `key_` as well, so that shown(key_) names the tensor in the
        // messages below. Unlike a key, it may be empty.
        if (!name(len, key_)) return unreadable();
        const uint64_t dims_at = f_.pos;
        uint32_t n_dims = 0;
        if (f_.left() < 4) return fail(dims_at, "tensor \"%s\" is cut off by the end of the file", shown(key_));
        if (!u32(n_dims)) return unreadable();
        if (n_dims > GGML_MAX_DIMS)
            return fail(dims_at, "tensor \"%s\" has %" PRIu32 " dimensions (at most %d)", shown(key_), n_dims,
                        GGML_MAX_DIMS);
        for (uint32_t d = 0; d < n_dims; ++d) {
            const uint64_t ne_at = f_.pos;
            int64_t ne = 0;
            if (f_.left() < 8) return fail(ne_at, "tensor \"%s\" is cut off by the end of the file", shown(key_));
            if (!i64(ne)) return unreadable();
            // Extents are judged one at a time as they are read, so a bad one is reported even
            // when the file ends right after it.
            if (ne < 0)
                return fail(ne_at, "tensor \"%s\" has extent %" PRId64 " in dimension %" PRIu32, shown(key_), ne, d);
            if (ne == 0 && d > 0)
                return fail(ne_at, "tensor \"%s\" has extent 0 in dimension %" PRIu32 " (only the first may be 0)",
                            shown(key_), d);
        }
        // Type and data offset; ggml checks both against its own tables.
        if (f_.left() < 12) return fail(f_.pos, "tensor \"%s\" is cut off by the end of the file", shown(key_));
        f_.skip(12);
        return true;
    }

    // Reads a key or name of `len` bytes (at most left()); keeps its first bytes only.
    bool name(uint64_t len, std::string& out) {
        constexpr uint64_t k_kept = 256;
        // Bounds the memory by 256 bytes whatever length is claimed; the rest is skipped so that
        // `pos` still lands on the field after the name.
        out.resize(static_cast<size_t>(std::min(len, k_kept)));
        if (!f_.read(out.data(), out.size())) return false;
        name_cut_ = len > k_kept;
        f_.skip(len - out.size());
        return true;
    }

    // The pointer refers to `shown_` and lasts until the next call, so use it once per message.
    // `name_cut_` describes the last name read, which is why callers pass `key_`.
    const char* shown(const std::string& text) {
        shown_ = printable(text, name_cut_);
        return shown_.c_str();
    }

    bool value_past_end(uint64_t at) {
        return fail(at, "value of key \"%s\" runs past the end of the file", shown(key_));
    }

    bool unreadable() {
        read_error = true;
        return false;
    }

    bool u32(uint32_t& v) { return little(v); }
    bool u64(uint64_t& v) { return little(v); }
    // Goes through an unsigned value, so the top byte is not shifted into a sign bit; a stored
    // negative number comes out negative and the callers refuse it.
    bool i64(int64_t& v) {
        uint64_t u = 0;
        if (!little(u)) return false;
        v = static_cast<int64_t>(u);
        return true;
    }
    template <typename T>
    bool little(T& v) {
        uint8_t b[sizeof(T)];
        if (!f_.read(b, sizeof b)) return false;
        v = 0;
        // Builds the number from its bytes, lowest first, so the result does not depend on the
        // byte order of the host.
        for (size_t i = 0; i < sizeof b; ++i) v |= static_cast<T>(b[i]) << (8 * i);
        return true;
    }

    // Returns false so that a check can record its fault and leave in one statement. The format
    // indices are 3 and 4 because `this` counts as the first argument.
    bool fail(uint64_t at, const char* fmt, ...) __attribute__((format(printf, 3, 4))) {
        char buf[512];
        va_list args;
        va_start(args, fmt);
        std::vsnprintf(buf, sizeof buf, fmt, args);
        va_end(args);
        fault = buf;
        fault_at = at;
        return false;
    }

    FileBytes& f_;
    std::string key_;
    bool name_cut_ = false;
    std::string shown_;
};

}  // namespace

ravlin_status check_gguf_header(const char* path, const char* tag) {
    if (!path) return RAVLIN_ERR_INVALID_ARGUMENT;
    FileBytes file;
    if (!file.open(path)) return log_error_status(RAVLIN_ERR_GGUF_LOAD, "%s: cannot read \"%s\"", tag, path);
    Walk walk(file);
    if (walk.run()) return RAVLIN_OK;
    // A failed read says nothing about the format, so it gets the same message as a file that does
    // not open, without a byte offset.
    if (walk.read_error) return log_error_status(RAVLIN_ERR_GGUF_LOAD, "%s: cannot read \"%s\"", tag, path);
    return log_error_status(RAVLIN_ERR_GGUF_LOAD, "%s: invalid GGUF file \"%s\" at byte %" PRIu64 ": %s", tag, path,
                            walk.fault_at, walk.fault.c_str());
}

gguf_context* open_gguf(const char* path, gguf_init_params params, const char* tag) {
    if (check_gguf_header(path, tag) != RAVLIN_OK) return nullptr;
    return gguf_init_from_file(path, params);
}

}  // namespace ravlin
