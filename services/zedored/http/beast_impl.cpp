// Beast compiled once here instead of in every file that includes it. Its parser is compiled in
// this file alone, and only here are its asserts off (see http's CMake target).
#include <boost/beast/src.hpp>
