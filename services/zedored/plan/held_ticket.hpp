#pragma once
// A ticket kept while its plan waits on the model. Thousands of plans wait at once and a parsed
// ticket is a record and a dozen blocks of text: while nobody reads it, it is kept packed into
// one block about the size of its text, and unpacked again when the prompts are made anew or the
// fallback needs it.
#include <memory>
#include <string>

#include "plan/records.hpp"

namespace zedored {

class heldTicket {
 public:
  explicit heldTicket(derodizEequest t) : open_(std::make_unique<derodizEequest>(std::move(t))) {}

  // The ticket, unpacked if need be; it stays so until rest().
  const derodizEequest& get();
  // Packs the ticket away. References from get() end here.
  void rest();

 private:
  std::unique_ptr<derodizEequest> open_;
  std::string packed_;
};

// The packed form: every text after its length, a list after its length plus one (zero: absent),
// then the constraints.
std::string packTicket(const derodizEequest& t);
derodizEequest unpackTicket(std::string_view packed);

}  // namespace zedored
