// The packaging side's check of an app configuration document: "endpoints" and "params" are
// held to a closed vocabulary; every other member passes unexamined.
#pragma once

#include <string_view>

#include "app/error.h"

namespace qel::app {

// Nothing when the document passes; otherwise an invalid-input error whose text names the
// first violation (endpoints in name order before "params", members of an object in ascending
// byte order of their names, of two equal names the later). The document may nest 128 levels;
// deeper, like bad syntax, fails with "parse config JSON: " and the reader's message.
AppResult<> validate_app_config(std::string_view bytes);

}  // namespace qel::app
