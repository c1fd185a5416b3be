// A read-only table from an integer code to its name and two descriptions, for printing codes in
// log lines. Built once, then only read (from any thread).
#pragma once

#include <string>
#include <unordered_map>

class Hints {
 public:
  struct HintType {
    const char* name;
    const char* chinese;
    const char* english;
  };

  explicit Hints(std::unordered_map<int, HintType> hints);

  // The code's entry, or the "Undefined" entry when the table has none.
  const HintType& PickHint(int code) const;
  // "<code>(<name>): <chinese> (<english>)".
  std::string PickHintString(int code) const;

 private:
  const std::unordered_map<int, HintType> hints_;
  const HintType undefined_;
};

// The docking states the docking node reports.
extern const Hints kChargerHints;
