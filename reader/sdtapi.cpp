// The simulated reader library: the four entry points a reader library offers the station.
// Its plugged / card state lives in the folder that reader-sim changes, so another process can
// lay a card down while the station polls.

#include "sim_core.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#define SDTAPI_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
std::atomic<bool> portOpen{false};
}

SDTAPI_EXPORT int InitComm(int port) {
    portOpen = port == sdtsim::kPort && sdtsim::loadState().plugged;
    return portOpen ? 1 : 0;
}

SDTAPI_EXPORT int CloseComm() {
    portOpen = false;
    return 1;
}

SDTAPI_EXPORT int Authenticate() {
    if (!portOpen)
        return 0;
    const sdtsim::State state = sdtsim::loadState();
    return state.plugged && state.card ? 1 : 0;
}

// Fills the 192-byte text block and leaves the card photo as photo.bmp (see photoDir()).
SDTAPI_EXPORT int ReadBaseMsg(unsigned char* block, int* length) {
    if (!portOpen || block == nullptr)
        return 0;
    const sdtsim::State state = sdtsim::loadState();
    if (!state.plugged || !state.card)
        return 0;
    std::string error;
    const auto card = sdtsim::loadCard(*state.card, error);
    sdtsim::TextBlock text{};
    if (!card || !sdtsim::buildBlock(*card, text, error) ||
        !sdtsim::writeBmp24(sdtsim::photoDir() / "photo.bmp", card->pixels, sdtsim::kPhotoWidth,
                            sdtsim::kPhotoHeight, error)) {
        // The station only sees the failure; say why where a developer looks.
        std::fprintf(stderr, "sdtapi-sim: card not read: %s\n", error.c_str());
        return 0;
    }
    std::memcpy(block, text.data(), text.size());
    if (length != nullptr)
        *length = static_cast<int>(text.size());
    return 1;
}
