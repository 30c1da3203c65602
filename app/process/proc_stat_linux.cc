#include <charconv>
#include <string>

#include "app/process/proc_stat.h"
#include "rt/fs.h"

namespace qel::app {

namespace {

template <class T>
bool parse_number(std::string_view text, T& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

bool ProcStat::has_ended() const {
  // A zombie leader of threads that run on counts itself among them: 2 or more.
  return (state == 'Z' && threads <= 1) || state == 'X' || state == 'x';
}

std::optional<ProcStat> read_proc_stat(int pid) {
  auto text = rt::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  return parse_proc_stat(*text);
}

std::optional<ProcStat> parse_proc_stat(std::string_view line) {
  // The command name (field 2) is in parentheses and may hold anything, ")" included.
  const auto close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(close + 1);
  std::string_view fields[20];  // from field 3 (the state) on
  std::size_t count = 0;
  while (!rest.empty() && count < std::size(fields)) {
    const auto start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = rest.find_first_of(" \n");
    fields[count++] = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  if (count < std::size(fields) || fields[0].size() != 1) return std::nullopt;
  ProcStat stat;
  stat.state = fields[0][0];
  if (!parse_number(fields[2], stat.group) || !parse_number(fields[3], stat.session) ||
      !parse_number(fields[17], stat.threads) || !parse_number(fields[19], stat.start_time)) {
    return std::nullopt;
  }
  return stat;
}

}  // namespace qel::app
