// The interface contract on every plug-in of the family: the rules of
// `plughost check` (contract/), run here in-process on a fresh load each,
// with the facts of the independent transcription (tests/support/reference.hpp):
// its messages, its output check and its test-yaml text.
#include "contract.hpp"
#include "function_list.hpp"
#include "message_text.hpp"
#include "output_trap.hpp"
#include "plugin_fixture.hpp"
#include "reference.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

using namespace testing_support;

namespace {

using Case = std::tuple<const reference::Row *, const contract::Rule *>;

std::vector<const contract::Rule *> everyRule() {
  std::vector<const contract::Rule *> all;
  for (const contract::Rule &rule : contract::rules())
    all.push_back(&rule);
  return all;
}

// What the transcription says of a function, as a description would.
plughost::Description transcribed(const reference::Row &row) {
  plughost::Description facts;
  facts.identifier = row.identifier;
  facts.messages = {row.unknownFunction, row.wrongCount};
  facts.messages.insert(facts.messages.end(), row.pointMessages.begin(), row.pointMessages.end());
  if (row.checksOutput) {
    facts.messages.emplace_back("Output is nan");
    facts.messages.emplace_back("Output is inf");
  }
  facts.outputCheck = row.checksOutput;
  facts.testYaml = row.testYaml;
  return facts;
}

// A rule that passed fails when its process wrote anything, as in
// plughost check, whose parent reads the child's streams.
contract::Outcome judgeOutput(const contract::Outcome &fromRule, const std::string &printed) {
  if (!fromRule.pass || printed.empty())
    return fromRule;
  return {false, "wrote " + std::to_string(printed.size()) +
                     (printed.size() == 1 ? " byte" : " bytes") +
                     " to standard output or error: " + plughost::quoteForMessage(printed)};
}

class Contract : public ::testing::TestWithParam<Case> {};

TEST_P(Contract, Holds) {
  const reference::Row &row = *std::get<0>(GetParam());
  const contract::Rule &rule = *std::get<1>(GetParam());
  contract::Subject subject;
  // As a child of plughost check does: the state before loading, for the
  // rules on what loading changes; the streams caught for the rule on them.
  subject.newThreadFpBeforeLoad = contract::newThreadFpState();
  subject.beforeLoad = contract::readProcessState();
  subject.fpBeforeLoad = contract::currentFpState();
  std::optional<OutputTrap> trap;
  if (rule.watchesOutput)
    trap.emplace();
  const plughost::Plugin plugin = loadPlugin(row.identifier);
  subject.fpAfterLoad = contract::currentFpState();
  contract::setFpState(*subject.fpBeforeLoad);
  subject.init = plugin.initFunction();
  subject.eval = plugin.evalFunction();
  subject.getLastError = plugin.getLastErrorFunction();
  subject.returnTestYaml = plugin.returnTestYamlFunction();
  subject.library = plugin.path();
  subject.identifier = row.identifier;
  subject.argCount = row.argCount;
  if (const functions::Facts *facts = functions::find(row.identifier)) {
    for (const plugin::Argument &argument : facts->arguments)
      subject.ordinary.push_back(argument.ordinary);
  }
  subject.known = transcribed(row);

  contract::Outcome outcome = contract::run(rule, subject);
  if (trap) {
    const std::string printed = trap->take();
    outcome = judgeOutput(outcome, printed);
  }
  EXPECT_TRUE(outcome.pass) << rule.id << " (" << rule.text << "): " << outcome.detail;
}

INSTANTIATE_TEST_SUITE_P(AllPlugins, Contract,
                         ::testing::Combine(::testing::ValuesIn(reference::rows),
                                            ::testing::ValuesIn(everyRule())),
                         [](const auto &info) {
                           std::string name = std::string(std::get<0>(info.param)->identifier) +
                                              "_" + std::get<1>(info.param)->id;
                           for (char &c : name)
                             c = (c == '-') ? '_' : c;
                           return name;
                         });

// Beyond what a host sees through the rules: init called as a function
// without a parameter, and a fresh load after a failure.
class Loading : public ::testing::TestWithParam<const reference::Row *> {
protected:
  const reference::Row &row = *GetParam();
  plughost::Plugin plugin = loadPlugin(row.identifier);
};

TEST_P(Loading, InitWithoutAParameterReturnsOne) {
  // A host that declares init without a parameter calls it with none.
  using NoParameterInit = int (*)();
  const auto asVoid = reinterpret_cast<void (*)()>(plugin.initFunction());
  EXPECT_EQ(reinterpret_cast<NoParameterInit>(asVoid)(), 1);
  EXPECT_EQ(plugin.lastError(), nullptr);
}

TEST_P(Loading, FreshLoadStartsWithAnEmptySlot) {
  const double value = 1.0;
  const double *inputs[8] = {&value, &value, &value, &value, &value, &value, &value, &value};
  double output = 0.0;
  EXPECT_EQ(plugin.evalFunction()("nope", row.argCount, inputs, nullptr, 1, &output), 0);
  ASSERT_NE(plugin.lastError(), nullptr);
  { const plughost::Plugin unloaded = std::move(plugin); } // the only handle: unloads
  plugin = loadPlugin(row.identifier);
  EXPECT_EQ(plugin.lastError(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(AllPlugins, Loading, ::testing::ValuesIn(reference::rows),
                         [](const auto &info) { return std::string(info.param->identifier); });

TEST(Loader, ReportsTheLoadersReasonAndMissingFiles) {
  try {
    plughost::Plugin missing(pluginDirectory() / "no_such_plugin.so");
    FAIL() << "loaded a missing file";
  } catch (const plughost::LoadError &error) {
    EXPECT_NE(std::string(error.what()).find("no_such_plugin"), std::string::npos);
  }
}

} // namespace
