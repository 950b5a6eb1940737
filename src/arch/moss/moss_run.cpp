// The time-marked prompt, hotwords and the diarized transcript; the run joins them here.
#include <algorithm>
#include <cmath>
#include <limits>

#include "arch/moss/moss.h"
#include "base/log.h"
#include "prompting/prompting.h"
#include "tokenizer/tokenizer.h"

namespace ravlin::moss {

namespace {

// Truncation toward zero that saturates instead of overflowing (NaN gives 0).
int64_t trunc_saturated(double v) {
    if (!(v == v)) return 0;
    // Converting a double outside the int64 range is undefined, so the limits are tested first.
    // Half the maximum leaves callers room to add to the result without overflowing.
    if (v >= 9.0e18) return std::numeric_limits<int64_t>::max() / 2;
    if (v <= -9.0e18) return std::numeric_limits<int64_t>::min() / 2;
    return static_cast<int64_t>(v);
}

// Plain comparisons accept any char value; std::isdigit is undefined for the negative ones that
// UTF-8 bytes become where char is signed.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "[S" digits "]" with a value from 1 to 2^31 - 1 at pos.
bool try_speaker(const std::string& text, size_t pos, int32_t& speaker, size_t& end) {
    if (pos + 2 >= text.size() || text[pos] != '[' || text[pos + 1] != 'S' || !is_digit(text[pos + 2])) return false;
    int64_t v = 0;
    size_t i = pos + 2;
    for (; i < text.size() && is_digit(text[i]); ++i) {
        v = v * 10 + (text[i] - '0');
        // Checked after every digit, so v is at most 2^31 - 1 before the next multiplication and
        // cannot overflow 64 bits, however long the digit run is.
        if (v > std::numeric_limits<int32_t>::max()) return false;
    }
    // Zero is refused because speaker 0 stands for no speaker in the results. "[S0]" therefore
    // stays in the text, while "[S01]" reads as speaker 1.
    if (i >= text.size() || text[i] != ']' || v == 0) return false;
    speaker = static_cast<int32_t>(v);
    end = i + 1;
    return true;
}

// A turn while parsing. -1 marks a time the text did not give; parse_diarized_transcript replaces
// each one before anything is returned.
struct Turn {
    int64_t t0 = -1;
    int64_t t1 = -1;
    int32_t speaker = 0;
    std::string text;
};

}  // namespace

// ---- Prompt ------------------------------------------------------------------------

void build_audio_span(const MossHParams& hp, int32_t n, std::vector<int32_t>& tokens, std::vector<int32_t>& positions) {
    tokens.clear();
    positions.clear();
    const auto emit = [&](int64_t count) {
        for (int64_t i = 0; i < count; ++i) {
            positions.push_back(static_cast<int32_t>(tokens.size()));
            tokens.push_back(hp.audio_token_id);
        }
    };
    if (n < 1) return;
    const int64_t E = hp.time_marker_every_seconds;
    const float rate = hp.audio_tokens_per_second;
    // A step of at least 1 also proves that rate is positive, because a zero, negative or NaN rate
    // gives a step below 1. The division by rate further down depends on this.
    const int64_t step = E >= 1 ? trunc_saturated(static_cast<float>(E) * rate) : 0;
    if (!hp.enable_time_marker || E < 1 || step < 1) {
        emit(n);
        return;
    }
    // Example with E = 5, rate = 12.5 and n = 130: step is 62 and total is 10. The span is 62
    // placeholders, the digit 5, 62 placeholders, the digits 1 and 0, then 6 placeholders.
    const int64_t total = trunc_saturated(static_cast<float>(n) / rate);
    int64_t emitted = 0;
    for (int64_t t = E; t <= total; t += E) {
        // The cap at n keeps the markers from adding placeholders: the span holds exactly n of
        // them, one per audio frame, whatever the rounding of step.
        const int64_t target = std::min<int64_t>(t / E * step, n);
        if (target > emitted) {
            emit(target - emitted);
            emitted = target;
        }
        // Markers are spelled digit by digit and get no entry in positions, so audio is never
        // placed over them.
        for (char c : std::to_string(t)) tokens.push_back(hp.digit_tokens[static_cast<size_t>(c - '0')]);
    }
    emit(n - emitted);
}

void build_prompt_tokens(const MossHParams& hp, int32_t T_audio, std::vector<int32_t>& tokens,
                         std::vector<int32_t>& audio_positions, const std::vector<int32_t>* suffix) {
    tokens = hp.prompt_prefix_tokens;
    std::vector<int32_t> span, positions;
    build_audio_span(hp, T_audio, span, positions);
    // build_audio_span counts from the start of the span, so its positions are moved by the prefix
    // length: after a prefix of 10 tokens, position 0 becomes 10.
    const int32_t offset = static_cast<int32_t>(tokens.size());
    tokens.insert(tokens.end(), span.begin(), span.end());
    audio_positions.clear();
    for (int32_t p : positions) audio_positions.push_back(p + offset);
    const std::vector<int32_t>& tail = suffix ? *suffix : hp.prompt_suffix_tokens;
    tokens.insert(tokens.end(), tail.begin(), tail.end());
}

// Chooses the label by the script of the instruction. Bytes E4 to E9 lead the three-byte UTF-8
// sequences of U+4000 to U+9FFF, and continuation bytes lie below C0, so no match can start inside
// a character.
std::string hotword_label(const std::string& instruction) {
    for (size_t i = 0; i + 2 < instruction.size(); ++i) {
        const auto b = static_cast<unsigned char>(instruction[i]);
        if (b >= 0xE4 && b <= 0xE9) return "\xE7\x83\xAD\xE8\xAF\x8D\xE6\x8F\x90\xE7\xA4\xBA\xEF\xBC\x9A";  // 热词提示：
    }
    return " Hotwords: ";
}

// The stored suffix is put in place first and stays whenever there are no terms or none fits the
// budget; only kept terms lead to a rebuilt one.
ravlin_status moss_prompt_suffix(const Tokenizer& tok, const MossHParams& hp, const ravlin_run_params* params,
                                 int32_t budget, std::vector<int32_t>& suffix, size_t& fitted_count) {
    const std::vector<std::string> terms = prompting::terms(params);
    suffix = hp.prompt_suffix_tokens;
    fitted_count = 0;
    if (terms.empty()) return RAVLIN_OK;
    prompting::FittedPrompt fitted;
    RAVLIN_TRY(prompting::fit_terms_and_context(tok, terms, {hotword_label(hp.prompt_instruction), ", ", ""}, "",
                                                budget, "moss run", fitted));
    // Set before the check for kept terms, so the caller gets the fitted size even when the suffix
    // stays as stored.
    fitted_count = fitted.term_tokens.size() + fitted.context_tokens.size();
    if (fitted.n_terms_kept == 0) return RAVLIN_OK;
    std::vector<int32_t> ids;
    // Instruction and terms are encoded as one string, because a tokenizer may merge across the
    // join and separate encodings could give other ids.
    RAVLIN_TRY(tok.encode(hp.prompt_instruction + fitted.terms_text, ids));
    suffix = hp.prompt_instruction_head_tokens;
    suffix.insert(suffix.end(), ids.begin(), ids.end());
    suffix.insert(suffix.end(), hp.prompt_instruction_tail_tokens.begin(), hp.prompt_instruction_tail_tokens.end());
    return RAVLIN_OK;
}

// Allows two tokens per audio frame with a floor: 100 frames give 200 + 128 = 328, 30 frames give
// 128 + 128 = 256. The room left in the context caps it, and the result is zero or less once the
// prompt fills the context.
int32_t moss_generation_budget(int32_t T_audio, int32_t T_prompt, int32_t context) {
    const int64_t wanted = std::max<int64_t>(int64_t{2} * T_audio, 128) + 128;
    return static_cast<int32_t>(std::min<int64_t>(wanted, int64_t{context} - T_prompt));
}

// ---- Transcript ----------------------------------------------------------------------

bool try_time(const std::string& text, size_t pos, int64_t& ms, size_t& end) {
    const size_t n = text.size();
    if (pos + 1 >= n || text[pos] != '[' || !is_digit(text[pos + 1])) return false;
    constexpr int64_t k_max = std::numeric_limits<int64_t>::max();
    int64_t seconds = 0;
    size_t i = pos + 1;
    for (; i < n && is_digit(text[i]); ++i) {
        const int64_t d = text[i] - '0';
        // Tested before the multiplication, so a digit run too long for 64 bits makes the tag
        // plain text instead of overflowing.
        if (seconds > (k_max - d) / 10) return false;
        seconds = seconds * 10 + d;
    }
    if (i >= n) return false;
    int64_t fraction = 0;
    if (text[i] == '.') {
        ++i;
        if (i >= n || !is_digit(text[i])) return false;
        static constexpr int64_t k_weights[] = {100, 10, 1};
        for (size_t k = 0; i < n && is_digit(text[i]); ++i, ++k) {
            if (k < 3) fraction += (text[i] - '0') * k_weights[k];
            // The fourth decimal rounds and later ones are ignored: "[1.2345]" gives 234 + 1, so
            // 1235 ms. A fraction of .9996 becomes 1000 and carries into the next second through
            // the sum below.
            if (k == 3 && text[i] >= '5') fraction += 1;
        }
        if (i >= n) return false;
    }
    if (text[i] != ']') return false;
    if (seconds > (k_max - fraction) / 1000) return false;
    ms = seconds * 1000 + fraction;
    end = i + 1;
    return true;
}

std::string trimmed(const std::string& s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    size_t b = 0, e = s.size();
    while (b < e && blank(s[b])) ++b;
    while (e > b && blank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// Splits the text at speaker tags, then fills in missing times in two passes.
// "[0.0][S1]hello[2.5][S2]world" with a duration of 3000 gives speaker 1 from 0 to 2500 and
// speaker 2 from 2500 to 3000.
bool parse_diarized_transcript(const std::string& text, int64_t duration_ms, Segments& segments,
                               SpeakerSegments& speakers, std::string& full_text) {
    std::string lead;
    std::vector<Turn> turns;
    Turn cur;
    bool open = false;
    // Text before the first speaker tag has no turn to belong to and is gathered in lead.
    const auto append = [&](const std::string& s) { (open ? cur.text : lead) += s; };
    const auto start = [&](int64_t t0, int32_t speaker) {
        cur = Turn{t0, -1, speaker, {}};
        open = true;
    };
    const auto close = [&](int64_t t1) {
        if (!open) return;
        cur.t1 = t1;
        turns.push_back(std::move(cur));
        cur = Turn{};
        open = false;
    };

    size_t p = 0;
    while (p < text.size()) {
        if (text[p] != '[') {
            append(std::string(1, text[p]));
            ++p;
            continue;
        }
        int64_t t = 0, t2 = 0;
        size_t e = 0, e2 = 0, after = 0;
        int32_t s = 0;
        if (try_time(text, p, t, e)) {
            if (try_speaker(text, e, s, after)) {
                // One time before a speaker serves twice, as the end of the open turn and the
                // start of the next. close does nothing when no turn is open.
                close(t);
                start(t, s);
                p = after;
            } else if (try_time(text, e, t2, e2) && try_speaker(text, e2, s, after)) {
                // Two times before a speaker leave a gap: "[1.0][1.5][S2]" ends the open turn at
                // 1000 and starts the next at 1500. With no turn open the first time is ordinary
                // text, and the second is read again on the next round.
                if (open) {
                    close(t);
                    start(t2, s);
                    p = after;
                } else {
                    append(text.substr(p, e - p));
                    p = e;
                }
            } else if (e == text.size() && open) {
                // A time that ends the text closes the last turn; anywhere else, without a speaker
                // after it, it is kept as spoken text.
                close(t);
                p = e;
            } else {
                append(text.substr(p, e - p));
                p = e;
            }
        } else if (try_speaker(text, p, s, after)) {
            close(-1);
            start(-1, s);
            p = after;
        } else {
            // Only the bracket is consumed, so a valid tag directly behind it is still found.
            append("[");
            ++p;
        }
    }
    close(-1);
    if (turns.empty()) return false;

    // Starts are filled forward, since each may depend on the turn before. This must come first,
    // because the backward pass reads the start of the following turn.
    for (size_t i = 0; i < turns.size(); ++i) {
        Turn& tu = turns[i];
        if (i == 0) {
            if (tu.t0 < 0) tu.t0 = 0;
        } else if (tu.t0 == -1) {
            const Turn& prev = turns[i - 1];
            tu.t0 = prev.t1 != -1 ? prev.t1 : prev.t0;
        }
        if (tu.t0 < 0) tu.t0 = 0;
    }
    for (size_t i = turns.size(); i-- > 0;) {
        Turn& tu = turns[i];
        if (tu.t1 == -1) tu.t1 = i + 1 == turns.size() ? duration_ms : turns[i + 1].t0;
        // Keeps every span from running backwards: a turn marked at 5000 in audio of 3000 ms ends
        // at 5000, with zero length.
        if (tu.t1 < tu.t0) tu.t1 = tu.t0;
    }

    // The outputs are touched only once a turn exists, so a false return leaves them as they were
    // for the caller's fallback.
    segments.clear();
    speakers.clear();
    full_text.clear();
    const auto segment = [](std::string s, int64_t t0, int64_t t1, int32_t speaker) {
        RecognitionResult::SegmentEntry seg;
        seg.text = std::move(s);
        seg.t0_ms = t0;
        seg.t1_ms = t1;
        seg.speaker = speaker;
        return seg;
    };
    const std::string l = trimmed(lead);
    if (!l.empty()) {
        segments.push_back(segment(l, 0, turns.front().t0, 0));
        full_text = l;
    }
    for (const Turn& tu : turns) {
        std::string s = trimmed(tu.text);
        // A turn without words still gets its segment and speaker entry; it only adds no text and
        // no second space.
        if (!s.empty()) {
            if (!full_text.empty()) full_text += ' ';
            full_text += s;
        }
        segments.push_back(segment(std::move(s), tu.t0, tu.t1, tu.speaker));
        speakers.push_back({tu.t0, tu.t1, tu.speaker, std::numeric_limits<float>::quiet_NaN()});
    }
    return true;
}

// Only the explicit value 2 turns diarization on; null parameters and every other value leave it
// off.
bool diarize_resolves_on(const ravlin_run_params* params) { return params && params->diarize == 2; }

int32_t returned_timestamp_kind(const ravlin_run_params* params) {
    return params && params->timestamps != RAVLIN_TIMESTAMPS_NONE ? RAVLIN_TIMESTAMPS_SEGMENT : RAVLIN_TIMESTAMPS_NONE;
}

// Hides what was not asked for after parsing. The split into turns survives, so with diarization
// off there are still several segments, each with speaker 0.
void apply_result_policy(const ravlin_run_params* params, Segments& segments, SpeakerSegments& speakers) {
    if (!diarize_resolves_on(params)) {
        speakers.clear();
        for (auto& seg : segments) seg.speaker = 0;
    }
    if (!params || params->timestamps == RAVLIN_TIMESTAMPS_NONE) {
        for (auto& seg : segments) seg.t0_ms = seg.t1_ms = 0;
        for (auto& sp : speakers) sp.t0_ms = sp.t1_ms = 0;
    }
}

void install_transcript(RecognitionResult& out, const ravlin_run_params* params, const std::string& text,
                        int64_t duration_ms) {
    out.raw_text = text;
    if (parse_diarized_transcript(text, duration_ms, out.segments, out.speaker_segments, out.text)) {
        apply_result_policy(params, out.segments, out.speaker_segments);
        out.returned_timestamps = returned_timestamp_kind(params);
        return;
    }
    // The flag is put back after the one-segment fallback, so that whether the result is valid
    // stays the caller's decision; finalize_utterance sets it last.
    const bool valid = out.has_result;
    audio_llm::write_one_segment(out, text, text, duration_ms);
    out.has_result = valid;
}

ravlin_session::ResultSet finalize_utterance(const Tokenizer& tok, const MossHParams& hp,
                                             const ravlin_run_params* params, std::vector<int32_t> tokens,
                                             int64_t n_samples) {
    ravlin_session::ResultSet out;
    // Only a final end token is removed, so that it is not decoded into the transcript; a
    // truncated run has none and keeps all its tokens.
    if (!tokens.empty() && tokens.back() == hp.eos_id) tokens.pop_back();
    const std::string text = tok.decode(tokens.data(), static_cast<int>(tokens.size()));
    install_transcript(out, params, text, audio_llm::duration_ms(n_samples, hp.frontend.sample_rate));
    out.has_result = true;
    return out;
}

}  // namespace ravlin::moss
