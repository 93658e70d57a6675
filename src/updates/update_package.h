#pragma once

#include "core/errors.h"
#include "core/file_replacing.h"

#include <QByteArray>
#include <QString>
#include <optional>
#include <vector>

namespace qv {

// An update archive or manifest that is not taken: its text says why (the archive's faults in
// Chinese for the operator, the manifest's for the journal).
class UpdateRefused : public StationError {
public:
    using StationError::StationError;
};

// What an archive is for: the engine component set or the application.
enum class UpdateKind { Component, Application };

// One file of an update archive. `name` is the entry's name as the archive holds it (UTF-8 when
// the archive marks it so or the bytes are valid UTF-8, else GBK, the code page of Chinese zip
// tools), relative, with "/" between folders; `size` is the number of bytes in `data`. `mode`:
// the permission bits to give the file (the archive's Unix mode without set-id and sticky bits;
// for an archive made elsewhere 0755 for an ELF executable, else 0644).
struct UpdateEntry {
    QString name;
    QByteArray data;
    qint64 size = 0;
    quint32 mode = 0644;
};

// An update archive read whole from memory. Folder entries are not listed: the folders come with
// the files' names. Nothing is written anywhere.
class UpdatePackage {
public:
    static constexpr qint64 kMaxBytes = 512LL * 1024 * 1024; // one entry and all entries together

    // Throws UpdateRefused with a Chinese text for the operator when `zip` is no valid zip, when
    // any entry's name is unsafe (empty, absolute, a ".." part, a backslash, a control character,
    // not decodable, a symbolic link) or when an entry or the whole is larger than kMaxBytes, by
    // its declared or by its inflated size. One bad entry refuses the whole archive.
    static UpdatePackage read(const QByteArray& zip);

    const std::vector<UpdateEntry>& entries() const { return entries_; }

private:
    std::vector<UpdateEntry> entries_;
};

// What the maker signed about one archive: the `.sig` file beside it is this manifest, as text,
//   quorvant-update 1
//   kind=component|app
//   version=V2.1
//   size=<bytes of the archive>
//   sha256=<hex of the archive's SHA-256>
//   signature=<Base64 of the Ed25519 signature of every byte before this line>
// so an archive cannot be offered as another kind, another version, or in place of another.
struct UpdateManifest {
    static constexpr qsizetype kMaxBytes = 4096;
    UpdateKind kind = UpdateKind::Component;
    QString version;
    qint64 size = 0;
    QByteArray sha256; // 32 raw bytes

    // Throws UpdateRefused with the reason (for the journal) unless `text` is a manifest whose
    // signature verifies against the key (Base64 of the 32 raw Ed25519 key bytes).
    static UpdateManifest read(const QByteArray& text, const QString& publicKey);
    // True when the manifest describes exactly these archive bytes.
    bool describes(const QByteArray& archive) const;
};

// The version texts of the maker: "V2.1", "2.1.3"; nullopt for anything else. Numbers compare
// part by part, a missing part counting as 0.
std::optional<std::vector<int>> parseVersion(const QString& text);
int compareVersions(const std::vector<int>& a, const std::vector<int>& b);
// "V1.1" in tenths (11); nullopt unless it has at most one decimal.
std::optional<int> versionInTenths(const QString& text);

// The archive and its manifest, checked together: the manifest is the maker's, for this kind,
// for exactly these bytes, and the archive is a readable zip with safe names. For the component
// the archive's version.txt, when present, says the signed version. Throws UpdateRefused.
struct SignedUpdate {
    UpdatePackage package;
    UpdateManifest manifest;
};
SignedUpdate readSignedUpdate(const QByteArray& zip, const QByteArray& manifest,
                              const QString& publicKey, UpdateKind kind);

// A file's bytes without copying them into memory: mapped read-only, valid while this lives.
class MappedFile {
public:
    explicit MappedFile(const QString& path);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    bool ok() const { return ok_; }
    const QByteArray& bytes() const { return bytes_; }

private:
    void* map_ = nullptr;
    qsizetype size_ = 0;
    QByteArray bytes_;
    bool ok_ = false;
};

// True when `signature` is a valid Ed25519 signature of exactly `data` under the public key.
// `signature`: the 64 raw bytes or their Base64 text (blanks and line ends around it allowed).
// `publicKeyBase64`: the 32 raw key bytes in Base64, as the setting SERVICE/UPDATE_PUBKEY holds
// them (ServiceSettings::updatePublicKey).
// Never throws; anything malformed is simply not valid.
bool verifyUpdateSignature(const QByteArray& data, const QByteArray& signature,
                           const QString& publicKeyBase64) noexcept;

// writeFileReplacing with the permission bits of an archive entry (only the 0777 bits count).
void writeFileWithMode(const QString& path, const QByteArray& data, quint32 mode);

} // namespace qv
