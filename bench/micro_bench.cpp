// Micro-benchmarks of the request path's pure parts: reading a ticket, writing a reply, the
// normalization and the deterministic plan. Throughput is reported as bytes (or items) per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "plan/fallback.hpp"
#include "json/reader.hpp"
#include "http/reply.hpp"
#include "json/writer.hpp"
#include "main/replies.hpp"
#include "plan/normalize.hpp"
#include "plan/records.hpp"


namespace {

using namespace zedored;

std::string ticketDir() {
  const char* env = std::getenv("BENCH_TICKETS");
  return env != nullptr && *env != '\0' ? env : ZEDORED_BENCH_TICKETS;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "micro_bench: cannot read %s (set BENCH_TICKETS)\n", path.c_str());
    std::exit(2);
  }
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// JSON string escaping of only what the grammar requires, so the reader meets raw < > & and raw
// UTF-8 just as a client would send them.
void appendMinimalJSONString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (const char ch : s) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default: out.push_back(ch);
    }
  }
  out.push_back('"');
}

// Mostly English prose with some accented, Cyrillic, Japanese and emoji text, markup-like
// characters and line breaks, picked by a fixed pseudo-random sequence so every run is the same.
std::string mixedProse(std::size_t bytes) {
  static constexpr std::string_view sentences[] = {
      "Clients retry the capture call on timeouts, and the first attempt may still succeed. ",
      "Store the first response per key for 24 hours & replay it for retries with the same body. ",
      "A retry whose body differs is rejected with 422 <idempotency_mismatch> and no charge. ",
      "Keys are scoped per merchant; the storage layer change ships apart from the handler. ",
      "Die Zahlung wurde zweimal erfasst, während der Client längst aufgegeben hatte. ",
      "Le marchand reçoit une réponse identique à la première, même après l'expiration du délai. ",
      "Повторный запрос с тем же ключом возвращает сохранённый ответ. ",
      "冪等キーごとに最初の応答を保存し、再試行に対して同じ応答を返します。",
      "Latency budget: p99 < 200 ms for replays, \"stored\" flag set, 🙂 no double charge. ",
      "See the RFC draft for the header grammar and the <Idempotency-Key> semantics. ",
  };
  std::string s;
  s.reserve(bytes + 256);
  std::uint32_t state = 2187;
  while (s.size() < bytes) {
    state = state * 1664525u + 1013904223u;
    s += sentences[(state >> 16) % std::size(sentences)];
    if (((state >> 8) & 7u) == 0) s += "\n\n";
  }
  // Cut back to a whole character so the text stays valid UTF-8.
  std::size_t cut = bytes;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  s.resize(cut);
  return s;
}

// small.json with its description replaced by mixed prose, the whole text being 4 MiB.
std::string largeTicketText(const std::string& small) {
  constexpr std::string_view key = "\"description\":\"";
  const std::size_t start = small.find(key);
  if (start == std::string::npos) {
    std::fprintf(stderr, "micro_bench: small.json has no description\n");
    std::exit(2);
  }
  const std::size_t valueStart = start + key.size() - 1;
  std::size_t valueEnd = valueStart + 1;
  while (small[valueEnd] != '"') valueEnd += small[valueEnd] == '\\' ? 2 : 1;
  ++valueEnd;
  const std::string head = small.substr(0, valueStart);
  const std::string tail = small.substr(valueEnd);
  constexpr std::size_t target = 4u << 20;
  // Escapes make the encoded text a little longer than the prose; shrink until it fits.
  std::size_t proseBytes = target - head.size() - tail.size() - 2;
  for (;;) {
    std::string text = head;
    appendMinimalJSONString(text, mixedProse(proseBytes));
    text += tail;
    if (text.size() <= target) return text;
    proseBytes -= text.size() - target;
  }
}

struct fixtures {
  std::string smallText;
  std::string largeText;
  std::string mibText;  // the 1 MiB ticket the throughput benchmark posts
  derodizEequest smallTicket;
  derodizEequest largeTicket;
  derodizEequest mibTicket;
};

const fixtures& data() {
  static const fixtures f = [] {
    fixtures x;
    x.smallText = readFile(ticketDir() + "/small.json");
    x.largeText = largeTicketText(x.smallText);
    x.mibText = readFile(ticketDir() + "/large-1mib.json");
    if (!readFirst(x.smallText, x.smallTicket).ok() || !readFirst(x.largeText, x.largeTicket).ok() ||
        !readFirst(x.mibText, x.mibTicket).ok()) {
      std::fprintf(stderr, "micro_bench: a ticket did not read\n");
      std::exit(2);
    }
    return x;
  }();
  return f;
}

// Arg 0: small.json, 1: the 4 MiB prose ticket, 2: large-1mib.json.
const std::string& ticketText(const benchmark::State& st) {
  const auto& d = data();
  return st.range(0) == 0 ? d.smallText : st.range(0) == 1 ? d.largeText : d.mibText;
}
const derodizEequest& ticket(const benchmark::State& st) {
  const auto& d = data();
  return st.range(0) == 0 ? d.smallTicket : st.range(0) == 1 ? d.largeTicket : d.mibTicket;
}
void nameSize(benchmark::State& st) {
  st.SetLabel(st.range(0) == 0 ? "small.json" : st.range(0) == 1 ? "4MiB" : "large-1mib.json");
}

void BM_ReadTicket(benchmark::State& st) {
  const std::string& text = ticketText(st);
  for (auto _ : st) {
    derodizEequest req;  // a fresh ticket per request, as the handler does
    const bool ok = readFirst(text, req).ok();
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(req);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * text.size()));
  nameSize(st);
}
BENCHMARK(BM_ReadTicket)->Arg(0)->Arg(1)->Arg(2);

// The body reader runs this over every chunk before the ticket is read.
void BM_ScanFirstValue(benchmark::State& st) {
  const std::string& text = ticketText(st);
  for (auto _ : st) {
    firstValueScanner sc;
    auto end = sc.feed(text);
    benchmark::DoNotOptimize(end);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * text.size()));
  nameSize(st);
}
BENCHMARK(BM_ScanFirstValue)->Arg(0)->Arg(1)->Arg(2);

// The atomize reply of the ticket's deterministic plan (five tasks, each carrying the
// description); bytes are those written. The buffer is reused so only the writer is measured.
void BM_WriteReply(benchmark::State& st) {
  std::vector<subTask> tasks = fallbackAtomize(ticket(st), 2, 8);
  normalizeSum(tasks);
  std::string out;
  std::size_t written = 0;
  for (auto _ : st) {
    out.clear();
    appendJSON(out, atomizeReply{"claude-sonnet-4-6", "Deterministic offline split.", tasks});
    written += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(written));
  nameSize(st);
}
BENCHMARK(BM_WriteReply)->Arg(0)->Arg(1)->Arg(2);

// The same reply as the service makes it: long descriptions escaped once into a sealed memory
// file and listed as ranges; bytes are those the reply puts on the wire.
void BM_WriteServedReply(benchmark::State& st) {
  std::vector<subTask> tasks = fallbackAtomize(ticket(st), 2, 8);
  normalizeSum(tasks);
  std::size_t written = 0;
  for (auto _ : st) {
    reply w;
    writeJSON(w, 200, atomizeReply{"claude-sonnet-4-6", "Deterministic offline split.", tasks});
    written += w.wireSize();
    benchmark::DoNotOptimize(w.body.data());
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(written));
  nameSize(st);
}
BENCHMARK(BM_WriteServedReply)->Arg(0)->Arg(1)->Arg(2);

void BM_NormalizeSum(benchmark::State& st) {
  const auto n = static_cast<std::size_t>(st.range(0));
  std::vector<subTask> tasks(n);
  std::vector<double> coefficients(n);
  for (std::size_t i = 0; i < n; ++i) coefficients[i] = 0.05 + static_cast<double>(i % 17) * 0.1;
  for (auto _ : st) {
    // Restoring the inputs costs a few microseconds, small beside the normalization itself.
    for (std::size_t i = 0; i < n; ++i) tasks[i].EffortCoefficient = coefficients[i];
    normalizeSum(tasks);
    benchmark::DoNotOptimize(tasks.data());
  }
  st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations() * n));
}
BENCHMARK(BM_NormalizeSum)->Arg(10'000);

void BM_FallbackAtomize(benchmark::State& st) {
  const derodizEequest& req = data().smallTicket;
  for (auto _ : st) {
    auto tasks = fallbackAtomize(req, 2, 8);
    benchmark::DoNotOptimize(tasks.data());
  }
  st.SetItemsProcessed(st.iterations());
  st.SetLabel("small.json, bounds 2..8");
}
BENCHMARK(BM_FallbackAtomize);

}  // namespace

BENCHMARK_MAIN();
