// A family's header values, each read with its declared type and range.
//
// `KeyReader` is the one reader of hyper-parameter keys: it cannot read a
// number without its bounds, a float without its range (always finite), a
// string without its allowed set (or an explicit "any"), or an array without
// its length rule. Optional keys carry a default that is checked like a stored
// value. The first key that fails ends the chain with one "[error]" line that
// names the family, the key, the value as stored and the bound, and status 4;
// later calls do nothing. Families keep only their cross-key rules.
//
// Every declared read is recorded in a `KeyLog` when one is installed on the
// thread, so the schema a load went through can be listed (and tried with
// hostile values).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <variant>
#include <vector>

#include "gguf.h"
#include "ravlin.h"

namespace ravlin {

// Inclusive bounds of an integer key; `why` says what sets them ("the
// vocabulary", "ceiling").
struct Bounds {
    int64_t lo = 0;
    int64_t hi = 0;
    const char* why = "ceiling";
};
// [lo, hi] or, with lo_open, (lo, hi]; values outside or not finite are refused.
struct FloatRange {
    double lo = 0.0;
    double hi = 0.0;
    bool lo_open = false;
};
// Norm epsilons and other strictly positive factors up to `hi`.
constexpr FloatRange positive(double hi) { return {0.0, hi, true}; }
constexpr FloatRange closed(double lo, double hi) { return {lo, hi, false}; }
// The number of entries an array may hold: [min, max], or as many as the array
// under key `same_as` holds (its length is read from the file).
struct Length {
    int64_t min = 0;
    int64_t max = 0;
    const char* why = "ceiling";
    const char* same_as = nullptr;
};
constexpr Length length_as(const char* key) { return {0, 0, nullptr, key}; }
constexpr Length exactly(int64_t n, const char* why) { return {n, n, why, nullptr}; }
// Any string (the family checks the value itself, e.g. against its tensors).
inline constexpr const char* k_any = nullptr;

// How a required key that is absent (or of another type) is reported:
// "<tag>: required KV \"<key>\" missing or wrong type" or "<tag>: missing KV <key>".
enum class MissingStyle : uint8_t { required_kv, missing_kv };

enum class KeyType : uint8_t { u32, i32, token_id, f32, boolean, string, str_array, i32_array, f32_array, f64, u32_array };
const char* key_type_name(KeyType type);

// One declared read, as recorded: the full key, its type and rule, and whether
// the file held it.
struct DeclaredKey {
    std::string key;
    KeyType type = KeyType::u32;
    bool required = true;
    Bounds bounds;          // integers and integer-array entries
    FloatRange range;       // floats and float-array entries
    std::string allowed;    // strings: "a|b|c"; empty: any
    Length length;          // arrays
    bool present = false;
};
// "stt.x.n_layers u32 [1, 64] (ceiling) required"
std::string describe(const DeclaredKey& k);

// Records the declared reads made on this thread while it lives (and the keys
// read on it outside a declaration, through the plain readers of gguf_read.h).
class KeyLog {
public:
    KeyLog();
    ~KeyLog();
    KeyLog(const KeyLog&) = delete;
    KeyLog& operator=(const KeyLog&) = delete;
    const std::vector<DeclaredKey>& declared() const { return declared_; }
    // Keys read without a declaration (each once, in order).
    const std::vector<std::string>& undeclared() const { return undeclared_; }

    static KeyLog* current();
    void add(DeclaredKey k);
    void add_undeclared(const char* key);

private:
    KeyLog* previous_;
    std::vector<DeclaredKey> declared_;
    std::vector<std::string> undeclared_;
};

class KeyReader {
public:
    // `prefix` is put before every key given to the readers (e.g. "stt.whisper.").
    KeyReader(const gguf_context* ctx, const char* tag, std::string prefix = {},
              MissingStyle style = MissingStyle::required_kv);

    KeyReader& prefix(std::string prefix);

    // Required keys.
    KeyReader& u32(const char* key, Bounds b, int32_t& out);
    KeyReader& i32(const char* key, Bounds b, int32_t& out);
    // Signed or unsigned 32-bit; an unsigned value is compared as stored
    // (4294967295 is not -1).
    KeyReader& token_id(const char* key, Bounds b, int32_t& out);
    KeyReader& f32(const char* key, FloatRange r, float& out);
    // A 64-bit float, stored as such.
    KeyReader& f64(const char* key, FloatRange r, double& out);
    KeyReader& boolean(const char* key, bool& out);
    // `allowed`: "a|b|c", or k_any.
    KeyReader& str(const char* key, const char* allowed, std::string& out);
    // A string of `allowed` stored as its index in that list.
    KeyReader& choice(const char* key, const char* allowed, int32_t& out);

    // Optional keys: absent gives `def` (checked like a stored value); `present`
    // tells whether the file held the key.
    KeyReader& opt_u32(const char* key, int32_t def, Bounds b, int32_t& out, bool* present = nullptr);
    KeyReader& opt_i32(const char* key, int32_t def, Bounds b, int32_t& out, bool* present = nullptr);
    KeyReader& opt_token_id(const char* key, int32_t def, Bounds b, int32_t& out, bool* present = nullptr);
    KeyReader& opt_f32(const char* key, float def, FloatRange r, float& out, bool* present = nullptr);
    KeyReader& opt_bool(const char* key, bool def, bool& out, bool* present = nullptr);
    KeyReader& opt_str(const char* key, const char* def, const char* allowed, std::string& out,
                       bool* present = nullptr);
    KeyReader& opt_choice(const char* key, const char* def, const char* allowed, int32_t& out,
                          bool* present = nullptr);

    // Arrays, replaced whole. Optional arrays that are absent leave `out` empty.
    KeyReader& str_array(const char* key, Length n, const char* allowed, std::vector<std::string>& out);
    KeyReader& i32_array(const char* key, Length n, Bounds entry, std::vector<int32_t>& out);
    KeyReader& f32_array(const char* key, Length n, FloatRange entry, std::vector<float>& out);
    KeyReader& opt_str_array(const char* key, Length n, const char* allowed, std::vector<std::string>& out,
                             bool* present = nullptr);
    KeyReader& opt_i32_array(const char* key, Length n, Bounds entry, std::vector<int32_t>& out,
                             bool* present = nullptr);
    KeyReader& opt_f32_array(const char* key, Length n, FloatRange entry, std::vector<float>& out,
                             bool* present = nullptr);
    // Unsigned entries, stored as u32 or i32 elements; each is compared as
    // stored (a u32 4294967295 is not -1).
    KeyReader& u32_array(const char* key, Length n, Bounds entry, std::vector<int32_t>& out);

    // A cross-key rule that failed: logs "<tag>: <message>" and ends the chain.
    KeyReader& fail(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    // Runs `rule` (returning a status) when the chain has not failed.
    template <typename Rule>
    KeyReader& then(Rule&& rule) {
        if (status_ == RAVLIN_OK) status_ = rule();
        return *this;
    }

    ravlin_status status() const { return status_; }
    bool ok() const { return status_ == RAVLIN_OK; }
    const char* tag() const { return tag_; }
    const gguf_context* ctx() const { return ctx_; }
    // The full key of `key` (with the prefix).
    std::string key(const char* key) const { return prefix_ + key; }

private:
    struct Rule;
    using Out = std::variant<int32_t*, float*, double*, bool*, std::string*, std::vector<std::string>*,
                             std::vector<int32_t>*, std::vector<float>*>;
    KeyReader& read(const Rule& rule, Out out, bool* present);

    const gguf_context* ctx_;
    const char* tag_;
    std::string prefix_;
    MissingStyle style_;
    ravlin_status status_ = RAVLIN_OK;
};

// How `key` is stored, without reading its value: absent, of the stored type a
// declared read of `type` takes (found), or of another type. For the keys a
// family reports absent or mistyped in words of its own before reading them.
enum class KvResult : int;
KvResult stored_as(const gguf_context* ctx, const std::string& key, KeyType type);
// Ends the chain with "<tag>: " + `message` (%s: the full key) when `key` is
// stored as another type than a read of `type` takes; for families that word
// that refusal themselves.
KeyReader& refuse_other_type(KeyReader& r, const char* key, KeyType type, const char* message);

// ---- cross-key rules --------------------------------------------------------
// Each is 0, or 4 after one message naming the family, the key, the value and
// the limit.

// `id` names one of `rows` rows of `table` (a vocabulary, an embedding): 0 <= id < rows;
// with `none_ok` the value -1 (no such id) passes too.
ravlin_status check_row_id(const char* family, const char* key, int64_t id, int64_t rows, const char* table,
                           bool none_ok = false);
// `count` lies in [lo, hi]; `limit` says what bounds it.
ravlin_status check_count(const char* family, const char* key, int64_t count, int64_t lo, int64_t hi,
                          const char* limit);
// A window of `frames` front-end frames (0 allowed) that the input is padded to:
// no more than the frames of the longest audio (`max_audio_ms` at `sample_rate`
// and `hop`), or than 65536 frames where that is unknown (any of them below 1).
ravlin_status check_window_frames(const char* family, const char* key, int64_t frames, int64_t max_audio_ms,
                                  int64_t sample_rate, int64_t hop);

}  // namespace ravlin
