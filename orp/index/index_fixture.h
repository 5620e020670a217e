// Test helper: fills the run's package table from a small list of names
// and versions by parsing an index document made of them.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/orp_tables.h"
#include "orp/index/index.h"

inline void load_packages(const std::vector<std::pair<std::string, std::string>>& rows) {
  std::string doc = "{\"packages\":[";
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) doc += ",";
    doc += "{\"name\":\"";
    doc += rows[i].first;
    doc += "\",\"version\":\"";
    doc += rows[i].second;
    doc += "\"}";
  }
  doc += "]}";
  ASSERT_LE(doc.size(), INDEX_CAP);
  doc.copy(pkg_index.text, doc.size());
  pkg_index.len = doc.size();
  ASSERT_EQ(json_parse_index(&pkg_index), 0);
  ASSERT_EQ(pkg_index.count, rows.size());
}
