// The line sink shared by the sweep and the widget layer, so that neither
// has to include the other.
#pragma once

#include <string>

// An ordered, append-only receiver of complete lines: the window's log, or
// standard output.
class TStrings {
 public:
  virtual ~TStrings() = default;
  virtual void Add(const std::string& line) = 0;
};
