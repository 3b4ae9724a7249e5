#include "glossary/glossary.h"

namespace harlowmere::core {

std::size_t Glossary::term_count() { return 0; }

std::optional<std::string> Glossary::error() { return std::nullopt; }

void write_glossary_template_if_missing(const std::filesystem::path&) {}

}  // namespace harlowmere::core
