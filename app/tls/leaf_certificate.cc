/*
 * Turns the first PEM block of a text into an OpenSSL certificate and reads its validity times,
 * serial number or DNS names. Each public reader of certificate fields goes through read_leaf,
 * which runs first_pem_block and then the DER parser, so every call decodes the text anew. The
 * certificate object lives only as long as one reader, and results are copied out of it as numbers
 * and strings. OpenSSL's per-thread error queue is shared with other code on the thread, so it is
 * emptied before a call whose reason will be reported.
 */
#include "app/tls/leaf_certificate.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>
#include <optional>

#include "app/digest.h"
#include "rt/base64.h"

namespace qel::app {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

std::unexpected<AppError> invalid(std::string message) {
  return app_fail(AppErrorKind::InvalidInput, std::move(message));
}

std::unexpected<AppError> pem_error(std::string_view reason) {
  return invalid("certificate PEM does not decode: " + std::string(reason));
}

// The next line of `text` from `pos` (split at LF, one trailing CR dropped); none at the end.
std::optional<std::string_view> next_line(std::string_view text, std::size_t& pos) {
  if (pos >= text.size()) return std::nullopt;
  const auto lf = text.find('\n', pos);
  const auto end = lf == std::string_view::npos ? text.size() : lf;
  auto line = text.substr(pos, end - pos);
  // Moving past the LF means a final LF adds no empty line: "a\n" gives "a" and then nothing,
  // while "a\n\nb" gives "a", an empty line and "b".
  pos = lf == std::string_view::npos ? text.size() : lf + 1;
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

std::string_view trim_end(std::string_view line) {
  const auto last = line.find_last_not_of(" \t\n\v\f\r");
  return last == std::string_view::npos ? std::string_view() : line.substr(0, last + 1);
}

// The earliest reason on this thread's OpenSSL error queue, which is then cleared.
std::string openssl_reason(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  // Code 0 means the queue was empty, and OpenSSL may have no text for a code it does not know.
  // The fallback serves both cases.
  const char* reason = code == 0 ? nullptr : ERR_reason_error_string(code);
  return reason ? std::string(reason) : std::string(fallback);
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

AppResult<X509Ptr> read_leaf(std::string_view text) {
  auto der = first_pem_block(text);
  if (!der) return std::unexpected(der.error());
  // openssl_reason reports the earliest entry, so an error left by previous work on this thread
  // would otherwise be named as the cause of this failure.
  ERR_clear_error();
  // d2i_X509 advances the pointer it is given, so it gets a separate variable and the vector's own
  // pointer stays untouched.
  const unsigned char* p = der->data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der->size())));
  if (!cert)
    return invalid("leaf certificate does not parse: " + openssl_reason("not a certificate"));
  return cert;
}

// Days from 1970-01-01 to the given civil date of the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, which puts the leap day last; January and February belong to
  // the year before.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted to round down. That keeps yoe
  // within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Days since 1 March: April is month 1 in this count, and (153 + 2) / 5 gives the 31 days of
  // March before it.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years or 146097 days. For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe
  // 135080; 584388 + 135080 - 719468 is 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

AppResult<std::int64_t> unix_seconds(const ASN1_TIME* time, std::string_view which) {
  std::tm tm{};
  // The null test is needed because ASN1_TIME_to_tm converts the current time when it is given
  // null, which would pass for a real date.
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) {
    ERR_clear_error();
    return invalid("leaf certificate does not parse: " + std::string(which) +
                   " is not a valid time");
  }
  const std::int64_t days =
      days_from_civil(std::int64_t{tm.tm_year} + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                      static_cast<unsigned>(tm.tm_mday));
  return days * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

std::string serial_hex(const ASN1_INTEGER* serial) {
  std::string out = hex_lower(
      {ASN1_STRING_get0_data(serial), static_cast<std::size_t>(ASN1_STRING_length(serial))});
  // The hex text has two digits for each byte, so bytes 01 0f give "010f" and then "10f". Text
  // without a non-zero digit, the empty one included, becomes "0".
  const auto first = out.find_first_not_of('0');
  if (first == std::string::npos) return "0";
  out.erase(0, first);
  // OpenSSL keeps the magnitude in the bytes and the sign in the type. The sign goes in after the
  // zeros are stripped, since a leading "-" would end the search for zeros at once.
  if (ASN1_STRING_type(serial) == V_ASN1_NEG_INTEGER) out.insert(0, "-");
  return out;
}

bool equal_ascii_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only A to Z are folded, independent of the locale; other bytes must match exactly.
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

}  // namespace

AppResult<std::vector<std::uint8_t>> first_pem_block(std::string_view text) {
  std::size_t pos = 0;
  std::optional<std::string_view> line;
  // The loop leaves pos just after the BEGIN line, where the body loop below carries on.
  while ((line = next_line(text, pos)) && !line->starts_with(kBegin)) {
  }
  if (!line) return invalid("no certificate PEM block");
  // The BEGIN line split at "-----" must give three pieces: the label needs closing dashes.
  if (line->find(kDashes, kDashes.size()) == std::string_view::npos)
    return pem_error("invalid header");
  std::string body;
  for (;;) {
    line = next_line(text, pos);
    if (!line) return pem_error("incomplete PEM");
    if (line->starts_with(kEnd)) break;
    // Only the end of the line is trimmed; white space at its start or inside it reaches the
    // base64 decoder.
    body += trim_end(*line);
  }
  auto bytes = rt::base64_decode(body);
  if (!bytes) return pem_error("base64 decode error");
  return std::move(*bytes);
}

AppResult<LeafValidity> leaf_validity(std::string_view text) {
  auto cert = read_leaf(text);
  if (!cert) return std::unexpected(cert.error());
  // The two times are not compared here; renewal_delay rejects an empty window itself.
  auto not_before = unix_seconds(X509_get0_notBefore(cert->get()), "notBefore");
  if (!not_before) return std::unexpected(not_before.error());
  auto not_after = unix_seconds(X509_get0_notAfter(cert->get()), "notAfter");
  if (!not_after) return std::unexpected(not_after.error());
  return LeafValidity{*not_before, *not_after};
}

AppResult<LeafCertificateInfo> parse_leaf_certificate(std::string_view text) {
  auto cert = read_leaf(text);
  if (!cert) return std::unexpected(cert.error());
  auto not_after = unix_seconds(X509_get0_notAfter(cert->get()), "notAfter");
  if (!not_after) return std::unexpected(not_after.error());
  return LeafCertificateInfo{serial_hex(X509_get0_serialNumber(cert->get())), *not_after};
}

AppResult<std::vector<std::string>> leaf_subject_alt_names(std::string_view text) {
  auto cert = read_leaf(text);
  if (!cert) return std::unexpected(cert.error());
  // `crit` tells the cases apart when nothing comes back: -1 no extension, -2 more than one,
  // otherwise an extension that does not decode.
  int crit = 0;
  ERR_clear_error();
  // The decoded list is separate from the certificate and owned by this function until
  // GENERAL_NAMES_free below.
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert->get(), NID_subject_alt_name, &crit, nullptr));
  if (!names) {
    if (crit == -1) {
      ERR_clear_error();
      return std::vector<std::string>{};
    }
    std::string reason = "the extension is present more than once";
    if (crit == -2)
      ERR_clear_error();
    else
      reason = openssl_reason("malformed extension");
    return invalid("subject alternative names do not parse: " + reason);
  }
  std::vector<std::string> out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    // The name is a union, and dNSName may be read only when the type is GEN_DNS.
    if (name->type != GEN_DNS) continue;
    const ASN1_IA5STRING* dns = name->d.dNSName;
    // The length is passed explicitly because the data is not treated as a C string; a zero byte
    // inside a name is kept.
    std::string entry(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                      static_cast<std::size_t>(ASN1_STRING_length(dns)));
    for (char& c : entry)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out.push_back(std::move(entry));
  }
  GENERAL_NAMES_free(names);
  return out;
}

AppResult<bool> leaf_covers_names(std::string_view text, std::span<const std::string> names) {
  auto sans = leaf_subject_alt_names(text);
  // The certificate is read before the requested names are looked at, so an unreadable one fails
  // even when no names are requested.
  if (!sans) return std::unexpected(sans.error());
  if (names.empty()) return true;
  if (sans->empty()) return false;
  for (const auto& wanted : names) {
    bool found = false;
    for (const auto& entry : *sans) found = found || equal_ascii_folded(wanted, entry);
    if (!found) return false;
  }
  return true;
}

}  // namespace qel::app
