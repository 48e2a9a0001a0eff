/*
 * Finds, names, picks and loads the user's client certificates. Listing scans one directory for
 * .pem, .p12 and .pfx files, sorts and caps them, and names each by reading its certificate.
 * Choosing uses a preferred name or else the chooser hook. Loading opens the picked file, asks the
 * passphrase hook only when the file needs one, and checks that the key belongs to the
 * certificate. The two hooks live in globals under one mutex; the detail getters return copies, so
 * a hook runs without the lock held and may be replaced while it runs.
 */
#include "platform/http/client_certificates.h"

#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>

namespace QRX::platform::http {

namespace {

// Held only while the hooks are copied or assigned, never while one runs.
std::mutex g_HookMutex;
ClientCertificateChooser g_Chooser;
PassphraseHook g_Passphrase;

struct SFileCloser {
    void operator()(FILE* pFile) const { std::fclose(pFile); }
};
using FilePtr = std::unique_ptr<FILE, SFileCloser>;

// Lower-cased so that ".PFX" and ".pfx" count alike.
std::string ExtensionOf(const std::filesystem::path& path)
{
    std::string extension = path.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension;
}

std::string CommonName(X509* pCertificate)
{
    // Room for kMaxCertificateNameLength characters plus the terminating zero. A null certificate,
    // or one without a common name, gives an empty string.
    char name[kMaxCertificateNameLength + 1] = {};
    if (!pCertificate ||
        X509_NAME_get_text_by_NID(X509_get_subject_name(pCertificate), NID_commonName, name, sizeof(name)) <= 0)
        return {};
    return name;
}

// Parses a PKCS#12 file with a passphrase (null: none).
bool ParsePkcs12(const std::string& path, const char* pPassphrase, X509*& pCertificate, EVP_PKEY*& pKey)
{
    FilePtr file(std::fopen(path.c_str(), "rb"));
    if (!file)
        return false;
    // Reads the DER-encoded PKCS#12 structure from the open file.
    PKCS12* pPkcs12 = d2i_PKCS12_fp(file.get(), nullptr);
    if (!pPkcs12)
        return false;
    // Extra chain certificates are not asked for (null).
    const bool bParsed = PKCS12_parse(pPkcs12, pPassphrase, &pKey, &pCertificate, nullptr) == 1;
    PKCS12_free(pPkcs12);
    return bParsed;
}

std::string NameOf(const std::filesystem::path& path, bool bPkcs12)
{
    X509* pCertificate = nullptr;
    if (bPkcs12) {
        EVP_PKEY* pKey = nullptr;
        // Tried with an empty passphrase, then with none. The hook is never asked here, so listing
        // never prompts; only the name is needed, so the key is freed at once.
        if (ParsePkcs12(path.string(), "", pCertificate, pKey) || ParsePkcs12(path.string(), nullptr, pCertificate, pKey))
            EVP_PKEY_free(pKey);
    } else if (FilePtr file{std::fopen(path.c_str(), "rb")}) {
        pCertificate = PEM_read_X509(file.get(), nullptr, nullptr, nullptr);
    }
    std::string name = CommonName(pCertificate);
    X509_free(pCertificate);
    // Without a common name the file name without its extension stands in, e.g. "work.p12" becomes
    // "work", cut to the same maximum length.
    return name.empty() ? path.stem().string().substr(0, kMaxCertificateNameLength) : name;
}

// Asks the hook once per load; OpenSSL calls this only for a protected key.
int PemPassphrase(char* pBuffer, int nSize, int /*rwflag*/, void* pUser)
{
    // pUser is the file's display name, set by LoadPem, and it is what the hook is shown.
    const auto* pName = static_cast<const std::string*>(pUser);
    const PassphraseHook hook = detail::GetPassphraseHook();
    std::string passphrase;
    // A result of -1 tells OpenSSL there is no passphrase, so reading the key fails.
    if (!hook || !hook(*pName, passphrase))
        return -1;
    // An answer longer than OpenSSL's buffer is cut to fit it.
    const int nLength = static_cast<int>(std::min<size_t>(passphrase.size(), static_cast<size_t>(nSize)));
    std::copy_n(passphrase.data(), nLength, pBuffer);
    // Only the local copy is wiped; the bytes in pBuffer belong to OpenSSL.
    OPENSSL_cleanse(passphrase.data(), passphrase.size());
    return nLength;
}

bool LoadPem(const SClientCertificateFile& file, X509*& pCertificate, EVP_PKEY*& pKey)
{
    // The file is opened twice. Reading the certificate moves the first stream past it, so a fresh
    // stream lets the key be found even if it comes before the certificate.
    FilePtr certificates(std::fopen(file.path.c_str(), "rb"));
    if (!certificates)
        return false;
    pCertificate = PEM_read_X509(certificates.get(), nullptr, nullptr, nullptr);
    FilePtr keys(std::fopen(file.path.c_str(), "rb"));
    if (keys)
        pKey = PEM_read_PrivateKey(keys.get(), nullptr, PemPassphrase, const_cast<std::string*>(&file.name));
    return pCertificate && pKey;
}

bool LoadPkcs12(const SClientCertificateFile& file, X509*& pCertificate, EVP_PKEY*& pKey)
{
    // Unprotected files are tried first, so the hook is asked only for a protected one.
    if (ParsePkcs12(file.path, "", pCertificate, pKey) || ParsePkcs12(file.path, nullptr, pCertificate, pKey))
        return true;
    const PassphraseHook hook = detail::GetPassphraseHook();
    std::string passphrase;
    if (!hook || !hook(file.name, passphrase))
        return false;
    // The hook is asked once; a wrong answer just fails the load.
    const bool bParsed = ParsePkcs12(file.path, passphrase.c_str(), pCertificate, pKey);
    OPENSSL_cleanse(passphrase.data(), passphrase.size());
    return bParsed;
}

}  // namespace

void SetClientCertificateHooks(ClientCertificateChooser chooser, PassphraseHook passphrase)
{
    // Both hooks are replaced together under the lock, so a reader never sees one new and one old.
    std::lock_guard hold(g_HookMutex);
    g_Chooser = std::move(chooser);
    g_Passphrase = std::move(passphrase);
}

namespace detail {

ClientCertificateChooser GetClientCertificateChooser()
{
    std::lock_guard hold(g_HookMutex);
    return g_Chooser;
}

PassphraseHook GetPassphraseHook()
{
    std::lock_guard hold(g_HookMutex);
    return g_Passphrase;
}

}  // namespace detail

std::vector<SClientCertificateFile> ListClientCertificates(const std::string& directory)
{
    std::vector<std::filesystem::path> paths;
    std::error_code error;
    // An error from the iterator ends the scan quietly, keeping whatever files were found up to
    // then.
    for (auto it = std::filesystem::directory_iterator(directory, error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        const std::string extension = ExtensionOf(it->path());
        // Only entries directly in the directory are seen; subdirectories are not entered.
        if (it->is_regular_file(error) && (extension == ".pem" || extension == ".p12" || extension == ".pfx"))
            paths.push_back(it->path());
    }
    // Sorting comes before the cap, so the same files survive each time: for example, with 25
    // files the first 20 in path order are kept.
    std::sort(paths.begin(), paths.end());
    if (paths.size() > kMaxClientCertificates)
        paths.resize(kMaxClientCertificates);
    std::vector<SClientCertificateFile> files;
    for (const std::filesystem::path& path : paths) {
        // Both .p12 and .pfx are PKCS#12.
        const bool bPkcs12 = ExtensionOf(path) != ".pem";
        files.push_back({path.string(), NameOf(path, bPkcs12), bPkcs12});
    }
    return files;
}

int32_t ChooseClientCertificate(const std::vector<SClientCertificateFile>& files, const std::string& preferredName)
{
    if (files.empty())
        return -1;
    // A single file is returned even if its name differs from preferredName.
    if (files.size() == 1)
        return 0;
    if (!preferredName.empty()) {
        // When names repeat, the first match wins.
        for (size_t i = 0; i < files.size(); ++i) {
            if (files[i].name == preferredName)
                return static_cast<int32_t>(i);
        }
    }
    const ClientCertificateChooser chooser = detail::GetClientCertificateChooser();
    if (!chooser)
        return -1;
    std::vector<std::string> names;
    for (const SClientCertificateFile& file : files)
        names.push_back(file.name);
    // A negative or out-of-range answer becomes -1.
    const int32_t nChoice = chooser(names);
    return nChoice >= 0 && static_cast<size_t>(nChoice) < files.size() ? nChoice : -1;
}

bool LoadClientCertificate(const SClientCertificateFile& file, X509*& pCertificate, EVP_PKEY*& pKey)
{
    pCertificate = nullptr;
    pKey = nullptr;
    const bool bLoaded = file.bPkcs12 ? LoadPkcs12(file, pCertificate, pKey) : LoadPem(file, pCertificate, pKey);
    // The key must belong to the certificate; a key from another pair fails here.
    if (bLoaded && X509_check_private_key(pCertificate, pKey) == 1)
        return true;
    // On any failure both objects are freed and the outputs nulled, so the caller owns nothing.
    X509_free(pCertificate);
    EVP_PKEY_free(pKey);
    pCertificate = nullptr;
    pKey = nullptr;
    return false;
}

}  // namespace QRX::platform::http
