// Parses a report document with a strict XML parser: well-formedness, and the text of each
// element by name.
#pragma once

#include <map>
#include <string>

struct XmlCheck {
  bool well_formed = false;
  std::string error;
  // Element name -> its character data (the last element of that name).
  std::map<std::string, std::string> texts;
};

XmlCheck CheckXml(const std::string& document);
