#pragma once

// What every end-to-end test starts from: the program run in a temporary directory, the names the
// tests use for files, paths and lines, and the data most of them write.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/program.h"
#include "temp_dir.h"

namespace converter::e2e {

using converter::testing::read_file;
using converter::testing::TempDir;
using Lines = std::vector<std::string>;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A data line of the key A1 / 12345678, its summary file's name, and what an earlier run left
// there.
inline const std::string k_line = "A1;a;b;c;d;e;12345678;f;g;h;i;j;k";
inline const std::string k_name = "Zusammenfassung_A1_12345678.txt";
inline const std::string k_old = crlf({"A1;old;b;c;d;e;12345678;f;g;h;i;j;k"});

// `count` different data lines of the key `key` / 12345678, each `width` bytes longer than the
// shortest, with LF.
inline std::string lines_of(const std::string& key, int count, std::size_t width = 0) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    out += key + ";" + std::to_string(i) + ";b;c;d;e;12345678;f;g;h;i;j;" +
           std::string(width, 'x') + "\n";
  }
  return out;
}

// The pending files in `dir`: the names ending in ".tessaro-tmp".
inline Lines pending_files(const fs::path& dir) {
  Lines found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (name.ends_with(".tessaro-tmp")) found.push_back(name);
  }
  return found;
}

}  // namespace converter::e2e
