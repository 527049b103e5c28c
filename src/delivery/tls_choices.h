// What a dispatcher's options choose for its TLS connections (TLS builds use
// them; a plain build carries them and ignores them).
#ifndef VELMORA_DELIVERY_TLS_CHOICES_H
#define VELMORA_DELIVERY_TLS_CHOICES_H

namespace velmora_detail {

struct tls_choices {
    // The key exchange groups of the system's OpenSSL configuration, in its
    // order, instead of the library's X25519 then P-256.
    bool system_groups = false;
    // A resumed TLS 1.3 connection may skip the new key exchange (psk_ke)
    // when the collector agrees: resumed connections lose forward secrecy.
    bool resume_without_key_exchange = false;
};

}  // namespace velmora_detail

#endif
