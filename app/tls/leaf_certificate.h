// Reading an issued TLS leaf certificate from its PEM text: its validity window, serial number
// and DNS subject alternative names. Only the first PEM block of the text counts, so a leaf
// followed by its chain reads as the leaf alone. The certificate is parsed, never verified:
// its signature, issuer, chain, names and key usage are taken as they stand.
//
// Every reader fails with one of these texts (AppErrorKind::InvalidInput):
//   "no certificate PEM block"                no line begins with "-----BEGIN "
//   "certificate PEM does not decode: R"      R: "invalid header", "incomplete PEM" or
//                                             "base64 decode error"
//   "leaf certificate does not parse: R"      the block is not a DER X.509 certificate
// Synchronous, no state between calls, callable from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/error.h"

namespace qel::app {

// The bytes of the first PEM block of `text`, whatever its label:
// 1. lines (split at LF, one trailing CR dropped) before the first line that begins with
//    "-----BEGIN " are skipped; that line needs a further "-----" after its first five
//    characters ("invalid header");
// 2. the following lines, each without trailing white space, are joined up to a line that
//    begins with "-----END " ("incomplete PEM" when the text ends first);
// 3. the joined body is strict padded base64 ("base64 decode error").
AppResult<std::vector<std::uint8_t>> first_pem_block(std::string_view text);

// The validity window in Unix seconds (UTC), as the certificate states it.
struct LeafValidity {
  std::int64_t not_before = 0;
  std::int64_t not_after = 0;

  friend bool operator==(const LeafValidity&, const LeafValidity&) = default;
};

AppResult<LeafValidity> leaf_validity(std::string_view text);

struct LeafCertificateInfo {
  // Lower-case hexadecimal without prefix or leading zeros; "0" for zero. (A negative
  // serial, which no conforming issuer makes, reads as "-" and its magnitude.)
  std::string serial;
  std::int64_t not_after = 0;  // Unix seconds

  friend bool operator==(const LeafCertificateInfo&, const LeafCertificateInfo&) = default;
};

AppResult<LeafCertificateInfo> parse_leaf_certificate(std::string_view text);

// The dNSName entries of the subjectAltName extension, in certificate order, ASCII letters
// lower-cased; other kinds of name (IP addresses, URIs, e-mail addresses ...) are left out. No
// extension gives an empty list. An extension that cannot be read (or one given twice) fails
// with "subject alternative names do not parse: R".
AppResult<std::vector<std::string>> leaf_subject_alt_names(std::string_view text);

// True when every requested name equals one of leaf_subject_alt_names under ASCII case
// folding (a wildcard entry matches only the identical text). No requested names: true, even
// for a leaf without names; requested names and a leaf without dNSName entries: false. Errors
// as leaf_subject_alt_names.
AppResult<bool> leaf_covers_names(std::string_view text, std::span<const std::string> names);

}  // namespace qel::app
