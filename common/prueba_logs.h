#pragma once
// Test kit: the service's log files as the tests read them. Each stream
// (MAIN, a port such as COM3, ENVÍOS) writes one file a day,
// <carpeta>/logs/yyyy-mm-dd_<flujo>_log.txt, every line opened by
// "[hh:mm:ss] ".
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/prueba_ficheros.h"

// The files of one stream in an installation folder, oldest day first;
// none when the folder has no logs yet.
inline std::vector<std::filesystem::path> FicherosLog(const std::filesystem::path& carpeta, const std::string& flujo) {
  std::vector<std::filesystem::path> r;
  const std::string fin = "_" + flujo + "_log.txt";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(carpeta / "logs", ec)) {
    const std::string n = e.path().filename().string();
    if (n.size() > fin.size() && n.compare(n.size() - fin.size(), fin.size(), fin) == 0) r.push_back(e.path());
  }
  std::sort(r.begin(), r.end());
  return r;
}

// The lines of one log file without their time stamp; the further lines of
// a message that holds line breaks stay whole.
inline std::vector<std::string> LineasLog(const std::filesystem::path& fichero) {
  std::ifstream f(fichero, std::ios::binary);
  std::vector<std::string> r;
  std::string l;
  while (std::getline(f, l)) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    r.push_back(l.size() >= 11 && l[0] == '[' ? l.substr(11) : l);
  }
  return r;
}

// Every file of one stream, whole, as written.
inline std::string LogDe(const std::filesystem::path& carpeta, const std::string& flujo) {
  std::string r;
  for (const auto& f : FicherosLog(carpeta, flujo)) r += LeerTodo(f);
  return r;
}

// Every file of one stream, as lines without time stamps.
inline std::vector<std::string> LineasLogDe(const std::filesystem::path& carpeta, const std::string& flujo) {
  std::vector<std::string> r;
  for (const auto& f : FicherosLog(carpeta, flujo)) {
    auto l = LineasLog(f);
    r.insert(r.end(), l.begin(), l.end());
  }
  return r;
}
