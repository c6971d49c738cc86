#pragma once
// What the process says about itself at start: the command line's answers, the checks of
// settings that would quietly make every plan a fallback, and the provider's origin.
#include <string>
#include <string_view>
#include <vector>

#include "base/config.hpp"

namespace zedored {

// A setting that will not do what its reader likely meant. The service starts all the same.
struct configWarning {
  std::string_view variable;
  std::string problem;
  std::string effect;
};
std::vector<configWarning> checkConfig(const config& cfg);

// scheme://host[:port] of the base URL, without credentials or path; empty when it is not an
// absolute http or https URL.
std::string providerOrigin(std::string_view baseURL);

// --help: every variable of the configuration table with its default and meaning.
std::string usageText();
// --version: "zedored <version> (commit <hash>)".
std::string versionText();

enum class commandLine { serve, help, version, bad };
// No argument serves; --help and --version answer; anything else is refused.
commandLine parseCommandLine(int argc, const char* const* argv);
// The argument a bad command line is refused for. Precondition: argc > 1.
std::string_view badArgument(int argc, const char* const* argv);

}  // namespace zedored
