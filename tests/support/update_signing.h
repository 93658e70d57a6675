#pragma once

// Signs update archives as the maker does: with the demo key of the repository, or with a key
// of the test's own (a stranger's).

#include <QByteArray>
#include <QFile>
#include <QString>
#include <memory>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace qv::test {

class SigningKey {
public:
    // The repository's demo key, whose public half is the station's default.
    static SigningKey demo() {
        SigningKey k;
        QFile f(QStringLiteral(QV_SOURCE_DIR "/service/demo/demo-update-key.pem"));
        if (f.open(QIODevice::ReadOnly)) {
            const QByteArray pem = f.readAll();
            std::unique_ptr<BIO, decltype(&BIO_free)> bio(
                BIO_new_mem_buf(pem.data(), int(pem.size())), &BIO_free);
            k.key_.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
        }
        return k;
    }
    // A fresh key nobody told the station about.
    static SigningKey stranger() {
        SigningKey k;
        k.key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
        return k;
    }

    bool valid() const { return key_ != nullptr; }

    // Base64 of the 64 signature bytes.
    QByteArray sign(const QByteArray& data) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
        QByteArray sig(64, '\0');
        size_t len = 64;
        if (!key_ || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
            EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                           reinterpret_cast<const unsigned char*>(data.constData()),
                           size_t(data.size())) != 1)
            return {};
        return sig.toBase64();
    }

    // Base64 of the 32 raw public key bytes, as the UPDATE_PUBKEY setting holds it.
    QByteArray publicKey() const {
        QByteArray raw(32, '\0');
        size_t len = 32;
        if (!key_ || EVP_PKEY_get_raw_public_key(
                         key_.get(), reinterpret_cast<unsigned char*>(raw.data()), &len) != 1)
            return {};
        return raw.toBase64();
    }

private:
    struct Free {
        void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
    };
    std::unique_ptr<EVP_PKEY, Free> key_;
};

} // namespace qv::test
