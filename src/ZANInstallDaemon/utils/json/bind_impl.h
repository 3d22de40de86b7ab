// The templates behind bind.h.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "utils/utils/text.h"

namespace zan::json {

namespace bind_detail {

std::string KindOf(const Json& j);  // "string", "number 300", "object", ...

// A visitor that accepts a member of any type, so that the Record check depends only on whether
// VisitFields can be called for T.
struct Probe {
  template <class M>
  void operator()(std::string_view, M&) const {}
};

template <class T>
concept Record = requires(Probe p, T& t) {
  VisitFields(p, t);
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

// The type as error messages name it: a std::uint8_t gives "uint" and 1 * 8, so "uint8". bool is
// tested before the integers because it counts as an integral type too.
template <class T>
std::string TypeName() {
  if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_integral_v<T>) {
    return std::string(std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::is_floating_point_v<T>) {
    return sizeof(T) == sizeof(float) ? "float" : "double";
  } else if constexpr (IsVector<T>::value) {
    return "array";
  } else {
    return "object";
  }
}

// Walks the JSON value and the target together. The target's type picks the branch at compile
// time, the JSON kind is checked at run time, and a mismatch is noted without stopping the walk.
class Binder {
 public:
  Status result() && { return std::move(result_); }

  // The order of the branches matters: optional and Json come before the general null test because
  // null means something to them, an empty optional or a stored null.
  template <class T>
  void Value(const Json& j, T& out, const std::string& field) {
    if constexpr (IsOptional<T>::value) {
      // null empties what may be absent, as it does for a list
      if (j.is_null()) {
        out.reset();
        return;
      }
      // A value already present is bound in place, so a record in it keeps the members the JSON
      // does not mention.
      if (!out) out.emplace();
      Value(j, *out, field);
    } else if constexpr (std::is_same_v<T, Json>) {
      out = j;
    } else if (j.is_null()) {
      if constexpr (IsVector<T>::value) out.clear();
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!j.is_string()) return Mismatch<T>(j, field);
      out = j.template get_ref<const std::string&>();
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!j.is_boolean()) return Mismatch<T>(j, field);
      out = j.template get<bool>();
    } else if constexpr (std::is_integral_v<T>) {
      // Unsigned comes first because is_number_integer is true for both kinds, and a value above
      // the int64 range would be misread there. 300 into a std::uint8_t fails the range test, as
      // does -1 in the branch below.
      if (j.is_number_unsigned()) {
        const auto v = j.template get<std::uint64_t>();
        if (!std::in_range<T>(v)) return Mismatch<T>(j, field);
        out = static_cast<T>(v);
      } else if (j.is_number_integer()) {
        const auto v = j.template get<std::int64_t>();
        if (!std::in_range<T>(v)) return Mismatch<T>(j, field);
        out = static_cast<T>(v);
      } else {
        return Mismatch<T>(j, field);  // strings, and numbers with a fraction or exponent
      }
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!j.is_number()) return Mismatch<T>(j, field);
      const double v = j.template get<double>();
      if constexpr (sizeof(T) < sizeof(double)) {
        // 1e39 is a valid double but beyond a float, and converting it would be undefined. Mere
        // loss of precision is accepted.
        if (v > std::numeric_limits<T>::max() || v < std::numeric_limits<T>::lowest()) {
          return Mismatch<T>(j, field);
        }
      }
      out = static_cast<T>(v);
    } else if constexpr (IsVector<T>::value) {
      if (!j.is_array()) return Mismatch<T>(j, field);
      // Cleared first so that the elements start out fresh and nothing of an old list shows
      // through: [null, 5] over the integers {7, 8} gives {0, 5}.
      out.clear();
      out.resize(j.size());
      for (std::size_t i = 0; i < j.size(); ++i)
        Value(j[i], out[i], field + "[" + std::to_string(i) + "]");
    } else if constexpr (Record<T>) {
      if (!j.is_object()) return Mismatch<T>(j, field);
      // Goes by the document's keys, so a member without a key is never touched. "ID": 1 followed
      // by "id": 2 both reach a sole member "id", which ends up as 2.
      for (auto it = j.begin(); it != j.end(); ++it) Member(it.key(), it.value(), out, field);
    } else {
      static_assert(Record<T>, "BindJSON: member type without a JSON binding");
    }
  }

 private:
  // The record's member for `key`: the one spelt exactly so, else the first equal without case.
  template <class T>
  void Member(const std::string& key, const Json& j, T& record, const std::string& field) {
    bool found = false;
    // A visit cannot be broken off, so once a member is found the flag turns the remaining calls
    // into no-ops.
    auto bindIf = [&](auto matches) {
      VisitFields(
          [&](std::string_view name, auto& member) {
            if (found || !matches(name)) return;
            found = true;
            Value(j, member, field.empty() ? std::string(name) : field + "." + std::string(name));
          },
          record);
    };
    // Two full passes, so an exact match wins even behind a looser one: with members "Id" and
    // "id", the key "id" takes the second.
    bindIf([&](std::string_view name) { return name == key; });
    if (!found) bindIf([&](std::string_view name) { return utils::EqualFold(name, key); });
  }

  // Leaves the member as it was. Returning void lets Value report and return in one statement.
  template <class T>
  void Mismatch(const Json& j, const std::string& field) {
    if (!result_) return;  // the first error is the one reported
    std::string where = field.empty() ? "value" : "field " + field;
    result_ =
        Fail("json: cannot decode " + KindOf(j) + " into " + where + " of type " + TypeName<T>());
  }

  Status result_;
};

}  // namespace bind_detail

// Nothing is rolled back on an error: the target keeps what was bound before and after the
// mismatch.
template <class T>
Status BindValue(const Json& value, T& target) {
  bind_detail::Binder binder;
  binder.Value(value, target, "");
  return std::move(binder).result();
}

template <class T>
Status BindJSON(std::string_view text, T& target) {
  auto value = ParseFirstJSONValue(text);
  // Malformed text ends here, before the target has been touched.
  if (!value) return Fail(value.error());
  return BindValue(*value, target);
}

}  // namespace zan::json
