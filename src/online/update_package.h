#pragma once

#include <QByteArray>
#include <QString>
#include <optional>
#include <vector>

namespace qv {

// One file of an update archive. `name` is the entry's name as the archive holds it (UTF-8 when
// the archive marks it so, else GBK, the code page of Chinese zip tools), relative, with "/"
// between folders; `size` is the number of bytes in `data`.
struct UpdateEntry {
    QString name;
    QByteArray data;
    qint64 size = 0;
};

// An update archive read whole from memory. Folder entries are not listed: the folders come with
// the files' names. Nothing is written anywhere.
class UpdatePackage {
public:
    static constexpr qint64 kMaxBytes = 512LL * 1024 * 1024; // one entry and all entries together

    // nullopt, and a Chinese text for the operator in *reason, when `zip` is no valid zip, when
    // any entry's name is unsafe (empty, absolute, a ".." part, a backslash, a NUL, not decodable,
    // a symbolic link) or when an entry or the whole is larger than kMaxBytes, by its declared
    // or by its inflated size. One bad entry refuses the whole archive.
    static std::optional<UpdatePackage> read(const QByteArray& zip, QString* reason);

    const std::vector<UpdateEntry>& entries() const { return entries_; }

private:
    std::vector<UpdateEntry> entries_;
};

// True when `signature` is a valid Ed25519 signature of exactly `data` under the public key.
// `signature`: the 64 raw bytes or their Base64 text (blanks and line ends around it allowed).
// `publicKeyBase64`: the 32 raw key bytes in Base64, as the setting SERVICE/UPDATE_PUBKEY holds
// them (ServiceSettings::updatePublicKey, default ServiceSettings::kDefaultUpdatePublicKey).
// Never throws; anything malformed is simply not valid.
bool verifyUpdateSignature(const QByteArray& data, const QByteArray& signature,
                           const QString& publicKeyBase64) noexcept;

// Writes `data` to a new file beside `path`, then renames it over `path`, so a reader sees the
// old file or the new one, never a half. Missing folders are created. `executable` adds the run
// bits. Throws qv::StationError with a text for the operator; nothing is left behind then.
void writeFileReplacing(const QString& path, const QByteArray& data, bool executable = false);

} // namespace qv
