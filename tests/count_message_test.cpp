// The count a wrong-count message states, read by the loader (and so by
// every command) with the kit's rule, on the table of messages that the
// Python module's test reads as well.
#include "message_text.hpp"
#include "plugin_description.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

std::vector<std::pair<std::optional<int>, std::string>> countMessages() {
  const std::filesystem::path table =
      std::filesystem::path(__FILE__).parent_path() / "fixtures" / "count_messages.txt";
  std::ifstream file(table, std::ios::binary);
  std::vector<std::pair<std::optional<int>, std::string>> cases;
  for (std::string line; std::getline(file, line);) {
    if (line.empty() || line.front() == '#')
      continue;
    const std::size_t tab = line.find('\t');
    const std::string count = line.substr(0, tab);
    cases.emplace_back(count == "-" ? std::nullopt : std::optional<int>(std::stoi(count)),
                       line.substr(tab + 1));
  }
  return cases;
}

TEST(CountMessage, EveryMessageOfTheTableStatesItsCount) {
  const auto cases = countMessages();
  ASSERT_FALSE(cases.empty());
  for (const auto &[count, message] : cases) {
    EXPECT_EQ(plughost::countFromMessage(message.c_str()), count) << '"' << message << '"';
    EXPECT_EQ(plugin::description::statedCount(message.c_str()), count.value_or(-1)) << message;
  }
  EXPECT_EQ(plughost::countFromMessage(nullptr), std::nullopt);
}

} // namespace
