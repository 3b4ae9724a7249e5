#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "library/library.h"

namespace harlowmere::mcp {

// The text a tool answers, and whether it is a failure.
struct ToolOutcome {
  std::string text;
  bool is_error = false;
};

// The `result` of `tools/list`: the four tool descriptions.
nlohmann::json tools_list_result();

// The `result` of `tools/call`: brings the library up to the folder as it
// is now, then runs the tool named in `params`. Tool failures are results
// with "isError".
nlohmann::json tools_call_result(const nlohmann::json& params, library::LibraryCache& library);

// The tool `name` on an already loaded library; `arguments` may be any value.
ToolOutcome run_tool(const std::string& name, const nlohmann::json& arguments,
                     const library::Library& library);

}  // namespace harlowmere::mcp
