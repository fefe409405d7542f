#pragma once

// Owning handles for OpenSSL objects, and the text of OpenSSL's error queue.

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace rovial::ossl {

template <auto Free>
struct Deleter {
    template <typename T>
    void operator()(T* p) const {
        Free(p);
    }
};

using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using X509NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME_free>>;
using X509ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using BignumPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using P8InfoPtr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO_free>>;
using X509SigPtr = std::unique_ptr<X509_SIG, Deleter<X509_SIG_free>>;

// Empties the thread's error queue and returns its codes, oldest first.
inline std::vector<unsigned long> take_error_codes() {
    std::vector<unsigned long> codes;
    while (unsigned long code = ERR_get_error()) codes.push_back(code);
    return codes;
}

// The reasons of `codes`, each once, joined by "; " ("unknown error" when
// there are none).
inline std::string error_reasons(const std::vector<unsigned long>& codes) {
    std::string text;
    for (unsigned long code : codes) {
        const char* reason = ERR_reason_error_string(code);
        std::string part = reason ? reason : "error code " + std::to_string(ERR_GET_REASON(code));
        if (text.find(part) != std::string::npos) continue;
        if (!text.empty()) text += "; ";
        text += part;
    }
    return text.empty() ? "unknown error" : text;
}

// Empties the thread's error queue and returns its reasons (error_reasons).
inline std::string take_errors() { return error_reasons(take_error_codes()); }

// The bytes a memory BIO holds.
inline std::string bio_contents(BIO* bio) {
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    return len > 0 ? std::string(data, static_cast<size_t>(len)) : std::string();
}

inline BioPtr memory_bio() { return BioPtr(BIO_new(BIO_s_mem())); }

// A read-only BIO over `data`, which must outlive it.
inline BioPtr read_bio(std::string_view data) {
    return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

}  // namespace rovial::ossl
