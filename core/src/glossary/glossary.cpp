#include "glossary/glossary.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/environment.h"
#include "base/files.h"
#include "base/text.h"
#include "base/utf8.h"

namespace harlowmere::core {

const std::string_view glossary_template = R"({
  "_note": "Harlowmere company glossary. Edit freely: it is read again whenever the file changes. Keys starting with _ are ignored. See glossary_service.py or GLOSSARY.md for the formats.",

  "PXP": "Project eXPerience: the programme that rebuilds the customer journey. See the [PXP project page](https://intranet.example/projects/pxp) for the plan and the team.",

  "SOP": [
    {
      "definition": "Standard operating procedure. The list is kept on the intranet.",
      "url": "https://intranet.example/sop"
    }
  ],

  "OQ": {
    "partOfSpeech": "company",
    "senses": [
      {
        "definition": "Ostrovel, the company.",
        "url": "https://ostrovel.example",
        "examples": ["OQ is hiring."]
      }
    ],
    "source": {
      "url": "https://ostrovel.example",
      "license": {"name": "Internal"}
    }
  }
}
)";

namespace {

// The file's name for the "not valid JSON" sentence: its last component, or
// "glossary.json" when there is none or it is not readable text.
std::string display_name(const std::filesystem::path& file) {
  std::string name = file.filename().string();
  if (name.empty() || !base::is_valid_utf8(name)) return "glossary.json";
  return name;
}

// nlohmann prefixes its messages with "[json.exception.parse_error.101] ";
// people need only the part after it.
std::string parse_error_text(const char* what) {
  std::string_view text = what;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find("] ");
    if (close != std::string_view::npos) text.remove_prefix(close + 2);
  }
  return std::string(text);
}

std::map<std::string, nlohmann::json> build_index(const nlohmann::json& object) {
  std::map<std::string, nlohmann::json> index;
  // The object's keys come in ascending byte order, so when two keys reduce to
  // the same index key the one that sorts last is written last and wins.
  for (const auto& [key, value] : object.items()) {
    if (!key.empty() && key.front() == '_') continue;
    std::string_view trimmed = base::trim_white_space(key);
    if (trimmed.empty()) continue;
    index[base::lower_case(trimmed)] = value;
  }
  return index;
}

bool is_non_empty_text(const nlohmann::json& value) {
  return value.is_string() && !value.get_ref<const std::string&>().empty();
}

}  // namespace

std::string glossary_key(std::string_view term) {
  return base::lower_case(base::utf8_lossy(base::trim_white_space(term)));
}

void load_glossary(const std::filesystem::path& file, GlossaryState& state) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) {
    state.index.clear();
    state.modified.reset();
    state.error = fmt::format("The glossary file {} could not be read: {}", file.string(),
                              std::strerror(errno));
    return;
  }
  FileTime modified{static_cast<int64_t>(info.st_mtim.tv_sec),
                    static_cast<int64_t>(info.st_mtim.tv_nsec)};
  if (state.modified == modified) return;
  state.modified = modified;

  auto invalid_json = [&](const std::string& why) {
    state.error =
        fmt::format("The glossary file {} is not valid JSON: {}", display_name(file), why);
  };
  auto read = base::read_file(file);
  if (!read) return invalid_json(read.error());
  const std::string& text = read.value();
  if (!base::is_valid_utf8(text)) return invalid_json("the file is not UTF-8 text");

  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return invalid_json(parse_error_text(e.what()));
  }
  if (!parsed.is_object()) {
    state.error =
        "The glossary file is not valid: the top level must be an object: {\"TERM\": ...}";
    return;
  }
  state.index = build_index(parsed);
  state.error.reset();
}

std::vector<std::string> Glossary::terms() {
  std::lock_guard lock(mutex_);
  load_glossary(file_, state_);
  std::vector<std::string> out;
  out.reserve(state_.index.size());
  for (const auto& entry : state_.index) out.push_back(entry.first);
  return out;
}

std::optional<std::string> Glossary::error() {
  std::lock_guard lock(mutex_);
  load_glossary(file_, state_);
  return state_.error;
}

Glossary::Found Glossary::find(std::string_view trimmed_term) {
  std::lock_guard lock(mutex_);
  load_glossary(file_, state_);
  Found found;
  std::string key = base::lower_case(base::utf8_lossy(trimmed_term));
  auto it = state_.index.find(key);
  if (it == state_.index.end() && !key.empty() && key.back() == 's') {
    key.pop_back();
    it = state_.index.find(key);
  }
  if (it != state_.index.end()) found.value = it->second;
  found.error = state_.error;
  return found;
}

nlohmann::json glossary_answer(std::string_view word, const nlohmann::json& value) {
  if (value.is_object()) {
    auto entries = value.find("entries");
    if (entries != value.end() && entries->is_array()) {
      nlohmann::json answer = {{"word", word}};
      for (const auto& [key, item] : value.items()) answer[key] = item;
      return answer;
    }
  }

  nlohmann::json raw = nlohmann::json::array();
  std::string part_of_speech = "abbreviation";
  std::optional<nlohmann::json> source;
  if (value.is_object()) {
    auto senses = value.find("senses");
    if (senses != value.end() && senses->is_array()) {
      raw = *senses;
    } else {
      raw.push_back(value);
    }
    auto pos = value.find("partOfSpeech");
    if (pos != value.end() && is_non_empty_text(*pos)) part_of_speech = pos->get<std::string>();
    auto src = value.find("source");
    if (src != value.end()) source = *src;
  } else if (value.is_string()) {
    raw.push_back(value);
  } else if (value.is_array()) {
    raw = value;
  }

  nlohmann::json senses = nlohmann::json::array();
  for (const nlohmann::json& item : raw) {
    nlohmann::json sense;
    if (item.is_string()) {
      sense = {{"definition", item}};
    } else if (item.is_object()) {
      sense = item;
      if (!sense.contains("definition") && sense.contains("text")) {
        nlohmann::json text = std::move(sense["text"]);
        sense.erase("text");
        sense["definition"] = std::move(text);
      }
    } else {
      continue;
    }
    auto definition = sense.find("definition");
    if (definition != sense.end() && is_non_empty_text(*definition))
      senses.push_back(std::move(sense));
  }

  nlohmann::json answer = {{"word", word}, {"entries", nlohmann::json::array()}};
  if (!senses.empty()) {
    answer["entries"].push_back({{"partOfSpeech", part_of_speech}, {"senses", std::move(senses)}});
  }
  if (source && !source->is_null() && *source != nlohmann::json("")) answer["source"] = *source;
  return answer;
}

void write_glossary_template_if_missing(const std::filesystem::path& file) {
  std::error_code ec;
  if (file.empty() ||
      std::filesystem::symlink_status(file, ec).type() != std::filesystem::file_type::not_found) {
    return;
  }
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);

  base::create_file_atomically(file, glossary_template);
}

}  // namespace harlowmere::core
