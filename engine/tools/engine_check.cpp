// quorvant-engine-check ENGINE_LIBRARY FOLDER: loads the engine library and creates one instance
// with the companion libraries of FOLDER, in a process of its own, so that the station can try a
// new set before it replaces the one it runs on. Exit 0 when the instance was created; otherwise
// 1 and the reason on standard error.
#include "quorvant_engine.h"

#include <cstdio>
#include <dlfcn.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: quorvant-engine-check ENGINE_LIBRARY FOLDER\n");
        return 2;
    }
    // The engine takes its companions from the current folder.
    if (chdir(argv[2]) != 0) {
        std::perror(argv[2]);
        return 1;
    }
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* why = dlerror();
        std::fprintf(stderr, "engine library not loadable: %s\n", why ? why : "");
        return 1;
    }
    using Init = int (*)(void**);
    using Uninit = int (*)(void*);
    auto init = reinterpret_cast<Init>(dlsym(library, "ArcSoft_FIC_InitialEngine"));
    auto uninit = reinterpret_cast<Uninit>(dlsym(library, "ArcSoft_FIC_UninitialEngine"));
    if (!init || !uninit) {
        std::fprintf(stderr, "engine library lacks its entry points\n");
        return 1;
    }
    void* handle = nullptr;
    const int code = init(&handle);
    if (code != QV_OK) {
        std::fprintf(stderr, "engine initialisation failed with code %d\n", code);
        return 1;
    }
    uninit(handle);
    return 0;
}
