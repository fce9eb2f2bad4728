// The interface contract, checked the same way on every plug-in of the family.
#include "plugin_fixture.hpp"
#include "reference.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

using namespace testing_support;

namespace {

class Contract : public ::testing::TestWithParam<const reference::Row *> {
protected:
  const reference::Row &row = *GetParam();
  plughost::Plugin plugin = loadPlugin(row.identifier);

  // A block of ordinary arguments on which every function succeeds.
  static constexpr int points = 4;
  std::vector<std::vector<double>> columns =
      std::vector<std::vector<double>>(7, std::vector<double>{3.0, 1.5, 0.5, 2.0});
  std::array<const double *, 8> inputs{};
  std::array<double, points> outputs{};

  void SetUp() override {
    for (std::size_t k = 0; k < columns.size(); ++k)
      inputs[k] = columns[k].data();
    outputs.fill(sentinel);
  }

  int call(const char *name, int argCount, const double *const *in, int pointCount) {
    return plugin.evalFunction()(name, argCount, in, nullptr, pointCount, outputs.data());
  }
  int callGood() { return call(row.identifier, row.argCount, inputs.data(), points); }

  void expectOutputsUntouched() {
    for (double out : outputs)
      EXPECT_EQ(bits(out), bits(sentinel));
  }
};

TEST_P(Contract, SlotIsNullUntilTheFirstFailure) {
  EXPECT_EQ(plugin.lastError(), nullptr);
  EXPECT_EQ(callGood(), 1);
  EXPECT_EQ(plugin.lastError(), nullptr);
}

TEST_P(Contract, WrongIdentifierFailsBeforeAnythingElse) {
  const std::string id = row.identifier;
  std::string upper = id;
  upper[5] = static_cast<char>(upper[5] - 'a' + 'A');
  const std::string wrongNames[] = {
      upper,          id + "x", id.substr(0, id.size() - 1), "", id + " ", "PLUG_somethingElse_v1",
      id.substr(0, 5)};
  for (const std::string &name : wrongNames) {
    SCOPED_TRACE(name);
    for (int argCount : {row.argCount, 0, row.argCount + 1, -1}) {
      EXPECT_EQ(call(name.c_str(), argCount, nullptr, points), 0);
      EXPECT_STREQ(plugin.lastError(), row.unknownFunction);
    }
  }
  expectOutputsUntouched();
}

TEST_P(Contract, WrongArgumentCountFails) {
  for (int argCount : {0, row.argCount - 1, row.argCount + 1, 7, -1, -row.argCount}) {
    if (argCount == row.argCount)
      continue;
    SCOPED_TRACE(argCount);
    EXPECT_EQ(call(row.identifier, argCount, inputs.data(), points), 0);
    EXPECT_STREQ(plugin.lastError(), row.wrongCount);
  }
  expectOutputsUntouched();
}

TEST_P(Contract, EmptyOrNegativeBlockSucceedsWithoutTouchingArrays) {
  for (int pointCount : {0, -1, -1000000}) {
    EXPECT_EQ(call(row.identifier, row.argCount, nullptr, pointCount), 1);
    EXPECT_EQ(
        plugin.evalFunction()(row.identifier, row.argCount, nullptr, nullptr, pointCount, nullptr),
        1);
  }
  expectOutputsUntouched();
  EXPECT_EQ(plugin.lastError(), nullptr);
}

TEST_P(Contract, SlotKeepsAFailureAcrossSuccessAndTakesTheNextOne) {
  EXPECT_EQ(call("nope", row.argCount, inputs.data(), points), 0);
  const char *first = plugin.lastError();
  EXPECT_STREQ(first, row.unknownFunction);
  EXPECT_EQ(callGood(), 1);
  EXPECT_EQ(plugin.lastError(), first);
  EXPECT_EQ(call(row.identifier, row.argCount + 1, inputs.data(), points), 0);
  EXPECT_STREQ(plugin.lastError(), row.wrongCount);
  EXPECT_EQ(call("nope", row.argCount, inputs.data(), points), 0);
  EXPECT_EQ(plugin.lastError(), first); // static messages: the same address again
}

TEST_P(Contract, TestYamlIsAStableConstant) {
  const char *first = plugin.testYaml();
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first, row.testYaml);
  EXPECT_EQ(plugin.testYaml(), first);
  EXPECT_EQ(callGood(), 1);
  EXPECT_EQ(plugin.testYaml(), first);
}

TEST_P(Contract, InitReturnsOneWhateverItIsGiven) {
  int something = 42;
  EXPECT_EQ(plugin.init(nullptr), 1);
  EXPECT_EQ(plugin.init(&something), 1);
  EXPECT_EQ(plugin.init(&plugin), 1);
  // A host that declares init without a parameter calls it with none.
  using NoParameterInit = int (*)();
  const auto asVoid = reinterpret_cast<void (*)()>(plugin.initFunction());
  EXPECT_EQ(reinterpret_cast<NoParameterInit>(asVoid)(), 1);
  EXPECT_EQ(plugin.lastError(), nullptr);
}

TEST_P(Contract, SucceedingCallFillsEveryOutput) {
  EXPECT_EQ(callGood(), 1);
  for (double out : outputs)
    EXPECT_NE(bits(out), bits(sentinel));
}

TEST_P(Contract, FreshLoadStartsWithAnEmptySlot) {
  EXPECT_EQ(call("nope", row.argCount, inputs.data(), points), 0);
  ASSERT_NE(plugin.lastError(), nullptr);
  { const plughost::Plugin unloaded = std::move(plugin); } // the only handle: unloads
  plugin = loadPlugin(row.identifier);
  EXPECT_EQ(plugin.lastError(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(AllPlugins, Contract, ::testing::ValuesIn(reference::rows),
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
