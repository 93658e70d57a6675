// quorvant-make-update: builds an update archive and its signed manifest for the service to
// offer. The station installs an archive only when the manifest's Ed25519 signature verifies
// against its maker's public key and the manifest names the archive's kind, version and digest.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

const char* const kUsage =
    R"(usage: quorvant-make-update component|app --version TEXT --key SIGNING_KEY_FILE --out DIR FILES...
       quorvant-make-update keygen SIGNING_KEY_FILE
       quorvant-make-update pubkey SIGNING_KEY_FILE
  component   writes DIR/dllskd.zip: the FILES and a version.txt holding TEXT as it is
  app         writes DIR/appexe.zip: the FILES (the program entry is named quorvant); TEXT is
              the version offered as app_ver, e.g. V1.1 for app_ver 11
  --key       the maker's Ed25519 private key, PEM
  FILES       PATH (stored under its file name) or ENTRY=PATH (stored as ENTRY, folders with /);
              each keeps its Unix mode (run bits), never set-id bits
  keygen      writes a new private key (readable by its owner only) and prints its public key
  pubkey      prints the public key of a private key: the station's SERVICE/UPDATE_PUBKEY
Beside the archive NAME.sig is written: a manifest naming the kind, the version, the size and
the SHA-256 of the archive, with the Ed25519 signature of those lines.
)";

struct Item {
    std::string entry;
    fs::path path;
    unsigned mode = 0644;
};

struct Options {
    std::string kind;
    std::string version;
    std::string signedVersion;
    fs::path key;
    fs::path out;
    std::vector<Item> items;
};

bool safeEntry(const std::string& name) {
    if (name.empty() || name.front() == '/' || name.find('\\') != std::string::npos ||
        name.find('\0') != std::string::npos)
        return false;
    std::stringstream parts(name);
    for (std::string part; std::getline(parts, part, '/');)
        if (part.empty() || part == "." || part == "..")
            return false;
    return name.back() != '/';
}

Options parse(int argc, char** argv) {
    if (argc < 2)
        throw std::runtime_error("missing component|app");
    Options o;
    o.kind = argv[1];
    if (o.kind != "component" && o.kind != "app")
        throw std::runtime_error("the first argument is component or app, not " + o.kind);
    bool haveVersion = false;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc)
                throw std::runtime_error(a + " needs a value");
            return argv[++i];
        };
        if (a == "--version") {
            o.version = next();
            haveVersion = true;
        } else if (a == "--key") {
            o.key = next();
        } else if (a == "--out") {
            o.out = next();
        } else if (a.rfind("--", 0) == 0) {
            throw std::runtime_error("unknown option " + a);
        } else {
            Item item;
            const size_t eq = a.find('=');
            if (eq != std::string::npos) {
                item.entry = a.substr(0, eq);
                item.path = a.substr(eq + 1);
            } else {
                item.path = a;
                item.entry = fs::path(a).filename().string();
            }
            if (!safeEntry(item.entry))
                throw std::runtime_error("unsafe entry name '" + item.entry + "'");
            o.items.push_back(item);
        }
    }
    if (!haveVersion || o.key.empty() || o.out.empty())
        throw std::runtime_error("--version, --key and --out are required");
    // version.txt holds the text as given (a line end included); the manifest its one line.
    o.signedVersion = o.version.substr(0, o.version.find_last_not_of("\r\n") + 1);
    if (o.signedVersion.empty() || o.signedVersion.size() > 64 ||
        std::any_of(o.signedVersion.begin(), o.signedVersion.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
        throw std::runtime_error("--version is one line of at most 64 bytes");
    if (o.kind == "app") {
        // The station compares it with the offered app_ver in tenths.
        const std::string v = o.signedVersion[0] == 'V' || o.signedVersion[0] == 'v'
                                  ? o.signedVersion.substr(1)
                                  : o.signedVersion;
        const size_t dot = v.find('.');
        const bool digits = !v.empty() && v.find_first_not_of("0123456789.") == std::string::npos &&
                            dot != 0 &&
                            (dot == std::string::npos ||
                             (dot + 2 == v.size() && v.find('.', dot + 1) == std::string::npos));
        if (!digits)
            throw std::runtime_error("an application's --version is like V1.1 (one decimal)");
    }
    if (o.items.empty())
        throw std::runtime_error("no files given");
    return o;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeReplacing(const fs::path& path, const std::string& bytes) {
    const fs::path tmp = path.string() + ".part";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), std::streamsize(bytes.size()));
        if (!out.flush())
            throw std::runtime_error("cannot write " + tmp.string());
    }
    fs::rename(tmp, path);
}

std::string hex(const unsigned char* bytes, size_t n) {
    static const char* const digits = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

std::string sha256Hex(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("cannot hash the archive");
    return hex(digest, n);
}

std::string base64(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
    out.resize(size_t(n));
    return out;
}

using KeyHandle = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

KeyHandle readKey(const fs::path& keyFile) {
    std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(keyFile.c_str(), "rb"),
                                                    &std::fclose);
    if (!f)
        throw std::runtime_error("cannot read the key " + keyFile.string());
    KeyHandle key(PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
        throw std::runtime_error(keyFile.string() + " is no Ed25519 private key in PEM");
    return key;
}

std::string publicKeyBase64(EVP_PKEY* key) {
    std::string raw(32, '\0');
    size_t len = raw.size();
    if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(raw.data()), &len) != 1)
        throw std::runtime_error("cannot read the public key");
    raw.resize(len);
    return base64(raw);
}

// A new private key, written readable by its owner only; never over an existing file.
void keygen(const fs::path& keyFile) {
    KeyHandle key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free);
    if (!key)
        throw std::runtime_error("cannot make a key");
    const int fd = ::open(keyFile.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0)
        throw std::runtime_error("cannot create " + keyFile.string() + " (does it exist?)");
    std::unique_ptr<FILE, decltype(&std::fclose)> f(::fdopen(fd, "wb"), &std::fclose);
    if (!f || PEM_write_PrivateKey(f.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        throw std::runtime_error("cannot write " + keyFile.string());
    std::cout << publicKeyBase64(key.get()) << std::endl;
}

std::string sign(const std::string& data, const fs::path& keyFile) {
    const KeyHandle key = readKey(keyFile);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::string sig(64, '\0');
    size_t len = sig.size();
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
        throw std::runtime_error("cannot sign");
    sig.resize(len);
    return sig;
}

// The archive in memory, entries in the order given.
struct Entry {
    std::string name;
    std::string data;
    unsigned mode = 0644;
};

std::string buildZip(const std::vector<Entry>& entries) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (!buffer)
        throw std::runtime_error("cannot create the archive buffer");
    zip_source_keep(buffer);
    std::unique_ptr<zip_source_t, decltype(&zip_source_free)> keep(buffer, &zip_source_free);
    zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    if (!archive)
        throw std::runtime_error(std::string("cannot create the archive: ") +
                                 zip_error_strerror(&error));
    for (const auto& [name, data, mode] : entries) {
        zip_source_t* src = zip_source_buffer(archive, data.data(), data.size(), 0);
        const zip_int64_t index =
            src ? zip_file_add(archive, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE)
                : -1;
        if (index < 0) {
            zip_source_free(src);
            const std::string why = zip_strerror(archive);
            zip_discard(archive);
            std::string message = "cannot add ";
            message.append(name).append(": ").append(why);
            throw std::runtime_error(message);
        }
        zip_file_set_external_attributes(archive, zip_uint64_t(index), 0, ZIP_OPSYS_UNIX,
                                         zip_uint32_t(0100000 | (mode & 0777)) << 16);
    }
    if (zip_close(archive) != 0) {
        const std::string why = zip_strerror(archive);
        zip_discard(archive);
        throw std::runtime_error("cannot write the archive: " + why);
    }
    zip_stat_t st;
    if (zip_source_stat(buffer, &st) != 0 || zip_source_open(buffer) != 0)
        throw std::runtime_error("cannot read the archive back");
    std::string bytes(size_t(st.size), '\0');
    const zip_int64_t n = zip_source_read(buffer, bytes.data(), st.size);
    zip_source_close(buffer);
    if (n != zip_int64_t(st.size))
        throw std::runtime_error("cannot read the archive back");
    return bytes;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
        std::cout << kUsage;
        return 0;
    }
    try {
        if (argc == 3 && std::string(argv[1]) == "keygen") {
            keygen(argv[2]);
            return 0;
        }
        if (argc == 3 && std::string(argv[1]) == "pubkey") {
            std::cout << publicKeyBase64(readKey(argv[2]).get()) << std::endl;
            return 0;
        }
        const Options o = parse(argc, argv);
        std::vector<Entry> entries;
        for (const Item& item : o.items) {
            struct stat st {};
            if (::stat(item.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
                throw std::runtime_error(item.path.string() + " is no regular file");
            entries.push_back({item.entry, readFile(item.path), unsigned(st.st_mode) & 0777});
        }
        if (o.kind == "component")
            entries.push_back({"version.txt", o.version, 0644});
        const std::string zip = buildZip(entries);
        std::string manifest = "quorvant-update 1\n";
        manifest += "kind=" + o.kind + "\n";
        manifest += "version=" + o.signedVersion + "\n";
        manifest += "size=" + std::to_string(zip.size()) + "\n";
        manifest += "sha256=" + sha256Hex(zip) + "\n";
        const std::string signedManifest =
            manifest + "signature=" + base64(sign(manifest, o.key)) + "\n";
        fs::create_directories(o.out);
        const fs::path archive = o.out / (o.kind == "component" ? "dllskd.zip" : "appexe.zip");
        // The archive first: the manifest names it, so a station fetching between the two
        // writes sees a mismatch, never an unsigned archive taken for signed.
        writeReplacing(archive, zip);
        writeReplacing(archive.string() + ".sig", signedManifest);
        std::cout << archive.string() << " (" << zip.size() << " bytes, " << entries.size()
                  << " entries, version " << o.signedVersion << ") and " << archive.string()
                  << ".sig written" << std::endl;
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "quorvant-make-update: " << e.what() << "\n" << kUsage;
        return 2;
    }
}
