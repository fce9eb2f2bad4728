// The identifier check of every call against strcmp's verdict, with the name
// at every position near the end of a page that a guard page follows, in
// calls of no points and of one: the plug-ins must neither take a name that
// differs from their identifier in any byte, its terminating zero among
// them, nor read past the name's page.
#include "plugin_fixture.hpp"
#include "probes.hpp"
#include "reference.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace testing_support;

namespace {

// The identifier, each of its prefixes, the identifier one byte longer, and
// the identifier with each byte changed in turn (the case of a letter, the
// digit, the underscore).
std::vector<std::string> namesNear(const std::string &identifier) {
  std::vector<std::string> names = {identifier, identifier + "1", identifier + "_"};
  for (std::size_t length = 0; length < identifier.size(); ++length)
    names.push_back(identifier.substr(0, length));
  for (std::size_t at = 0; at < identifier.size(); ++at) {
    std::string changed = identifier;
    changed[at] = static_cast<char>(changed[at] ^ 0x20);
    names.push_back(changed);
  }
  return names;
}

class IdentifierCheck : public ::testing::TestWithParam<const reference::Row *> {};

TEST_P(IdentifierCheck, AgreesWithStrcmpAtEveryPositionBeforeAGuardPage) {
  const reference::Row &row = *GetParam();
  plughost::Plugin plugin = loadPlugin(row.identifier);
  plugin_eval_fn *eval = plugin.evalFunction();
  // One readable page, a guard page behind it.
  constexpr std::size_t pageDoubles = 4096 / sizeof(double);
  contract::GuardedArray page(pageDoubles, contract::GuardedArray::Flush::end);
  if (!page.ok())
    GTEST_SKIP() << "no guard page could be made";
  char *const pageStart = reinterpret_cast<char *>(page.data());
  char *const pageEnd = pageStart + pageDoubles * sizeof(double);
  // No points, so that the call's verdict is on the name alone, and one
  // point (each argument 1, ordinary for every function), which a plug-in
  // may take on a path of its own: a wrong name leaves its output alone.
  const double one = 1;
  const std::vector<const double *> noInputs(static_cast<std::size_t>(row.argCount), nullptr);
  const std::vector<const double *> onePoint(static_cast<std::size_t>(row.argCount), &one);
  for (const int points : {0, 1}) {
    const double *const *inputs = points == 0 ? noInputs.data() : onePoint.data();
    for (const std::string &name : namesNear(row.identifier)) {
      const bool same = name == row.identifier;
      const std::size_t size = name.size() + 1;
      // Its zero on the page's last byte, then further and further from it,
      // past the distance from which a word at a time stays on the page.
      for (std::size_t gap = 0; gap <= 40; ++gap) {
        char *const at = pageEnd - size - gap;
        std::memset(pageStart, 'x', pageDoubles * sizeof(double));
        std::memcpy(at, name.c_str(), size);
        double output = -1;
        const int result = eval(at, row.argCount, inputs, nullptr, points, &output);
        ASSERT_EQ(result, same ? 1 : 0) << '"' << name << "\" ending " << gap << " bytes before "
                                        << "a guard page, " << points << " points";
        if (!same) {
          EXPECT_STREQ(plugin.lastError(), row.unknownFunction) << '"' << name << '"';
          EXPECT_EQ(output, -1) << '"' << name << "\", " << points << " points";
        }
      }
    }
  }
  EXPECT_EQ(page.writtenOutside(), "");
}

INSTANTIATE_TEST_SUITE_P(AllPlugins, IdentifierCheck,
                         ::testing::Values(&reference::helium, &reference::ratio, &reference::band),
                         [](const ::testing::TestParamInfo<const reference::Row *> &info) {
                           return std::string(info.param->identifier);
                         });

} // namespace
