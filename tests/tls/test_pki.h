// Certificates for the TLS tests, made with OpenSSL's API: P-256 keys, a CA
// the test library trusts, and server certificates good and bad.
#ifndef VELMORA_TEST_PKI_H
#define VELMORA_TEST_PKI_H

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace velmora_test {

struct pkey_free {
    void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
struct x509_free {
    void operator()(X509* c) const noexcept { X509_free(c); }
};
using key_ptr = std::unique_ptr<EVP_PKEY, pkey_free>;
using cert_ptr = std::unique_ptr<X509, x509_free>;

// A certificate and its private key.
struct credential {
    key_ptr key;
    cert_ptr cert;
};

// A fresh P-256 key.
key_ptr make_key();

struct cert_spec {
    std::string common_name;
    std::string subject_alt_names;  // "DNS:localhost,IP:127.0.0.1"; empty: none
    bool is_ca = false;
    long valid_from_days = -1;      // relative to now
    long valid_until_days = 30;
};

// A certificate for `spec` with a new key, signed by `issuer` (self-signed
// when null).
credential make_credential(const cert_spec& spec, const credential* issuer);

// The CA the TLS test library trusts.  Its certificate is the file the
// library was built to read, `dir`/ca.pem; the first process to need it makes
// it (with its key beside it), and every other process, concurrent or later,
// loads the same pair.
const credential& trusted_ca(const std::string& dir);

// A server certificate signed by `ca`, for 127.0.0.1 and localhost unless
// other names are given.
credential server_credential(const credential& ca,
                             const std::string& names = "DNS:localhost,IP:127.0.0.1");

}  // namespace velmora_test

#endif
