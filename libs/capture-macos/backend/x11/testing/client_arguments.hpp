#pragma once

#include <cstdlib>
#include <map>
#include <string>

// What the fixture starts a test client with: "--name value" pairs. A name given twice takes
// its last value; a last name without a value is passed over.
class ClientArguments {
 public:
  ClientArguments(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; i += 2) values_[argv[i]] = argv[i + 1];
  }

  [[nodiscard]] bool has(const std::string& name) const { return values_.contains(name); }
  [[nodiscard]] std::string text(const std::string& name, const std::string& otherwise = "") const {
    const auto at = values_.find(name);
    return at == values_.end() ? otherwise : at->second;
  }
  // In decimal; `base` 16 for a colour.
  [[nodiscard]] long number(const std::string& name, long otherwise, int base = 10) const {
    const auto at = values_.find(name);
    return at == values_.end() ? otherwise : std::strtol(at->second.c_str(), nullptr, base);
  }

 private:
  std::map<std::string, std::string> values_;
};
