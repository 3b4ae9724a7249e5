#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/guarded.h"
#include "install/install_steps.h"

namespace harlowmere::engine {

// The message of a cancelled install until its worker has ended.
inline constexpr std::string_view kInstallCancelling = "Cancelling";

// How many characters (code points) of a progress message are kept.
inline constexpr std::size_t kProgressMessageChars = 200;

// One engine's install as the shell keeps it and pages see it. A fresh value
// is the empty state: nothing ran yet.
struct InstallProgress {
  bool running = false;
  // The id of the step reported last; empty before the first report.
  std::string step;
  unsigned index = 0;
  unsigned of = 0;
  // At most kProgressMessageChars characters; see set_message.
  std::string message;
  std::optional<std::string> error;
  // The last install finished successfully.
  bool done = false;
  // Cancel was pressed and the worker has not ended yet: `message` says
  // kInstallCancelling and the cancelled tools' last lines no longer replace
  // it. Not part of the JSON form, which `message` tells.
  bool cancelling = false;

  // Keeps the first kProgressMessageChars characters of `text` (whole code
  // points; invalid UTF-8 is repaired first).
  void set_message(std::string_view text);
  // Takes the step, position and message of an installer's report.
  void apply(const ProgressReport& report);

  bool operator==(const InstallProgress&) const = default;
};

// The JSON object of the install events and of the status answer: the seven
// keys running, step, index, of, message, error (null when absent), done,
// written in sorted order.
nlohmann::json to_json(const InstallProgress& progress);

// The shell's per-engine record, shared by the install command, its worker
// and the readers; created empty.
using InstallSlot = std::shared_ptr<base::Guarded<InstallProgress>>;
InstallSlot new_install_slot();

// The four slots of the shell, one per engine.
struct InstallSlots {
  InstallSlot engine = new_install_slot();
  InstallSlot voz = new_install_slot();
  InstallSlot vibevoice = new_install_slot();
  InstallSlot phonon = new_install_slot();
};

}  // namespace harlowmere::engine
