// Pulls a model file (and a weights manifest, if any) into read-only data, so the companion
// needs no file at run time. QV_MODEL_BIN and QV_MODEL_MANIFEST are absolute paths given by the
// build.
#include "model_blob.h"

asm(".section .rodata\n"
    ".balign 16\n"
    ".global qv_model_bin\n.hidden qv_model_bin\n"
    "qv_model_bin:\n"
    ".incbin \"" QV_MODEL_BIN "\"\n"
    ".global qv_model_bin_end\n.hidden qv_model_bin_end\n"
    "qv_model_bin_end:\n"
    ".balign 16\n"
    ".global qv_model_manifest\n.hidden qv_model_manifest\n"
    "qv_model_manifest:\n"
#ifdef QV_MODEL_MANIFEST
    ".incbin \"" QV_MODEL_MANIFEST "\"\n"
#endif
    ".global qv_model_manifest_end\n.hidden qv_model_manifest_end\n"
    "qv_model_manifest_end:\n"
    ".byte 0\n"
    ".previous\n");
