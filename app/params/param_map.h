// How each parameter value of an app reaches its lifecycle phases: as a variable or a file,
// as plain text or as a secret reference, and how long its file lives. The records feed
// build_phase_env (app/process/phase_env.h).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "app/model/param_schema.h"
#include "app/process/phase_env.h"

namespace qel::app {

// The delivery record of one parameter; the phase environment's entry is that record.
using ParamDelivery = ParamEntry;

// The record of parameter `name` with text `text` (the schema's property found by exact name):
// - no schema or no property: Text, not a file, lifetime runtime;
// - otherwise, with K the kind of its "x-source" (if any): a SecretRef when "sensitive" and K
//   is not "tls.key", else Text; a file when "sensitive", when "contentMediaType" is present
//   (the empty text too) or when K is "tls.key" or "peers.all"; the declared "lifetime", else
//   startup for a SecretRef and runtime for Text.
// So a "tls.key" value (the leaf key the node made or received) is always a file and never a
// secret reference, and a "peers.all" value (one name per line) is always a file.
std::pair<std::string, ParamDelivery> param_delivery_entry(
    const std::string& name, const std::string& text, const std::optional<ParamSchema>& schema);

// One record per value, none for properties without a value; an empty text gives a record
// with an empty value. Cannot fail.
ParamEntries build_param_map(const std::map<std::string, std::string>& values,
                             const std::optional<ParamSchema>& schema);

}  // namespace qel::app
