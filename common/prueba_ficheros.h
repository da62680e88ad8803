#pragma once
// Test kit: files as the tests look at them.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

// The whole file, bytes as they are; empty when it cannot be read.
inline std::string LeerTodo(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}
