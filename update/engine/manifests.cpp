/*
 * Turns the XML manifests into the run's update records and its check frequency. The current-major
 * step comes first, since it creates the records and the cell; FetchEditionManifests then works on
 * those records, once per phase, and passes over absent ones. Each parse function keeps its
 * ParsedManifest as a local, so the attribute pointers it reads are valid only until it returns,
 * and values are converted or copied before that. The code of a warning tells which element,
 * attribute or step failed.
 */
#include "update/engine/manifests.h"

#include <rapidxml/rapidxml.hpp>

#include <map>
#include <new>
#include <vector>

#include "common/install_log.h"
#include "common/wide_text.h"
#include "common/xml_limits.h"
#include "platform/allocation_faults.h"
#include "update/engine/https_fetch.h"
#include "update/engine/installed_player.h"

namespace {

using Document = rapidxml::xml_document<char>;
using Node = rapidxml::xml_node<char>;

// The codes a parse logs for the document itself.
struct DocumentCodes {
  int no_memory;
  int syntax;
};

constexpr DocumentCodes kCurrentMajorDocument = {1456, 1457};
constexpr DocumentCodes kVersionDocument = {1410, 1431};
constexpr DocumentCodes kPatchDocument = {1443, 1444};

void Warn(int code) {
  LogCode(LogLevel::kWarning, code);
}

// A parsed manifest: a private, writable, zero-terminated copy of the body (rapidxml parses in
// place, so attribute values point into it) and the document, allocated apart from it.
class ParsedManifest {
 public:
  // False after logging the document's failure code (and for a syntax error the parser's
  // message and the start of the text from the error on, as two further lines). Elements
  // nested deeper than the parser can safely descend are a syntax error found before it runs.
  bool Parse(const std::string& body, const DocumentCodes& codes) {
    // This has to come before the parser, which recurses for nested elements: running out of stack
    // is not an exception that the handlers below could catch.
    std::size_t too_deep = FindTooDeepElement(body);
    if (too_deep != std::string::npos) {
      LogSyntaxError(codes, "elements nested too deeply", body.c_str() + too_deep);
      return false;
    }
    try {
      if (glint::machine::AllocationFails("XmlDocument"))
        throw std::bad_alloc();
      // The parser changes its input, while the body may be needed again: FetchEditionManifests
      // parses one cached body for each edition that shares its path.
      text_.assign(body.begin(), body.end());
      text_.push_back('\0');
      document_.reset(new Document());
      // With flags 0 the parser writes terminators and expanded entities into text_, so names and
      // values can be used as C strings. Changing text_ after this would invalidate them.
      document_->parse<0>(text_.data());
      return true;
    } catch (const rapidxml::parse_error& error) {
      LogSyntaxError(codes, error.what(), error.where<char>());
    } catch (const std::bad_alloc&) {
      Warn(codes.no_memory);
    }
    // A document that failed halfway is dropped, so a partial tree can never be read.
    document_.reset();
    return false;
  }

  // Call this only after Parse returned true, as document_ is null before that and after a
  // failure. The result is null when no top-level element has the name.
  Node* TopLevel(const char* name) const { return document_->first_node(name); }

 private:
  // Only the start of the rest is quoted: a malformed body of megabytes must not be copied into
  // the log on every run.
  static void LogSyntaxError(const DocumentCodes& codes, const char* message, const char* rest) {
    Warn(codes.syntax);
    WriteLog(LogLevel::kWarning, Utf8ToWide(message));
    WriteLog(LogLevel::kWarning, Utf8ToWide(QuotedStart(rest != nullptr ? rest : "")));
  }

  std::vector<char> text_;
  std::unique_ptr<Document> document_;
};

// Null means that the attribute is absent. One that is present but empty gives an empty string,
// which passes the callers' null checks and converts to the number 0.
const char* Attribute(const Node* node, const char* name) {
  auto* attribute = node->first_attribute(name);
  return attribute != nullptr ? attribute->value() : nullptr;
}

std::uint32_t Unsigned(const char* text) {
  return ParseUnsignedDecimal(text);
}

// `loudVer` / `loudVerBeta`: absent stays 0.0.0.0; present must parse.
bool OptionalVersion(const Node* node, const char* name, PlayerVersion& version) {
  const char* text = Attribute(node, name);
  return text == nullptr || ParseVersionText(text, version);
}

// The three records, all or none (1430 when memory runs out on the way).
bool CreateRecords(std::int32_t major,
                   std::int32_t major_beta,
                   const PlayerVersion& loud,
                   const PlayerVersion& loud_beta,
                   EditionRecords& records,
                   FrequencyCell& frequency) {
  // Everything is built in locals and moved out at the end, so a failure on the second or third
  // record leaves the caller's records and cell as they were.
  EditionRecords created;
  // This order must match the one documented for EditionRecords, since the position in the array
  // is what places each edition.
  const PlayerEdition editions[] = {PlayerEdition::kActiveX, PlayerEdition::kPlugin,
                                    PlayerEdition::kPepper};
  for (std::size_t i = 0; i < created.size(); ++i) {
    created[i] = CreateEditionUpdateInfo(editions[i], major, major_beta, loud, loud_beta);
    if (!created[i]) {
      Warn(1430);
      return false;
    }
  }
  FrequencyCell cell;
  if (!glint::machine::AllocationFails("FrequencyCell"))
    cell.reset(new (std::nothrow) std::uint32_t(1));
  if (!cell) {
    Warn(1430);
    return false;
  }
  records = std::move(created);
  frequency = std::move(cell);
  return true;
}

}  // namespace

bool FetchManifest(const std::u16string& path, std::string& body) {
  return FetchWithCodes(path, kManifestFetchCodes, body);
}

bool FetchCurrentMajor(EditionRecords& records, FrequencyCell& frequency) {
  std::string body;
  if (!FetchWithCodes(kCurrentMajorPath, kCurrentMajorFetchCodes, body))
    return false;  // 1475 was logged by the fetch
  if (!ParseCurrentMajor(body, records, frequency)) {
    // This is logged on top of the specific code that the parse has already written.
    Warn(1476);
    return false;
  }
  return true;
}

bool ParseCurrentMajor(const std::string& body, EditionRecords& records, FrequencyCell& frequency) {
  ParsedManifest manifest;
  if (!manifest.Parse(body, kCurrentMajorDocument))
    return false;
  Node* version = manifest.TopLevel("version");
  if (version == nullptr) {
    Warn(1458);
    return false;
  }
  Node* player = version->first_node("Player");
  if (player == nullptr) {
    Warn(1464);
    return false;
  }
  const char* major = Attribute(player, "major");
  const char* major_beta = Attribute(player, "majorBeta");
  if (major == nullptr || major_beta == nullptr) {
    Warn(1463);
    return false;
  }
  PlayerVersion loud, loud_beta;
  if (!OptionalVersion(player, "loudVer", loud)) {
    Warn(1478);
    return false;
  }
  if (!OptionalVersion(player, "loudVerBeta", loud_beta)) {
    Warn(1479);
    return false;
  }
  // The conversions do not reject text: a major without leading digits becomes 0, and one beyond
  // the 32-bit range is clamped to its nearest end.
  return CreateRecords(ParseSignedDecimal(major), ParseSignedDecimal(major_beta), loud, loud_beta,
                       records, frequency);
}

bool ParseVersionManifest(const std::string& body,
                          EditionUpdateInfo& record,
                          std::uint32_t& frequency) {
  ParsedManifest manifest;
  if (!manifest.Parse(body, kVersionDocument))
    return false;
  Node* version = manifest.TopLevel("version");
  if (version == nullptr) {
    Warn(1411);
    return false;
  }
  // The record's edition is an input here: it selects which child of the version element is read.
  Node* edition = version->first_node(EditionWord(record.edition));
  if (edition == nullptr) {
    Warn(1437);
    return false;
  }
  const char* numbers[] = {Attribute(edition, "major"), Attribute(edition, "minor"),
                           Attribute(edition, "buildMajor"), Attribute(edition, "buildMinor")};
  for (const char* number : numbers) {
    if (number == nullptr) {
      Warn(1434);
      return false;
    }
  }
  Node* config = version->first_node("SAUConfig");
  if (config == nullptr) {
    Warn(1439);
    return false;
  }
  const char* check_frequency = Attribute(config, "checkFrequency");
  if (check_frequency == nullptr) {
    Warn(1436);
    return false;
  }
  PlayerVersion min_version;
  if (!OptionalVersion(edition, "minVer", min_version)) {
    Warn(1452);
    return false;
  }
  // All checks that can fail are above this point, so a refused manifest changes neither the
  // record nor the frequency. Only the four numbers of the latest version are set, whereas
  // min_version also carries its text when minVer is present.
  PlayerVersion latest;
  latest.major = Unsigned(numbers[0]);
  latest.minor = Unsigned(numbers[1]);
  latest.buildMajor = Unsigned(numbers[2]);
  latest.buildMinor = Unsigned(numbers[3]);
  record.latest = latest;
  record.minVer = min_version;
  frequency = Unsigned(check_frequency);
  return true;
}

bool ParsePatchManifest(const std::string& body, EditionUpdateInfo& record) {
  ParsedManifest manifest;
  if (!manifest.Parse(body, kPatchDocument))
    return false;
  Node* entry = manifest.TopLevel("patch");
  if (entry == nullptr) {
    Warn(1445);
    return false;
  }
  // The loop runs to the last sibling, but once a patch applies the later entries change nothing.
  // If the first of three entries does not fit and the second does, the second replaces the first
  // as candidate and the third is ignored.
  for (; entry != nullptr; entry = entry->next_sibling()) {
    if (entry->type() != rapidxml::node_element)
      continue;
    Node* child = entry->first_node(EditionWord(record.edition));
    if (child != nullptr && !record.patchApplicable) {
      const char* hash32 = Attribute(child, "hash32");
      const char* hash64 = Attribute(child, "hash64");
      const char* path = Attribute(child, "path");
      // An incomplete entry ends the whole parse, and a candidate stored from an earlier entry
      // stays in the record.
      if (hash32 == nullptr || hash64 == nullptr || path == nullptr) {
        Warn(1446);
        return false;
      }
      SetPatchCandidate(record, hash32, hash64, Utf8ToWide(path));
      // The check sees only the record, so the candidate must be stored first. Its result decides
      // whether the next entry is still considered.
      UpdatePatchApplicable(record);
    } else if (!record.patchApplicable) {
      // An entry without this edition is only worth a warning, and the search goes on with the
      // next one.
      Warn(1447);
    }
  }
  return true;
}

bool FetchEditionManifests(EditionRecords& records, std::uint32_t& frequency, bool patch_phase) {
  std::map<std::u16string, std::string> cache;
  for (auto& record : records) {
    if (!record)
      continue;
    if (patch_phase ? !NeedsUpdate(*record) : !IsEditionInstalled(*record))
      continue;
    const std::u16string& path = patch_phase ? record->patchXmlPath : record->versionXmlPath;
    // The reference stays valid because map entries do not move. After a failed fetch the empty
    // body is still parsed, which ends in the warning for a missing top-level element, 1411 or
    // 1445.
    std::string& body = cache[path];
    if (body.empty())
      (void)FetchManifest(path, body);
    // The result is not used: failures have been logged, and the record keeps what it had.
    if (patch_phase)
      (void)ParsePatchManifest(body, *record);
    else
      (void)ParseVersionManifest(body, *record, frequency);
  }
  return true;
}
