/*
 * Keeps call metadata in a flat list, lowering keys both on the way in and on lookup, so that
 * finding one is a plain string comparison. Setting a key erases its old entries and appends, so a
 * replaced key moves to the end.
 */
#include "agent/server/metadata.h"

#include <algorithm>
#include <cctype>

namespace qel::agent {
namespace {

std::string lower(std::string_view key) {
  std::string out(key);
  // The parameter is unsigned because std::tolower is undefined for negative values other than
  // EOF.
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

void Metadata::set(std::string_view key, std::string value) {
  remove(key);
  entries_.emplace_back(lower(key), std::move(value));
}

void Metadata::remove(std::string_view key) {
  std::string k = lower(key);
  std::erase_if(entries_, [&](const Entry& e) { return e.first == k; });
}

void Metadata::add(std::string_view key, std::string value) {
  entries_.emplace_back(lower(key), std::move(value));
}

std::optional<std::string> Metadata::get(std::string_view key) const {
  std::string k = lower(key);
  for (const auto& [name, value] : entries_) {
    if (name == k) return value;
  }
  return std::nullopt;
}

}  // namespace qel::agent
