#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace harlowmere::core {

// The company glossary, read from its file and refreshed when the file changes.
class Glossary {
 public:
  explicit Glossary(std::filesystem::path file) : file_(std::move(file)) {}
  Glossary(const Glossary&) = delete;
  Glossary& operator=(const Glossary&) = delete;

  const std::filesystem::path& file() const { return file_; }
  // The number of terms after refreshing from the file.
  std::size_t term_count();
  // The current error sentence after refreshing from the file, or none.
  std::optional<std::string> error();

 private:
  std::filesystem::path file_;
};

// Writes the starter glossary when the file is missing (parent folders too).
// Failures are ignored; an existing file is never touched.
void write_glossary_template_if_missing(const std::filesystem::path& file);

}  // namespace harlowmere::core
