// Usage text of ravlin-cli.
#include "args.h"

namespace ravlin_cli {

// Builds the whole help text in memory and returns it, leaving the choice of stream and exit code
// to the caller. The program name goes into the two synopsis lines exactly as passed in;
// everything after them is fixed text. Nothing here parses or checks an option, so changing a
// default or a range in the text has no effect on behaviour and has to go together with the code
// that applies it.
std::string usage_text(const std::string& prog) {
    std::string text = "usage: " + prog + " [options] audio.wav\n";
    // The seven leading spaces match the width of "usage: ", so both forms of the command line up.
    text += "       " + prog + " [options] --batch file.list -m model.gguf\n";
    // A raw string with its own delimiter lets the text hold quotes, parentheses and line breaks
    // unescaped; it ends only at the closing parenthesis followed by USAGE and a quote. Every
    // space and newline inside is printed, so source indentation must not be added. Descriptions
    // start at column 24, counted from 0, and continuation lines use the same indent; longer
    // option names push their text to the right. Some entries mirror code elsewhere: the preset
    // names must match the two family tables, and -1 for the stream sizes is the value the stream
    // setup treats as unset.
    text += R"USAGE(options:
  -m, --model PATH      GGUF model file
  -l, --language ISO    BCP-47-ish language hint (e.g. en, de)
  -t, --translate       set task to TRANSLATE
  --task T              transcribe, translate or instruct (instruct: --prompt
                        is the instruction; output is free text)
  --vocabulary TERMS    comma-separated custom terms, priority order;
                        repeatable (models with the vocabulary feature)
  --vocabulary-file P   custom terms, one per line
  --prompt TEXT         context text, or the instruction for --task instruct
  --prefix TEXT         transcript text the model continues from
  --target-language ISO target language for translation (e.g. de, es, fr)
  -q, --quiet           suppress library log output
  -r, --repeat N        run N times per file (benchmark)
  -o, --output PATH     write the text, speaker segments, language candidates
                        or speech segments to PATH (stdout unchanged)
  --threads N           CPU threads (default: all cores)
  --n-ctx N             session context/KV cap in tokens (bounds decoder
                        KV memory; cannot extend the model): 0 = model
                        max, >max is clamped down. Lowers the effective
                        max audio.
  --kv-type TYPE        flash-attn KV type: auto, f32, f16 (default: auto)
  --backend TYPE        compute backend: auto, cpu, cpu_accel, metal, vulkan, cuda, rocm
                        (default: auto)
  --device N            exact device index from --list-devices, including 0
                        (default: automatic device selection)
  --no-mmap             copy the weights into memory instead of memory-mapping
                        the model file (RAVLIN_NO_MMAP=1 does the same)
  --timestamps TYPE     timestamps: auto, none, segment, word, token (default: auto)
  --batch FILE          batch mode: FILE has one wav path per line
  --batch-jsonl         output one JSON line per file (for batch)
  --batch-size N        group N utterances into one ravlin_run_batch
                        call (offline only; 0/1 = per-file serial loop)
  --initial-prompt TEXT (whisper) initial prompt text for context biasing
  --temperature F       (whisper) tier-0 sampling temperature (default 0 = greedy)
  --condition-on-prev-tokens (whisper) carry prev-chunk tokens across chunks
  --prompt-condition T  (whisper) prompt placement: first|all (default: first)
  --itn                 (sensevoice/funasr-nano) enable inverse text
                        normalization (default: on, except fun-asr-nano)
  --no-itn              (sensevoice/funasr-nano) emit spoken-form text
                        instead
  --pnc                 (canary) emit punctuation and capitalization (default)
  --no-pnc              (canary) emit lowercase de-punctuated text
  --diarize             (moss/granite-plus) speaker attribution: segments carry
                        speaker ids; granite-plus requests its speaker task
  --no-diarize          disable speaker attribution (the library default)
  --style S             (cohere_v2) transcript style: verbatim keeps fillers and
                        repetitions (default), clean removes them
  --allow CODES         (language ID) comma-separated labels to choose from
  --top N               (language ID) print only the best N ranked
                        candidates (0 = all; default)
  --diar-preset NAME    (diarizers) streaming operating point:
                        sortformer: very_high_latency | high_latency |
                        low_latency; nemotron3_diar: very_high_latency |
                        low_latency | very_low_latency | ultra_low_latency
  --vad-threshold P     (VAD) speech probability threshold in [0, 1]
                        (default: the library's, 0.5)
  --turn-threshold P    (turn) end-of-turn probability threshold in [0, 1]
                        (default: the model's recommended cut-off)
  --raw-tokens          keep <|...|> control tokens in output text
  --stream-chunk-ms N   (ASR, diarize) single-file: drive the streaming
                        API by feeding N-ms PCM slices; requires model
                        to advertise supports_streaming
  --stream-att-right R  (parakeet streaming) pick the right-context
                        setting from the model's training menu;
                        nemotron-speech-streaming-en-0.6b accepts
                        R in {0,1,6,13}; default = model's first choice
  --stream-buf-left-ms N  (parakeet-unified buffered streaming)
                        left-context size in ms; -1 = model default
  --stream-buf-chunk-ms N (parakeet-unified buffered streaming)
                        chunk size in ms; -1 = model default
  --stream-buf-right-ms N (parakeet-unified buffered streaming)
                        right-context (lookahead) size in ms;
                        -1 = model default
  --stream-voxtral-delay N (voxtral_realtime streaming) transcription
                        delay in 12.5 Hz tokens (80 ms each); valid
                        N = 1..15 (80..1200 ms) or 30 (2400 ms);
                        -1 = model default (6 = 480 ms)
  --spec-k-drafts N     speculative-decode draft length on offline
                        autoregressive families that advertise
                        supports_spec_decode. -1 = family default,
                        0 = off, > 0 = explicit K. Silently ignored
                        by families without spec support.
  --list-devices        list registered compute devices (with memory)
                        and exit; ignores all other options
  -h, --help            show this help
)USAGE";
    // The closing delimiter stands on its own line, so the text already ends with a newline and a
    // caller that adds another prints a blank line. The Voxtral delays above can be checked by
    // hand: 12.5 tokens per second is 80 ms each, so 6 tokens are 480 ms, 15 are 1200 ms and 30
    // are 2400 ms.
    return text;
}

}  // namespace ravlin_cli
