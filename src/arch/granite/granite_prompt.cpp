/*
 * Writes the prompt for a run, sizes its context and turns the decoded text into a result.
 * build_granite_affixes picks one task sentence, adds vocabulary terms where the task allows them,
 * and encodes the text into a prefix and a suffix of token ids. finalize_granite_result later
 * reads the answer with the same request checks that chose the sentence, so the expected tags
 * match the ones asked for; a change to one side needs the other. If no tag is found, it falls
 * back to a plain result. The remaining functions are stateless arithmetic on token counts, done
 * in 64 bits and clamped to 32.
 */
#include "arch/granite/granite_prompt.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <variant>

#include "arch/granite/granite_context.h"
#include "base/log.h"
#include "prompting/prompting.h"

namespace ravlin::granite {
namespace {

constexpr const char* k_variant_plus = "granite-speech-4.1-2b-plus";
constexpr const char* k_variant_2b = "granite-speech-4.1-2b";
// The example shows the form that parse_granite_word_timestamps reads back: 45 centiseconds become
// 450 ms. Wording and parser have to agree.
constexpr const char* k_word_timestamps_instruction =
    " Timestamps: Transcribe the speech. After each word, add a timestamp tag showing the end time in centiseconds, "
    "e.g. hello [T:45] world [T:82]";
// Shared by run_validate and build_granite_affixes, which refuse overlapping sets of requests.
constexpr const char* k_prefix_plain_only =
    "granite: a transcript prefix is supported in plain transcription only (not word timestamps or speaker "
    "attribution)";
constexpr const char* k_role_piece = "<|start_of_role|>";
constexpr int32_t k_min_output = k_min_output_tokens;

// What the prompt asks of the model.
enum class Task { plain, translate, word_timestamps, speakers };

// An empty string counts as no prefix, just like a null pointer.
bool has_prefix(const ravlin_run_params* params) { return params && params->prefix && *params->prefix; }

// Also asks whether the model can do it. On a model without word timestamps the request is not an
// error: prompt, estimate and result all treat the run as plain.
bool word_timestamps_requested(const GraniteModel& m, const ravlin_run_params* p) {
    return p && m.caps.timestamp_granularity == RAVLIN_TIMESTAMPS_WORD && p->task == RAVLIN_TASK_TRANSCRIBE &&
           p->timestamps == RAVLIN_TIMESTAMPS_WORD;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// For a string of blanks only, b runs up to e, the second loop does not start, and the result is
// empty.
std::string trim_blanks(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && is_blank(s[b])) ++b;
    while (e > b && is_blank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// The variant must match exactly. The first sentence starts with a space and the others do not,
// which changes the encoded ids, so the space is not a typing slip to tidy up.
std::string base_sentence(const std::string& variant) {
    if (variant == k_variant_plus) return " can you transcribe the speech into a written format?";
    if (variant == k_variant_2b) return "transcribe the speech with proper punctuation and capitalization.";
    return "can you transcribe the speech into a written format?";
}

// The task sentence and what it asks for: 0, or 1 after its message.
ravlin_status task_sentence(const GraniteModel& m, const ravlin_run_params* p, std::string& sentence, Task& task) {
    // Set before the null check, so that a run without parameters still gets a complete plain
    // prompt.
    sentence = base_sentence(m.hparams.variant);
    task = Task::plain;
    if (!p) return RAVLIN_OK;
    if (p->task == RAVLIN_TASK_TRANSLATE) {
        // The lookup below takes a std::string, which must not be built from a null pointer.
        if (!p->target_language || !*p->target_language)
            return log_error_status(RAVLIN_ERR_INVALID_ARGUMENT, "granite: translate task requires --target-language");
        const char* name = translation_language_name(p->target_language);
        if (!name)
            return log_error_status(RAVLIN_ERR_INVALID_ARGUMENT, "granite: target_language '%s' is not advertised",
                                    p->target_language);
        sentence = std::string("translate the speech to ") + name + ".";
        task = Task::translate;
    } else if (word_timestamps_requested(m, p)) {
        // One prompt carries one task sentence, so it cannot ask for both kinds of tag. Without
        // this check the branch order would silently drop the speaker request.
        if (diarize_requested(&m, p))
            return log_error_status(RAVLIN_ERR_INVALID_ARGUMENT,
                                    "granite: diarize=ON and timestamps=word are mutually exclusive tasks; request one "
                                    "or the other");
        sentence = k_word_timestamps_instruction;
        task = Task::word_timestamps;
    } else if (diarize_requested(&m, p)) {
        sentence = k_saa_instruction;
        task = Task::speakers;
    }
    return RAVLIN_OK;
}

// Appends the fitted vocabulary terms to the sentence, or drops them with a warning.
ravlin_status add_terms(const GraniteModel& m, const ravlin_run_params* p, Task task, int32_t budget,
                        std::string& sentence, int32_t* fitted_tokens) {
    // Ignored terms are not a failure: each early OK return leaves the sentence unchanged and
    // fitted_tokens unwritten, so the caller has to initialise that count itself.
    const std::vector<std::string> terms = prompting::terms(p);
    if (terms.empty()) return RAVLIN_OK;
    const std::string& variant = m.hparams.variant;
    // Only one variant combines terms with translation; there the terms go after the translate
    // sentence.
    if (task == Task::translate && variant != k_variant_2b) {
        log_msg(RAVLIN_LOG_WARN, "granite: vocabulary is not supported with translation on this variant; ignoring %zu "
                                 "term(s)",
                terms.size());
        return RAVLIN_OK;
    }
    if (task == Task::word_timestamps || task == Task::speakers) {
        log_msg(RAVLIN_LOG_WARN,
                "granite: vocabulary applies to plain transcription only (not word timestamps or speaker "
                "attribution); ignoring %zu term(s)",
                terms.size());
        return RAVLIN_OK;
    }
    prompting::FittedPrompt fitted;
    RAVLIN_TRY(prompting::fit_terms_and_context(m.tok, terms, {" Keywords: ", ", ", ""}, "", budget, k_tag, fitted));
    // When no term was fitted, the sentence must stay the one for a run without terms, so this
    // comes before the replacement below.
    if (fitted.terms_text.empty()) return RAVLIN_OK;
    // With terms, this variant's sentence starts with a capital letter, unlike the one from
    // base_sentence. The assignment has to come before the terms are appended, or it would erase
    // them.
    if (task != Task::translate && variant == k_variant_plus)
        sentence = " Can you transcribe the speech into a written format?";
    sentence += fitted.terms_text;
    if (fitted_tokens)
        *fitted_tokens = static_cast<int32_t>(fitted.term_tokens.size() + fitted.context_tokens.size());
    return RAVLIN_OK;
}

// 17 is the length of k_role_piece, so a shorter template cannot contain it. The two ids are
// checked as well, because role_affixes pushes them into the prompt unencoded; a negative one
// selects the plain USER/ASSISTANT form.
bool role_format(const GraniteModel& m) {
    return m.chat_template.size() >= 17 && m.chat_template.find(k_role_piece) != std::string::npos &&
           m.chat.start_of_role >= 0 && m.chat.end_of_role >= 0;
}

// A prompt piece: a chat piece's id, or text to encode.
using Piece = std::variant<int32_t, std::string>;

// Each text is encoded on its own, so no token can span a chat piece. Ids go in as they are and do
// not depend on how the tokenizer treats their spelling. On a failure, out keeps the pieces added
// so far.
ravlin_status append_pieces(const Tokenizer& tok, std::initializer_list<Piece> pieces, std::vector<int32_t>& out) {
    for (const Piece& p : pieces) {
        if (const int32_t* id = std::get_if<int32_t>(&p)) {
            out.push_back(*id);
            continue;
        }
        std::vector<int32_t> ids;
        RAVLIN_TRY(tok.encode(std::get<std::string>(p), ids));
        out.insert(out.end(), ids.begin(), ids.end());
    }
    return RAVLIN_OK;
}

// The prefix holds the whole system turn and opens the user turn; the suffix starts with the
// sentence inside that same user turn, closes it and opens the assistant turn. The two are one
// conversation cut in the middle, so a change to one end must fit the other.
ravlin_status role_affixes(const GraniteModel& m, const std::string& sentence, std::vector<int32_t>& prefix,
                           std::vector<int32_t>& suffix) {
    const ChatTokens& c = m.chat;
    const char* system = m.hparams.variant == k_variant_plus
                             ? "Knowledge Cutoff Date: April 2024.\nToday's Date: December 19, 2024.\nYou are Granite, "
                               "developed by IBM. You are a helpful AI assistant"
                             : "You are a helpful assistant. Please ensure responses are professional, accurate, and "
                               "safe.";
    RAVLIN_TRY(append_pieces(m.tok,
                             {c.start_of_role, "system", c.end_of_role, system, c.end_of_text, "\n", c.start_of_role,
                              "user", c.end_of_role},
                             prefix));
    // Nothing may follow the assistant header here: build_granite_affixes appends the caller's
    // transcript prefix directly behind it.
    return append_pieces(m.tok, {sentence, c.end_of_text, "\n", c.start_of_role, "assistant", c.end_of_role}, suffix);
}

ravlin_status plain_affixes(const GraniteModel& m, const std::string& sentence, std::vector<int32_t>& prefix,
                            std::vector<int32_t>& suffix) {
    // encode gets the caller's vector itself, which build_granite_affixes has just cleared.
    if (ravlin_status st = m.tok.encode("USER: ", prefix); st != RAVLIN_OK)
        return log_error_status(st, "granite: tokenize(prefix) failed");
    if (ravlin_status st = m.tok.encode(sentence + "\n ASSISTANT:", suffix); st != RAVLIN_OK)
        return log_error_status(st, "granite: tokenize(suffix) failed");
    return RAVLIN_OK;
}

// A plain cast of a value outside the 32-bit range would give an unrelated number, possibly a
// negative one.
int32_t clamp_i32(int64_t v) {
    return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

}  // namespace

// Only an explicit ON counts; the default setting does not turn speakers on. A null model or null
// parameters give false, which lets callers pass both on unchecked.
bool diarize_requested(const ravlin_model* model, const ravlin_run_params* params) {
    return model && params && ((model->features >> RAVLIN_FEATURE_DIARIZATION) & 1u) &&
           params->diarize == RAVLIN_SWITCH_ON;
}

ravlin_status run_validate(ravlin_session* session, const ravlin_run_params& params) {
    if (!session || !session->model) return RAVLIN_OK;
    const bool speakers = diarize_requested(session->model, &params);
    // Looks at the requested timestamps and not at the model's ability, so a prefix with word
    // timestamps is refused even where the model would have ignored the word request.
    if (has_prefix(&params) && (params.timestamps == RAVLIN_TIMESTAMPS_WORD || speakers))
        return log_error_status(RAVLIN_ERR_INVALID_ARGUMENT, "%s", k_prefix_plain_only);
    // task_sentence tests translation first and would drop the speaker request, while
    // finalize_granite_result would still look for speaker tags. The refusal keeps the two in
    // step.
    if (speakers && params.task != RAVLIN_TASK_TRANSCRIBE) return RAVLIN_ERR_INVALID_ARGUMENT;
    // A range test, so it depends on the numeric order of the timestamp constants: one added
    // between SEGMENT and TOKEN is refused too.
    if (speakers && params.timestamps >= RAVLIN_TIMESTAMPS_SEGMENT && params.timestamps <= RAVLIN_TIMESTAMPS_TOKEN)
        return RAVLIN_ERR_UNSUPPORTED_TIMESTAMPS;
    return RAVLIN_OK;
}

// Lowers ASCII letters only and then needs an exact match: "ZH-CN" finds Mandarin, while "pt-br"
// is not in the table and gives null. The returned name is a literal, so the caller neither frees
// it nor has to copy it.
const char* translation_language_name(const std::string& code) {
    struct Entry {
        const char* code;
        const char* name;
    };
    static constexpr Entry k_targets[] = {
        {"de", "German"},     {"ger", "German"},     {"deu", "German"},       {"german", "German"},
        {"fr", "French"},     {"fra", "French"},     {"fre", "French"},       {"french", "French"},
        {"es", "Spanish"},    {"spa", "Spanish"},    {"spanish", "Spanish"},  {"pt", "Portuguese"},
        {"por", "Portuguese"}, {"portuguese", "Portuguese"}, {"ja", "Japanese"}, {"jpn", "Japanese"},
        {"japanese", "Japanese"}, {"it", "Italian"}, {"ita", "Italian"},      {"italian", "Italian"},
        {"zh", "Mandarin"},   {"zh-cn", "Mandarin"}, {"cmn", "Mandarin"},     {"mandarin", "Mandarin"},
        {"chinese", "Mandarin"}, {"en", "English"},  {"eng", "English"},      {"english", "English"},
    };
    std::string lower = code;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (const Entry& e : k_targets)
        if (lower == e.code) return e.name;
    return nullptr;
}

ravlin_status build_granite_affixes(const GraniteModel& model, const ravlin_run_params* params, int32_t budget,
                                    std::vector<int32_t>& prefix, std::vector<int32_t>& suffix,
                                    int32_t* fitted_tokens) {
    std::string sentence;
    Task task = Task::plain;
    // Both steps that build the sentence run before the outputs are cleared, so a refused request
    // leaves the caller's vectors as they were. A failure while encoding can leave them partly
    // filled.
    RAVLIN_TRY(task_sentence(model, params, sentence, task));
    RAVLIN_TRY(add_terms(model, params, task, budget, sentence, fitted_tokens));
    prefix.clear();
    suffix.clear();
    if (role_format(model)) {
        RAVLIN_TRY(role_affixes(model, sentence, prefix, suffix));
    } else {
        RAVLIN_TRY(plain_affixes(model, sentence, prefix, suffix));
    }
    // run_validate lets a prefix with translation through; it is the task check below that refuses
    // it.
    if (!has_prefix(params)) return RAVLIN_OK;
    // The answer continues the caller's text: its ids open the assistant turn.
    if (task != Task::plain) return log_error_status(RAVLIN_ERR_INVALID_ARGUMENT, "%s", k_prefix_plain_only);
    std::vector<int32_t> ids;
    RAVLIN_TRY(prompting::encode_plain(model.tok, params->prefix, ids, "prefix"));
    // Goes at the very end of the suffix, after the opening of the assistant turn, so the model
    // continues this text instead of reading it as an instruction.
    suffix.insert(suffix.end(), ids.begin(), ids.end());
    return RAVLIN_OK;
}

// Assumes 12 tokens for each second of audio. With 100 ms per context token, 50 audio tokens are 5
// s and give 60; word timestamps triple that to 180 to leave room for the tags. Without a usable
// ms value it counts one token for each audio token.
int32_t granite_predicted_tokens(const GraniteModel& model, const ravlin_run_params* params, int32_t n_audio) {
    if (n_audio < 1) return 0;
    const double ms = model.ms_per_context_token;
    int64_t estimate = n_audio;
    if (ms > 0) {
        const double tokens = ms * n_audio / 1000.0 * 12.0;
        // The cap is applied while the value is still a double, since casting one that is too
        // large for the integer type is undefined.
        estimate = tokens > 0 ? static_cast<int64_t>(std::min(tokens, 2147483647.0)) : 0;
    }
    // The estimate is at most 2147483647 here, so tripling it fits in 64 bits, and the clamp below
    // brings it back into range.
    if (word_timestamps_requested(model, params)) estimate *= 3;
    return clamp_i32(estimate);
}

void finalize_granite_result(const GraniteModel& model, const ravlin_run_params* params, const std::string& decoded,
                             int64_t duration_ms, RecognitionResult& target) {
    target.raw_text = decoded;
    target.has_result = true;
    target.returned_timestamps = RAVLIN_TIMESTAMPS_NONE;
    if (word_timestamps_requested(model, params)) {
        // The list may already hold words, so success is measured by growth and not by whether the
        // list is empty.
        const size_t before = target.words.size();
        // Without a tag this sets text to an empty string and adds no segment; the plain path
        // below then overwrites the text.
        target.text = parse_granite_word_timestamps(decoded, duration_ms, target.words, target.segments);
        if (target.words.size() > before) {
            target.returned_timestamps = RAVLIN_TIMESTAMPS_WORD;
            return;
        }
    }
    // Short-circuit order matters: the split runs only when speakers were asked for, so tags
    // nobody requested stay in the text. When it returns false it has changed nothing, and the
    // plain path can go on.
    if (diarize_requested(&model, params) &&
        split_speaker_turns(decoded, target.segments, target.speaker_segments, target.text))
        return;
    target.text = decoded;
    RecognitionResult::SegmentEntry seg;
    seg.text = decoded;
    seg.t0_ms = 0;
    seg.t1_ms = duration_ms;
    target.segments.push_back(std::move(seg));
}

void finalize_with_prefix(const GraniteModel& model, const ravlin_run_params* params, const std::string& decoded,
                          int64_t duration_ms, RecognitionResult& target) {
    if (!has_prefix(params)) {
        finalize_granite_result(model, params, decoded, duration_ms, target);
        return;
    }
    // For an answer that is empty or all spaces the search returns npos, and substr would throw on
    // that. The min turns it into the length, which gives an empty text.
    const size_t start = std::min(decoded.find_first_not_of(' '), decoded.size());
    finalize_granite_result(model, params, decoded.substr(start), duration_ms, target);
    // Has to follow the call, which sets raw_text to the shortened answer. The raw text keeps the
    // spaces dropped above: "Hello" and "  world" give "Hello  world".
    target.raw_text = std::string(params->prefix) + decoded;
}

// Collects characters in pending until a tag closes the word. "hello [T:45] world [T:82]" gives
// hello from 0 to 450 and world from 450 to 820, plus one segment over both. New entries are
// appended, and the joined words are returned, or an empty string if there are none.
std::string parse_granite_word_timestamps(const std::string& text, int64_t duration_ms,
                                          std::vector<RecognitionResult::WordEntry>& words,
                                          std::vector<RecognitionResult::SegmentEntry>& segments) {
    // Words from earlier calls may come first in the list; the segment below must index and count
    // only the new ones.
    const size_t first_word = words.size();
    std::string pending, joined;
    int64_t prev_ms = 0, wraps = 0, prev_value = 0;
    bool seen_tag = false;
    // pending is cleared even when the word is dropped, or its text would leak into the next word.
    // The caller moves prev_ms on either way, so "_ [T:5] b" starts b at 50.
    const auto add_word = [&](int64_t t0, int64_t t1) {
        std::string w = trim_blanks(pending);
        pending.clear();
        if (w.empty() || w == "_") return;
        if (!joined.empty()) joined += ' ';
        joined += w;
        RecognitionResult::WordEntry entry;
        entry.text = std::move(w);
        entry.t0_ms = t0;
        entry.t1_ms = t1;
        words.push_back(std::move(entry));
    };
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        // A tag: "[T:", blanks, digits, blanks, "]".
        size_t j = i;
        // Near the end of the text compare looks at fewer than three characters and reports a
        // difference, so no separate length check is needed.
        bool tag = text.compare(i, 3, "[T:") == 0;
        int64_t value = 0;
        if (tag) {
            j = i + 3;
            while (j < n && is_blank(text[j])) ++j;
            const size_t digits = j;
            while (j < n && text[j] >= '0' && text[j] <= '9') {
                // Past 2147483647 the run stays literal text; stop growing the value.
                if (value <= std::numeric_limits<int32_t>::max()) value = value * 10 + (text[j] - '0');
                ++j;
            }
            tag = j > digits && value <= std::numeric_limits<int32_t>::max();
            while (tag && j < n && is_blank(text[j])) ++j;
            tag = tag && j < n && text[j] == ']';
        }
        if (!tag) {
            // Only one character is taken as text, not the whole failed tag, so a valid tag that
            // begins inside it is still found.
            pending += text[i++];
            continue;
        }
        // Tag values start again after 1000, so a drop means one more round of 10 s. An equal
        // value is no wrap and gives a word of zero length.
        if (seen_tag && value < prev_value) ++wraps;
        // After [T:990], a value of 10 becomes (1 x 1000 + 10) x 10 = 10100 ms. The sum is 64-bit
        // because the largest tag, 2147483647, already passes 32 bits when multiplied by 10.
        const int64_t t_ms = (wraps * 1000 + value) * 10;
        add_word(prev_ms, t_ms);
        prev_ms = t_ms;
        prev_value = value;
        seen_tag = true;
        i = j + 1;
    }
    // Text after the last tag is a last word running to the clip's end. Without
    // any tag the answer has no timing at all, and the caller falls back to
    // the plain result.
    if (seen_tag) add_word(prev_ms, std::max(prev_ms, duration_ms));
    if (words.size() > first_word) {
        RecognitionResult::SegmentEntry seg;
        seg.text = joined;
        seg.t0_ms = words[first_word].t0_ms;
        seg.t1_ms = words.back().t1_ms;
        seg.first_word = static_cast<int32_t>(first_word);
        seg.n_words = static_cast<int32_t>(words.size() - first_word);
        segments.push_back(std::move(seg));
    }
    return joined;
}

// Works on copies in turns and writes the outputs only once a valid tag was found. On false all
// three are unchanged, which finalize_granite_result relies on.
bool split_speaker_turns(const std::string& text, std::vector<RecognitionResult::SegmentEntry>& segments,
                         std::vector<SpeakerSegmentEntry>& speaker_segments, std::string& out_text) {
    struct Turn {
        int32_t speaker;
        std::string text;
    };
    static constexpr char k_open[] = "[Speaker ";
    constexpr size_t k_open_len = sizeof(k_open) - 1;
    // Starts with a turn for speaker 0 that takes any text before the first tag, so back() below
    // is valid from the first character on.
    std::vector<Turn> turns{{0, {}}};
    bool found = false;
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        if (text.compare(i, k_open_len, k_open) == 0) {
            size_t j = i + k_open_len;
            int64_t value = 0;
            bool too_big = false;
            const size_t digits = j;
            // Stops at the first digit that takes the value past 32 bits, so the 64-bit value
            // cannot overflow however long the run is.
            while (j < n && text[j] >= '0' && text[j] <= '9' && !too_big) {
                value = value * 10 + (text[j] - '0');
                too_big = value > std::numeric_limits<int32_t>::max();
                ++j;
            }
            // Any failed condition falls through to the literal path, so "[Speaker 0]" and a tag
            // without its bracket stay in the text.
            if (!too_big && j > digits && j < n && text[j] == ']' && value >= 1) {
                ++j;
                if (j < n && text[j] == ':') ++j;
                if (j < n && is_blank(text[j])) ++j;
                turns.push_back({static_cast<int32_t>(value), {}});
                found = true;
                i = j;
                continue;
            }
        }
        turns.back().text += text[i++];
    }
    if (!found) return false;
    segments.clear();
    speaker_segments.clear();
    out_text.clear();
    for (const Turn& t : turns) {
        std::string trimmed = trim_blanks(t.text);
        // Turn 0 exists even when the text opens with a tag, and is dropped if it has nothing to
        // show. A numbered speaker is kept even without text.
        if (t.speaker == 0 && trimmed.empty()) continue;
        // Must run before trimmed is moved into the segment. The test on both sides avoids a
        // leading or double space around empty turns.
        if (!out_text.empty() && !trimmed.empty()) out_text += ' ';
        out_text += trimmed;
        RecognitionResult::SegmentEntry seg;
        seg.text = std::move(trimmed);
        seg.speaker = t.speaker;
        segments.push_back(std::move(seg));
        // The tags carry neither times nor a probability: the times are 0, and NaN marks the
        // probability as not given, which 0 would not.
        if (t.speaker >= 1) speaker_segments.push_back({0, 0, t.speaker, std::nanf("")});
    }
    return true;
}

int32_t granite_context_limit(const GraniteHParams& hp, int32_t session_cap) {
    return granite_context::context_limit(hp.decoder.max_position_embeddings, session_cap);
}

// The prompt must leave at least k_min_output tokens free; a context of exactly the needed size
// passes. The sum is widened first, so large counts cannot overflow. A negative utterance means a
// single run; otherwise the number names the failing entry of a batch.
ravlin_status check_output_room(int32_t n_audio, int32_t n_text, int32_t C, int32_t utterance) {
    const int64_t need = int64_t{n_audio} + n_text + k_min_output;
    if (C >= need) return RAVLIN_OK;
    if (utterance < 0)
        return log_error_status(RAVLIN_ERR_AUDIO_TOO_LONG,
                                "granite run: input too long — %d audio + %d prompt tokens leave no room for output "
                                "within the %d-token context (need %lld). Shorten the audio (see "
                                "ravlin_capabilities.max_audio_ms), split it into segments, or shorten the transcript "
                                "prefix.",
                                n_audio, n_text, C, static_cast<long long>(need));
    return log_error_status(RAVLIN_ERR_AUDIO_TOO_LONG,
                            "granite run_batch: utterance %d input too long — %d audio + %d prompt tokens leave no room "
                            "for output within the %d-token context (need %lld). Shorten the audio (see "
                            "ravlin_capabilities.max_audio_ms) or split it.",
                            utterance, n_audio, n_text, C, static_cast<long long>(need));
}

// Raises the prediction to the minimum first and caps it by the free room second, so the room
// wins: with C = 1000 and a prompt of 900, a prediction of 300 gives 100. A prompt longer than the
// context gives 0, not a negative budget.
int32_t output_budget(int32_t predicted, int32_t C, int32_t T_prompt) {
    const int64_t room = int64_t{C} - T_prompt;
    return clamp_i32(std::max<int64_t>(std::min<int64_t>(std::max(predicted, k_min_output), room), 0));
}

// Rounds up to a multiple of 256: a prompt of 171 and a budget of 300 need 471 rows and get 512.
// The limit by C comes before the rounding, so the result can exceed C: 1000 rows become 1024.
int32_t kv_capacity(int32_t C, int32_t T_prompt, int32_t budget) {
    const int64_t rows = std::min<int64_t>(C, int64_t{T_prompt} + budget);
    return clamp_i32((rows + 255) / 256 * 256);
}

// Doubles from 1024 until the need is met or C is reached, then cuts to C. With C = 1500 and 1200
// needed, 2048 is cut to 1500. A need above C still gets only C, so callers cannot take the result
// as proof that everything fits.
int32_t batch_kv_capacity(int32_t C, int64_t needed) {
    int64_t cap = 1024;
    while (cap < needed && cap < C) cap *= 2;
    return clamp_i32(std::min<int64_t>(cap, C));
}

}  // namespace ravlin::granite
