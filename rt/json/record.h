// Typed decoding on top of the strict reader: records declared as a short field table,
// enumerations as a name table, and the usual member types.
//
// A record is an object whose members come in any order, or an array of its members'
// values in declaration order. Keys compare exactly; unknown keys are skipped with their
// value (still checked); a known key given twice fails with "duplicate field `k`"; after the
// object, the first required member not seen fails with "missing field `k`". In the array
// form a missing required element fails with "invalid length i, expected struct X with N
// elements" and a surplus one with "trailing characters". A member that is absent keeps the
// value it has in a default-constructed record.
//
//   struct Endpoint { std::uint16_t port = 0; Protocol protocol = Protocol::tcp;
//                     std::optional<Probe> probe; };
//   constexpr auto json_enum(json::Tag<Protocol>) {
//     return json::enumeration<Protocol>({{"tcp", Protocol::tcp}, {"udp", Protocol::udp}});
//   }
//   constexpr auto json_record(json::Tag<Endpoint>) {
//     return json::record<Endpoint>("AppEndpoint",
//         json::field("port", &Endpoint::port, {.required = true}),
//         json::field("protocol", &Endpoint::protocol),
//         json::field("probe", &Endpoint::probe));
//   }
//   Result<Endpoint> e = json::parse<Endpoint>(text);     // rt/json/parse.h
//
// The hooks `json_record(Tag<T>)`, `json_enum(Tag<E>)` and `bool json_decode(Reader&, T&)`
// are found by argument-dependent lookup, so they live in the type's own namespace. Declare
// `json_decode` in a header to share one record's decoding between translation units.
//
// Member types and what they accept (the expectation text of their "invalid type" error):
// bool ("a boolean"), integers ("u16", "i64" ...; a value out of range fails with "invalid
// value: integer `n`, expected u16"), double ("f64"), std::string ("a string"),
// std::optional<T> (null is empty), std::vector<T> ("a sequence"), std::map<std::string, T>
// ("a map"; the later of two equal keys wins), nlohmann::json (any value), enumerations (a
// string or a one-member object whose value is null; anything else "expected value") and
// records ("struct X").
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "rt/json/reader.h"
#include "rt/json/value.h"

namespace qel::json {

template <class T>
struct Tag {};

template <class T>
bool decode(Reader& r, T& out);

// How a record member is read.
struct FieldOptions {
  // Absence fails with "missing field" (object form) or "invalid length" (array form).
  bool required = false;
  // null reads as the member's default instead of being decoded (e.g. a list where null
  // means empty).
  bool null_default = false;
  // The expectation text of integer errors, when it is not the type's own ("usize").
  std::string_view integer_name = {};
};

struct UseDecoder {};

template <class T, class M, class Fn>
struct Field {
  using Record = T;
  using Member = M;
  std::string_view key;
  M T::*member;
  FieldOptions options;
  Fn decode;  // UseDecoder, or bool(*)(Reader&, M&)
};

template <class T, class M>
constexpr Field<T, M, UseDecoder> field(std::string_view key, M T::*member,
                                        FieldOptions options = {}) {
  return {key, member, options, {}};
}

// A member read by a function of its own instead of its type's decoder.
template <class T, class M>
constexpr Field<T, M, bool (*)(Reader&, M&)> field(std::string_view key, M T::*member,
                                                   FieldOptions options,
                                                   bool (*decode)(Reader&, M&)) {
  return {key, member, options, decode};
}

template <class T, class... F>
struct RecordSpec {
  std::string_view name;  // "AppEndpoint": messages say "struct AppEndpoint"
  std::tuple<F...> fields;
};

template <class T, class... F>
constexpr RecordSpec<T, F...> record(std::string_view name, F... fields) {
  static_assert(sizeof...(F) <= 64, "a record has at most 64 members");
  return {name, {fields...}};
}

template <class E, std::size_t N>
struct EnumSpec {
  std::array<std::string_view, N> names;
  std::array<E, N> values;
};

template <class E, std::size_t N>
constexpr EnumSpec<E, N> enumeration(const std::pair<std::string_view, E> (&entries)[N]) {
  EnumSpec<E, N> spec{};
  for (std::size_t i = 0; i < N; ++i) {
    spec.names[i] = entries[i].first;
    spec.values[i] = entries[i].second;
  }
  return spec;
}

// Non-template pieces (record.cc).
bool read_bool(Reader& r, bool& out);
bool read_text(Reader& r, std::string& out);
bool read_double(Reader& r, double& out);
bool read_unsigned(Reader& r, std::string_view name, std::uint64_t max, std::uint64_t& out);
bool read_signed(Reader& r, std::string_view name, std::int64_t min, std::int64_t max,
                 std::int64_t& out);
// An enumeration value: sets `index` into `names`.
bool read_variant(Reader& r, std::span<const std::string_view> names, std::size_t& index);
// Where the record or container begins: true for '{' / '[' (the caller goes on), false with
// the error set for anything else ("invalid type: ..., expected {expected}").
bool expect_container(Reader& r, Token wanted, Token got, std::string_view expected);
// The record-level errors; the position is settled by the record.
bool fail_duplicate(Reader& r, std::string_view key);
bool fail_missing(Reader& r, std::string_view key);
bool fail_length(Reader& r, std::size_t index, std::string_view name, std::size_t count);
// After the last member of an array-form record: "trailing characters" for a surplus
// element (in value mode, the invalid length of the whole array).
bool end_record_array(Reader& r, std::size_t members);

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class V, class C, class A>
struct IsStringMap<std::map<std::string, V, C, A>> : std::true_type {};

template <class T>
concept HasRecord = requires { json_record(Tag<T>{}); };
template <class T>
concept HasEnum = requires { json_enum(Tag<T>{}); };
template <class T>
concept HasDecode = requires(Reader& r, T& v) {
  { json_decode(r, v) } -> std::same_as<bool>;
};

template <class I>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

template <class I>
bool decode_integer(Reader& r, I& out) {
  const std::string_view name = r.integer_name().empty() ? integer_name<I>() : r.integer_name();
  if constexpr (std::is_signed_v<I>) {
    std::int64_t v = 0;
    if (!read_signed(r, name, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(), v)) {
      return false;
    }
    out = static_cast<I>(v);
  } else {
    std::uint64_t v = 0;
    if (!read_unsigned(r, name, std::numeric_limits<I>::max(), v)) return false;
    out = static_cast<I>(v);
  }
  return true;
}

template <class V>
bool decode_vector(Reader& r, std::vector<V>& out) {
  if (!expect_container(r, Token::array, r.peek(), "a sequence") || !r.begin_array()) {
    return false;
  }
  out.clear();
  bool more = false;
  while (r.next_element(more) && more) {
    V element{};
    if (!decode(r, element)) {
      r.settle(']');
      return false;
    }
    out.push_back(std::move(element));
  }
  return r.end_array();
}

template <class M>
bool decode_map(Reader& r, M& out) {
  if (!expect_container(r, Token::object, r.peek(), "a map") || !r.begin_object()) {
    return false;
  }
  out.clear();
  bool more = false;
  std::string key;
  while (r.next_key(more, key) && more) {
    typename M::mapped_type value{};
    if (!decode(r, value)) {
      r.settle('}');
      return false;
    }
    out.insert_or_assign(key, std::move(value));
  }
  return r.end_object();
}

template <class T, class F>
bool decode_member(Reader& r, T& out, const F& f) {
  using M = typename F::Member;
  M& member = out.*(f.member);
  if (f.options.null_default && r.peek() == Token::null) {
    if (!r.read_null()) return false;
    member = T{}.*(f.member);
    return true;
  }
  r.set_integer_name(f.options.integer_name);
  bool ok = false;
  if constexpr (std::is_same_v<std::remove_cvref_t<decltype(f.decode)>, UseDecoder>) {
    ok = decode(r, member);
  } else {
    ok = f.decode(r, member);
  }
  r.set_integer_name({});
  return ok;
}

template <class T, class... F, std::size_t... I>
bool decode_member_at(Reader& r, T& out, const RecordSpec<T, F...>& spec, std::size_t index,
                      std::index_sequence<I...>) {
  bool ok = false;
  static_cast<void>(
      ((index == I ? (ok = decode_member(r, out, std::get<I>(spec.fields)), true) : false) ||
       ...));
  return ok;
}

template <class T, class... F>
std::size_t member_index(const RecordSpec<T, F...>& spec, std::string_view key) {
  std::size_t found = sizeof...(F);
  std::size_t i = 0;
  std::apply([&](const auto&... f) { ((f.key == key && found == sizeof...(F) ? found = i : 0, ++i), ...); },
             spec.fields);
  return found;
}

template <class T, class... F>
bool decode_record_object(Reader& r, T& out, const RecordSpec<T, F...>& spec) {
  constexpr std::size_t n = sizeof...(F);
  std::uint64_t seen = 0;
  bool more = false;
  std::string key;
  while (r.read_key(more, key) && more) {
    const std::size_t index = member_index(spec, key);
    if (index == n) {
      if (!r.read_colon() || !r.skip_value()) return false;
      continue;
    }
    if (seen & (std::uint64_t{1} << index)) return fail_duplicate(r, key);
    seen |= std::uint64_t{1} << index;
    if (!r.read_colon() ||
        !decode_member_at(r, out, spec, index, std::index_sequence_for<F...>{})) {
      return false;
    }
  }
  if (r.failed()) return false;
  bool ok = true;
  std::size_t i = 0;
  std::apply(
      [&](const auto&... f) {
        ((ok = ok && (!f.options.required || (seen & (std::uint64_t{1} << i)) ||
                      fail_missing(r, f.key)),
          ++i),
         ...);
      },
      spec.fields);
  return ok && r.end_object();
}

template <class T, class... F>
bool decode_record_array(Reader& r, T& out, const RecordSpec<T, F...>& spec) {
  constexpr std::size_t n = sizeof...(F);
  bool ok = true;
  bool more = true;
  std::size_t i = 0;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if (!ok) return;
              if (more && !r.next_element(more)) {
                ok = false;
              } else if (more) {
                ok = decode_member(r, out, f);
              } else if (f.options.required) {
                ok = fail_length(r, i, spec.name, n);
              }
              ++i;
            }(),
            ...);
      },
      spec.fields);
  return ok && end_record_array(r, n);
}

}  // namespace detail

template <class T, class... F>
bool decode_record(Reader& r, T& out, const RecordSpec<T, F...>& spec) {
  const Token t = r.peek();
  if (t == Token::object) {
    if (!r.begin_object()) return false;
    if (!detail::decode_record_object(r, out, spec)) {
      r.settle('}');
      return false;
    }
    return true;
  }
  std::string expected = "struct ";
  expected += spec.name;
  if (!expect_container(r, Token::array, t, expected) || !r.begin_array()) return false;
  if (!detail::decode_record_array(r, out, spec)) {
    r.settle(']');
    return false;
  }
  return true;
}

template <class E, std::size_t N>
bool decode_enum(Reader& r, E& out, const EnumSpec<E, N>& spec) {
  std::size_t index = 0;
  if (!read_variant(r, spec.names, index)) return false;
  out = spec.values[index];
  return true;
}

template <class T>
bool decode(Reader& r, T& out) {
  if constexpr (std::is_same_v<T, bool>) {
    return read_bool(r, out);
  } else if constexpr (std::is_integral_v<T>) {
    return detail::decode_integer(r, out);
  } else if constexpr (std::is_floating_point_v<T>) {
    double v = 0;
    if (!read_double(r, v)) return false;
    out = static_cast<T>(v);
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return read_text(r, out);
  } else if constexpr (detail::IsOptional<T>::value) {
    const Token t = r.peek();
    if (t == Token::null) {
      out.reset();
      return r.read_null();
    }
    if (t == Token::end_of_input) return r.fail_peek("EOF while parsing a value");
    return decode(r, out.emplace());
  } else if constexpr (detail::IsVector<T>::value) {
    return detail::decode_vector(r, out);
  } else if constexpr (detail::IsStringMap<T>::value) {
    return detail::decode_map(r, out);
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return read_value(r, out);
  } else if constexpr (detail::HasEnum<T>) {
    return decode_enum(r, out, json_enum(Tag<T>{}));
  } else if constexpr (detail::HasRecord<T>) {
    return decode_record(r, out, json_record(Tag<T>{}));
  } else {
    static_assert(detail::HasDecode<T>,
                  "no JSON decoder: declare json_record, json_enum or json_decode for this type");
    return json_decode(r, out);
  }
}

}  // namespace qel::json
