/* The part of rapidfuzz's C scorer API that vireo calls, declared here because rapidfuzz's
 * wheels do not ship their header (rapidfuzz_capi.h, named rapidfuzz.h in its sources). The
 * layout follows that header for its scorer structure of versions 2 and 3, whose first
 * members (the ones read here) are the same, and of version 4 (rapidfuzz 4, which ships the
 * header as rapidfuzz/rapidfuzz.h): there the first member of each structure releases its
 * context rather than the structure, and a scorer's preparation and call take one more
 * argument, an RF_Error that a failure fills in. The structures keep one layout; the calls of
 * version 4 have types of their own below, and the caller picks by the scorer's version. Each scorer function of rapidfuzz
 * (rapidfuzz.distance.Levenshtein.distance, ...) carries a PyCapsule named "_RF_Scorer",
 * without a capsule name, over an RF_Scorer.
 */
#ifndef VIREO_RAPIDFUZZ_ABI_H
#define VIREO_RAPIDFUZZ_ABI_H

#include <Python.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum RF_StringType { RF_UINT8, RF_UINT16, RF_UINT32, RF_UINT64 };

typedef struct _RF_String {
    void (*dtor)(struct _RF_String* self);
    enum RF_StringType kind;
    void* data;
    int64_t length;
    void* context;
} RF_String;

typedef struct _RF_Kwargs {
    void (*dtor)(struct _RF_Kwargs* self);
    void* context;
} RF_Kwargs;

typedef bool (*RF_KwargsInit)(RF_Kwargs* self, PyObject* kwargs);

typedef struct _RF_ScorerFunc {
    void (*dtor)(struct _RF_ScorerFunc* self);
    union {
        bool (*f64)(const struct _RF_ScorerFunc* self, const RF_String* str, int64_t str_count, double score_cutoff,
                    double score_hint, double* result);
        bool (*i64)(const struct _RF_ScorerFunc* self, const RF_String* str, int64_t str_count, int64_t score_cutoff,
                    int64_t score_hint, int64_t* result);
        bool (*sizet)(const struct _RF_ScorerFunc* self, const RF_String* str, int64_t str_count, size_t score_cutoff,
                      size_t score_hint, size_t* result);
    } call;
    void* context;
} RF_ScorerFunc;

typedef bool (*RF_ScorerFuncInit)(RF_ScorerFunc* self, const RF_Kwargs* kwargs, int64_t str_count,
                                  const RF_String* strings);

#define RF_SCORER_FLAG_RESULT_F64 ((uint32_t)1 << 5)
#define RF_SCORER_FLAG_RESULT_I64 ((uint32_t)1 << 6)
#define RF_SCORER_FLAG_RESULT_SIZE_T ((uint32_t)1 << 7)
#define RF_SCORER_FLAG_SYMMETRIC ((uint32_t)1 << 11)
#define RF_SCORER_FLAG_TRIANGLE_INEQUALITY ((uint32_t)1 << 12 | RF_SCORER_FLAG_SYMMETRIC)

/* Version 4: what a failed preparation or call fills in. */
typedef struct _RF_Error {
    void (*release_context)(void* context);
    void (*raise_error)(const struct _RF_Error* self);
    void* context;
} RF_Error;

/* Version 4: the first member of RF_Kwargs and RF_ScorerFunc, and the scorer's preparation and
 * calls. */
typedef void (*RF_ReleaseContext)(void* context);
typedef bool (*RF_ScorerFuncInitV4)(RF_ScorerFunc* self, const RF_Kwargs* kwargs, int64_t str_count,
                                    const RF_String* strings, RF_Error* error);
typedef bool (*RF_ScorerCallI64V4)(const RF_ScorerFunc* self, const RF_String* str, int64_t str_count,
                                   int64_t score_cutoff, int64_t score_hint, int64_t* result, RF_Error* error);
typedef bool (*RF_ScorerCallSizeTV4)(const RF_ScorerFunc* self, const RF_String* str, int64_t str_count,
                                     size_t score_cutoff, size_t score_hint, size_t* result, RF_Error* error);

/* Version 4 appends this to the flags; it is part of the structure here for every version, so
 * that a scorer of version 4 writing its flags stays inside it. */
typedef struct {
    int64_t short_max_len;
    int64_t short_batch;
    int64_t long_batch;
    int64_t long_min_count;
} RF_MultiStringInfo;

typedef struct _RF_ScorerFlags {
    uint32_t flags;
    union {
        double f64;
        int64_t i64;
        size_t sizet;
    } optimal_score;
    union {
        double f64;
        int64_t i64;
        size_t sizet;
    } worst_score;
    RF_MultiStringInfo multi_string;
} RF_ScorerFlags;

typedef bool (*RF_GetScorerFlags)(const RF_Kwargs* kwargs, RF_ScorerFlags* scorer_flags);

typedef struct {
    uint32_t version;
    RF_KwargsInit kwargs_init;
    RF_GetScorerFlags get_scorer_flags;
    RF_ScorerFuncInit scorer_func_init;
    /* Version 3 goes on with an uncached scorer, which vireo does not use. */
} RF_Scorer;

/* Version 4 in whole: there the keyword constructor and the flag function may be absent (no
 * keywords; the flags are then those stored in the structure). */
typedef struct {
    uint32_t version;
    RF_KwargsInit kwargs_init;
    RF_GetScorerFlags get_scorer_flags;
    RF_ScorerFuncInit scorer_func_init;
    void* uncached_scorer_func;
    RF_ScorerFlags scorer_flags;
} RF_ScorerV4;

#ifdef __cplusplus
}
#endif

#endif
