/* ravlin: local speech-model engine, C interface. */
#ifndef RAVLIN_H
#define RAVLIN_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define RAVLIN_API __attribute__((visibility("default")))
#else
#define RAVLIN_API
#endif

/* ---- Status codes ------------------------------------------------------- */
typedef int ravlin_status;
enum {
    RAVLIN_OK = 0,
    RAVLIN_ERR_INVALID_ARGUMENT = 1,
    RAVLIN_ERR_NOT_IMPLEMENTED = 2,
    RAVLIN_ERR_FILE_NOT_FOUND = 3,
    RAVLIN_ERR_GGUF_LOAD = 4,
    RAVLIN_ERR_UNSUPPORTED_ARCH = 5,
    RAVLIN_ERR_UNSUPPORTED_VARIANT = 6,
    RAVLIN_ERR_OUT_OF_MEMORY = 7,
    RAVLIN_ERR_BACKEND = 8,
    RAVLIN_ERR_SAMPLE_RATE = 9,
    RAVLIN_ERR_UNSUPPORTED_LANGUAGE = 10,
    RAVLIN_ERR_UNSUPPORTED_TASK = 11,
    RAVLIN_ERR_UNSUPPORTED_TIMESTAMPS = 12,
    RAVLIN_ERR_ABORTED = 13,
    RAVLIN_ERR_STRUCT_SIZE = 14,
    RAVLIN_ERR_RESERVED_PNC = 15, /* text only, never returned */
    RAVLIN_ERR_RESERVED_ITN = 16, /* text only, never returned */
    RAVLIN_ERR_AUDIO_TOO_LONG = 17,
    RAVLIN_ERR_OUTPUT_TRUNCATED = 18,
    RAVLIN_ERR_OUTPUT_REPETITION = 19,
    RAVLIN_ERR_ROLE_NOT_SERVED = 20,
    RAVLIN_ERR_AUDIO_TOO_SHORT = 21
};

RAVLIN_API const char* ravlin_status_string(int status);
RAVLIN_API const char* ravlin_version(void);
RAVLIN_API const char* ravlin_version_commit(void);

/* ---- Record sizes ------------------------------------------------------- */
/* Sizes of the interface's caller-owned records, by index 0..33:
 *  0 ravlin_model_load_params (32)     1 ravlin_session_params (24)
 *  2 ravlin_run_params (112)           3 ravlin_timings (24)
 *  4 ravlin_capabilities (56)          5 ravlin_stream_params (24)
 *  6 ravlin_segment (56)               7 ravlin_word (48)
 *  8 ravlin_token (48)                 9 ravlin_stream_update (48)
 * 10 ravlin_stream_text (64)          11 ravlin_session_limits (32)
 * 12 ravlin_ext_header (16)           13 ravlin_device_info (72)
 * 14 ravlin_speaker_segment (32)      15 ravlin_backend_init_params (24)
 * 16 ravlin_diarize_info (24)         17 ravlin_diarize_session_params (16)
 * 18 ravlin_diarize_params (16)       19 ravlin_diarize_result (24)
 * 20 ravlin_langid_session_params (16) 21 ravlin_langid_params (24)
 * 22 ravlin_langid_result (16)        23 ravlin_langid_candidate (40)
 * 24 ravlin_vad_session_params (16)   25 ravlin_vad_info (16)
 * 26 ravlin_vad_params (40)           27 ravlin_vad_result (32)
 * 28 ravlin_vad_segment (24)          29 ravlin_turn_info (32)
 * 30 ravlin_turn_session_params (16)  31 ravlin_turn_params (16)
 * 32 ravlin_turn_result (48)          33 ravlin_langid_info (24) */
RAVLIN_API uint64_t ravlin_abi_struct_size(unsigned index);
RAVLIN_API uint64_t ravlin_abi_struct_align(unsigned index);

/* ---- Extension records -------------------------------------------------- */
typedef struct ravlin_ext_header {
    uint64_t struct_size;
    uint32_t kind; /* four-character tag, first character in the lowest byte */
    uint32_t reserved;
} ravlin_ext_header;

#define RAVLIN_EXT_TAG(a, b, c, d) \
    ((uint32_t)(uint8_t)(a) | ((uint32_t)(uint8_t)(b) << 8) | ((uint32_t)(uint8_t)(c) << 16) | ((uint32_t)(uint8_t)(d) << 24))

typedef enum ravlin_ext_slot {
    RAVLIN_EXT_SLOT_RUN = 0,
    RAVLIN_EXT_SLOT_STREAM = 1,
    RAVLIN_EXT_SLOT_DIARIZE = 2
} ravlin_ext_slot;

RAVLIN_API ravlin_status ravlin_ext_check(const void* ext, uint32_t expected_kind, uint64_t min_size);

/* ---- Shared enumerations ------------------------------------------------ */
typedef enum ravlin_log_level {
    RAVLIN_LOG_NONE = 0,
    RAVLIN_LOG_INFO = 1,
    RAVLIN_LOG_WARN = 2,
    RAVLIN_LOG_ERROR = 3,
    RAVLIN_LOG_DEBUG = 4,
    RAVLIN_LOG_CONT = 5
} ravlin_log_level;

typedef enum ravlin_role_bits {
    RAVLIN_ROLE_RECOGNITION = 1,
    RAVLIN_ROLE_DIARIZATION = 2,
    RAVLIN_ROLE_LANGUAGE_ID = 4,
    RAVLIN_ROLE_VAD = 8,
    RAVLIN_ROLE_TURN = 16
} ravlin_role_bits;

/* Feature bit numbers of a model's 64-bit feature mask (ravlin_model_supports). */
enum {
    RAVLIN_FEATURE_PNC = 4,               /* punctuation and capitalisation can be switched */
    RAVLIN_FEATURE_ITN = 5,               /* inverse text normalisation can be switched */
    RAVLIN_FEATURE_DIARIZATION = 6,       /* speaker attribution can be switched */
    RAVLIN_FEATURE_VOCABULARY = 7,        /* custom vocabulary terms */
    RAVLIN_FEATURE_CONTEXT_PROMPT = 8,    /* context prompt */
    RAVLIN_FEATURE_INSTRUCT = 9,          /* instruction task */
    RAVLIN_FEATURE_TRANSCRIPT_PREFIX = 10, /* transcript prefix */
    RAVLIN_FEATURE_TRANSCRIPT_STYLE = 11  /* verbatim or clean style */
};

typedef enum ravlin_task {
    RAVLIN_TASK_TRANSCRIBE = 0,
    RAVLIN_TASK_TRANSLATE = 1,
    RAVLIN_TASK_INSTRUCT = 2
} ravlin_task;

typedef enum ravlin_timestamp_kind {
    RAVLIN_TIMESTAMPS_NONE = 0,
    RAVLIN_TIMESTAMPS_AUTO = 1,
    RAVLIN_TIMESTAMPS_SEGMENT = 2,
    RAVLIN_TIMESTAMPS_WORD = 3,
    RAVLIN_TIMESTAMPS_TOKEN = 4
} ravlin_timestamp_kind;

/* Three-way switches: 0 the family's default, 1 off (verbatim), 2 on (clean). */
enum { RAVLIN_SWITCH_DEFAULT = 0, RAVLIN_SWITCH_OFF = 1, RAVLIN_SWITCH_ON = 2 };

/* ---- Logging ------------------------------------------------------------ */
/* `text` is one message without a trailing newline, valid only during the call.
 * The callback may be called from several threads. A null callback drops every
 * message, the engine's and ggml's. */
typedef void (*ravlin_log_callback)(ravlin_log_level level, const char* text, void* user_data);
RAVLIN_API void ravlin_log_set(ravlin_log_callback callback, void* user_data);


/* ---- Handles ------------------------------------------------------------ */
typedef struct ravlin_model ravlin_model;     /* a loaded model; free with ravlin_model_free */
typedef struct ravlin_session ravlin_session; /* a recognition session over a model */
typedef struct ggml_backend_device* ravlin_device; /* a registered compute device */

/* Returns true to ask the running operation to stop (status 13). */
typedef bool (*ravlin_abort_callback)(void* user_data);

/* ---- Backend requests --------------------------------------------------- */
typedef enum ravlin_backend_request {
    RAVLIN_BACKEND_AUTO = 0,      /* best GPU that initialises, accelerators, CPU */
    RAVLIN_BACKEND_CPU = 1,       /* the CPU backend alone */
    RAVLIN_BACKEND_METAL = 2,
    RAVLIN_BACKEND_VULKAN = 3,
    RAVLIN_BACKEND_CPU_ACCEL = 4, /* CPU primary plus every accelerator device */
    RAVLIN_BACKEND_CUDA = 5,
    RAVLIN_BACKEND_ROCM = 6
} ravlin_backend_request;

/* Allowed-backend classes (ravlin_backend_init_params.allowed_backends). */
#define RAVLIN_BACKENDS_CPU    0x1u
#define RAVLIN_BACKENDS_METAL  0x2u
#define RAVLIN_BACKENDS_VULKAN 0x4u
#define RAVLIN_BACKENDS_CUDA   0x8u
#define RAVLIN_BACKENDS_ROCM   0x10u
#define RAVLIN_BACKENDS_OTHER  0x80000000u
#define RAVLIN_BACKENDS_ALL    0xffffffffu

/* ---- Model loading ------------------------------------------------------ */
typedef struct ravlin_model_load_params {
    uint64_t struct_size;  /* 32; accepted from 24 */
    uint32_t backend;      /* ravlin_backend_request; 7 and above are rejected */
    uint32_t reserved0;
    ravlin_device device;  /* one exact device, or null for automatic choice */
    uint8_t no_mmap;       /* copy the weights instead of mapping the file */
    uint8_t metadata_only; /* read only the header: queries work, sessions are refused */
} ravlin_model_load_params;

typedef struct ravlin_capabilities {
    uint64_t struct_size;             /* 56; accepted from 31 */
    int32_t sample_rate;
    int32_t n_languages;              /* 0: any language accepted */
    const char* const* languages;     /* null when empty; valid while the model lives */
    int32_t timestamp_granularity;    /* ravlin_timestamp_kind: finest the model gives */
    uint8_t supports_lang_detect;
    uint8_t supports_translate;
    uint8_t supports_streaming;
    uint8_t supports_spec_decode;
    int64_t max_audio_ms;             /* 0 when unbounded */
    int32_t n_translate_targets;
    const char* const* translate_targets; /* null when empty */
} ravlin_capabilities;

RAVLIN_API void ravlin_model_load_params_init(ravlin_model_load_params* p);
RAVLIN_API void ravlin_capabilities_init(ravlin_capabilities* p);

RAVLIN_API ravlin_status ravlin_model_load_file(const char* path, const ravlin_model_load_params* params,
                                                ravlin_model** out_model);
RAVLIN_API void ravlin_model_free(ravlin_model* model);

RAVLIN_API uint32_t ravlin_model_roles(const ravlin_model* model);
RAVLIN_API const char* ravlin_model_arch_string(const ravlin_model* model);
RAVLIN_API const char* ravlin_model_variant_string(const ravlin_model* model);
RAVLIN_API const char* ravlin_model_meta_val_str(const ravlin_model* model, const char* key);
RAVLIN_API const char* ravlin_model_backend(const ravlin_model* model);
RAVLIN_API bool ravlin_model_supports(const ravlin_model* model, unsigned bit);
RAVLIN_API bool ravlin_model_accepts_ext_kind(const ravlin_model* model, ravlin_ext_slot slot, uint32_t kind);
RAVLIN_API ravlin_status ravlin_model_get_capabilities(const ravlin_model* model, ravlin_capabilities* out);

/* ---- Session and run parameters ----------------------------------------- */
typedef struct ravlin_session_params {
    uint64_t struct_size; /* 24; accepted from 16 */
    int32_t n_threads;    /* 0: engine default; negative rejected */
    int32_t kv_type;      /* 0 auto, 1 f32, 2 f16 */
    int32_t n_ctx;        /* decoder context cap in tokens, 0 = model maximum; read from 20 bytes on */
} ravlin_session_params;

typedef struct ravlin_run_params {
    uint64_t struct_size;        /* 112; accepted from 68 */
    int32_t task;                /* ravlin_task */
    int32_t timestamps;          /* ravlin_timestamp_kind, default 1 (auto) */
    int32_t pnc;                 /* three-way switch */
    int32_t itn;                 /* three-way switch */
    int32_t diarize;             /* three-way switch */
    int32_t reserved0;
    const char* language;        /* null: the model decides */
    const char* target_language; /* translation target */
    uint8_t raw_tokens;          /* keep control tokens in the text */
    uint8_t reserved1[7];
    const void* ext;             /* extension record for the run slot */
    int32_t spec_k_drafts;       /* -1 family default, 0 off, >0 drafts */
    int32_t reserved2;           /* end of the first version (68 bytes) */
    const char* const* vocabulary;
    int32_t n_vocabulary;
    int32_t reserved3;
    const char* prompt;
    const char* prefix;
    int32_t transcript_style;    /* 0 default, 1 verbatim, 2 clean */
    int32_t reserved4;
} ravlin_run_params;

RAVLIN_API void ravlin_session_params_init(ravlin_session_params* p);
RAVLIN_API void ravlin_run_params_init(ravlin_run_params* p);

/* ---- Result records ----------------------------------------------------- */
typedef struct ravlin_timings {
    uint64_t struct_size; /* 24 */
    float load_ms;
    float mel_ms;
    float encode_ms;
    float decode_ms;
} ravlin_timings;

typedef struct ravlin_session_limits {
    uint64_t struct_size; /* 32 */
    int32_t n_ctx;
    int32_t reserved0;
    int64_t max_audio_ms;
    int64_t kv_bytes;
} ravlin_session_limits;

typedef struct ravlin_segment {
    uint64_t struct_size; /* 56; accepted from 48 */
    int64_t t0_ms;
    int64_t t1_ms;
    int32_t first_word;
    int32_t n_words;
    int32_t first_token;
    int32_t n_tokens;
    const char* text;
    int32_t speaker_id;   /* from 1; 0 when not attributed */
    int32_t reserved0;
} ravlin_segment;

typedef struct ravlin_word {
    uint64_t struct_size; /* 48 */
    int64_t t0_ms;
    int64_t t1_ms;
    int32_t segment;
    int32_t first_token;
    int32_t n_tokens;
    int32_t reserved0;
    const char* text;
} ravlin_word;

typedef struct ravlin_token {
    uint64_t struct_size; /* 48 */
    int32_t id;
    float p;
    int64_t t0_ms;
    int64_t t1_ms;
    int32_t segment;
    int32_t word;         /* -1 when it belongs to no word */
    const char* text;
} ravlin_token;

typedef struct ravlin_speaker_segment {
    uint64_t struct_size; /* 32 */
    int64_t t0_ms;
    int64_t t1_ms;
    int32_t speaker_id;
    float p;              /* not finite when no probability is given */
} ravlin_speaker_segment;

RAVLIN_API void ravlin_timings_init(ravlin_timings* p);
RAVLIN_API void ravlin_session_limits_init(ravlin_session_limits* p);
RAVLIN_API void ravlin_segment_init(ravlin_segment* p);
RAVLIN_API void ravlin_word_init(ravlin_word* p);
RAVLIN_API void ravlin_token_init(ravlin_token* p);
RAVLIN_API void ravlin_speaker_segment_init(ravlin_speaker_segment* p);

/* ---- Backends and devices ----------------------------------------------- */
typedef struct ravlin_backend_init_params {
    uint64_t struct_size;      /* 24; accepted from 20 */
    const char* dir;           /* directory of ggml backend modules, or null */
    uint32_t allowed_backends; /* RAVLIN_BACKENDS_* mask, default all */
} ravlin_backend_init_params;

typedef struct ravlin_device_info {
    uint64_t struct_size;      /* 72; accepted from 32 */
    const char* name;
    const char* description;
    const char* kind;          /* "cpu", "metal", "vulkan", "cuda", "rocm", "sycl", "accel", "gpu" */
    const char* id;            /* may be null */
    uint64_t memory_total;
    uint64_t memory_free;
    uint32_t type;             /* 0 CPU, 1 GPU, 2 integrated GPU, 3 accelerator */
    uint32_t reserved0;
    const char* uuid;          /* may be null */
} ravlin_device_info;

RAVLIN_API void ravlin_backend_init_params_init(ravlin_backend_init_params* p);
RAVLIN_API void ravlin_device_info_init(ravlin_device_info* p);

RAVLIN_API ravlin_status ravlin_init_backends(const char* dir);
RAVLIN_API ravlin_status ravlin_init_backends_default(void);
RAVLIN_API ravlin_status ravlin_init_backends_ex(const ravlin_backend_init_params* params);
RAVLIN_API uint32_t ravlin_allowed_backends(void);
RAVLIN_API int ravlin_device_count(void);
RAVLIN_API ravlin_device ravlin_device_get(int index);
RAVLIN_API ravlin_status ravlin_device_get_info(const struct ggml_backend_device* device, ravlin_device_info* out);
RAVLIN_API bool ravlin_backend_available(ravlin_backend_request request);
RAVLIN_API ravlin_device ravlin_model_device(const ravlin_model* model);

/* ---- Family extension records ------------------------------------------- */
/* Parakeet cache-aware streaming ("PKST", stream slot). */
typedef struct ravlin_parakeet_stream_ext {
    uint64_t struct_size; /* 24 */
    uint32_t kind;
    uint32_t reserved0;
    int32_t att_right;    /* right context; -1: the model's first choice */
    int32_t reserved1;
} ravlin_parakeet_stream_ext;

/* Parakeet buffered streaming ("PKBS", stream slot); -1: model default. */
typedef struct ravlin_parakeet_buffered_stream_ext {
    uint64_t struct_size; /* 32 */
    uint32_t kind;
    uint32_t reserved0;
    int32_t left_ms;
    int32_t chunk_ms;
    int32_t right_ms;
    int32_t reserved1;
} ravlin_parakeet_buffered_stream_ext;

/* Voxtral Realtime streaming ("VRST", stream slot); -1: model default. */
typedef struct ravlin_voxtral_realtime_stream_ext {
    uint64_t struct_size; /* 24 */
    uint32_t kind;
    uint32_t reserved0;
    int32_t num_delay_tokens; /* delay in 12.5 Hz tokens (80 ms each): 1 ... 15 or 30 */
    int32_t interval_ms;      /* processing interval; 0: a pass per feed */
} ravlin_voxtral_realtime_stream_ext;

/* Moonshine Streaming ("MSST", stream slot). */
typedef struct ravlin_moonshine_streaming_stream_ext {
    uint64_t struct_size;        /* 24 */
    uint32_t kind;
    uint32_t reserved0;
    int32_t partial_interval_ms; /* partial-update interval; -1 means 240 ms */
    int32_t reserved1;
} ravlin_moonshine_streaming_stream_ext;

typedef enum ravlin_sortformer_preset {
    RAVLIN_SORTFORMER_PRESET_DEFAULT = 0,
    RAVLIN_SORTFORMER_PRESET_VERY_HIGH_LATENCY = 1,
    RAVLIN_SORTFORMER_PRESET_HIGH_LATENCY = 2,
    RAVLIN_SORTFORMER_PRESET_LOW_LATENCY = 3
} ravlin_sortformer_preset;

typedef enum ravlin_nemotron3_diar_preset {
    RAVLIN_NEMOTRON3_DIAR_PRESET_DEFAULT = 0,
    RAVLIN_NEMOTRON3_DIAR_PRESET_VERY_HIGH_LATENCY = 1,
    RAVLIN_NEMOTRON3_DIAR_PRESET_LOW_LATENCY = 2,
    RAVLIN_NEMOTRON3_DIAR_PRESET_VERY_LOW_LATENCY = 3,
    RAVLIN_NEMOTRON3_DIAR_PRESET_ULTRA_LOW_LATENCY = 4
} ravlin_nemotron3_diar_preset;

/* Sortformer diarization ("SFDR", diarize slot). */
typedef struct ravlin_sortformer_diarize_ext {
    uint64_t struct_size; /* 24 */
    uint32_t kind;
    uint32_t reserved0;
    int32_t preset;       /* ravlin_sortformer_preset; 0: model default */
    int32_t reserved1;
} ravlin_sortformer_diarize_ext;

/* Nemotron-3 diarization ("N3DD", diarize slot). */
typedef struct ravlin_nemotron3_diar_diarize_ext {
    uint64_t struct_size; /* 24 */
    uint32_t kind;
    uint32_t reserved0;
    int32_t preset;       /* ravlin_nemotron3_diar_preset; 0: model default */
    int32_t reserved1;
} ravlin_nemotron3_diar_diarize_ext;

RAVLIN_API void ravlin_parakeet_stream_ext_init(ravlin_parakeet_stream_ext* p);
RAVLIN_API void ravlin_parakeet_buffered_stream_ext_init(ravlin_parakeet_buffered_stream_ext* p);
RAVLIN_API void ravlin_voxtral_realtime_stream_ext_init(ravlin_voxtral_realtime_stream_ext* p);
RAVLIN_API void ravlin_moonshine_streaming_stream_ext_init(ravlin_moonshine_streaming_stream_ext* p);
RAVLIN_API void ravlin_sortformer_diarize_ext_init(ravlin_sortformer_diarize_ext* p);
RAVLIN_API void ravlin_nemotron3_diar_diarize_ext_init(ravlin_nemotron3_diar_diarize_ext* p);

/* ---- Sessions ----------------------------------------------------------- */
/* A session refers to its model and does not own it, except a session made by
 * ravlin_open, which frees its model with itself. */
RAVLIN_API ravlin_status ravlin_session_init(ravlin_model* model, const ravlin_session_params* params,
                                             ravlin_session** out_session);
RAVLIN_API ravlin_status ravlin_open(const char* path, const ravlin_model_load_params* load_params,
                                     const ravlin_session_params* session_params, ravlin_session** out_session);
RAVLIN_API void ravlin_session_free(ravlin_session* session);
RAVLIN_API void ravlin_close(ravlin_session* session);
RAVLIN_API ravlin_model* ravlin_get_model(const ravlin_session* session);

/* Polled by the families between chunks and decoding steps; true stops the run with 13. */
RAVLIN_API void ravlin_set_abort_callback(ravlin_session* session, ravlin_abort_callback callback, void* user_data);
RAVLIN_API bool ravlin_was_aborted(const ravlin_session* session);
RAVLIN_API bool ravlin_was_truncated(const ravlin_session* session);

/* ---- Runs and results --------------------------------------------------- */
/* One utterance of mono float samples at 16000 Hz. */
RAVLIN_API ravlin_status ravlin_run(ravlin_session* session, const float* samples, int n_samples,
                                    const ravlin_run_params* params);

/* Texts belong to the session and stay valid until its next run, stream call or destruction. */
RAVLIN_API const char* ravlin_full_text(const ravlin_session* session);
RAVLIN_API const char* ravlin_raw_text(const ravlin_session* session);
RAVLIN_API const char* ravlin_detected_language(const ravlin_session* session);
RAVLIN_API int32_t ravlin_returned_timestamp_kind(const ravlin_session* session);
RAVLIN_API int32_t ravlin_n_segments(const ravlin_session* session);
RAVLIN_API int32_t ravlin_n_words(const ravlin_session* session);
RAVLIN_API int32_t ravlin_n_tokens(const ravlin_session* session);
RAVLIN_API int32_t ravlin_n_speaker_segments(const ravlin_session* session);
/* 0 with the entry copied; 1 for a null record or an index with no entry (the
 * record is then zeroed after its size); 14 for a record below its minimum size. */
RAVLIN_API ravlin_status ravlin_get_segment(const ravlin_session* session, int32_t index, ravlin_segment* out);
RAVLIN_API ravlin_status ravlin_get_word(const ravlin_session* session, int32_t index, ravlin_word* out);
RAVLIN_API ravlin_status ravlin_get_token(const ravlin_session* session, int32_t index, ravlin_token* out);
RAVLIN_API ravlin_status ravlin_get_speaker_segment(const ravlin_session* session, int32_t index,
                                                    ravlin_speaker_segment* out);

RAVLIN_API ravlin_status ravlin_get_timings(const ravlin_session* session, ravlin_timings* out);
RAVLIN_API void ravlin_print_timings(const ravlin_session* session);
RAVLIN_API void ravlin_reset_timings(ravlin_session* session);
RAVLIN_API ravlin_status ravlin_session_get_limits(const ravlin_session* session, ravlin_session_limits* out);

/* Token ids of `text` under the model's tokenizer: the count written, minus the
 * count needed when `capacity` is too small, or INT32_MIN on failure. */
RAVLIN_API int32_t ravlin_tokenize(const ravlin_model* model, const char* text, int32_t* tokens, uint64_t capacity);

/* ---- Batches ------------------------------------------------------------ */
/* One result per utterance; the call's status is 0 when every utterance was
 * processed, each utterance's own status is read with ravlin_batch_status.
 * Without a batch list, index 0 stands for the result of ravlin_run. */
RAVLIN_API ravlin_status ravlin_run_batch(ravlin_session* session, const float* const* samples, const int* n_samples,
                                          int n_utterances, const ravlin_run_params* params);
RAVLIN_API int32_t ravlin_batch_n_results(const ravlin_session* session);
RAVLIN_API ravlin_status ravlin_batch_status(const ravlin_session* session, int32_t index);
RAVLIN_API const char* ravlin_batch_full_text(const ravlin_session* session, int32_t index);
RAVLIN_API const char* ravlin_batch_raw_text(const ravlin_session* session, int32_t index);
RAVLIN_API const char* ravlin_batch_detected_language(const ravlin_session* session, int32_t index);
RAVLIN_API int32_t ravlin_batch_returned_timestamp_kind(const ravlin_session* session, int32_t index);
RAVLIN_API int32_t ravlin_batch_n_segments(const ravlin_session* session, int32_t index);
RAVLIN_API int32_t ravlin_batch_n_words(const ravlin_session* session, int32_t index);
RAVLIN_API int32_t ravlin_batch_n_tokens(const ravlin_session* session, int32_t index);
RAVLIN_API int32_t ravlin_batch_n_speaker_segments(const ravlin_session* session, int32_t index);
RAVLIN_API ravlin_status ravlin_batch_get_segment(const ravlin_session* session, int32_t index, int32_t entry,
                                                  ravlin_segment* out);
RAVLIN_API ravlin_status ravlin_batch_get_word(const ravlin_session* session, int32_t index, int32_t entry,
                                               ravlin_word* out);
RAVLIN_API ravlin_status ravlin_batch_get_token(const ravlin_session* session, int32_t index, int32_t entry,
                                                ravlin_token* out);
RAVLIN_API ravlin_status ravlin_batch_get_speaker_segment(const ravlin_session* session, int32_t index, int32_t entry,
                                                          ravlin_speaker_segment* out);
RAVLIN_API ravlin_status ravlin_batch_get_timings(const ravlin_session* session, int32_t index, ravlin_timings* out);

/* ---- Streaming ---------------------------------------------------------- */
typedef struct ravlin_stream_params {
    uint64_t struct_size;  /* 24; accepted from 16 */
    const void* ext;       /* extension record for the stream slot */
    int32_t text_policy;   /* 0 the family's commit rule, 1 hold until the end, 2 as 0; read from 20 bytes on */
    int32_t stable_prefix; /* agreeing texts before a commit (0 means 3, 1 at once), 0..32; read from 24 bytes on */
} ravlin_stream_params;

typedef struct ravlin_stream_update {
    uint64_t struct_size;      /* 48; accepted from 40 */
    uint8_t text_changed;      /* the observable state changed in this call */
    uint8_t is_final;          /* set by ravlin_stream_finalize */
    uint8_t reserved0[2];
    int32_t revision;          /* the session's revision after the call */
    int64_t input_ms;          /* audio received so far */
    int64_t committed_ms;      /* audio whose text is committed */
    int64_t buffered_ms;       /* audio received but not committed */
    uint8_t committed_changed; /* written when struct_size is above 40 */
    uint8_t tentative_changed; /* written when struct_size is above 41 */
    uint8_t reserved1[6];
} ravlin_stream_update;

/* Strings belong to the session and stay valid until its next stream call, run,
 * reset or destruction. After ravlin_stream_finalize the committed text is the
 * whole final text and the tentative text is empty. */
typedef struct ravlin_stream_text {
    uint64_t struct_size; /* 64 */
    const char* text;
    uint64_t text_len;
    const char* committed;
    uint64_t committed_len;
    const char* tentative;
    uint64_t tentative_len;
    uint64_t committed_prefix_len;
} ravlin_stream_text;

typedef enum ravlin_stream_state {
    RAVLIN_STREAM_IDLE = 0,
    RAVLIN_STREAM_ACTIVE = 1,
    RAVLIN_STREAM_FINALIZED = 2,
    RAVLIN_STREAM_FAILED = 3
} ravlin_stream_state;

RAVLIN_API void ravlin_stream_params_init(ravlin_stream_params* p);
RAVLIN_API void ravlin_stream_update_init(ravlin_stream_update* p);
RAVLIN_API void ravlin_stream_text_init(ravlin_stream_text* p);

RAVLIN_API ravlin_status ravlin_stream_begin(ravlin_session* session, const ravlin_run_params* params,
                                             const ravlin_stream_params* stream_params);
RAVLIN_API ravlin_status ravlin_stream_feed(ravlin_session* session, const float* samples, int32_t n_samples,
                                            ravlin_stream_update* update);
RAVLIN_API ravlin_status ravlin_stream_finalize(ravlin_session* session, ravlin_stream_update* update);
RAVLIN_API void ravlin_stream_reset(ravlin_session* session);
RAVLIN_API int32_t ravlin_stream_get_state(const ravlin_session* session);
RAVLIN_API int32_t ravlin_stream_revision(const ravlin_session* session);
RAVLIN_API int32_t ravlin_stream_n_committed_segments(const ravlin_session* session);
RAVLIN_API int32_t ravlin_stream_n_committed_words(const ravlin_session* session);
RAVLIN_API int32_t ravlin_stream_n_committed_tokens(const ravlin_session* session);
RAVLIN_API int32_t ravlin_stream_last_status(const ravlin_session* session);
RAVLIN_API ravlin_status ravlin_stream_get_text(const ravlin_session* session, ravlin_stream_text* out);
/* ---- Whisper run options ("WHRN", run slot) and chunk traces ----------- */
enum { RAVLIN_WHISPER_PROMPT_FIRST_SEGMENT = 0, RAVLIN_WHISPER_PROMPT_ALL_SEGMENTS = 1 };

typedef struct ravlin_whisper_run_ext {
    uint64_t struct_size;                /* 80 */
    uint32_t kind;                       /* "WHRN" */
    uint32_t reserved0;
    const char* initial_prompt;          /* ignored when prompt_tokens are given */
    const int32_t* prompt_tokens;        /* without <|startofprev|>, which the engine prepends */
    uint64_t n_prompt_tokens;
    int32_t prompt_condition;            /* RAVLIN_WHISPER_PROMPT_* */
    uint8_t condition_on_prev_tokens;    /* carry the previous window's text */
    uint8_t reserved1[3];
    int32_t max_prompt_tokens;           /* 223; <= 0: half the decoder context - 1 */
    float temperature;                   /* first temperature (0 = greedy) */
    float temperature_inc;               /* 0.2; <= 0: a single temperature */
    float compression_ratio_threshold;   /* 2.4 */
    float logprob_threshold;             /* -1.0 */
    float no_speech_threshold;           /* 0.6 */
    uint32_t seed;                       /* 0: a fresh seed per run */
    float max_initial_timestamp;         /* seconds, 1.0; negative or not finite: no limit */
} ravlin_whisper_run_ext;

typedef struct ravlin_whisper_chunk_trace {
    uint64_t struct_size; /* 48 */
    int64_t t0_ms;
    int64_t t1_ms;
    float temperature;
    float compression_ratio;
    float avg_logprob;
    float no_speech_prob;
    uint8_t no_speech;    /* the window was judged silent and dropped */
    uint8_t reserved[3];
    int32_t temperature_index;
} ravlin_whisper_chunk_trace;

RAVLIN_API void ravlin_whisper_run_ext_init(ravlin_whisper_run_ext* p);
RAVLIN_API void ravlin_whisper_chunk_trace_init(ravlin_whisper_chunk_trace* p);
RAVLIN_API int32_t ravlin_get_whisper_chunk_count(const ravlin_session* session);
RAVLIN_API ravlin_status ravlin_get_whisper_chunk_trace(const ravlin_session* session, int32_t index,
                                                        ravlin_whisper_chunk_trace* out);

/* ---- Role sessions: diarization, language identification, voice activity, end of turn ---- */
/* Audio is 16 kHz mono float PCM throughout. */
typedef struct ravlin_diarize_session ravlin_diarize_session;
typedef struct ravlin_langid_session ravlin_langid_session;
typedef struct ravlin_vad_session ravlin_vad_session;
typedef struct ravlin_turn_session ravlin_turn_session;

/* Diarization. */
typedef struct ravlin_diarize_info {
    uint64_t struct_size; /* 24; accepted from 16 */
    int32_t sample_rate;  /* 16000 */
    int32_t max_speakers;
    uint8_t supports_streaming;
} ravlin_diarize_info;

typedef struct ravlin_diarize_session_params {
    uint64_t struct_size; /* 16; accepted from 12 */
    int32_t n_threads;    /* 0: engine default; negative rejected */
} ravlin_diarize_session_params;

typedef struct ravlin_diarize_params {
    uint64_t struct_size; /* 16 */
    const void* ext;      /* diarize-slot extension record, or null */
} ravlin_diarize_params;

typedef struct ravlin_diarize_result {
    uint64_t struct_size; /* 24; accepted from 20 */
    int64_t processed_ms; /* audio the current segments cover */
    int32_t n_segments;
} ravlin_diarize_result;

RAVLIN_API void ravlin_diarize_info_init(ravlin_diarize_info* p);
RAVLIN_API void ravlin_diarize_session_params_init(ravlin_diarize_session_params* p);
RAVLIN_API void ravlin_diarize_params_init(ravlin_diarize_params* p);
RAVLIN_API void ravlin_diarize_result_init(ravlin_diarize_result* p);
RAVLIN_API ravlin_status ravlin_diarize_get_info(const ravlin_model* model, ravlin_diarize_info* out);
RAVLIN_API ravlin_status ravlin_diarize_session_init(ravlin_model* model, const ravlin_diarize_session_params* params,
                                                     ravlin_diarize_session** out);
RAVLIN_API void ravlin_diarize_session_free(ravlin_diarize_session* session);
RAVLIN_API void ravlin_diarize_set_abort_callback(ravlin_diarize_session* session, ravlin_abort_callback callback,
                                                  void* user_data);
RAVLIN_API ravlin_status ravlin_diarize_run(ravlin_diarize_session* session, const float* pcm, int n_samples,
                                            const ravlin_diarize_params* params);
RAVLIN_API ravlin_status ravlin_diarize_stream_begin(ravlin_diarize_session* session, const ravlin_diarize_params* params);
RAVLIN_API ravlin_status ravlin_diarize_stream_feed(ravlin_diarize_session* session, const float* pcm, int n_samples);
RAVLIN_API ravlin_status ravlin_diarize_stream_flush(ravlin_diarize_session* session);
RAVLIN_API void ravlin_diarize_stream_reset(ravlin_diarize_session* session);
RAVLIN_API int ravlin_diarize_n_segments(const ravlin_diarize_session* session);
/* An index outside [0, n_segments) gives a zeroed segment and status 1. */
RAVLIN_API ravlin_status ravlin_diarize_get_segment(const ravlin_diarize_session* session, int index,
                                                    ravlin_speaker_segment* out);
RAVLIN_API ravlin_status ravlin_diarize_get_result(const ravlin_diarize_session* session, ravlin_diarize_result* out);
RAVLIN_API ravlin_status ravlin_diarize_get_timings(const ravlin_diarize_session* session, ravlin_timings* out);

/* Language identification. */
typedef struct ravlin_langid_session_params {
    uint64_t struct_size; /* 16; accepted from 12 */
    int32_t n_threads;
} ravlin_langid_session_params;

typedef struct ravlin_langid_params {
    uint64_t struct_size;       /* 24; accepted from 20 */
    const char* const* allowed; /* codes or aliases the answer is restricted to; null: all */
    int32_t n_allowed;
} ravlin_langid_params;

typedef struct ravlin_langid_info {
    uint64_t struct_size; /* 24 */
    int32_t sample_rate;  /* 16000 */
    int32_t n_labels;
    int32_t min_audio_ms; /* 500: shorter input is refused */
    int32_t max_audio_ms; /* 30000: only the first 30 s are scored */
} ravlin_langid_info;

typedef struct ravlin_langid_result {
    uint64_t struct_size; /* 16 */
    int32_t n_candidates;
    float allowed_mass;   /* unrestricted probability of the allowed labels */
} ravlin_langid_result;

typedef struct ravlin_langid_candidate {
    uint64_t struct_size; /* 40 */
    int32_t label_index;
    const char* code;     /* valid while the model lives */
    const char* name;
    float probability;    /* renormalised over the allowed labels */
    float logit;
} ravlin_langid_candidate;

RAVLIN_API void ravlin_langid_info_init(ravlin_langid_info* p);
RAVLIN_API void ravlin_langid_session_params_init(ravlin_langid_session_params* p);
RAVLIN_API void ravlin_langid_params_init(ravlin_langid_params* p);
RAVLIN_API void ravlin_langid_result_init(ravlin_langid_result* p);
RAVLIN_API void ravlin_langid_candidate_init(ravlin_langid_candidate* p);
RAVLIN_API ravlin_status ravlin_langid_get_info(const ravlin_model* model, ravlin_langid_info* out);
RAVLIN_API const char* ravlin_langid_label_code(const ravlin_model* model, int index);
RAVLIN_API const char* ravlin_langid_label_name(const ravlin_model* model, int index);
RAVLIN_API int ravlin_langid_label_index(const ravlin_model* model, const char* code);
RAVLIN_API ravlin_status ravlin_langid_session_init(ravlin_model* model, const ravlin_langid_session_params* params,
                                                    ravlin_langid_session** out);
RAVLIN_API void ravlin_langid_session_free(ravlin_langid_session* session);
RAVLIN_API void ravlin_langid_set_abort_callback(ravlin_langid_session* session, ravlin_abort_callback callback,
                                                 void* user_data);
RAVLIN_API ravlin_status ravlin_langid_run(ravlin_langid_session* session, const float* pcm, int n_samples,
                                           const ravlin_langid_params* params);
RAVLIN_API ravlin_status ravlin_langid_get_result(const ravlin_langid_session* session, ravlin_langid_result* out);
/* Candidate 0 is the most probable; an index outside [0, n_candidates) gives a zeroed record and status 1. */
RAVLIN_API ravlin_status ravlin_langid_get_candidate(const ravlin_langid_session* session, int index,
                                                     ravlin_langid_candidate* out);
RAVLIN_API ravlin_status ravlin_langid_get_timings(const ravlin_langid_session* session, ravlin_timings* out);

/* Voice activity. */
typedef struct ravlin_vad_params {
    uint64_t struct_size;  /* 40 */
    double threshold;      /* speech at or above; within [0, 1]; default 0.5 */
    double neg_threshold;  /* pause below; negative: threshold - 0.15, at least 0.01 */
    int32_t min_speech_ms; /* 250 */
    int32_t min_silence_ms; /* 100 */
    int32_t speech_pad_ms; /* 30 */
    int32_t max_speech_ms; /* 0: no limit */
} ravlin_vad_params;

typedef struct ravlin_vad_session_params {
    uint64_t struct_size; /* 16; accepted from 12 */
    int32_t n_threads;
} ravlin_vad_session_params;

typedef struct ravlin_vad_info {
    uint64_t struct_size; /* 16 */
    int32_t sample_rate;  /* 16000 */
    int32_t frame_samples;
} ravlin_vad_info;

typedef struct ravlin_vad_result {
    uint64_t struct_size; /* 32; accepted from 28 */
    int32_t n_probs;      /* probabilities of the last call (ravlin_vad_probs) */
    int64_t first_frame;  /* stream frame index of the first of them */
    int32_t n_segments;   /* segments of the last whole-recording run */
} ravlin_vad_result;

typedef struct ravlin_vad_segment {
    uint64_t struct_size; /* 24 */
    int64_t start;        /* first sample */
    int64_t end;          /* the sample after the last */
} ravlin_vad_segment;

RAVLIN_API void ravlin_vad_params_init(ravlin_vad_params* p);
RAVLIN_API void ravlin_vad_info_init(ravlin_vad_info* p);
RAVLIN_API void ravlin_vad_session_params_init(ravlin_vad_session_params* p);
RAVLIN_API void ravlin_vad_result_init(ravlin_vad_result* p);
RAVLIN_API void ravlin_vad_segment_init(ravlin_vad_segment* p);
RAVLIN_API ravlin_status ravlin_vad_get_info(const ravlin_model* model, ravlin_vad_info* out);
RAVLIN_API ravlin_status ravlin_vad_session_init(ravlin_model* model, const ravlin_vad_session_params* params,
                                                 ravlin_vad_session** out);
RAVLIN_API void ravlin_vad_session_free(ravlin_vad_session* session);
RAVLIN_API void ravlin_vad_set_abort_callback(ravlin_vad_session* session, ravlin_abort_callback callback,
                                              void* user_data);
RAVLIN_API ravlin_status ravlin_vad_run(ravlin_vad_session* session, const float* pcm, int n_samples,
                                        const ravlin_vad_params* params);
RAVLIN_API ravlin_status ravlin_vad_stream_feed(ravlin_vad_session* session, const float* pcm, int n_samples);
RAVLIN_API ravlin_status ravlin_vad_stream_flush(ravlin_vad_session* session);
RAVLIN_API void ravlin_vad_stream_reset(ravlin_vad_session* session);
RAVLIN_API ravlin_status ravlin_vad_get_result(const ravlin_vad_session* session, ravlin_vad_result* out);
/* Valid until the next call on the session; null when there are none. */
RAVLIN_API const float* ravlin_vad_probs(const ravlin_vad_session* session);
/* An index outside [0, n_segments) gives start = end = 0 and status 1. */
RAVLIN_API ravlin_status ravlin_vad_get_segment(const ravlin_vad_session* session, int index, ravlin_vad_segment* out);
RAVLIN_API ravlin_status ravlin_vad_get_timings(const ravlin_vad_session* session, ravlin_timings* out);

/* End of turn. */
typedef struct ravlin_turn_params {
    uint64_t struct_size; /* 16 */
    double threshold;     /* negative: the model's recommended threshold; at most 1 */
} ravlin_turn_params;

typedef struct ravlin_turn_session_params {
    uint64_t struct_size; /* 16; accepted from 12 */
    int32_t n_threads;
} ravlin_turn_session_params;

typedef struct ravlin_turn_info {
    uint64_t struct_size;     /* 32 */
    int32_t sample_rate;      /* 16000 */
    int32_t max_audio_ms;     /* clip length of a clip model; 0 for a streaming model */
    int32_t frame_samples;    /* frame size of a streaming model; 0 for a clip model */
    uint8_t has_speech_probs;
    double threshold;         /* recommended threshold */
} ravlin_turn_info;

typedef struct ravlin_turn_result {
    uint64_t struct_size;       /* 48 */
    float probability;          /* of the last run; 0 after streaming calls */
    uint8_t ended;
    int32_t n_probs;            /* end-of-turn values of the last call */
    int64_t first_frame;
    int32_t n_speech_probs;     /* speech values of the last call */
    int64_t speech_first_frame;
} ravlin_turn_result;

RAVLIN_API void ravlin_turn_params_init(ravlin_turn_params* p);
RAVLIN_API void ravlin_turn_info_init(ravlin_turn_info* p);
RAVLIN_API void ravlin_turn_session_params_init(ravlin_turn_session_params* p);
RAVLIN_API void ravlin_turn_result_init(ravlin_turn_result* p);
RAVLIN_API ravlin_status ravlin_turn_get_info(const ravlin_model* model, ravlin_turn_info* out);
RAVLIN_API ravlin_status ravlin_turn_session_init(ravlin_model* model, const ravlin_turn_session_params* params,
                                                  ravlin_turn_session** out);
RAVLIN_API void ravlin_turn_session_free(ravlin_turn_session* session);
RAVLIN_API void ravlin_turn_set_abort_callback(ravlin_turn_session* session, ravlin_abort_callback callback,
                                               void* user_data);
RAVLIN_API ravlin_status ravlin_turn_run(ravlin_turn_session* session, const float* pcm, int n_samples,
                                         const ravlin_turn_params* params);
RAVLIN_API ravlin_status ravlin_turn_stream_feed(ravlin_turn_session* session, const float* pcm, int n_samples);
/* Feeds several streams of one model together; a session may appear once. */
RAVLIN_API ravlin_status ravlin_turn_stream_feed_batch(ravlin_turn_session* const* sessions, const float* const* pcm,
                                                       const int* n_samples, int count);
RAVLIN_API ravlin_status ravlin_turn_stream_flush(ravlin_turn_session* session);
RAVLIN_API void ravlin_turn_stream_reset(ravlin_turn_session* session);
RAVLIN_API ravlin_status ravlin_turn_get_result(const ravlin_turn_session* session, ravlin_turn_result* out);
RAVLIN_API const float* ravlin_turn_probs(const ravlin_turn_session* session);
RAVLIN_API const float* ravlin_turn_speech_probs(const ravlin_turn_session* session);
RAVLIN_API ravlin_status ravlin_turn_get_timings(const ravlin_turn_session* session, ravlin_timings* out);

#ifdef __cplusplus
}
#endif

#endif /* RAVLIN_H */
