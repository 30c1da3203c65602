#include "app/recipe/media_type.h"

#include <magic.h>

#include <mutex>
#include <optional>

#include "rt/json/reader.h"
#include "rt/utf8.h"

namespace qel::app {
namespace {

constexpr std::size_t kSniffBytes = 1 << 20;

// The detector's handle is not thread-safe: one handle, used under a mutex. Its text checks are
// off, so every text is judged by the rules after it.
class Detector {
 public:
  Detector() {
    handle_ = ::magic_open(MAGIC_MIME_TYPE | MAGIC_NO_CHECK_TEXT | MAGIC_NO_CHECK_ENCODING |
                           MAGIC_NO_CHECK_JSON | MAGIC_NO_CHECK_CSV | MAGIC_NO_CHECK_TOKENS);
    if (handle_ != nullptr && ::magic_load(handle_, nullptr) != 0) {
      ::magic_close(handle_);
      handle_ = nullptr;
    }
  }
  ~Detector() {
    if (handle_ != nullptr) ::magic_close(handle_);
  }
  Detector(const Detector&) = delete;
  Detector& operator=(const Detector&) = delete;

  std::optional<std::string> recognise(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    if (handle_ == nullptr) return std::nullopt;
    const char* type = ::magic_buffer(handle_, bytes.data(), std::min(bytes.size(), kSniffBytes));
    if (type == nullptr) return std::nullopt;
    std::string_view answer(type);
    if (answer == "application/octet-stream" || answer == "application/x-empty" ||
        answer.starts_with("text/")) {
      return std::nullopt;
    }
    return std::string(answer);
  }

 private:
  std::mutex mutex_;
  magic_t handle_ = nullptr;
};

bool is_json(std::string_view bytes) {
  json::Reader reader(bytes);
  return reader.skip_value() && reader.finish();
}

bool is_plain_text(std::string_view bytes) {
  if (!rt::is_valid_utf8(bytes)) return false;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    char32_t c = rt::next_scalar(bytes, pos);
    bool ok = c == '\t' || c == '\n' || c == '\r' || (c >= 32 && c <= 126) || c >= 160;
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string detect_media_type(std::string_view bytes) {
  static Detector detector;
  if (auto type = detector.recognise(bytes)) return *type;
  if (bytes.size() >= 2 && bytes.starts_with("#!")) return "text/x-shellscript";
  if (is_json(bytes)) return "application/json";
  if (is_plain_text(bytes)) return "text/plain";
  return "application/octet-stream";
}

}  // namespace qel::app
