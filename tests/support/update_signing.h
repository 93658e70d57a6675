#pragma once

// Signs update archives as the maker does: with the demo key of the repository, or with a key
// of the test's own (a stranger's).

#include "support/update_signer.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <utility>

namespace qv::test {

class SigningKey {
public:
    // The repository's demo key (the demonstration's; the station trusts no key by default).
    static SigningKey demo() { return SigningKey(demoSigningKey()); }
    // A fresh key nobody told the station about.
    static SigningKey stranger() { return SigningKey(newSigningKey()); }

    bool valid() const { return key_ != nullptr; }

    // Base64 of the 64 signature bytes.
    QByteArray sign(const QByteArray& data) const {
        return key_ ? signBytes(key_.get(), data).toBase64() : QByteArray();
    }

    // The `.sig` file the maker's tool writes: the manifest naming kind ("component" or "app"),
    // version and the archive's size and SHA-256, and the signature of those lines.
    QByteArray manifest(const QByteArray& archive, const QByteArray& kind,
                        const QByteArray& version) const {
        const QByteArray body =
            "quorvant-update 1\nkind=" + kind + "\nversion=" + version +
            "\nsize=" + QByteArray::number(archive.size()) +
            "\nsha256=" + QCryptographicHash::hash(archive, QCryptographicHash::Sha256).toHex() +
            "\n";
        return body + "signature=" + sign(body) + "\n";
    }

    // Base64 of the 32 raw public key bytes, as the UPDATE_PUBKEY setting holds it.
    QByteArray publicKey() const {
        return key_ ? publicKeyOf(key_.get()).toLatin1() : QByteArray();
    }

private:
    explicit SigningKey(KeyHandle key) : key_(std::move(key)) {}
    KeyHandle key_;
};

} // namespace qv::test
