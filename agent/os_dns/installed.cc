/*
 * Converts the record of an applied DNS configuration to JSON and back. Writing appends the keys
 * in one fixed order. Reading visits each tagged object twice: read_tag finds the variant on a
 * copy of the reader, then read_fields walks the same object on the real one and hands each field
 * to a callback by index. The error stays in the shared Reader, so the helpers just pass false up,
 * and from_json turns it into text at the end.
 */
#include "agent/os_dns/installed.h"

#include <nlohmann/json.hpp>

#include <array>
#include <span>

#include "rt/json/record.h"
#include "rt/socket_address.h"
#include "rt/utf8.h"

namespace qel::agent::os_dns {
namespace {

using json::Reader;
using json::Token;

// read_tag returns a position in these arrays and the callers branch on it, so order matters: in
// kMechanisms 0 is resolved, in kKinds 0 is symlink, 1 file and 2 missing.
constexpr std::array<std::string_view, 2> kMechanisms = {"resolved", "resolv-conf"};
constexpr std::array<std::string_view, 3> kKinds = {"symlink", "file", "missing"};

std::string quoted_json(std::string_view text) {
  // The replace handler turns invalid UTF-8 into U+FFFD where the default one would throw. A
  // resolv.conf with stray bytes can thus still be recorded, though with those bytes changed.
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string expected_variants(std::span<const std::string_view> names) {
  auto tick = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  if (names.size() == 2) return "expected " + tick(names[0]) + " or " + tick(names[1]);
  std::string out = "expected one of ";
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + tick(names[i]);
  return out;
}

// The tag of an internally tagged enum whose object stands next in `r`. The tag may follow
// the fields, so a copy of the reader walks the whole object first; `r` itself stays before
// the object, or takes over the copy's error.
bool read_tag(Reader& r, std::string_view tag, std::span<const std::string_view> names,
              std::string_view enum_name, std::size_t& index) {
  if (!json::expect_container(r, Token::object, r.peek(), enum_name)) return false;
  Reader probe = r;
  bool found = false;
  bool more = false;
  std::string key;
  auto check = [&] {
    if (!probe.begin_object()) return false;
    while (probe.read_key(more, key) && more) {
      // The walk goes on after the tag is found, so a second one later in the object is caught
      // here.
      if (key == tag && found) return json::fail_duplicate(probe, tag);
      if (!probe.read_colon()) return false;
      if (key != tag) {
        if (!probe.skip_value()) return false;
        continue;
      }
      found = true;
      if (probe.peek() != Token::string) return probe.fail_invalid_type("variant identifier");
      std::string text;
      if (!probe.read_string(text)) return false;
      const auto at = std::ranges::find(names, text);
      if (at == names.end())
        return probe.fail_consumed("unknown variant `" + text + "`, " + expected_variants(names));
      // Position in `names`; with kKinds, the text "file" gives 1.
      index = static_cast<std::size_t>(at - names.begin());
    }
    if (probe.failed()) return false;
    if (!found) return json::fail_missing(probe, tag);
    return true;
  };
  if (check()) return true;
  probe.settle('}');
  r = probe;
  return false;
}

// Walks the object that stands next (its tag already known), handing each field key to
// `member(key, index)` by its index in `fields`; other keys are skipped. A field given twice
// or missing at the end fails.
template <class Member>
bool read_fields(Reader& r, std::span<const std::string_view> fields, Member member) {
  if (!r.begin_object()) return false;
  // One bit per field, so `fields` can hold at most 32 names. With zone, original and upstreams a
  // complete object ends at binary 111; at 101 bit 1 is unset and "original" is reported missing.
  std::uint32_t seen = 0;
  bool more = false;
  std::string key;
  auto walk = [&] {
    while (r.read_key(more, key) && more) {
      const auto at = std::ranges::find(fields, key);
      if (at == fields.end()) {
        // The tag comes through here too: it is not in `fields`, so it is passed over like an
        // unknown key.
        if (!r.read_colon() || !r.skip_value()) return false;
        continue;
      }
      const auto i = static_cast<std::size_t>(at - fields.begin());
      if (seen & (1u << i)) return json::fail_duplicate(r, key);
      seen |= 1u << i;
      if (!r.read_colon() || !member(i)) return false;
    }
    if (r.failed()) return false;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!(seen & (1u << i))) return json::fail_missing(r, fields[i]);
    }
    return r.end_object();
  };
  if (walk()) return true;
  r.settle('}');
  return false;
}

bool read_string_as(Reader& r, std::string_view expected, std::string& out) {
  if (r.peek() != Token::string) {
    // A record that is cut short gets its own message instead of being reported as a wrong type.
    if (r.peek() == Token::end_of_input) return r.fail_peek("EOF while parsing a value");
    return r.fail_invalid_type(expected);
  }
  return r.read_string(out);
}

// Undoing a record reverts and deletes the link it names, so a damaged record with another name
// must fail here, or one of the node's own links could be taken down.
bool read_link(Reader& r, std::string& out) {
  if (!read_string_as(r, "a string", out)) return false;
  if (out != kLinkName)
    return r.fail_consumed("link " + json::quoted(out) + " is not the agent's " +
                           std::string(kLinkName));
  return true;
}

// Appends the addresses in the order of the array. An empty array is accepted and gives no
// upstreams, while one bad address fails the whole list.
bool read_upstreams(Reader& r, std::vector<boost::asio::ip::address>& out) {
  if (!json::expect_container(r, Token::array, r.peek(), "a sequence") || !r.begin_array())
    return false;
  bool more = false;
  while (r.next_element(more) && more) {
    std::string text;
    if (!read_string_as(r, "IP address", text)) {
      r.settle(']');
      return false;
    }
    auto address = rt::parse_ip_address(text);
    if (!address) {
      r.fail_consumed("invalid IP address syntax");
      r.settle(']');
      return false;
    }
    out.push_back(*address);
  }
  return r.end_array();
}

// Sets `out` only once the whole object has been read; a failure leaves its old value.
bool read_original(Reader& r, Original& out) {
  std::size_t kind = 0;
  if (!read_tag(r, "kind", kKinds, "internally tagged enum Original", kind)) return false;
  switch (kind) {
    case 0: {
      constexpr std::array<std::string_view, 1> fields = {"target"};
      Original::Symlink link;
      std::string target;
      if (!read_fields(r, fields, [&](std::size_t) {
            return read_string_as(r, "path string", target);
          }))
        return false;
      link.target = std::move(target);
      out.value = std::move(link);
      return true;
    }
    case 1: {
      constexpr std::array<std::string_view, 1> fields = {"contents"};
      Original::File file;
      if (!read_fields(r, fields, [&](std::size_t) {
            return read_string_as(r, "a string", file.contents);
          }))
        return false;
      out.value = std::move(file);
      return true;
    }
    default:
      // This kind has no fields, but its object still has to be walked so that the reader ends up
      // behind it.
      if (!read_fields(r, {}, [](std::size_t) { return true; })) return false;
      out.value = Original::Missing{};
      return true;
  }
}

bool read_installed(Reader& r, Installed& out) {
  std::size_t mechanism = 0;
  if (!read_tag(r, "mechanism", kMechanisms, "internally tagged enum Installed", mechanism))
    return false;
  if (mechanism == 0) {
    constexpr std::array<std::string_view, 2> fields = {"link", "zones"};
    Installed::Resolved resolved;
    if (!read_fields(r, fields, [&](std::size_t i) {
          return i == 0 ? read_link(r, resolved.link) : json::decode(r, resolved.zones);
        }))
      return false;
    out.value = std::move(resolved);
    return true;
  }
  constexpr std::array<std::string_view, 3> fields = {"zone", "original", "upstreams"};
  Installed::ResolvConf conf;
  if (!read_fields(r, fields, [&](std::size_t i) {
        switch (i) {
          case 0: return read_string_as(r, "a string", conf.zone);
          // Nested tagged object: read_tag on the outer object has already skipped over it as a
          // plain value, and its own kind is looked up only now.
          case 1: return read_original(r, conf.original);
          default: return read_upstreams(r, conf.upstreams);
        }
      }))
    return false;
  out.value = std::move(conf);
  return true;
}

}  // namespace

const std::string& Installed::internal_zone() const {
  if (const auto* r = std::get_if<Resolved>(&value)) return r->zones.internal;
  return std::get<ResolvConf>(value).zone;
}

Result<std::string> Installed::to_json() const {
  std::string out = "{\"mechanism\":";
  if (const auto* r = std::get_if<Resolved>(&value)) {
    out += "\"resolved\",\"link\":" + quoted_json(r->link) + ",\"zones\":" + zones_to_json(r->zones);
    return out + "}";
  }
  const auto& conf = std::get<ResolvConf>(value);
  out += "\"resolv-conf\",\"zone\":" + quoted_json(conf.zone) + ",\"original\":{\"kind\":";
  if (const auto* link = std::get_if<Original::Symlink>(&conf.original.value)) {
    const std::string& target = link->target.native();
    // quoted_json would replace the bad bytes, and a link restored from the changed text would
    // point somewhere else, so such a target fails the whole record.
    if (!rt::is_valid_utf8(target)) return fail("path contains invalid UTF-8 characters");
    out += "\"symlink\",\"target\":" + quoted_json(target);
  } else if (const auto* file = std::get_if<Original::File>(&conf.original.value)) {
    out += "\"file\",\"contents\":" + quoted_json(file->contents);
  } else {
    out += "\"missing\"";
  }
  out += "},\"upstreams\":[";
  for (std::size_t i = 0; i < conf.upstreams.size(); ++i) {
    if (i > 0) out += ',';
    out += '"' + conf.upstreams[i].to_string() + '"';
  }
  return out + "]}";
}

Result<Installed> Installed::from_json(std::string_view bytes) {
  Reader r(bytes);
  Installed out;
  if (read_installed(r, out) && r.finish()) return out;
  return fail(r.error_text());
}

}  // namespace qel::agent::os_dns
