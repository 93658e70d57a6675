// Pulls a model file (and a weights manifest, if any) into read-only data, so the companion
// needs no file at run time. QV_MODEL_BIN and QV_MODEL_MANIFEST are absolute paths given by the
// build; QV_MODEL_SYMBOL names the data (qv_model unless a companion carries two models).
#include "model_blob.h"

#ifndef QV_MODEL_SYMBOL
#define QV_MODEL_SYMBOL qv_model
#endif
#define QV_TEXT2(x) #x
#define QV_TEXT(x) QV_TEXT2(x)
#define QV_SYM(suffix) QV_TEXT(QV_MODEL_SYMBOL) suffix
#define QV_LABEL(suffix)                                                                           \
    ".global " QV_SYM(suffix) "\n.hidden " QV_SYM(suffix) "\n" QV_SYM(suffix) ":\n"

// clang-format off
asm(".section .rodata\n"
    ".balign 16\n"
    QV_LABEL("_bin")
    ".incbin \"" QV_MODEL_BIN "\"\n"
    QV_LABEL("_bin_end")
    ".balign 16\n"
    QV_LABEL("_manifest")
#ifdef QV_MODEL_MANIFEST
    ".incbin \"" QV_MODEL_MANIFEST "\"\n"
#endif
    QV_LABEL("_manifest_end")
    ".byte 0\n"
    ".previous\n");
// clang-format on
