/*
 * Builds keys and certificates in memory and keeps one shared CA on disk for every test process.
 * make_credential() does the X.509 work for the CA and for server certificates alike; a null
 * issuer makes the result sign itself. trusted_ca() loads the CA pair from its directory, or
 * creates it there first, and hands the same object to every later caller in the process. Errors
 * in the steps that are checked surface as std::runtime_error through fail().
 */
#include "test_pki.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace velmora_test {

namespace {

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("test PKI: " + what); }

// `value` uses OpenSSL's configuration syntax, such as "critical,CA:TRUE". X509_add_ext() stores a
// copy, so the extension made here is still ours to free.
void add_extension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
    if (ext == nullptr || X509_add_ext(cert, ext, -1) != 1) fail("extension " + value);
    X509_EXTENSION_free(ext);
}

void write_pem(const std::string& path, const credential& c, bool key) {
    BIO* out = BIO_new_file(path.c_str(), "w");
    if (out == nullptr) fail("cannot write " + path);
    // No cipher and no passphrase are given, so the key is written unencrypted and can be read
    // back without a prompt.
    int ok = key ? PEM_write_bio_PrivateKey(out, c.key.get(), nullptr, nullptr, 0, nullptr, nullptr)
                 : PEM_write_bio_X509(out, c.cert.get());
    BIO_free(out);
    if (ok != 1) fail("cannot write " + path);
}

// Returns true only when both files exist and parse. On false `c` may be half filled, so callers
// must not use it. BIO_free() accepts null, which covers a file that did not open.
bool read_pair(const std::string& dir, credential& c) {
    BIO* cert_in = BIO_new_file((dir + "/ca.pem").c_str(), "r");
    BIO* key_in = BIO_new_file((dir + "/ca.key").c_str(), "r");
    if (cert_in != nullptr && key_in != nullptr) {
        c.cert.reset(PEM_read_bio_X509(cert_in, nullptr, nullptr, nullptr));
        c.key.reset(PEM_read_bio_PrivateKey(key_in, nullptr, nullptr, nullptr));
    }
    BIO_free(cert_in);
    BIO_free(key_in);
    return c.cert != nullptr && c.key != nullptr;
}

}  // namespace

key_ptr make_key() {
    key_ptr k(EVP_EC_gen("P-256"));
    if (!k) fail("key generation");
    return k;
}

// The order of the steps is binding: the public key goes in before the key identifier is hashed
// from it, the subject before a self-signed certificate copies it as issuer, and the signature
// comes last because it covers everything else.
credential make_credential(const cert_spec& spec, const credential* issuer) {
    credential c{make_key(), cert_ptr(X509_new())};
    X509* x = c.cert.get();
    std::uint64_t serial = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
    // Version numbers count from zero, so 2 means X.509 v3, which extensions require. The shift
    // clears the serial's top bit: even 2^64 - 1 becomes 2^63 - 1, which stays positive in eight
    // bytes. Day offsets become seconds, so -1 gives -86,400, a start one day ago.
    if (X509_set_version(x, 2) != 1 ||
        ASN1_INTEGER_set_uint64(X509_get_serialNumber(x), serial >> 1) != 1 ||
        X509_gmtime_adj(X509_getm_notBefore(x), spec.valid_from_days * 86400L) == nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(x), spec.valid_until_days * 86400L) == nullptr ||
        X509_set_pubkey(x, c.key.get()) != 1)
        fail("certificate fields");
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(spec.common_name.c_str()), -1, -1, 0);
    X509_set_issuer_name(x, issuer != nullptr ? X509_get_subject_name(issuer->cert.get()) : name);

    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Supplies the certificates that "hash" and "keyid:always" are worked out from. The authority
    // identifier is taken from the issuer's subject key identifier, so an issuer without one would
    // make that extension fail.
    X509V3_set_ctx(&ctx, issuer != nullptr ? issuer->cert.get() : x, x, nullptr, nullptr, 0);
    add_extension(x, &ctx, NID_basic_constraints, spec.is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    add_extension(x, &ctx, NID_key_usage,
                  spec.is_ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
    if (!spec.is_ca) add_extension(x, &ctx, NID_ext_key_usage, "serverAuth");
    add_extension(x, &ctx, NID_subject_key_identifier, "hash");
    if (issuer != nullptr) add_extension(x, &ctx, NID_authority_key_identifier, "keyid:always");
    if (!spec.subject_alt_names.empty())
        add_extension(x, &ctx, NID_subject_alt_name, spec.subject_alt_names);
    EVP_PKEY* signer = issuer != nullptr ? issuer->key.get() : c.key.get();
    if (X509_sign(x, signer, EVP_sha256()) == 0) fail("signature");
    return c;
}

// `dir` counts only in the call that loads the pair; later calls get the same CA whatever they
// pass. If loading throws, call_once leaves the flag unset and the next call tries again.
const credential& trusted_ca(const std::string& dir) {
    static std::once_flag once;
    static credential ca;
    std::call_once(once, [&] {
        if (read_pair(dir, ca)) return;
        // Made in a directory of its own, then renamed into place: rename()
        // of a directory fails when the target exists, so of processes racing
        // here exactly one wins and all of them read the winner's pair.
        std::string tmp = dir + ".tmp." + std::to_string(::getpid());
        // A directory left by an earlier process with the same id is reused and its files
        // overwritten.
        if (::mkdir(tmp.c_str(), 0700) != 0 && errno != EEXIST) fail("mkdir " + tmp + ": " + std::strerror(errno));
        credential made = make_credential({"velmora test CA", "", true, -1, 3650}, nullptr);
        write_pem(tmp + "/ca.pem", made, false);
        write_pem(tmp + "/ca.key", made, true);
        // Losing the race is not an error here: the loser removes its own copy and goes on. Any
        // other cause of a failed rename shows up when the pair is read below.
        if (::rename(tmp.c_str(), dir.c_str()) != 0) {
            std::remove((tmp + "/ca.pem").c_str());
            std::remove((tmp + "/ca.key").c_str());
            ::rmdir(tmp.c_str());
        }
        // Winner and loser both read the pair from disk, so `made` is never used directly.
        if (!read_pair(dir, ca)) fail("cannot read the CA in " + dir);
    });
    return ca;
}

credential server_credential(const credential& ca, const std::string& names) {
    return make_credential({"velmora test server", names}, &ca);
}

}  // namespace velmora_test
