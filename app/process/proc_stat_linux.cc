#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/process/proc_stat.h"
#include "rt/fs.h"

namespace qel::app {

std::optional<ProcStat> read_proc_stat(int pid) {
  auto text = rt::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  // The command name (field 2) is in parentheses and may hold anything, ")" included.
  const auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string_view> fields;  // from field 3 (the state) on
  std::string_view rest(*text);
  rest.remove_prefix(close + 1);
  while (!rest.empty() && fields.size() < 20) {
    const auto start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = rest.find(' ');
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  if (fields.size() < 20 || fields[0].empty()) return std::nullopt;
  ProcStat stat;
  stat.state = fields[0][0];
  stat.group = std::atoi(std::string(fields[2]).c_str());
  stat.session = std::atoi(std::string(fields[3]).c_str());
  stat.start_time = std::strtoull(std::string(fields[19]).c_str(), nullptr, 10);
  return stat;
}

std::vector<int> groups_with_live_members(std::span<const int> groups) {
  std::vector<int> live;
  if (groups.empty()) return live;
  DIR* dir = ::opendir("/proc");
  if (!dir) return {groups.begin(), groups.end()};  // nothing known: all may live
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    const auto stat = read_proc_stat(static_cast<int>(pid));
    if (!stat || stat->state == 'Z' || stat->state == 'X') continue;
    if (std::ranges::find(groups, stat->group) != groups.end() &&
        std::ranges::find(live, stat->group) == live.end()) {
      live.push_back(stat->group);
    }
  }
  ::closedir(dir);
  std::vector<int> out;
  for (const int group : groups) {
    if (std::ranges::find(live, group) != live.end()) out.push_back(group);
  }
  return out;
}

}  // namespace qel::app
