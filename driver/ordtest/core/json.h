// JsonLine writes one JSON object as one line of an Output: the braces, the
// commas between fields and the escaping of strings are its business, so a
// program only names fields and gives values. It allocates nothing.
//
//   JsonLine(out).field("check", 3).field("passed", false).end();
//   -> {"check":3,"passed":false}
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "ordtest/core/output.h"

namespace ordtest {

class JsonLine {
 public:
  explicit JsonLine(Output& out) : out_(out) { open('{'); }
  JsonLine(const JsonLine&) = delete;
  JsonLine& operator=(const JsonLine&) = delete;

  // A field of the object (or array) open now: a string, a number, a bool.
  template <class T>
  JsonLine& field(std::string_view key, const T& value) {
    this->key(key);
    write(value);
    return *this;
  }
  JsonLine& null(std::string_view key) {
    this->key(key);
    out_ << "null";
    return *this;
  }
  // An element of the array open now.
  template <class T>
  JsonLine& item(const T& value) {
    comma();
    write(value);
    return *this;
  }

  JsonLine& beginObject(std::string_view key) {
    this->key(key);
    open('{');
    return *this;
  }
  JsonLine& beginObject() {
    comma();
    open('{');
    return *this;
  }
  JsonLine& endObject() { return close('}'); }
  JsonLine& beginArray(std::string_view key) {
    this->key(key);
    open('[');
    return *this;
  }
  JsonLine& endArray() { return close(']'); }

  // Closes the object and ends the line.
  void end() {
    close('}');
    out_.endLine();
  }

 private:
  static constexpr size_t kDepth = 8;

  void comma() {
    if (!first_[depth_]) out_ << ',';
    first_[depth_] = false;
  }
  void key(std::string_view key) {
    comma();
    out_.json(key) << ':';
  }
  void open(char c) {
    out_ << c;
    if (depth_ + 1 < kDepth) ++depth_;
    first_[depth_] = true;
  }
  JsonLine& close(char c) {
    out_ << c;
    if (depth_ > 0) --depth_;
    return *this;
  }

  template <class T>
  void write(const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
      out_ << (value ? "true" : "false");
    } else if constexpr (std::is_floating_point_v<T>) {
      if (std::isfinite(value)) {
        out_ << static_cast<double>(value);
      } else {
        out_ << "null";
      }
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
      out_ << static_cast<int>(value);
    } else if constexpr (std::is_integral_v<T>) {
      out_ << static_cast<uint64_t>(value);
    } else {
      out_.json(std::string_view(value));
    }
  }

  Output& out_;
  size_t depth_ = 0;
  bool first_[kDepth] = {};
};

}  // namespace ordtest
