/*
 * Reads typed values from a GGUF header, checks each against its declared rule and turns the first
 * failure into one logged error and a sticky status. The public readers pack their arguments into
 * a `Rule` and hand it to `KeyReader::read`, which fetches the value, tests it and writes the
 * caller's output only once it has passed. A thread-local pointer to the innermost `KeyLog` links
 * the readers to the log: declared reads add a record, and a hook on the plain readers notes keys
 * fetched outside a declaration. The free functions at the end look at stored types or check
 * limits between keys, and report failures with the same load status.
 */
#include "core/gguf_keys.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <string_view>

#include "base/gguf_read.h"
#include "base/log.h"

namespace ravlin {
namespace {

// The innermost live log of this thread, or null when none is installed. It is a borrowed pointer:
// the `KeyLog` constructor and destructor move it, and the log object itself belongs to whoever
// declared it.
thread_local KeyLog* t_log = nullptr;

// Compares whole entries between bars, so "ab" does not match "a|abc". For "a|b|c" and "b", the
// first round compares "a", drops two characters and leaves "b|c", whose first entry matches. A
// null list accepts every value.
bool in_list(const char* allowed, const std::string& value) {
    if (!allowed) return true;
    std::string_view rest(allowed);
    while (true) {
        const size_t bar = rest.find('|');
        if (rest.substr(0, bar) == value) return true;
        // No bar left means the entry just compared was the last; `substr(0, npos)` had already
        // taken the whole rest.
        if (bar == std::string_view::npos) return false;
        rest.remove_prefix(bar + 1);
    }
}

// Walks the list as `in_list` does but counts entries: "c" in "a|b|c" gives 2, an unlisted value
// -1. `read` calls it after `in_list` has accepted the value, so with a real list the -1 does not
// reach a caller's output.
int32_t index_in(const char* allowed, const std::string& value) {
    std::string_view rest(allowed ? allowed : "");
    for (int32_t i = 0;; ++i) {
        const size_t bar = rest.find('|');
        if (rest.substr(0, bar) == value) return i;
        if (bar == std::string_view::npos) return -1;
        rest.remove_prefix(bar + 1);
    }
}

// "a, b, c" for messages.
std::string listed(const char* allowed) {
    std::string s;
    for (const char* c = allowed ? allowed : ""; *c; ++c) {
        if (*c == '|')
            s += ", ";
        else
            s += *c;
    }
    return s;
}

// The upper end is always closed; only the lower bracket varies, so `positive(1)` prints as "(0,
// 1]" and `closed(0, 1)` as "[0, 1]".
std::string range_text(const FloatRange& r) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s%g, %g]", r.lo_open ? "(" : "[", r.lo, r.hi);
    return buf;
}

bool in_range(const FloatRange& r, double v) {
    // Tested first so that an infinity is refused even where a bound is itself infinite.
    if (!std::isfinite(v)) return false;
    return (r.lo_open ? v > r.lo : v >= r.lo) && v <= r.hi;
}

// Integer scalars only; floats are left out because `describe` prints these with `bounds` and
// floats with `range`.
bool is_number(KeyType t) { return t == KeyType::u32 || t == KeyType::i32 || t == KeyType::token_id; }

// Marks the plain readers' calls as part of a declared read.
struct Declared {
    // A depth rather than a flag, so that leaving an inner scope does not end an outer one. It is
    // per thread, like the log it guards.
    static thread_local int depth;
    Declared() { ++depth; }
    ~Declared() { --depth; }
};
thread_local int Declared::depth = 0;

// The hook the plain readers call with each key. While `KeyReader::read` holds a `Declared`, depth
// is above 0 and the key is skipped here, since `read` records it itself with its full rule.
void note_plain_read(const char* key) {
    if (Declared::depth == 0 && t_log && key) t_log->add_undeclared(key);
}

}  // namespace

const char* key_type_name(KeyType type) {
    switch (type) {
        case KeyType::u32: return "u32";
        case KeyType::i32: return "i32";
        case KeyType::token_id: return "token id";
        case KeyType::f32: return "f32";
        case KeyType::boolean: return "bool";
        case KeyType::string: return "string";
        case KeyType::str_array: return "string array";
        case KeyType::i32_array: return "i32 array";
        case KeyType::f32_array: return "f32 array";
        case KeyType::f64: return "f64";
        case KeyType::u32_array: return "u32 array";
    }
    // Reached only for a value outside the enumerators. The switch has no default label, so a
    // compiler's switch warning can point out a type added without a name.
    return "?";
}

// Builds the line piece by piece, choosing the rule that applies to the type: integers and integer
// arrays show bounds, floats a range, strings their set if there is one, and arrays a length as
// well. An i32 array may give "k i32 array [0, 9] (ceiling) length [1, 4] optional".
std::string describe(const DeclaredKey& k) {
    char buf[160];
    std::string s = k.key;
    s += ' ';
    s += key_type_name(k.type);
    if (is_number(k.type) || k.type == KeyType::i32_array || k.type == KeyType::u32_array) {
        // `buf` bounds only this fragment: an overlong `why` is cut short, while the key, appended
        // straight to `s`, is kept whole.
        std::snprintf(buf, sizeof buf, " [%lld, %lld] (%s)", static_cast<long long>(k.bounds.lo),
                      static_cast<long long>(k.bounds.hi), k.bounds.why ? k.bounds.why : "");
        s += buf;
    }
    if (k.type == KeyType::f32 || k.type == KeyType::f64 || k.type == KeyType::f32_array) {
        s += ' ';
        s += range_text(k.range);
    }
    if ((k.type == KeyType::string || k.type == KeyType::str_array) && !k.allowed.empty()) {
        s += " {";
        s += listed(k.allowed.c_str());
        s += '}';
    }
    if (k.type == KeyType::str_array || k.type == KeyType::i32_array || k.type == KeyType::f32_array ||
        k.type == KeyType::u32_array) {
        // A length tied to another key has no numbers to print, as they come from the file at read
        // time, so the other key is named instead.
        if (k.length.same_as) {
            s += " length of ";
            s += k.length.same_as;
        } else {
            std::snprintf(buf, sizeof buf, " length [%lld, %lld]", static_cast<long long>(k.length.min),
                          static_cast<long long>(k.length.max));
            s += buf;
        }
    }
    s += k.required ? " required" : " optional";
    return s;
}

// ---- KeyLog -------------------------------------------------------------------------

KeyLog::KeyLog() : previous_(t_log) {
    // `previous_` has already saved the outer log in the initializer list. While this log lives,
    // reads on the thread go to it alone; the outer one does not receive them.
    t_log = this;
    set_kv_read_hook(&note_plain_read);
}
// Logs must end in the reverse order of their creation and on the thread that made them, because
// each puts back the pointer it found. The hook is removed only when the outermost log of the
// thread goes.
KeyLog::~KeyLog() {
    t_log = previous_;
    if (!t_log) set_kv_read_hook(nullptr);
}
KeyLog* KeyLog::current() { return t_log; }
void KeyLog::add(DeclaredKey k) { declared_.push_back(std::move(k)); }
// Repeats are dropped by a linear scan, which keeps the keys in the order they were first read.
// `add` has no such check: a key declared twice is listed twice.
void KeyLog::add_undeclared(const char* key) {
    for (const std::string& k : undeclared_)
        if (k == key) return;
    undeclared_.emplace_back(key);
}

// ---- KeyReader ----------------------------------------------------------------------

struct KeyReader::Rule {
    // The readers below fill this struct by position, so the order of the members from `key` to
    // `length` is part of their contract. Moving one would change the meaning of those brace
    // lists.
    const char* key;
    KeyType type;
    bool required;
    Bounds bounds{};
    FloatRange range{};
    const char* allowed = nullptr;
    Length length{};
    // For strings: the output is an `int32_t` index into `allowed` instead of the text itself.
    bool choice = false;
    // Optional keys: the default (a number, a bool as 0/1, or a string).
    double def = 0.0;
    // Used by string keys in place of `def`. One double is enough for the other scalars, since it
    // holds every int32 and every float exactly.
    const char* def_str = nullptr;
};

// A null context sets the status without logging, and later reads then return before touching it.
// `tag` is kept as a pointer, so the string must outlive the reader.
KeyReader::KeyReader(const gguf_context* ctx, const char* tag, std::string prefix, MissingStyle style)
    : ctx_(ctx), tag_(tag ? tag : "gguf"), prefix_(std::move(prefix)), style_(style) {
    if (!ctx_) status_ = RAVLIN_ERR_INVALID_ARGUMENT;
}

// Affects only the keys read after it, so one chain can move from one key group to another.
KeyReader& KeyReader::prefix(std::string prefix) {
    prefix_ = std::move(prefix);
    return *this;
}

// The first failure wins: once the status is set, later messages are neither formatted nor logged.
// A message longer than the buffer is truncated.
KeyReader& KeyReader::fail(const char* fmt, ...) {
    if (status_ != RAVLIN_OK) return *this;
    char msg[900];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    // The finished text goes in as a `%s` argument, so a percent sign inside a key or value is not
    // taken as a format again.
    status_ = log_error_status(RAVLIN_ERR_GGUF_LOAD, "%s: %s", tag_, msg);
    return *this;
}

namespace {

// The stored value of an integer key, as stored (u32 unsigned, i32 signed).
KvResult read_integer(const gguf_context* ctx, const char* key, KeyType type, int64_t& out) {
    // Token ids try u32 first and keep it unsigned in 64 bits: a stored u32 4294967295 arrives as
    // that number, while an i32 -1 arrives as -1. When nothing is found `out` is left alone, so
    // the caller's default survives.
    if (type == KeyType::u32 || type == KeyType::token_id) {
        uint32_t u = 0;
        const KvResult r = read_uint32_kv(ctx, key, u);
        if (r == KvResult::found) out = u;
        // Only a token id of the wrong type goes on to the signed read; found and absent are final
        // for both types.
        if (r != KvResult::wrong_type || type == KeyType::u32) return r;
    }
    int32_t i = 0;
    const KvResult r = read_int32_kv(ctx, key, i);
    if (r == KvResult::found) out = i;
    return r;
}

// An array of u32 or i32 elements, each widened as stored.
KvResult read_unsigned_array(const gguf_context* ctx, const char* key, std::vector<int64_t>& out) {
    const int64_t id = ctx ? gguf_find_key(ctx, key) : -1;
    if (id < 0) return KvResult::absent;
    // The array test comes before the element type and count are asked for, as those gguf calls
    // expect an array key.
    if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_ARRAY) return KvResult::wrong_type;
    const gguf_type elem = gguf_get_arr_type(ctx, id);
    if (elem != GGUF_TYPE_UINT32 && elem != GGUF_TYPE_INT32) return KvResult::wrong_type;
    const size_t n = gguf_get_arr_n(ctx, id);
    out.clear();
    // Answered before the data pointer is looked at, so an empty array counts as found whatever
    // that pointer is.
    if (n == 0) return KvResult::found;
    const void* data = gguf_get_arr_data(ctx, id);
    if (!data) return KvResult::wrong_type;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i)
        out.push_back(elem == GGUF_TYPE_UINT32 ? int64_t{static_cast<const uint32_t*>(data)[i]}
                                               : int64_t{static_cast<const int32_t*>(data)[i]});
    return KvResult::found;
}

// Gives -1 for a key that is absent or not an array. As no array has -1 entries, a `same_as` rule
// pointing at such a key refuses the array being checked.
int64_t stored_array_length(const gguf_context* ctx, const char* key) {
    const int64_t id = gguf_find_key(ctx, key);
    if (id < 0 || gguf_get_kv_type(ctx, id) != GGUF_TYPE_ARRAY) return -1;
    return static_cast<int64_t>(gguf_get_arr_n(ctx, id));
}

}  // namespace

// The one path behind all typed readers: fetch by type, decide whether absence or a wrong type is
// an error, check the rule, write `out`, record the read. On failure `out` keeps its old value.
// `out` must hold the pointer type that matches the rule, or `std::get` throws.
KeyReader& KeyReader::read(const Rule& rule, Out out, bool* present) {
    // Cleared before the status test, so a caller's flag is defined even when the chain had
    // already failed.
    if (present) *present = false;
    if (status_ != RAVLIN_OK) return *this;
    const std::string full = key(rule.key);
    const char* k = full.c_str();
    // Lives until `read` returns, which keeps the plain readers called below from reporting this
    // key as undeclared.
    const Declared declared;

    DeclaredKey record;
    // The rule is copied only when a log will take it; otherwise the record stays at its defaults
    // and is dropped.
    if (KeyLog::current()) {
        record.key = full;
        record.type = rule.type;
        record.required = rule.required;
        record.bounds = rule.bounds;
        record.range = rule.range;
        record.allowed = rule.allowed ? rule.allowed : "";
        record.length = rule.length;
    }
    // Every exit past the status test goes through here, so a key that fails is recorded too and
    // is the last one this reader adds. It moves `record` away and must therefore run once per
    // read.
    const auto finish = [&](ravlin_status st) -> KeyReader& {
        status_ = st;
        if (KeyLog* log = KeyLog::current()) log->add(std::move(record));
        return *this;
    };
    // An optional key gets here only with a wrong type and has its own wording. For a required key
    // both causes share one message, chosen by `style_`.
    const auto absent_or_wrong = [&](KvResult r) -> KeyReader& {
        if (r == KvResult::wrong_type && !rule.required)
            return finish(log_error_status(RAVLIN_ERR_GGUF_LOAD, "%s: optional KV \"%s\" has wrong type", tag_, k));
        if (style_ == MissingStyle::missing_kv)
            return finish(log_error_status(RAVLIN_ERR_GGUF_LOAD, "%s: missing KV %s", tag_, k));
        return finish(log_error_status(RAVLIN_ERR_GGUF_LOAD, "%s: required KV \"%s\" missing or wrong type", tag_, k));
    };
    const char* origin_default = " (its default)";

    switch (rule.type) {
        case KeyType::u32:
        case KeyType::i32:
        case KeyType::token_id: {
            // Starts at the default, which then takes the same check as a stored value: with a
            // default of 0 and bounds [1, 64], an absent key fails and the message marks the 0 as
            // "(its default)".
            int64_t v = static_cast<int64_t>(rule.def);
            const KvResult r = read_integer(ctx_, k, rule.type, v);
            if (r == KvResult::wrong_type || (r == KvResult::absent && rule.required)) return absent_or_wrong(r);
            record.present = r == KvResult::found;
            if (present) *present = record.present;
            // Compared in 64 bits before the cast below. A stored u32 4294967295 against an upper
            // bound of 64 is refused here instead of turning into -1. The cast relies on the
            // bounds lying within int32.
            if (v < rule.bounds.lo || v > rule.bounds.hi)
                return finish(log_error_status(RAVLIN_ERR_GGUF_LOAD, "%s: KV %s = %lld%s lies outside [%lld, %lld] (%s)",
                                               tag_, k, static_cast<long long>(v), record.present ? "" : origin_default,
                                               static_cast<long long>(rule.bounds.lo),
                                               static_cast<long long>(rule.bounds.hi), rule.bounds.why));
            *std::get<int32_t*>(out) = static_cast<int32_t>(v);
            return finish(RAVLIN_OK);
        }
        case KeyType::f32: {
            float v = static_cast<float>(rule.def);
            const KvResult r = read_float32_kv(ctx_, k, v);
            if (r == KvResult::wrong_type || (r == KvResult::absent && rule.required)) return absent_or_wrong(r);
            record.present = r == KvResult::found;
            if (present) *present = record.present;
            if (!in_range(rule.range, v))
                return finish(log_error_status(RAVLIN_ERR_GGUF_LOAD, "%s: KV %s = %g%s lies outside %s", tag_, k,
                                               static_cast<double>(v), record.present ? "" : origin_default,
                                               range_text(rule.range).c_str()));
            *std::get<float*>(out) = v;
            return finish(RAVLIN_OK);
        }
        case KeyType::f64: {
            double v = rule.def;
            const KvResult r = read_float64_kv(ctx_, k, v);
            if (r == KvResult::wrong_type || (r == KvResult::absent && rule.required)) return absent_or_wrong(r);
            record.present = r == KvResult::found;
            if (present) *present = record.present;
            if (!in_range(rule.range, v))
                return finish(log_error_status(RAVLIN_ERR_GGUF_LOAD, "%s: KV %s = %g%s lies outside %s", tag_, k, v,
                                               record.present ? "" : origin_default, range_text(rule.range).c_str()));
            *std::get<double*>(out) = v;
            return finish(RAVLIN_OK);
        }
        case KeyType::boolean: {
            // A bool has no rule to break, so only a wrong type or a missing required key can
            // fail.
            bool v = rule.def != 0.0;
            const KvResult r = read_bool_kv(ctx_, k, v);
            if (r == KvResult::wrong_type || (r == KvResult::absent && rule.required)) return absent_or_wrong(r);
            record.present = r == KvResult::found;
            if (present) *present = record.present;
            *std::get<bool*>(out) = v;
            return finish(RAVLIN_OK);
        }
        case KeyType::string: {
            std::string v = rule.def_str ? rule.def_str : "";
            const KvResult r = read_string_kv(ctx_, k, v);
            if (r == KvResult::wrong_type || (r == KvResult::absent && rule.required)) return absent_or_wrong(r);
            record.present = r == KvResult::found;
            if (present) *present = record.present;
            // The default is tested as well, so an optional string's default must itself be in the
            // list.
            if (!in_list(rule.allowed, v))
                return finish(log_error_status(RAVLIN_ERR_GGUF_LOAD, "%s: KV %s = \"%s\"%s is not one of: %s", tag_, k,
                                               v.c_str(), record.present ? "" : origin_default,
                                               listed(rule.allowed).c_str()));
            // `choice` decides which pointer `out` holds: `int32_t*` for an index, `std::string*`
            // for the text. The two must be set together.
            if (rule.choice)
                *std::get<int32_t*>(out) = index_in(rule.allowed, v);
            else
                *std::get<std::string*>(out) = std::move(v);
            return finish(RAVLIN_OK);
        }
        case KeyType::str_array:
        case KeyType::i32_array:
        case KeyType::f32_array:
        case KeyType::u32_array: {
            // Only the vector of the rule's type is filled; `n` takes its size so that the length
            // check below is shared.
            std::vector<std::string> strs;
            std::vector<int32_t> ints;
            std::vector<int64_t> wide;
            std::vector<float> floats;
            KvResult r = KvResult::absent;
            size_t n = 0;
            if (rule.type == KeyType::str_array) {
                r = read_string_array_kv(ctx_, k, strs);
                n = strs.size();
            } else if (rule.type == KeyType::i32_array) {
                r = read_int32_array_kv(ctx_, k, ints);
                n = ints.size();
            } else if (rule.type == KeyType::u32_array) {
                r = read_unsigned_array(ctx_, k, wide);
                n = wide.size();
            } else {
                r = read_float32_array_kv(ctx_, k, floats);
                n = floats.size();
            }
            if (r == KvResult::wrong_type || (r == KvResult::absent && rule.required)) return absent_or_wrong(r);
            record.present = r == KvResult::found;
            if (present) *present = record.present;
            // An absent optional array skips the length and entry rules, unlike a scalar default.
            // The empty vector is still moved into `out` below, which clears what the caller had
            // there.
            if (record.present) {
                int64_t lo = rule.length.min, hi = rule.length.max;
                std::string why = rule.length.why ? rule.length.why : "";
                // The other array's length replaces min and max: if it holds 3 entries, lo and hi
                // are both 3 and only 3 entries pass. `same_as` is looked up as given, without the
                // reader's prefix, so it must be a full key.
                if (rule.length.same_as) {
                    lo = hi = stored_array_length(ctx_, rule.length.same_as);
                    why = std::string("the length of ") + rule.length.same_as;
                }
                if (static_cast<int64_t>(n) < lo || static_cast<int64_t>(n) > hi)
                    return finish(log_error_status(RAVLIN_ERR_GGUF_LOAD,
                                                   "%s: KV %s has %zu entries, outside [%lld, %lld] (%s)", tag_, k, n,
                                                   static_cast<long long>(lo), static_cast<long long>(hi),
                                                   why.c_str()));
                // Stops at the first bad entry and names its index, before anything has been
                // written to `out`.
                for (size_t i = 0; i < n; ++i) {
                    if (rule.type == KeyType::str_array && !in_list(rule.allowed, strs[i]))
                        return finish(log_error_status(RAVLIN_ERR_GGUF_LOAD, "%s: KV %s[%zu] = \"%s\" is not one of: %s",
                                                       tag_, k, i, strs[i].c_str(), listed(rule.allowed).c_str()));
                    if (rule.type == KeyType::i32_array && (ints[i] < rule.bounds.lo || ints[i] > rule.bounds.hi))
                        return finish(log_error_status(RAVLIN_ERR_GGUF_LOAD,
                                                       "%s: KV %s[%zu] = %d lies outside [%lld, %lld] (%s)", tag_, k, i,
                                                       ints[i], static_cast<long long>(rule.bounds.lo),
                                                       static_cast<long long>(rule.bounds.hi), rule.bounds.why));
                    if (rule.type == KeyType::u32_array && (wide[i] < rule.bounds.lo || wide[i] > rule.bounds.hi))
                        return finish(log_error_status(RAVLIN_ERR_GGUF_LOAD,
                                                       "%s: KV %s[%zu] = %lld lies outside [%lld, %lld] (%s)", tag_, k,
                                                       i, static_cast<long long>(wide[i]),
                                                       static_cast<long long>(rule.bounds.lo),
                                                       static_cast<long long>(rule.bounds.hi), rule.bounds.why));
                    if (rule.type == KeyType::f32_array && !in_range(rule.range, floats[i]))
                        return finish(log_error_status(RAVLIN_ERR_GGUF_LOAD, "%s: KV %s[%zu] = %g lies outside %s",
                                                       tag_, k, i, static_cast<double>(floats[i]),
                                                       range_text(rule.range).c_str()));
                }
            }
            if (rule.type == KeyType::str_array) *std::get<std::vector<std::string>*>(out) = std::move(strs);
            if (rule.type == KeyType::i32_array) *std::get<std::vector<int32_t>*>(out) = std::move(ints);
            if (rule.type == KeyType::f32_array) *std::get<std::vector<float>*>(out) = std::move(floats);
            // Narrowed only now, after each entry was checked in 64 bits; like the scalar case,
            // this needs bounds within int32.
            if (rule.type == KeyType::u32_array)
                *std::get<std::vector<int32_t>*>(out) = std::vector<int32_t>(wide.begin(), wide.end());
            return finish(RAVLIN_OK);
        }
    }
    // Reached only by a type outside the enumerators; it ends the chain with the load status but
    // logs no line.
    return finish(RAVLIN_ERR_GGUF_LOAD);
}

// This and the required readers after it pass `true` for `required` and no `present` pointer,
// since absence is an error for them.
KeyReader& KeyReader::u32(const char* key, Bounds b, int32_t& out) {
    return read({key, KeyType::u32, true, b}, &out, nullptr);
}
KeyReader& KeyReader::i32(const char* key, Bounds b, int32_t& out) {
    return read({key, KeyType::i32, true, b}, &out, nullptr);
}
KeyReader& KeyReader::token_id(const char* key, Bounds b, int32_t& out) {
    return read({key, KeyType::token_id, true, b}, &out, nullptr);
}
KeyReader& KeyReader::f32(const char* key, FloatRange r, float& out) {
    return read({key, KeyType::f32, true, {}, r}, &out, nullptr);
}
KeyReader& KeyReader::f64(const char* key, FloatRange r, double& out) {
    return read({key, KeyType::f64, true, {}, r}, &out, nullptr);
}
KeyReader& KeyReader::boolean(const char* key, bool& out) {
    return read({key, KeyType::boolean, true}, &out, nullptr);
}
KeyReader& KeyReader::str(const char* key, const char* allowed, std::string& out) {
    return read({key, KeyType::string, true, {}, {}, allowed}, &out, nullptr);
}
// Stored in the file as a string, so the type is `string`, and only the output differs: "c" of
// "a|b|c" yields 2. Callers depend on the order of the list, so reordering it changes the numbers
// they get.
KeyReader& KeyReader::choice(const char* key, const char* allowed, int32_t& out) {
    Rule r{key, KeyType::string, true, {}, {}, allowed};
    r.choice = true;
    return read(r, &out, nullptr);
}

// The optional readers differ from the required ones in `required = false` and a default set on
// the `Rule` after its brace list.
KeyReader& KeyReader::opt_u32(const char* key, int32_t def, Bounds b, int32_t& out, bool* present) {
    Rule r{key, KeyType::u32, false, b};
    r.def = def;
    return read(r, &out, present);
}
KeyReader& KeyReader::opt_i32(const char* key, int32_t def, Bounds b, int32_t& out, bool* present) {
    Rule r{key, KeyType::i32, false, b};
    r.def = def;
    return read(r, &out, present);
}
KeyReader& KeyReader::opt_token_id(const char* key, int32_t def, Bounds b, int32_t& out, bool* present) {
    Rule r{key, KeyType::token_id, false, b};
    r.def = def;
    return read(r, &out, present);
}
KeyReader& KeyReader::opt_f32(const char* key, float def, FloatRange range, float& out, bool* present) {
    Rule r{key, KeyType::f32, false, {}, range};
    r.def = def;
    return read(r, &out, present);
}
KeyReader& KeyReader::opt_bool(const char* key, bool def, bool& out, bool* present) {
    Rule r{key, KeyType::boolean, false};
    r.def = def ? 1.0 : 0.0;
    return read(r, &out, present);
}
KeyReader& KeyReader::opt_str(const char* key, const char* def, const char* allowed, std::string& out, bool* present) {
    Rule r{key, KeyType::string, false, {}, {}, allowed};
    r.def_str = def;
    return read(r, &out, present);
}
// `def` is one of the strings of `allowed`, not an index; it is turned into its position in the
// same way as a stored value.
KeyReader& KeyReader::opt_choice(const char* key, const char* def, const char* allowed, int32_t& out, bool* present) {
    Rule r{key, KeyType::string, false, {}, {}, allowed};
    r.def_str = def;
    r.choice = true;
    return read(r, &out, present);
}

KeyReader& KeyReader::str_array(const char* key, Length n, const char* allowed, std::vector<std::string>& out) {
    return read({key, KeyType::str_array, true, {}, {}, allowed, n}, &out, nullptr);
}
KeyReader& KeyReader::i32_array(const char* key, Length n, Bounds entry, std::vector<int32_t>& out) {
    return read({key, KeyType::i32_array, true, entry, {}, nullptr, n}, &out, nullptr);
}
KeyReader& KeyReader::f32_array(const char* key, Length n, FloatRange entry, std::vector<float>& out) {
    return read({key, KeyType::f32_array, true, {}, entry, nullptr, n}, &out, nullptr);
}
// Optional arrays take no default: a caller tells an absent array from a stored empty one through
// `present`.
KeyReader& KeyReader::opt_str_array(const char* key, Length n, const char* allowed, std::vector<std::string>& out,
                                    bool* present) {
    return read({key, KeyType::str_array, false, {}, {}, allowed, n}, &out, present);
}
KeyReader& KeyReader::opt_i32_array(const char* key, Length n, Bounds entry, std::vector<int32_t>& out,
                                    bool* present) {
    return read({key, KeyType::i32_array, false, entry, {}, nullptr, n}, &out, present);
}
KeyReader& KeyReader::opt_f32_array(const char* key, Length n, FloatRange entry, std::vector<float>& out,
                                    bool* present) {
    return read({key, KeyType::f32_array, false, {}, entry, nullptr, n}, &out, present);
}

KeyReader& KeyReader::u32_array(const char* key, Length n, Bounds entry, std::vector<int32_t>& out) {
    return read({key, KeyType::u32_array, true, entry, {}, nullptr, n}, &out, nullptr);
}

// Must accept the same stored types as `read` does, including either signedness for `token_id` and
// `u32_array`. `found` speaks of the type alone; the value may still break its bounds. It asks
// gguf directly, so the lookup does not show up in a `KeyLog`.
KvResult stored_as(const gguf_context* ctx, const std::string& key, KeyType type) {
    const int64_t id = ctx ? gguf_find_key(ctx, key.c_str()) : -1;
    if (id < 0) return KvResult::absent;
    const gguf_type t = gguf_get_kv_type(ctx, id);
    // The element type is queried only once `t` is known to be an array.
    const auto array_of = [&](gguf_type elem) { return t == GGUF_TYPE_ARRAY && gguf_get_arr_type(ctx, id) == elem; };
    bool ok = false;
    switch (type) {
        case KeyType::u32: ok = t == GGUF_TYPE_UINT32; break;
        case KeyType::i32: ok = t == GGUF_TYPE_INT32; break;
        case KeyType::token_id: ok = t == GGUF_TYPE_UINT32 || t == GGUF_TYPE_INT32; break;
        case KeyType::f32: ok = t == GGUF_TYPE_FLOAT32; break;
        case KeyType::boolean: ok = t == GGUF_TYPE_BOOL; break;
        case KeyType::string: ok = t == GGUF_TYPE_STRING; break;
        case KeyType::str_array: ok = array_of(GGUF_TYPE_STRING); break;
        case KeyType::i32_array: ok = array_of(GGUF_TYPE_INT32); break;
        case KeyType::f32_array: ok = array_of(GGUF_TYPE_FLOAT32); break;
        case KeyType::f64: ok = t == GGUF_TYPE_FLOAT64; break;
        case KeyType::u32_array: ok = array_of(GGUF_TYPE_UINT32) || array_of(GGUF_TYPE_INT32); break;
    }
    return ok ? KvResult::found : KvResult::wrong_type;
}

// `message` is used as a printf format and gets the full key as its one argument. An absent key
// passes through unchanged, leaving it to the read that follows to report it or apply a default.
KeyReader& refuse_other_type(KeyReader& r, const char* key, KeyType type, const char* message) {
    const std::string full = r.key(key);
    if (r.ok() && stored_as(r.ctx(), full, type) == KvResult::wrong_type) r.fail(message, full.c_str());
    return r;
}

// ---- cross-key rules ----------------------------------------------------------------

ravlin_status check_row_id(const char* family, const char* key, int64_t id, int64_t rows, const char* table,
                           bool none_ok) {
    // With 100 rows, 0 to 99 pass and 100 fails. -1 passes only with `none_ok`, and -2 never does.
    if ((id >= 0 && id < rows) || (none_ok && id == -1)) return RAVLIN_OK;
    return log_error_status(RAVLIN_ERR_GGUF_LOAD, "%s: %s = %lld lies outside the %lld rows of the %s%s", family, key,
                            static_cast<long long>(id), static_cast<long long>(rows), table,
                            none_ok ? " (and is not -1)" : "");
}

ravlin_status check_count(const char* family, const char* key, int64_t count, int64_t lo, int64_t hi,
                          const char* limit) {
    // Both ends are inclusive; with `lo` above `hi` no count passes.
    if (count >= lo && count <= hi) return RAVLIN_OK;
    return log_error_status(RAVLIN_ERR_GGUF_LOAD, "%s: %s = %lld lies outside [%lld, %lld] (%s)", family, key,
                            static_cast<long long>(count), static_cast<long long>(lo), static_cast<long long>(hi),
                            limit);
}

ravlin_status check_window_frames(const char* family, const char* key, int64_t frames, int64_t max_audio_ms,
                                  int64_t sample_rate, int64_t hop) {
    constexpr int64_t k_ceiling = 1 << 16;
    // Also keeps the division below from running with a zero hop.
    const bool known = max_audio_ms > 0 && sample_rate > 0 && hop > 0;
    // Multiplies before dividing, so rounding down happens once. 30000 ms at 16000 Hz with hop 160
    // gives 480000000 / 160000 = 3000, plus 1 makes 3001 the largest window allowed.
    return check_count(family, key, frames, 0, known ? max_audio_ms * sample_rate / (1000 * hop) + 1 : k_ceiling,
                       known ? "the frames of the longest audio" : "the window ceiling");
}

}  // namespace ravlin
