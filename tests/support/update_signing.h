#pragma once

// Signs update archives as the maker does (Ed25519): with the demo key of the repository, or
// with a key of the test's own (a stranger's). Needs OpenSSL::Crypto.

#include <QByteArray>
#include <QCryptographicHash>
#include <QFile>
#include <QString>
#include <memory>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <utility>

namespace qv::test {

class SigningKey {
public:
    // The repository's demo key (the demonstration's; the station trusts no key by default).
    static SigningKey demo() {
        QFile pem(QStringLiteral(QV_SOURCE_DIR "/service/demo/demo-update-key.pem"));
        if (!pem.open(QIODevice::ReadOnly))
            return SigningKey(Handle(nullptr, &EVP_PKEY_free));
        const QByteArray text = pem.readAll();
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(
            BIO_new_mem_buf(text.constData(), int(text.size())), &BIO_free);
        return SigningKey(
            Handle(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free));
    }
    // A fresh key nobody told the station about.
    static SigningKey stranger() {
        return SigningKey(Handle(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free));
    }

    bool valid() const { return key_ != nullptr; }

    // The 64 signature bytes.
    QByteArray signRaw(const QByteArray& data) const {
        if (!key_)
            return {};
        QByteArray sig(64, '\0');
        size_t len = 64;
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
        EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get());
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(data.constData()),
                       size_t(data.size()));
        return sig;
    }

    // Base64 of the 64 signature bytes.
    QByteArray sign(const QByteArray& data) const { return signRaw(data).toBase64(); }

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
        if (!key_)
            return {};
        QByteArray raw(32, '\0');
        size_t len = 32;
        EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(raw.data()), &len);
        return raw.toBase64();
    }

private:
    using Handle = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
    explicit SigningKey(Handle key) : key_(std::move(key)) {}
    Handle key_;
};

} // namespace qv::test
