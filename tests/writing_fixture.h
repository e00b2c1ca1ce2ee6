#pragma once

// What the tests of the writing side start from: an output directory of their own, the groups to
// write, a recording durability and a descriptor budget.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>

#include "formats/collector.h"
#include "formats/source_registry.h"
#include "formats/tessaro/line_format.h"
#include "platform/descriptor_budget.h"
#include "platform/directory.h"
#include "platform/file.h"
#include "recording_durability.h"
#include "temp_dir.h"

namespace converter::testing {

// Joins the parts with +=: MinGW's GCC 12 takes `"x" + std::to_string(i)` for an overlapping copy.
template <typename... Parts>
std::string join(const Parts&... parts) {
  std::string out;
  ((out += parts), ...);
  return out;
}

// Every name in `directory`.
inline std::set<std::string> names_in(const std::filesystem::path& directory) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Each test has a fresh output directory of its own.
class WritingFixture : public ::testing::Test {
 protected:
  // The output directory, as the writer is given it: a new one for each writer, whose listing
  // it uses up.
  Expected<platform::Directory, io::Error> output() const {
    return platform::Directory::open(dir.path());
  }

  std::filesystem::path at(const std::string& name) const { return dir.path() / name; }
  void write_here(const std::string& name, std::string_view content) const {
    std::ofstream(at(name), std::ios::binary) << content;
  }
  std::string read_here(const std::string& name) const { return read_file(at(name)); }
  std::set<std::string> names_here() const { return names_in(dir.path()); }

  TempDir dir;
  formats::Collector collector{formats::tessaro::k_group_shape};
  formats::SourceRegistry sources;
  RecordingDurability durability{dir.path()};
  platform::DescriptorBudget budget{1000};
};

}  // namespace converter::testing
