#include "base/sql.hpp"

#include <charconv>
#include <cmath>
#include <stdexcept>

namespace velquin::base::sql {

void Value::AssignText(std::string_view s) {
  if (auto* t = std::get_if<std::string>(&v_)) {
    t->assign(s);
  } else {
    v_ = std::string(s);
  }
}

std::string Value::TakeText() {
  if (auto* s = std::get_if<std::string>(&v_)) return std::move(*s);
  if (auto* b = std::get_if<Blob>(&v_)) return std::move(b->bytes);
  return AsText();
}

std::string Value::AsText() const {
  switch (kind()) {
    case Kind::kNull:
      return "";
    case Kind::kInteger:
      return std::to_string(integer());
    case Kind::kReal: {
      char buf[32];
      auto r = std::to_chars(buf, buf + sizeof buf, real());
      return std::string(buf, r.ptr);
    }
    case Kind::kText:
      return text();
    case Kind::kBlob:
      return blob().bytes;
    case Kind::kBool:
      return boolean() ? "true" : "false";
  }
  return "";
}

std::optional<std::string> Value::AsNullableText() const {
  if (is_null()) return std::nullopt;
  return AsText();
}

std::optional<int64_t> Value::AsInt64() const {
  switch (kind()) {
    case Kind::kInteger:
      return integer();
    case Kind::kBool:
      return boolean() ? 1 : 0;
    case Kind::kReal:
      if (std::isfinite(real()) && std::floor(real()) == real()) {
        return static_cast<int64_t>(real());
      }
      return std::nullopt;
    case Kind::kText: {
      const auto& s = text();
      int64_t v = 0;
      auto r = std::from_chars(s.data(), s.data() + s.size(), v);
      if (r.ec == std::errc() && r.ptr == s.data() + s.size() && !s.empty()) return v;
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

std::optional<double> Value::AsDouble() const {
  switch (kind()) {
    case Kind::kInteger:
      return static_cast<double>(integer());
    case Kind::kReal:
      return real();
    case Kind::kText: {
      const auto& s = text();
      double v = 0;
      auto r = std::from_chars(s.data(), s.data() + s.size(), v);
      if (r.ec == std::errc() && r.ptr == s.data() + s.size() && !s.empty()) return v;
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

std::optional<bool> Value::AsBool() const {
  switch (kind()) {
    case Kind::kBool:
      return boolean();
    case Kind::kInteger:
      return integer() != 0;
    case Kind::kText: {
      const auto& s = text();
      if (s == "1" || s == "t" || s == "true" || s == "TRUE" || s == "True") return true;
      if (s == "0" || s == "f" || s == "false" || s == "FALSE" || s == "False") return false;
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

int Rows::ColumnIndex(std::string_view name) const {
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

const Value& Row::Get(std::string_view name) const {
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].name == name) return values.at(i);
  }
  throw std::out_of_range("no column " + std::string(name));
}

}  // namespace velquin::base::sql
