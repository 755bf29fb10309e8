/*
 * Keeps string resources in one process-wide map keyed by module, language and id, and serves
 * LoadStringW from it. Resource modules fill the map through RegisterString; a lookup takes the
 * running image's name and walks the language fallbacks until a text is found. One mutex guards
 * both registration and lookup.
 */
#include "platform/user32/strings.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

#include "platform/kernel32/error.h"
#include "platform/kernel32/process_state.h"
#include "platform/machine/fault_plan.h"
#include "platform/machine/machine.h"

namespace glint::platform {
namespace {

using Key = std::tuple<std::string, WORD, UINT>;

struct Tables {
  std::mutex mutex;
  // Node-based, so that a pointer handed out by LoadStringW(size 0) stays valid.
  std::map<Key, std::u16string> strings;
};

Tables& GetTables() {
  // Created on first use and never destroyed, so registration works during static initialization
  // and handed-out pointers outlive static destructors.
  static auto* tables = new Tables();
  return *tables;
}

const std::u16string* Find(const std::string& module, UINT id) {
  Tables& tables = GetTables();
  std::lock_guard lock(tables.mutex);
  WORD wanted = UserInterfaceLanguage();
  auto exact = tables.strings.find({module, wanted, id});
  if (exact != tables.strings.end())
    return &exact->second;
  // Same primary language (low ten bits), e.g. Spanish of another sub-language.
  for (auto& [key, text] : tables.strings) {
    auto& [m, language, i] = key;
    // 0x0C0A and 0x080A both give 0x0A, so either Spanish table serves the other. With several
    // candidates the lowest language number wins, as the map is sorted.
    if (m == module && i == id && (language & 0x3FF) == (wanted & 0x3FF))
      return &text;
  }
  for (WORD fallback : {LANG_NEUTRAL_DEFAULT, LANG_ENGLISH_US}) {
    auto found = tables.strings.find({module, fallback, id});
    if (found != tables.strings.end())
      return &found->second;
  }
  return nullptr;
}

}  // namespace

void RegisterString(std::string_view module, WORD language, UINT id, std::u16string_view text) {
  Tables& tables = GetTables();
  std::lock_guard lock(tables.mutex);
  // Registering the same key again replaces the text.
  tables.strings[{std::string(module), language, id}] = std::u16string(text);
}

WORD UserInterfaceLanguage() {
  return static_cast<WORD>(machine::ProfileInt("windows", "ui_language", LANG_ENGLISH_US));
}

}  // namespace glint::platform

int LoadStringW(HINSTANCE, UINT id, LPWSTR buffer, int size) {
  if (auto error = glint::machine::CheckFault("LoadStringW", std::to_string(id))) {
    SetLastError(*error);
    return 0;
  }
  // `size` 0 needs a buffer too, since the pointer is written there.
  if (buffer == nullptr || size < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const std::u16string* text = glint::platform::Find(glint::platform::ImageName(), id);
  if (text == nullptr) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return 0;
  }
  // Here `buffer` is really the address of an LPCWSTR variable, cast by the caller.
  if (size == 0) {
    *reinterpret_cast<LPCWSTR*>(buffer) = text->c_str();
    return static_cast<int>(text->size());
  }
  // With size 5, an eight-character text is cut to 4 plus the terminator. Size 1 writes only the
  // terminator and returns 0.
  int count = std::min(static_cast<int>(text->size()), size - 1);
  std::copy(text->begin(), text->begin() + count, buffer);
  buffer[count] = 0;
  return count;
}
