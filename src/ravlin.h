/* ravlin: local speech-model engine, C interface. */
#ifndef RAVLIN_H
#define RAVLIN_H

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
 * 16..33: records of the diarization, language-identification, voice-activity
 *         and end-of-turn interfaces, in the order they are declared below. */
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

typedef enum ravlin_model_roles {
    RAVLIN_ROLE_RECOGNITION = 1,
    RAVLIN_ROLE_DIARIZATION = 2,
    RAVLIN_ROLE_LANGUAGE_ID = 4,
    RAVLIN_ROLE_VAD = 8,
    RAVLIN_ROLE_TURN = 16
} ravlin_model_roles;

#define RAVLIN_FEATURE_PNC               (1ull << 4)
#define RAVLIN_FEATURE_ITN               (1ull << 5)
#define RAVLIN_FEATURE_DIARIZATION       (1ull << 6)
#define RAVLIN_FEATURE_VOCABULARY        (1ull << 7)
#define RAVLIN_FEATURE_CONTEXT_PROMPT    (1ull << 8)
#define RAVLIN_FEATURE_INSTRUCT          (1ull << 9)
#define RAVLIN_FEATURE_TRANSCRIPT_PREFIX (1ull << 10)
#define RAVLIN_FEATURE_TRANSCRIPT_STYLE  (1ull << 11)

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

#ifdef __cplusplus
}
#endif

#endif /* RAVLIN_H */
