/*
 * Builds short-lived X.509 certificates with OpenSSL for TLS tests. A TestCa holds one self-signed
 * P-256 key and certificate, and its methods use that pair to sign certificates for new keys or
 * for the key in a certification request. The paths run alike: create the certificate, set its
 * names and validity, add extensions, sign it, then write it out as PEM. Signing comes last
 * because the signature covers everything set before it. OpenSSL failures that are checked become
 * exceptions through check.
 */
#include "tests/support/test_ca.h"

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <stdexcept>

namespace qel::test {
namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

// The caller owns the returned key and frees it with EVP_PKEY_free. Certificates take their own
// reference in X509_set_pubkey, so the caller's can go while the certificate lives on.
EVP_PKEY* new_key() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  check(key != nullptr, "generate key");
  return key;
}

// Writes the key unencrypted, as no cipher is passed. The data pointer refers to memory inside the
// BIO, so the string must be copied out before BIO_free.
std::string key_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  check(PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "write key");
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

std::string cert_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  check(PEM_write_bio_X509(bio, cert) == 1, "write certificate");
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

// Adds an extension written in OpenSSL's configuration syntax. The context supplies the
// certificates that some values are computed from: "hash" reads the public key of cert, and
// "keyid:always" reads the subject key identifier of issuer. Both must therefore be set before the
// call. X509_add_ext stores a copy, so ext is freed here.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "make extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Gives an unsigned certificate with subject, key and validity; the caller still has to set the
// issuer, add extensions and sign. The serial counter is shared by the whole process, so
// certificates from different TestCa objects also get different serials, and it is atomic so that
// threads may issue at once.
X509* new_cert(EVP_PKEY* key, const std::string& common_name) {
  static std::atomic<long> serial{1};
  X509* cert = X509_new();
  // X.509 versions count from zero: 2 means v3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  // Starting an hour in the past tolerates small clock differences.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  return cert;
}

bool is_ip(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

void set_time(ASN1_TIME* field, std::int64_t unix_seconds) {
  check(ASN1_TIME_set(field, static_cast<time_t>(unix_seconds)) != nullptr, "set validity time");
}

// A leaf for `key` with CN "leaf", issued by `issuer`, not signed yet.
X509* new_leaf(EVP_PKEY* key, X509* issuer, const std::string& serial_hex,
               std::int64_t not_before, std::int64_t not_after) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  BIGNUM* serial = nullptr;
  // BN_hex2bn returns the number of digits read, so an empty serial gives 0 and throws. "ff"
  // becomes 255. It allocates the BIGNUM, which is freed below once its value is copied into the
  // certificate.
  check(BN_hex2bn(&serial, serial_hex.c_str()) > 0, "read serial");
  check(BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert)) != nullptr, "set serial");
  BN_free(serial);
  set_time(X509_getm_notBefore(cert), not_before);
  set_time(X509_getm_notAfter(cert), not_after);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("leaf"), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(issuer));
  return cert;
}

// An extension whose value is the DER of an INTEGER, where GeneralNames (a SEQUENCE) belong.
void add_unreadable_san(X509* cert) {
  static const unsigned char kNotGeneralNames[] = {0x02, 0x01, 0x05};
  ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
  check(value != nullptr && ASN1_OCTET_STRING_set(value, kNotGeneralNames,
                                                  sizeof kNotGeneralNames) == 1,
        "make extension value");
  // Wraps the raw bytes directly, because X509V3_EXT_conf_nid, as used in add_ext, would encode a
  // well-formed value. The 0 marks the extension as not critical.
  X509_EXTENSION* ext = X509_EXTENSION_create_by_NID(nullptr, NID_subject_alt_name, 0, value);
  check(ext != nullptr && X509_add_ext(cert, ext, -1) == 1, "add extension");
  X509_EXTENSION_free(ext);
  ASN1_OCTET_STRING_free(value);
}

}  // namespace

// Owned by TestCa, whose destructor frees both; the key signs what the authority issues and never
// leaves this file.
struct TestCa::Impl {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
};

// Issuer and subject are the same certificate here, so it is passed twice to add_ext. The subject
// key identifier added here is what issue later copies into the authority key identifier of server
// certificates.
TestCa::TestCa() : impl_(new Impl) {
  impl_->key = new_key();
  impl_->cert = new_cert(impl_->key, "qel test CA");
  X509_set_issuer_name(impl_->cert, X509_get_subject_name(impl_->cert));
  add_ext(impl_->cert, impl_->cert, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(impl_->cert, impl_->cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(impl_->cert, impl_->cert, NID_subject_key_identifier, "hash");
  check(X509_sign(impl_->cert, impl_->key, EVP_sha256()) > 0, "sign CA");
  cert_pem_ = test::cert_pem(impl_->cert);
}

TestCa::~TestCa() {
  X509_free(impl_->cert);
  EVP_PKEY_free(impl_->key);
  delete impl_;
}

namespace {

std::string subject_alt_names(const std::vector<std::string>& names) {
  std::string san;
  for (const auto& n : names) {
    if (!san.empty()) san += ",";
    san += (is_ip(n) ? "IP:" : "DNS:") + n;
  }
  return san;
}

}  // namespace

// The first name also becomes the common name, or "server" when the list is empty. It is marked as
// no authority, and its issuer is its own subject.
TlsIdentity self_signed_identity(const std::vector<std::string>& names) {
  EVP_PKEY* key = new_key();
  X509* cert = new_cert(key, names.empty() ? "server" : names.front());
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  add_ext(cert, cert, NID_basic_constraints, "critical,CA:FALSE");
  add_ext(cert, cert, NID_ext_key_usage, "serverAuth");
  if (!names.empty()) add_ext(cert, cert, NID_subject_alt_name, subject_alt_names(names));
  check(X509_sign(cert, key, EVP_sha256()) > 0, "sign self-signed certificate");
  TlsIdentity out{test::cert_pem(cert), test::key_pem(key)};
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

TlsIdentity TestCa::issue(const std::vector<std::string>& names) const {
  EVP_PKEY* key = new_key();
  X509* cert = new_cert(key, names.empty() ? "server" : names.front());
  X509_set_issuer_name(cert, X509_get_subject_name(impl_->cert));
  const std::string san = subject_alt_names(names);
  add_ext(cert, impl_->cert, NID_basic_constraints, "critical,CA:FALSE");
  add_ext(cert, impl_->cert, NID_key_usage, "critical,digitalSignature");
  add_ext(cert, impl_->cert, NID_ext_key_usage, "serverAuth");
  add_ext(cert, impl_->cert, NID_subject_key_identifier, "hash");
  // Needs the subject key identifier in the authority's certificate; with "always", a missing one
  // makes add_ext throw.
  add_ext(cert, impl_->cert, NID_authority_key_identifier, "keyid:always");
  if (!san.empty()) add_ext(cert, impl_->cert, NID_subject_alt_name, san);
  check(X509_sign(cert, impl_->key, EVP_sha256()) > 0, "sign server certificate");
  TlsIdentity out{test::cert_pem(cert), test::key_pem(key)};
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

std::optional<std::string> TestCa::sign_request(std::string_view csr_pem,
                                                const RequestSignSpec& spec) const {
  BIO* in = BIO_new_mem_buf(csr_pem.data(), static_cast<int>(csr_pem.size()));
  check(in != nullptr, "read request");
  X509_REQ* request = PEM_read_bio_X509_REQ(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  if (request == nullptr) return std::nullopt;
  EVP_PKEY* key = X509_REQ_get_pubkey(request);
  // A request is signed with the private key that matches the public key inside it, so this check
  // shows that the requester holds that key.
  const bool verified = key != nullptr && X509_REQ_verify(request, key) == 1;
  // X509_REQ_get_pubkey returned a reference of its own, so key outlives the request.
  X509_REQ_free(request);
  if (!verified) {
    EVP_PKEY_free(key);
    return std::nullopt;
  }
  X509* cert = new_leaf(key, impl_->cert, spec.serial_hex, spec.not_before, spec.not_after);
  EVP_PKEY_free(key);
  std::string san;
  for (const auto& name : spec.dns_names) {
    if (!san.empty()) san += ",";
    san += "DNS:" + name;
  }
  if (!san.empty()) add_ext(cert, impl_->cert, NID_subject_alt_name, san);
  check(X509_sign(cert, impl_->key, EVP_sha256()) > 0, "sign leaf");
  std::string out = test::cert_pem(cert);
  X509_free(cert);
  return out;
}

// Unlike issue, adds no key usage, basic constraints or key identifiers, so the certificate
// carries at most a subjectAltName. The unreadable form is tested first and wins over any names
// given.
TlsIdentity TestCa::issue_leaf(const LeafSpec& spec) const {
  EVP_PKEY* key = new_key();
  X509* cert = new_leaf(key, impl_->cert, spec.serial_hex, spec.not_before, spec.not_after);
  if (spec.unreadable_subject_alt_names) {
    add_unreadable_san(cert);
  } else if (spec.subject_alt_names) {
    add_ext(cert, impl_->cert, NID_subject_alt_name, *spec.subject_alt_names);
  }
  check(X509_sign(cert, impl_->key, EVP_sha256()) > 0, "sign leaf");
  TlsIdentity out{test::cert_pem(cert), test::key_pem(key)};
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace qel::test
