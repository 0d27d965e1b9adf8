// Reading the files a service under test writes: whole, or as JSON lines (its log, its audit).
#pragma once

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace e2e {

inline std::string Slurp(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The JSON objects of a JSON-lines file; lines that are not JSON are skipped.
inline std::vector<nlohmann::json> JSONLines(const std::filesystem::path& path) {
  std::vector<nlohmann::json> out;
  std::istringstream in(Slurp(path));
  for (std::string line; std::getline(in, line);) {
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object()) out.push_back(std::move(j));
  }
  return out;
}

}  // namespace e2e
