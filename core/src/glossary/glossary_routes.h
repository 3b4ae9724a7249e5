#pragma once

#include <string_view>

#include "glossary/glossary.h"
#include "net/http_message.h"

namespace harlowmere::core {

// GET /abbr and /abbr/: {"error": sentence or null, "terms": [...]}.
HttpResponse abbr_index(Glossary& glossary);

// GET /abbr/*term, with the term as it stands in the raw path. The term is
// decoded twice: pages encode a term once more than the path needs, so that
// a "%" survives the first decoding.
HttpResponse abbr_lookup(Glossary& glossary, std::string_view raw_term);

}  // namespace harlowmere::core
