/*
 * Issues signed registry tokens, either over HTTP through answer() or directly through mint();
 * both end in issue(). The signing key and its certificate are made once per service in Signer,
 * and each token carries that certificate, so a registry configured with it can verify the
 * signature. answer() decides who is asking and whether the grant is cut down to pulling, then
 * takes the scopes from the query. The helpers at the top do the encoding and the parsing of
 * queries and scopes.
 */
#include "tests/support/registry/token_service.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <span>
#include <stdexcept>

#include "rt/base64url.h"

namespace qel::test {
namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("token service: ") + what);
}

std::string base64(std::span<const unsigned char> bytes) {
  // Four characters for every three bytes begun: 4 bytes give 4 * ((4 + 2) / 3) = 8.
  // EVP_EncodeBlock also writes a terminating NUL, which lands on the string's own terminator and
  // isn't part of the length it returns.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string base64url(std::string_view text) {
  return rt::base64url_encode(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Returns -1 for anything but a hex digit, which form_decode takes as a sign to leave the "%" as
// it is.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding of one query value: "+" is a space, "%xx" a byte.
std::string form_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      // Both digits must lie within the text, so a "%4" at the end is copied literally. "%3A"
      // becomes 3 * 16 + 10 = 58, a colon.
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The values of one query parameter, in order.
std::vector<std::string> query_values(std::string_view target, std::string_view key) {
  std::vector<std::string> values;
  const auto q = target.find('?');
  if (q == std::string_view::npos) return values;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    // Without a further "&" the position is npos, and substr then takes the whole rest.
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    // The name is decoded before it is compared. A parameter without "=" counts as present with an
    // empty value.
    if (form_decode(pair.substr(0, eq)) == key) {
      values.push_back(eq == std::string_view::npos ? "" : form_decode(pair.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return values;
}

// "repository:{name}:{a,b}" as a JWT access entry; only "pull" when `pull_only`.
std::optional<nlohmann::json> access_entry(std::string_view scope, bool pull_only) {
  const auto first = scope.find(':');
  const auto last = scope.rfind(':');
  // The name lies between the first and the last colon, so it may contain colons itself. In
  // "repository:apps/web:pull" they are at 10 and 19, which leaves the 8 characters "apps/web". A
  // scope with fewer than two colons gives no entry.
  if (first == std::string_view::npos || last == first) return std::nullopt;
  nlohmann::json actions = nlohmann::json::array();
  std::string_view list = scope.substr(last + 1);
  while (true) {
    const auto comma = list.find(',');
    const std::string action(list.substr(0, comma));
    // With pull_only, "push,pull" leaves ["pull"], while "push" alone leaves an entry with no
    // actions.
    if (!action.empty() && (!pull_only || action == "pull")) actions.push_back(action);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return nlohmann::json{{"type", std::string(scope.substr(0, first))},
                        {"name", std::string(scope.substr(first + 1, last - first - 1))},
                        {"actions", actions}};
}

}  // namespace

// A P-256 key and its self-signed certificate.
struct TokenService::Signer {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::string cert_pem;
  std::string cert_der_base64;
  std::atomic<std::size_t> issued{0};  // handed out by the endpoint
  std::atomic<std::size_t> minted{0};  // made at all (the token id)

  Signer() {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    check(key != nullptr, "generate key");
    cert = X509_new();
    // The field counts from zero: 2 means X.509 version 3.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from an hour ago, so that a verifier whose clock runs a little behind accepts it too.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    // This points into the certificate, which keeps owning it; it must not be freed here.
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("qel test token issuer"), -1,
                               -1, 0);
    // Issuer and subject are the same name, as a self-signed certificate needs. It has to be set
    // before signing, since the signature covers it.
    X509_set_issuer_name(cert, name);
    check(X509_sign(cert, key, EVP_sha256()) > 0, "sign certificate");

    BIO* bio = BIO_new(BIO_s_mem());
    check(PEM_write_bio_X509(bio, cert) == 1, "write certificate");
    char* data = nullptr;
    // data points into the BIO's own memory, so the text is copied out before BIO_free.
    const long len = BIO_get_mem_data(bio, &data);
    cert_pem.assign(data, static_cast<std::size_t>(len));
    BIO_free(bio);

    unsigned char* der = nullptr;
    // Given a null pointer, i2d_X509 allocates the buffer itself, hence the OPENSSL_free below.
    const int der_len = i2d_X509(cert, &der);
    check(der_len > 0, "encode certificate");
    cert_der_base64 = base64(std::span(der, static_cast<std::size_t>(der_len)));
    OPENSSL_free(der);
  }

  ~Signer() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }

  // ES256: the DER signature OpenSSL makes, rewritten as R and S of 32 bytes each.
  std::string sign(std::string_view input) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t len = 0;
    // The call without an output buffer only reports the largest size the signature can have.
    check(
        EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()),
                           input.size()) == 1,
        "sign");
    std::vector<unsigned char> der(len);
    // Sets len to the size really written, which can be smaller than the buffer because DER
    // integers vary in length. The parsing below relies on it.
    check(EVP_DigestSign(ctx, der.data(), &len,
                         reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1,
          "sign");
    EVP_MD_CTX_free(ctx);
    const unsigned char* p = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len));
    check(sig != nullptr, "read signature");
    std::string raw(64, '\0');
    // JWT signatures have a fixed width, so a value with leading zero bytes is padded to 32 rather
    // than shortened, which would shift S. R and S still belong to sig and are copied before it is
    // freed.
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(raw.data()), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
    ECDSA_SIG_free(sig);
    return raw;
  }
};

TokenService::TokenService(TokenServiceOptions options)
    : options_(std::move(options)), signer_(std::make_unique<Signer>()) {
  // The handler uses options_ and signer_. server_ is declared after both, so it is constructed
  // last and destroyed first.
  server_.set_handler([this](const RecordedRequest& request) { return answer(request); });
}

TokenService::~TokenService() = default;

std::string TokenService::realm() const { return server_.url() + "/token"; }

const std::string& TokenService::certificate_pem() const { return signer_->cert_pem; }

std::size_t TokenService::tokens_issued() const { return signer_->issued.load(); }

// Bypasses the endpoint: no credentials are checked, the scopes' actions are granted in full, and
// tokens_issued() doesn't change.
std::string TokenService::mint(std::string_view subject,
                               const std::vector<std::string>& scopes) const {
  return issue(subject, scopes, false);
}

std::string TokenService::issue(std::string_view subject, const std::vector<std::string>& scopes,
                                bool pull_only) const {
  const nlohmann::json header = {
      {"typ", "JWT"}, {"alg", "ES256"}, {"x5c", nlohmann::json::array({signer_->cert_der_base64})}};
  nlohmann::json access = nlohmann::json::array();
  for (const auto& scope : scopes) {
    // A malformed scope is left out silently; the token is still issued, if need be with an empty
    // access list.
    if (auto entry = access_entry(scope, pull_only)) access.push_back(*entry);
  }
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // With now = 1000 and the default lifetime of 300 seconds, "exp" is 1300 and "nbf" 990; the ten
  // seconds allow for clocks that differ slightly. "jti" starts at "1" and is distinct for each
  // token of this service, minted ones included.
  const nlohmann::json claims = {{"iss", options_.issuer},
                                 {"sub", std::string(subject)},
                                 {"aud", options_.service},
                                 {"exp", now + options_.expires_in.count()},
                                 {"nbf", now - 10},
                                 {"iat", now},
                                 {"jti", std::to_string(++signer_->minted)},
                                 {"access", access}};
  // The signature covers exactly this text, so the same string is signed and sent; dumping the
  // JSON a second time is avoided.
  const std::string input = base64url(header.dump()) + "." + base64url(claims.dump());
  return input + "." + base64url(signer_->sign(input));
}

HttpReply TokenService::answer(const RecordedRequest& request) {
  const HttpReply refused{.status = 401,
                          .reason = "Unauthorized",
                          .headers = {{"Content-Type", "application/json"}},
                          .body = R"({"details":"access denied"})"};
  // Compared as a prefix because the target still carries the query string.
  if (!request.target.starts_with("/token")) return {.status = 404, .reason = "Not Found"};
  std::string subject;
  bool pull_only = false;
  // A request that sends credentials is judged by them alone: wrong ones are refused even when
  // anonymous requests are served.
  if (auto authorization = request.header("authorization")) {
    if (!options_.user) return refused;
    const std::string login = options_.user->name + ":" + options_.user->password;
    const std::string expected =
        "Basic " +
        base64(std::span(reinterpret_cast<const unsigned char*>(login.data()), login.size()));
    if (*authorization != expected) return refused;
    subject = options_.user->name;
  } else if (options_.serve_anonymous) {
    pull_only = true;
  } else {
    return refused;
  }
  const std::string token = issue(subject, query_values(request.target, "scope"), pull_only);
  // Refused requests return earlier and aren't counted.
  signer_->issued++;
  // The token goes out under both names because registry clients may read either one.
  const nlohmann::json body = {
      {"token", token}, {"access_token", token}, {"expires_in", options_.expires_in.count()}};
  return {.status = 200,
          .reason = "OK",
          .headers = {{"Content-Type", "application/json"}},
          .body = body.dump()};
}

}  // namespace qel::test
