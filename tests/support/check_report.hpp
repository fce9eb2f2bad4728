// check's report read back: its rule lines by id, each rule of the
// contract's table once and in order.
#pragma once

#include "contract.hpp"
#include "plughost_run.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

inline const std::vector<contract::Rule> &allRules = contract::rules();

// One line of check's report: "PASS  ID  TEXT[: detail or (note)]".
struct RuleLine {
  std::string verdict;
  std::string text; // the rule's text and what follows it
};

// The report's rule lines by id, in the order printed; fails the test on a
// line that is not one.
inline std::vector<std::pair<std::string, RuleLine>> ruleLines(const std::string &report) {
  std::vector<std::pair<std::string, RuleLine>> found;
  const std::vector<std::string> all = lines(report);
  for (std::size_t i = 1; i + 1 < all.size(); ++i) {
    if (all[i].starts_with("sandbox: "))
      continue; // which confinement was in force
    if (all[i].starts_with("note  "))
      continue;
    std::istringstream words(all[i]);
    std::string verdict, id;
    words >> verdict >> id >> std::ws;
    std::string rest;
    std::getline(words, rest);
    EXPECT_TRUE(verdict == "PASS" || verdict == "FAIL") << all[i];
    found.push_back({id, {verdict, rest}});
  }
  return found;
}

// Each rule of the table once, in its order, each line starting with the
// rule's text; gives the lines by id.
inline std::map<std::string, RuleLine> expectEveryRule(const std::string &report) {
  const auto found = ruleLines(report);
  std::map<std::string, RuleLine> byId;
  EXPECT_EQ(found.size(), allRules.size()) << report;
  for (std::size_t i = 0; i < found.size() && i < allRules.size(); ++i) {
    EXPECT_EQ(found[i].first, allRules[i].id);
    EXPECT_EQ(found[i].second.text.substr(0, std::strlen(allRules[i].text)), allRules[i].text);
    byId[found[i].first] = found[i].second;
  }
  return byId;
}

} // namespace testing_support
