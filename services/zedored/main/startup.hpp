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
// The project's version and the commit the binary was built from ("unknown" when not known).
std::string_view buildVersion();
std::string_view buildCommit();

enum class commandLine { serve, help, version };
// A first argument of --help or --version answers; anything else serves, the arguments ignored.
commandLine parseCommandLine(int argc, const char* const* argv);
// The line for standard error that names the ignored arguments; empty when there are none.
std::string ignoredArgumentsNote(int argc, const char* const* argv);

// The plain line for standard error that tells of one suspicious setting.
std::string warningLine(const configWarning& w);

}  // namespace zedored
