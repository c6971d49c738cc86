/*
 * Turns a ticket into one compact string and back, and switches a held ticket between the two
 * forms. Packing walks the ticket twice through the same visitor, first to add up the exact size
 * and then to write, so the string is allocated once. Unpacking reads the fields back by hand in
 * that same order. A held ticket keeps just one form at a time, so reading and resting can
 * alternate freely.
 */
#include "plan/held_ticket.hpp"

#include <cstdint>
#include <cstring>

namespace zedored {

namespace {

// Lengths go seven bits to a byte, low bits first, the high bit set on all but the last: most
// texts of a ticket take one or two bytes for theirs.
std::size_t lengthBytes(std::size_t n) {
  std::size_t bytes = 1;
  // 127 still fits one byte, 128 needs two; zero takes one as well.
  for (; n >= 0x80; n >>= 7) ++bytes;
  return bytes;
}

// Visits every text and list of a ticket in one order, for the size, the packing and the check.
template <class Text, class List>
void eachPart(const derodizEequest& t, Text text, List list) {
  text(t.TaskID);
  text(t.Title);
  text(t.Description);
  // The added one keeps an empty list (1) distinct from an absent one (0).
  list(t.AcceptanceCriteria ? t.AcceptanceCriteria->size() + 1 : 0);
  if (t.AcceptanceCriteria) {
    for (const auto& c : *t.AcceptanceCriteria) text(c);
  }
  list(t.Attachments ? t.Attachments->size() + 1 : 0);
  if (t.Attachments) {
    for (const auto& a : *t.Attachments) {
      text(a.Name);
      text(a.URL);
      text(a.MimeType);
    }
  }
  list(t.Links ? t.Links->size() + 1 : 0);
  if (t.Links) {
    for (const auto& l : *t.Links) text(l);
  }
  text(t.SubdivisionNote);
  text(t.ExtensionNote);
}

// Must produce as many bytes as lengthBytes counts. For example, 300 becomes 0xAC 0x02: the low
// seven bits 0x2C with the high bit set, then 300 >> 7 = 2.
void putLength(std::string& out, std::size_t n) {
  while (n >= 0x80) {
    out.push_back(static_cast<char>((n & 0x7f) | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<char>(n));
}

// Reads a packed ticket front to back. Precondition: the view is a whole result of packTicket and
// outlives the cursor, since lengths are taken as they stand.
class cursor {
 public:
  explicit cursor(std::string_view s) : s_(s) {}
  std::size_t count() {
    std::size_t v = 0;
    for (int shift = 0;; shift += 7) {
      const auto b = static_cast<unsigned char>(s_[at_++]);
      v |= static_cast<std::size_t>(b & 0x7f) << shift;
      if (b < 0x80) return v;
    }
  }
  std::string text() {
    const std::size_t n = count();
    std::string t(s_.substr(at_, n));
    at_ += n;
    return t;
  }
  template <class T>
  T raw() {
    T v;
    // Copied bytewise because the value may sit at an unaligned offset after the texts.
    std::memcpy(&v, s_.data() + at_, sizeof v);
    at_ += sizeof v;
    return v;
  }

 private:
  std::string_view s_;
  std::size_t at_ = 0;
};

// A list's element count from its stored length plus one, or absent.
template <class T>
void readList(cursor& c, std::optional<std::vector<T>>& out, auto readOne) {
  const std::size_t n = c.count();
  if (n == 0) return;
  out.emplace();
  out->reserve(n - 1);
  for (std::size_t i = 0; i + 1 < n; ++i) out->push_back(readOne(c));
}

}  // namespace

std::string packTicket(const derodizEequest& t) {
  std::size_t size = 1 + 2 * sizeof(std::int64_t);
  eachPart(
      t,
      [&](const std::string& s) { size += lengthBytes(s.size()) + s.size(); },
      [&](std::size_t n) { size += lengthBytes(n); });
  std::string out;
  out.reserve(size);
  eachPart(
      t,
      [&](const std::string& s) {
        putLength(out, s.size());
        out.append(s);
      },
      [&](std::size_t n) { putLength(out, n); });
  out.push_back(t.Constraints ? '\1' : '\0');
  // Absent constraints still write default values, so the tail has a fixed size; the flag before
  // it tells the reader to drop them.
  const taskConstraints c = t.Constraints.value_or(taskConstraints{});
  out.append(reinterpret_cast<const char*>(&c.MinTasks), sizeof c.MinTasks);
  out.append(reinterpret_cast<const char*>(&c.MaxTasks), sizeof c.MaxTasks);
  return out;
}

derodizEequest unpackTicket(std::string_view packed) {
  cursor c(packed);
  derodizEequest t;
  // The reads from here on must follow eachPart's order, so a new field has to be added in both
  // places.
  t.TaskID = c.text();
  t.Title = c.text();
  t.Description = c.text();
  readList(c, t.AcceptanceCriteria, [](cursor& k) { return k.text(); });
  readList(c, t.Attachments, [](cursor& k) {
    attachment a;
    a.Name = k.text();
    a.URL = k.text();
    a.MimeType = k.text();
    return a;
  });
  readList(c, t.Links, [](cursor& k) { return k.text(); });
  t.SubdivisionNote = c.text();
  t.ExtensionNote = c.text();
  const bool constrained = c.raw<char>() != '\0';
  taskConstraints k;
  k.MinTasks = c.raw<std::int64_t>();
  k.MaxTasks = c.raw<std::int64_t>();
  if (constrained) t.Constraints = k;
  return t;
}

const derodizEequest& heldTicket::get() {
  if (!open_) {
    open_ = std::make_unique<derodizEequest>(unpackTicket(packed_));
    // Swapping with a temporary frees the block, whereas clear() would keep its capacity.
    std::string().swap(packed_);
  }
  return *open_;
}

void heldTicket::rest() {
  // A repeated call must leave the packed text as it is.
  if (!open_) return;
  packed_ = packTicket(*open_);
  open_.reset();
}

}  // namespace zedored
