// The leaf key and certification request of a "tls.cert" parameter, and the arming of its
// renewal.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "agent/apps/sourced_params.h"
#include "app/tls/pem.h"
#include "log/log.h"

namespace qel::agent {
namespace {

constexpr std::string_view kTarget = "qel_agent::apps::sourced_params";
// The same placeholder in every request: the names a leaf is issued for travel beside the
// request in the signing call.
constexpr std::string_view kPlaceholderCommonName = "qel-agent leaf";

// Makes a deleter type out of a free function, so that each handle below releases its object
// through the matching OpenSSL call on every early return. unique_ptr does not call it for null.
template <auto Free>
struct Freer {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using Key = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY_free>>;
using Request = std::unique_ptr<X509_REQ, Freer<X509_REQ_free>>;
using Names = std::unique_ptr<GENERAL_NAMES, Freer<GENERAL_NAMES_free>>;
using Extension = std::unique_ptr<X509_EXTENSION, Freer<X509_EXTENSION_free>>;
using Pkcs8 = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Freer<PKCS8_PRIV_KEY_INFO_free>>;

// Frees the stack but not its elements. The extension pushed onto it stays owned by its own
// handle, so freeing the elements here as well would free it twice.
void free_extensions(STACK_OF(X509_EXTENSION) * extensions) {
  sk_X509_EXTENSION_free(extensions);
}
using Extensions = std::unique_ptr<STACK_OF(X509_EXTENSION), Freer<free_extensions>>;

// "{step}: {OpenSSL's reason}", the queue of errors emptied.
Error openssl_error(std::string_view step) {
  std::string text(step);
  // Reads the newest entry of this thread's error queue without removing it. Code 0 means the
  // queue is empty, and the text is then the step alone. The clearing below keeps this failure
  // from being reported again by a later one.
  const unsigned long code = ERR_peek_last_error();
  if (code != 0) {
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    text += ": ";
    text += reason;
  }
  ERR_clear_error();
  return Error("certificate generation failed: " + text);
}

// The DER of an OpenSSL object through its i2d function; empty on failure. `secret` wipes
// the buffer OpenSSL allocated.
template <class T>
std::vector<std::uint8_t> to_der(int (*i2d)(const T*, unsigned char**), const T* object,
                                 bool secret) {
  // A null buffer tells i2d to allocate one, which must then be released here. Only that buffer is
  // wiped for a secret; the returned vector is a second copy that the caller has to cleanse.
  unsigned char* buffer = nullptr;
  const int length = i2d(object, &buffer);
  if (length <= 0) return {};
  std::vector<std::uint8_t> out(buffer, buffer + length);
  if (secret) {
    OPENSSL_clear_free(buffer, static_cast<std::size_t>(length));
  } else {
    OPENSSL_free(buffer);
  }
  return out;
}

// subjectAltName with the one dNSName "ignored".
Extension placeholder_subject_alt_name() {
  Names names(GENERAL_NAMES_new());
  GENERAL_NAME* name = GENERAL_NAME_new();
  ASN1_IA5STRING* text = ASN1_IA5STRING_new();
  // Until ownership is handed over, both objects are raw pointers and need freeing by hand. The
  // free functions accept null, so this branch covers whichever allocation failed.
  if (!names || !name || !text || ASN1_STRING_set(text, "ignored", 7) != 1) {
    GENERAL_NAME_free(name);
    ASN1_IA5STRING_free(text);
    return nullptr;
  }
  // From here `name` owns `text`, so the failure branch below frees only `name`; freeing `text`
  // too would be a double free. After a successful push the list owns `name`.
  GENERAL_NAME_set0_value(name, GEN_DNS, text);
  if (sk_GENERAL_NAME_push(names.get(), name) == 0) {
    GENERAL_NAME_free(name);
    return nullptr;
  }
  // The names are encoded into a new extension, so the list may be freed on return. The 0 marks
  // the extension as not critical.
  return Extension(X509V3_EXT_i2d(NID_subject_alt_name, 0, names.get()));
}

}  // namespace

Result<TlsKeyAndCsr> generate_tls_key_and_csr() {
  // Errors left on this thread by earlier OpenSSL calls would otherwise show up as the reason for
  // a failure here.
  ERR_clear_error();
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return std::unexpected(openssl_error("generate key"));

  Request request(X509_REQ_new());
  // The subject name is the request's own object, so the entry is added in place. The -1 appends
  // it and the 0 starts a new name component.
  if (!request || X509_REQ_set_version(request.get(), X509_REQ_VERSION_1) != 1 ||
      X509_NAME_add_entry_by_txt(X509_REQ_get_subject_name(request.get()), "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(
                                     kPlaceholderCommonName.data()),
                                 static_cast<int>(kPlaceholderCommonName.size()), -1, 0) != 1 ||
      X509_REQ_set_pubkey(request.get(), key.get()) != 1) {
    return std::unexpected(openssl_error("encode request"));
  }
  // X509_REQ_add_extensions stores an encoded copy in the request, so both handles keep their
  // objects and free them normally. It has to come before signing, because the signature covers
  // the request's attributes.
  Extension san = placeholder_subject_alt_name();
  Extensions extensions(sk_X509_EXTENSION_new_null());
  if (!san || !extensions || sk_X509_EXTENSION_push(extensions.get(), san.get()) == 0 ||
      X509_REQ_add_extensions(request.get(), extensions.get()) != 1) {
    return std::unexpected(openssl_error("encode request extensions"));
  }
  // Returns the signature's size, or 0 on failure, hence the comparison with zero instead of 1.
  // Any change to the request after this point would invalidate the signature.
  if (X509_REQ_sign(request.get(), key.get(), EVP_sha256()) <= 0) {
    return std::unexpected(openssl_error("sign request"));
  }
  const auto request_der = to_der(i2d_X509_REQ, request.get(), false);
  if (request_der.empty()) return std::unexpected(openssl_error("write request"));

  Pkcs8 pkcs8(EVP_PKEY2PKCS8(key.get()));
  if (!pkcs8) return std::unexpected(openssl_error("encode key"));
  // Not const, unlike the request's DER, because it is wiped below.
  auto key_der = to_der(i2d_PKCS8_PRIV_KEY_INFO, pkcs8.get(), true);
  if (key_der.empty()) return std::unexpected(openssl_error("write key"));
  TlsKeyAndCsr out{app::pem_encode("PRIVATE KEY", key_der),
                   app::pem_encode("CERTIFICATE REQUEST", request_der)};
  // A vector's destructor does not clear its memory, so the DER key is wiped as soon as its PEM
  // form exists. The key then leaves through `out.key_pem`, which the caller owns.
  OPENSSL_cleanse(key_der.data(), key_der.size());
  return out;
}

std::optional<app::RenewalDelay> arm_tls_renewal(
    std::string_view param, std::string_view cert_pem,
    const std::function<std::chrono::system_clock::time_point()>& wall_clock) {
  auto delay = app::renewal_delay(cert_pem, wall_clock());
  // A failure here is not passed on as an error: the certificate has already been stored and stays
  // usable, so the caller simply gets no deadline for it.
  if (!delay) {
    QEL_WARN(kTarget, "tls leaf renewal NOT armed; this certificate will expire unattended",
             {"param", param}, {"reason", delay.error().message()});
    return std::nullopt;
  }
  QEL_INFO(kTarget, "tls leaf renewal armed", {"param", param}, {"renew_in_secs", delay->seconds});
  return *delay;
}

}  // namespace qel::agent
