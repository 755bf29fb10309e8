// Bounds on XML that comes from outside (the download host's manifests) before it reaches the
// parser: rapidxml descends one level of recursion per nested element, so a hostile document of
// a few hundred kilobytes could otherwise exhaust the stack of the thread that parses it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Real manifests are under a kilobyte and nest three elements deep; these limits are far above
// that and far below what could hurt.
inline constexpr std::size_t kMaxManifestBytes = 256 * 1024;
inline constexpr int kMaxXmlNesting = 32;
// A log line quotes at most this many bytes of a document.
inline constexpr std::size_t kMaxQuotedBytes = 200;

// The offset of the first element start tag that lies deeper than `max_depth`, or npos when the
// document stays within it. Comments, processing instructions, CDATA sections, declarations and
// quoted attribute values are skipped as the parser skips them; the count errs on the deep side.
std::size_t FindTooDeepElement(std::string_view text, int max_depth = kMaxXmlNesting);

// At most kMaxQuotedBytes of `text`, cut at a UTF-8 character boundary.
std::string_view QuotedStart(std::string_view text);
