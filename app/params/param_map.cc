/*
 * Turns parameter values into delivery records: build_param_map passes each value through
 * param_delivery_entry, which reads the schema's property to choose secret or text, file or not,
 * and lifetime.
 */
#include "app/params/param_map.h"

namespace qel::app {

std::pair<std::string, ParamDelivery> param_delivery_entry(
    const std::string& name, const std::string& text, const std::optional<ParamSchema>& schema) {
  const ParamProperty* property = schema ? schema->find(name) : nullptr;
  if (!property) {
    return {name, ParamDelivery{name, ParamValue::text(text), false, ParamLifetime::runtime}};
  }
  std::string_view kind;
  if (property->x_source) kind = property->x_source->kind;
  // A sensitive "tls.key" value gets key true and secret false, so it is carried as Text, yet
  // as_file stays true and an undeclared lifetime becomes runtime.
  const bool key = kind == "tls.key";
  const bool secret = property->sensitive && !key;
  const bool as_file =
      property->sensitive || property->content_media_type.has_value() || key || kind == "peers.all";
  const ParamLifetime lifetime =
      property->lifetime.value_or(secret ? ParamLifetime::startup : ParamLifetime::runtime);
  return {name, ParamDelivery{name, secret ? ParamValue::secret_ref(text) : ParamValue::text(text),
                              as_file, lifetime}};
}

ParamEntries build_param_map(const std::map<std::string, std::string>& values,
                             const std::optional<ParamSchema>& schema) {
  ParamEntries out;
  for (const auto& [name, text] : values) {
    auto [key, delivery] = param_delivery_entry(name, text, schema);
    // The source map yields names in ascending order, hence the end as the hint for each
    // insertion.
    out.emplace_hint(out.end(), std::move(key), std::move(delivery));
  }
  return out;
}

}  // namespace qel::app
