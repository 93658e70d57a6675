// The create, destroy and run entries shared by the companions that run one network: each
// instance gets a Context over the one shared, read-only model.
#pragma once

#include <cstdint>
#include <new>

namespace qv_engine {

template <class Context, const auto* (*SharedModel)()> void* CreateContext() {
    const auto* model = SharedModel();
    if (!model)
        return nullptr;
    auto* ctx = new (std::nothrow) Context{};
    if (ctx)
        ctx->model = model;
    return ctx;
}

template <class Context> void DestroyContext(void* ctx) {
    delete static_cast<Context*>(ctx);
}

template <class Context> int32_t RunContext(void* ctx, const float* in, float* out) {
    if (!ctx || !in || !out)
        return -1;
    try {
        static_cast<Context*>(ctx)->run(in, out);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    return 0;
}

} // namespace qv_engine
