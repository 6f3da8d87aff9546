#pragma once
// libxml2's own verdict on a document, in process: what `xmllint --noout --nonet` says of it,
// read the way xmllint reads (a tree, namespaces on). Our XML reader refuses everything libxml2
// refuses, and refuses on purpose some documents libxml2 takes: refusedOnPurpose names those.
// Needs a target that links lumaphore_foundation (which brings libxml2).
#include <libxml/parser.h>

#include <string>
#include <string_view>

namespace testsupport {

inline bool libxml2Accepts(std::string_view bytes) {
  const xmlDocPtr doc = xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr,
                                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (!doc) return false;
  xmlFreeDoc(doc);
  return true;
}

// True when the reader's error is one of its own refusals: an entity declared or left undeclared,
// a version other than 1.0, an encoding it does not read, or one of its bounds.
inline bool refusedOnPurpose(const std::string& error) {
  for (const char* reason : {"declared: entity declarations are not allowed", "not defined", "unresolved entity",
                             "only XML 1.0 is read", "is not read (UTF-8", "elements nested deeper than",
                             "attributes", "character data longer than"})
    if (error.find(reason) != std::string::npos) return true;
  return false;
}

}  // namespace testsupport
