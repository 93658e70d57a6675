#pragma once

// The simulated ID card reader: its state folder, the sample card format and the way a card
// becomes the 192-byte text block and the 102 x 126 photo. Plain C++, shared by libsdtapi.so,
// reader-sim and its window.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace sdtsim {

namespace fs = std::filesystem;

inline constexpr int kPort = 1001;
inline constexpr int kPhotoWidth = 102;
inline constexpr int kPhotoHeight = 126;
inline constexpr size_t kBlockSize = 192;
// Bounds of what a card folder may hold: a card file is small, a photo a portrait.
inline constexpr size_t kMaxCardJsonBytes = 64 * 1024;
inline constexpr size_t kMaxPhotoBytes = 8 * 1024 * 1024;
inline constexpr long long kMaxPhotoSide = 4096;
using TextBlock = std::array<uint8_t, kBlockSize>;

// Offset and width of each field of the text block.
struct FieldSlot {
    size_t offset;
    size_t width;
};
inline constexpr FieldSlot kName{0, 31}, kGender{31, 3}, kFolk{34, 10}, kBirth{44, 9},
    kAddress{53, 71}, kId{124, 19}, kAgency{143, 31}, kValidFrom{174, 9}, kValidTo{183, 9};

// Texts are UTF-8 as read from card.json.
struct Card {
    fs::path folder;
    std::string name, gender, folk, birth, address, id, agency, validFrom, validTo;
    fs::path photo;
    std::vector<uint8_t> pixels; // the photo as loadPhoto makes it
};

struct State {
    bool plugged = true;
    std::optional<fs::path> card; // folder of the card lying on the reader
};

// $SDTAPI_SIM_DIR, else $XDG_RUNTIME_DIR/sdtapi-sim, else /tmp/sdtapi-sim-<uid>.
fs::path stateDir();
// Without a state file: plugged in, no card.
State loadState();
bool saveState(const State& state, std::string& error);

// Reads and checks a card folder, photo decoded; on failure `error` says what is wrong. Only
// regular files within the size bounds are read.
std::optional<Card> loadCard(const fs::path& folder, std::string& error);
// Lays the card of `folder` on the reader once loadCard accepts it; a refused card leaves the
// state as it was. The card laid down, or nothing with `error` saying why.
std::optional<Card> placeCard(const fs::path& folder, std::string& error);

// Writes `gbk` into its slot, cut at a character boundary so that at least one zero byte
// follows, and zero-fills the rest.
void putField(TextBlock& block, FieldSlot slot, const std::string& gbk);
bool buildBlock(const Card& card, TextBlock& block, std::string& error);

// The card photo scaled to cover 102 x 126 and cropped at the centre: top-down BGR rows. A photo
// beyond kMaxPhotoSide or cut short is refused before it is decoded.
bool loadPhoto(const fs::path& file, std::vector<uint8_t>& bgr, std::string& error);
// A 24-bit bottom-up BMP, written beside the target and renamed over it.
bool writeBmp24(const fs::path& file, const std::vector<uint8_t>& bgr, int width, int height,
                std::string& error);

// Folder of the running executable.
fs::path programDir();
// Where the library leaves photo.bmp: the program folder, or the current folder (the station's
// working folder) when the package manager owns the program folder.
fs::path photoDir();
// Sample cards beside the tools: <program folder>/cards.
fs::path sampleCardsDir();
std::vector<Card> listCards(const fs::path& root);

} // namespace sdtsim
