// quorvant-make-update: builds an update archive and its Ed25519 signature for the service to
// offer. The station installs an archive only when the signature verifies against its maker's
// public key.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <zip.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const char* const kUsage =
    R"(usage: quorvant-make-update component|app --version TEXT --key SIGNING_KEY_FILE --out DIR FILES...
  component   writes DIR/dllskd.zip: the FILES and a version.txt holding TEXT as it is
  app         writes DIR/appexe.zip: the FILES (the program entry is named quorvant)
  --key       the maker's Ed25519 private key, PEM (openssl genpkey -algorithm ed25519)
  FILES       PATH (stored under its file name) or ENTRY=PATH (stored as ENTRY, folders with /)
The signature of the archive's exact bytes is written beside it as Base64 text (NAME.sig).
)";

struct Item {
    std::string entry;
    fs::path path;
};

struct Options {
    std::string kind;
    std::string version;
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

std::string base64(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
    out.resize(size_t(n));
    return out;
}

std::string sign(const std::string& data, const fs::path& keyFile) {
    std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(keyFile.c_str(), "rb"),
                                                    &std::fclose);
    if (!f)
        throw std::runtime_error("cannot read the key " + keyFile.string());
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
        throw std::runtime_error(keyFile.string() + " is no Ed25519 private key in PEM");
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
std::string buildZip(const std::vector<std::pair<std::string, std::string>>& entries) {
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
    for (const auto& [name, data] : entries) {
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
                                         zip_uint32_t(0100755) << 16);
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
        const Options o = parse(argc, argv);
        std::vector<std::pair<std::string, std::string>> entries;
        for (const Item& item : o.items)
            entries.emplace_back(item.entry, readFile(item.path));
        if (o.kind == "component")
            entries.emplace_back("version.txt", o.version);
        const std::string zip = buildZip(entries);
        const std::string signature = base64(sign(zip, o.key)) + "\n";
        fs::create_directories(o.out);
        const fs::path archive = o.out / (o.kind == "component" ? "dllskd.zip" : "appexe.zip");
        // The signature first: an archive never stands without its current signature.
        writeReplacing(archive.string() + ".sig", signature);
        writeReplacing(archive, zip);
        std::cout << archive.string() << " (" << zip.size() << " bytes, " << entries.size()
                  << " entries) and " << archive.string() << ".sig written" << std::endl;
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "quorvant-make-update: " << e.what() << "\n" << kUsage;
        return 2;
    }
}
