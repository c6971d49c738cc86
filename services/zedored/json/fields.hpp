#pragma once
// How a record names its JSON fields, for the reader (json/reader.hpp). Each record declares its
// table right beside itself:
//   template <> struct jsonFields<attachment> {
//     static constexpr std::tuple list{jsonField("name", &attachment::Name), ...};
//   };
#include <string_view>
#include <tuple>

namespace zedored {

template <class R, class T>
struct jsonFieldRef {
  std::string_view key;
  T R::*member;
};

template <class R, class T>
constexpr jsonFieldRef<R, T> jsonField(std::string_view key, T R::*member) {
  return {key, member};
}

template <class R>
struct jsonFields;

}  // namespace zedored
