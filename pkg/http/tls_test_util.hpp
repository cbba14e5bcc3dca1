/*
 * Makes a throwaway P-256 key and certificate with OpenSSL and leaves them as PEM files, whose
 * paths a test can pass to LoadTlsContext while the object lives.
 */
#pragma once

// Test helper: a self-signed certificate and key for 127.0.0.1, written to a temporary folder
// that is removed again with the object.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

namespace kuvo::http::testutil {

struct TestCert {
  TestCert() {
    // The process id and the object's address keep apart the folders of objects alive at once.
    dir = std::filesystem::temp_directory_path() /
          ("kuvo_http_tls_" + std::to_string(::getpid()) + "_" +
           std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    std::filesystem::create_directories(dir);
    cert = (dir / "cert.pem").string();
    key = (dir / "key.pem").string();
    EVP_PKEY* pkey = EVP_EC_gen("P-256");
    X509* x = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    // Counted in seconds from now, so the certificate expires an hour after construction.
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, pkey);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer equals subject because the certificate's own key signs it; signing comes last, as the
    // signature covers the fields set above.
    X509_set_issuer_name(x, name);
    X509_sign(x, pkey, EVP_sha256());
    FILE* f = std::fopen(cert.c_str(), "w");
    PEM_write_X509(f, x);
    std::fclose(f);
    f = std::fopen(key.c_str(), "w");
    // With no cipher given, the key is stored unencrypted and loads without a passphrase.
    PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    X509_free(x);
    EVP_PKEY_free(pkey);
  }
  ~TestCert() { std::filesystem::remove_all(dir); }
  // A copy's destructor would delete the folder the other object still uses.
  TestCert(const TestCert&) = delete;
  TestCert& operator=(const TestCert&) = delete;

  std::filesystem::path dir;
  std::string cert, key;
};

}  // namespace kuvo::http::testutil
