#pragma once
// Just enough JSON for the certificate record: parse a document, compare two by content, quote
// a string as JSON.stringify does.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::ua::crypto::json {

struct Value {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  double number = 0;
  std::string string;
  std::vector<Value> items;       // of an array, or the values of an object
  std::vector<std::string> keys;  // of an object, one per item; a repeated key: last wins

  const Value* find(std::string_view key) const;
};

// nullopt for anything that is not one complete JSON document (nesting at most 64 deep).
std::optional<Value> parse(std::string_view text);

// Objects compare by their keys and values in any order; arrays element by element.
bool equal(const Value& a, const Value& b);

// `s` as a JSON string literal, quotes included.
std::string quote(std::string_view s);

}  // namespace orv::ua::crypto::json
