// reader-sim: plugs or unplugs the simulated reader and lays a card on it or takes it away.

#include "sim_core.h"

#include <cstring>
#include <iostream>
#include <unistd.h>

namespace {

int usage() {
    std::cerr << "usage: reader-sim plug | unplug | place CARD | remove | status | gui\n"
                 "  CARD is a card folder (card.json and photo.bmp/.jpg/.png) or the name of a\n"
                 "  sample card in "
              << sdtsim::sampleCardsDir().string() << "\n";
    return 2;
}

int save(const sdtsim::State& state) {
    std::string error;
    if (!sdtsim::saveState(state, error)) {
        std::cerr << "reader-sim: " << error << "\n";
        return 1;
    }
    return 0;
}

int status() {
    const sdtsim::State state = sdtsim::loadState();
    std::cout << "state folder: " << sdtsim::stateDir().string() << "\n"
              << "reader: " << (state.plugged ? "plugged in" : "unplugged") << "\n";
    if (!state.card) {
        std::cout << "card: none\n";
        return 0;
    }
    std::string error;
    const auto card = sdtsim::loadCard(*state.card, error);
    std::cout << "card: " << state.card->string();
    if (card)
        std::cout << " (" << card->name << ", " << card->id << ")\n";
    else
        std::cout << " (unreadable: " << error << ")\n";
    return 0;
}

int place(const std::string& arg) {
    sdtsim::fs::path folder = arg;
    std::error_code ec;
    if (!sdtsim::fs::exists(folder, ec) && folder.is_relative() &&
        sdtsim::fs::exists(sdtsim::sampleCardsDir() / folder, ec))
        folder = sdtsim::sampleCardsDir() / folder;
    std::string error;
    const auto card = sdtsim::placeCard(folder, error);
    if (!card) {
        std::cerr << "reader-sim: " << error << "\n";
        return 1;
    }
    std::cout << "card laid down: " << card->name << " (" << card->folder.string() << ")\n";
    return 0;
}

int gui(char** argv) {
    // The window is a program of its own, so this tool needs no GUI libraries.
    const std::string window = (sdtsim::programDir() / "reader-sim-gui").string();
    argv[0] = const_cast<char*>(window.c_str());
    ::execv(window.c_str(), argv);
    std::cerr << "reader-sim: cannot start " << window << ": " << std::strerror(errno) << "\n";
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        return usage();
    const std::string command = argv[1];
    if (command == "place" && argc == 3)
        return place(argv[2]);
    if (argc != 2)
        return command == "gui" ? gui(argv + 1) : usage();
    if (command == "plug" || command == "unplug") {
        sdtsim::State state = sdtsim::loadState();
        state.plugged = command == "plug";
        return save(state);
    }
    if (command == "remove") {
        sdtsim::State state = sdtsim::loadState();
        state.card.reset();
        return save(state);
    }
    if (command == "status")
        return status();
    if (command == "gui")
        return gui(argv + 1);
    return usage();
}
