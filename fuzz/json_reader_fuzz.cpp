// The JSON reader on arbitrary bytes: whole-text and stream modes into a fresh ticket, a second
// read over an already filled one, and the first-value scanner agreeing with itself however the
// bytes are split.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/reader.hpp"
#include "plan/records.hpp"

using namespace zedored;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  derodizEequest whole;
  readFault wholeFault = readFault::none;
  const bool wholeOk = readWholeJSON(text, whole, &wholeFault).ok();

  derodizEequest first;
  readFault firstFault = readFault::none;
  const bool firstOk = readFirstJSON(text, first, &firstFault).ok();
  // A text that is one whole value reads in stream mode too.
  if (wholeOk && !firstOk) std::abort();

  // Over a record that already holds values: lists are read element over element.
  derodizEequest filled;
  filled.Title = "t";
  filled.AcceptanceCriteria = std::vector<std::string>{"a", "b", "c"};
  filled.Constraints = taskConstraints{3, 4};
  (void)readFirstJSON(text, filled);
  (void)readFirstJSON(text, filled);

  atomizeAnswer answer;
  (void)readWholeJSON(text, answer);

  // The scanner finds the same end fed at once or in two pieces.
  const std::size_t at = size == 0 ? 0 : data[0] % (size + 1);
  const auto once = firstValueScanner().feed(text);
  firstValueScanner split;
  auto twice = split.feed(text.substr(0, at));
  if (!twice) twice = split.feed(text.substr(at));
  if (once != twice) std::abort();
  // And the cheap fault check agrees with the reader on whether the first value is sound.
  if ((firstValueFault(text) == readFault::none) != (firstFault == readFault::none ||
                                                     firstFault == readFault::kind)) {
    std::abort();
  }
  return 0;
}
