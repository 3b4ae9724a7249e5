#include "install/install_progress.h"

#include "base/utf8.h"

namespace harlowmere::engine {

void InstallProgress::set_message(std::string_view text) {
  const std::string valid = base::utf8_lossy(text);
  message = std::string(base::cut_chars(valid, kProgressMessageChars));
}

void InstallProgress::apply(const ProgressReport& report) {
  step = report.step;
  index = report.index;
  of = report.of;
  set_message(report.message);
}

nlohmann::json to_json(const InstallProgress& progress) {
  // nlohmann's object keeps its keys sorted, which is the order we write.
  return nlohmann::json{
      {"running", progress.running},
      {"step", progress.step},
      {"index", progress.index},
      {"of", progress.of},
      {"message", progress.message},
      // Strict JSON writers refuse bytes that are not UTF-8; an error can carry
      // outside text.
      {"error", progress.error ? nlohmann::json(base::utf8_lossy(*progress.error))
                               : nlohmann::json(nullptr)},
      {"done", progress.done},
  };
}

InstallSlot new_install_slot() { return std::make_shared<base::Guarded<InstallProgress>>(); }

}  // namespace harlowmere::engine
