// Fuzz target for the parent's side of check: a rule replayed on a record of
// calls that came from the plug-in's process, which may hold anything.
// Every record gives a verdict, without a crash, a hang or a read outside
// the arrays the rule made; a failing verdict says why.  A violation aborts.
//
// Input layout: byte 0 chooses the rule (by its place in the table, modulo
// the table's size), byte 1 the argument count (modulo 4); the rest is the
// record, each observation as a 4-byte little-endian length and its bytes.
#include "contract.hpp"
#include "fuzz_target.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::vector<const contract::Rule *> replayedRules() {
  std::vector<const contract::Rule *> replayed;
  for (const contract::Rule &rule : contract::rules()) {
    if (rule.check)
      replayed.push_back(&rule);
  }
  return replayed;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const std::vector<const contract::Rule *> rules = replayedRules();
  if (size < 2)
    return 0;
  const contract::Rule &rule = *rules[data[0] % rules.size()];
  contract::Subject facts;
  facts.identifier = "breaks_none"; // the seeds are records of the correct rule breaker
  facts.argCount = data[1] % 4;
  facts.standInFor({});
  contract::Tape tape{contract::Tape::Mode::replay, {}, 0};
  for (std::size_t at = 2; at + 4 <= size;) {
    const std::size_t length = std::size_t{data[at]} | std::size_t{data[at + 1]} << 8 |
                               std::size_t{data[at + 2]} << 16 | std::size_t{data[at + 3]} << 24;
    at += 4;
    if (length > size - at)
      break;
    tape.entries.emplace_back(reinterpret_cast<const char *>(data + at), length);
    at += length;
  }
  const contract::Outcome outcome = contract::replay(rule, facts, tape);
  if (!outcome.pass && outcome.detail.empty()) {
    std::fprintf(stderr, "record fuzzer: %s fails without a reason\n", rule.id);
    std::abort();
  }
  return 0;
}
