// Copyright (c) corvane developers.

#include "docs.h"

#include <pybind11/pybind11.h>

#include <stdexcept>
#include <unordered_map>

namespace corvane::python {

namespace py = pybind11;

namespace {

// Never destroyed, and an entry is never replaced once loaded (a second
// interpreter loads the same texts), so a pointer Doc returned stays valid
// for the life of the process.
std::unordered_map<std::string, std::string>& Table() {
  static auto* table = new std::unordered_map<std::string, std::string>();
  return *table;
}

}  // namespace

void LoadDocs() {
  py::dict docs = py::module_::import("corvane._docs").attr("DOCS");
  auto& table = Table();
  for (auto item : docs) {
    table.emplace(item.first.cast<std::string>(),
                  item.second.cast<std::string>());
  }
}

const char* Doc(const std::string& name) {
  const auto& table = Table();
  auto it = table.find(name);
  if (it == table.end()) {
    throw std::runtime_error("corvane._docs.DOCS has no entry for " + name);
  }
  return it->second.c_str();
}

}  // namespace corvane::python
