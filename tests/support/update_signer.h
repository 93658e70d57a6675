#pragma once

// Ed25519 keys and signatures for update archives in tests. Needs OpenSSL::Crypto.

#include <QByteArray>
#include <QFile>
#include <QString>
#include <memory>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace qv::test {

using KeyHandle = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

inline KeyHandle newSigningKey() {
    return {EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free};
}

// The project's demo key, whose public half is the station's default update key.
inline KeyHandle demoSigningKey() {
    QFile pem(QStringLiteral(QV_SOURCE_DIR "/service/demo/demo-update-key.pem"));
    if (!pem.open(QIODevice::ReadOnly))
        return {nullptr, &EVP_PKEY_free};
    const QByteArray text = pem.readAll();
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(text.constData(), int(text.size())), &BIO_free);
    return {PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free};
}

inline QString publicKeyOf(EVP_PKEY* key) {
    QByteArray raw(32, '\0');
    size_t len = 32;
    EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(raw.data()), &len);
    return QString::fromLatin1(raw.toBase64());
}

inline QByteArray signBytes(EVP_PKEY* key, const QByteArray& data) {
    QByteArray sig(64, '\0');
    size_t len = 64;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key);
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(data.constData()), size_t(data.size()));
    return sig;
}

} // namespace qv::test
