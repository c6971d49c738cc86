// The fence cutter and the answer validators on arbitrary model answers: the cut is always a
// piece of the answer, and an answer the validators accept holds what the planner relies on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "plan/prompts.hpp"
#include "plan/records.hpp"

using namespace zedored;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string_view cut = stripFences(text);
  if (!cut.empty() && (cut.data() < text.data() || cut.data() + cut.size() > text.data() + size)) {
    std::abort();
  }
  atomizeAnswer split;
  if (validateAtomize(text, split).ok()) {
    if (!split.Tasks || split.Tasks->empty()) std::abort();
  }
  extendAnswer extension;
  (void)validateExtend(text, extension);
  return 0;
}
