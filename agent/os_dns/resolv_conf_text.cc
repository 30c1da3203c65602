/*
 * Turns the node's resolver configuration into the generated one and back, working on text only.
 * Generation reads the node's search list, writes marker lines holding the zone and the upstream
 * servers, names the agent resolver as the one name server and carries the other lines over.
 * Parsing reads those marker lines again, and recovery uses them to rebuild a configuration from
 * the generated text alone. The marker lines are thus a stored format: the code that writes them
 * and marker_value, which reads them, must change together.
 */
#include "agent/os_dns/resolv_conf_text.h"

#include <algorithm>

#include "rt/socket_address.h"
#include "rt/utf8.h"

namespace qel::agent::os_dns {
namespace {

// The zone counts towards this limit, so at most five of the node's own domains follow it.
constexpr std::size_t kMaxSearchDomains = 6;
// Counts the keyword and the spaces: a single name of 248 characters just fits, as 6 + 1 + 248 =
// 255.
constexpr std::size_t kMaxSearchLine = 255;

// The views point into `text`, which must outlive them. "a\r\n\nb" gives "a", "" and "b"; a final
// line feed adds no empty line, and a carriage return is dropped only in front of a line feed.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (line.ends_with('\r') && lf != std::string_view::npos) line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

// Splits at Unicode white space, decoding one scalar at a time so that a multi-byte character is
// copied whole. Runs of space give no empty tokens.
std::vector<std::string> tokens_of(std::string_view line) {
  std::vector<std::string> tokens;
  std::string current;
  std::size_t pos = 0;
  while (pos < line.size()) {
    const std::size_t start = pos;
    const char32_t c = rt::next_scalar(line, pos);
    if (rt::is_unicode_space(c)) {
      if (!current.empty()) tokens.push_back(std::exchange(current, {}));
    } else {
      current.append(line.substr(start, pos - start));
    }
  }
  if (!current.empty()) tokens.push_back(std::move(current));
  return tokens;
}

// The line must not be empty, since front() reads its first character; both callers test for that
// first.
bool starts_like_comment_or_blank(std::string_view line) {
  const char c = line.front();
  return c == '#' || c == ';' || c == ' ' || c == '\t';
}

// Lines a resolver would read as directives: not empty, not a comment, not indented.
bool is_directive(std::string_view line) {
  return !line.empty() && !starts_like_comment_or_blank(line);
}

std::string join(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

bool is_marker_line(std::string_view line) { return line.starts_with(kGeneratedMarker); }

// The rest of a marker line after "<keyword> ", trimmed; nothing when the line is not one.
std::optional<std::string_view> marker_value(std::string_view line, std::string_view keyword) {
  if (!is_marker_line(line)) return std::nullopt;
  std::string_view rest = rt::trim_unicode_whitespace(line.substr(kGeneratedMarker.size()));
  // The size test comes first so that the index after the keyword is in range. The space is
  // required: the explanatory lines have a colon right after the marker and so never match.
  if (rest.size() <= keyword.size() || !rest.starts_with(keyword) || rest[keyword.size()] != ' ')
    return std::nullopt;
  return rt::trim_unicode_whitespace(rest.substr(keyword.size() + 1));
}

}  // namespace

std::vector<IpAddress> nameservers_except(std::string_view node_text, const IpAddress& resolver) {
  std::vector<IpAddress> out;
  for (std::string_view line : split_lines(node_text)) {
    if (!is_directive(line)) continue;
    const auto tokens = tokens_of(line);
    if (tokens.size() < 2 || tokens[0] != "nameserver") continue;
    auto address = rt::parse_ip_address(tokens[1]);
    // The resolver is left out because forwarding to itself would go round in a loop. Unparsable
    // and repeated addresses are skipped too, and the order of the rest is kept.
    if (!address || *address == resolver || std::ranges::find(out, *address) != out.end())
      continue;
    out.push_back(*address);
  }
  return out;
}

std::vector<std::string> search_domains(std::string_view node_text) {
  std::vector<std::string> domains;
  for (std::string_view line : split_lines(node_text)) {
    if (!is_directive(line)) continue;
    auto tokens = tokens_of(line);
    if (tokens.empty()) continue;
    if (tokens[0] == "search") {
      // A later "search" or "domain" replaces what earlier lines gave, so the last one wins:
      // "domain a.example" followed by "search b.example c.example" yields the latter two.
      domains.assign(tokens.begin() + 1, tokens.end());
    } else if (tokens[0] == "domain") {
      domains.clear();
      if (tokens.size() > 1) domains.push_back(tokens[1]);
    }
  }
  return domains;
}

std::vector<std::string> resolv_options_without_rotate(const std::vector<std::string>& tokens) {
  std::vector<std::string> out;
  for (const auto& t : tokens) {
    if (t != "rotate") out.push_back(t);
  }
  return out;
}

std::string generate_resolv_conf(std::string_view node_text, std::string_view zone,
                                 const std::vector<IpAddress>& upstreams,
                                 const IpAddress& resolver) {
  const std::string marker(kGeneratedMarker);
  std::string out;
  auto line = [&out](std::string_view text) {
    out += text;
    out += '\n';
  };
  line(marker + " zone " + std::string(zone));
  line(marker + ": every name resolves through this node's agent resolver, which");
  line(marker + ": answers its own zones and forwards the rest to the servers");
  line(marker + ": named below; the file this replaced returns when the agent stops.");
  for (const auto& u : upstreams) line(marker + " upstream " + u.to_string());
  line("nameserver " + resolver.to_string());

  // The zone goes first so that it is tried first and is the last to fall to the limits below.
  std::vector<std::string> candidates{std::string(zone)};
  for (auto& d : search_domains(node_text)) {
    if (std::ranges::find(candidates, d) == candidates.end()) candidates.push_back(std::move(d));
  }
  std::string search = "search";
  for (std::size_t i = 0; i < candidates.size() && i < kMaxSearchDomains; ++i) {
    // Stops at the first name that does not fit instead of trying shorter ones after it, so the
    // list stays an unbroken start of the candidates.
    if (search.size() + 1 + candidates[i].size() > kMaxSearchLine) break;
    search += ' ';
    search += candidates[i];
  }
  line(search);

  for (std::string_view l : split_lines(node_text)) {
    // Indented lines are copied as they are, even when they hold a keyword, in line with
    // is_directive.
    if (l.empty() || starts_like_comment_or_blank(l)) {
      line(l);
      continue;
    }
    const auto tokens = tokens_of(l);
    if (tokens.empty()) {
      line(l);
    } else if (tokens[0] == "nameserver" || tokens[0] == "search" || tokens[0] == "domain") {
      // Dropped because the lines written above already stand for them.
      continue;
    } else if (tokens[0] == "options") {
      const auto kept = resolv_options_without_rotate(tokens);
      // The first token is "options" itself, so a line that held only "rotate" has one token left
      // and disappears.
      if (kept.size() > 1) line(join(kept));
    } else {
      line(l);
    }
  }
  return out;
}

bool is_generated_resolv_conf(std::string_view text) {
  return text.find(kGeneratedMarker) != std::string_view::npos;
}

GeneratedResolvConf parse_generated_resolv_conf(std::string_view text) {
  GeneratedResolvConf out;
  bool zone_found = false;
  for (std::string_view line : split_lines(text)) {
    // The first zone line counts and later ones are ignored, while upstream lines are all
    // collected in order.
    if (!zone_found) {
      if (auto zone = marker_value(line, "zone")) {
        out.zone = std::string(*zone);
        zone_found = true;
      }
    }
    if (auto upstream = marker_value(line, "upstream")) out.upstreams.emplace_back(*upstream);
  }
  return out;
}

std::string recover_original_resolv_conf(std::string_view generated, const IpAddress& resolver) {
  const auto parsed = parse_generated_resolv_conf(generated);
  const std::string resolver_text = resolver.to_string();
  std::string out;
  for (std::string_view line : split_lines(generated)) {
    if (is_marker_line(line)) continue;
    const auto tokens = tokens_of(line);
    if (!tokens.empty() && tokens[0] == "search") {
      std::vector<std::string> kept;
      for (std::size_t i = 1; i < tokens.size(); ++i) {
        if (tokens[i] != parsed.zone) kept.push_back(tokens[i]);
      }
      if (!kept.empty()) out += "search " + join(kept) + "\n";
    } else if (tokens.size() >= 2 && tokens[0] == "nameserver" && tokens[1] == resolver_text) {
      // The upstream servers take the place of the resolver's line; a name server line with
      // another address is kept by the branch below.
      for (const auto& u : parsed.upstreams) out += "nameserver " + u + "\n";
    } else {
      out += line;
      out += '\n';
    }
  }
  return out;
}

}  // namespace qel::agent::os_dns
