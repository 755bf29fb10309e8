// reg: the machine's registry in the `.reg` text form.
//   reg query KEY [--view 32|64]            the key and its subtree, as text
//   reg add KEY [NAME TYPE DATA] [--view]   create the key; set a value (NAME "" is the default)
//   reg delete KEY [NAME] [--view]          delete a value, or the key with its subtree
//   reg import FILE [--view]                apply a .reg file (UTF-16 or UTF-8, deletions too)
//   reg export KEY FILE [--view]            write the subtree as a regedit-style .reg file
// KEY starts with HKLM, HKU, HKCU (LocalSystem's hive) or HKCR, short or long. The view is the
// 64-bit one unless --view 32 asks for the one a 32-bit program sees.
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>

#include "platform/advapi32/registry.h"
#include "platform/advapi32/registry_store.h"
#include "platform/machine/machine.h"
#include "platform/text.h"
#include "platform/win/errors.h"
#include "tools/machine/commands.h"

namespace glint::tools {
namespace {

using platform::registry::Hive;
using platform::registry::HiveData;
using platform::registry::RegValue;

// Implements the reg commands on top of the hive store. ParseKey turns a typed key into a hive and
// a physical path, with root aliases and the 32-bit view already resolved, and the commands work
// on that pair. Reads load a hive and format its subtree as .reg bytes; changes run as a callback
// inside UpdateHive, which edits the data and returns a status code. Report turns such codes into
// messages and exit codes. The subcommands share one RegArgs, which the parser fills before a
// handler runs.
struct KeyName {
  Hive hive = Hive::kLocalMachine;
  std::u16string path;  // physical, below the hive root
};

// Splits off the root name, maps it to a hive, then applies the view; an unknown root gives
// nullopt. "HKCR\.txt" becomes kLocalMachine with SOFTWARE\Classes\.txt, before ViewPath has its
// say.
std::optional<KeyName> ParseKey(const std::string& text, bool view32) {
  std::u16string full = platform::ToUtf16(text);
  std::size_t slash = full.find(u'\\');
  // Without a backslash `slash` is npos and substr takes the whole text, so "HKLM" alone names the
  // hive root with an empty path.
  std::u16string root = full.substr(0, slash);
  std::u16string rest = slash == std::u16string::npos ? u"" : full.substr(slash + 1);
  // Trailing backslashes go, so "HKLM\Software\" and "HKLM\Software" give the same path.
  while (!rest.empty() && rest.back() == u'\\')
    rest.pop_back();
  auto is = [&](const char16_t* a, const char16_t* b) {
    return platform::registry::NamesEqual(root, a) || platform::registry::NamesEqual(root, b);
  };
  // Adds the separator only between two non-empty parts; plain "HKCR" must give SOFTWARE\Classes
  // without a backslash at its end.
  auto join = [](std::u16string base, const std::u16string& sub) {
    return sub.empty() ? base : (base.empty() ? sub : base + u"\\" + sub);
  };
  KeyName key;
  if (is(u"HKLM", u"HKEY_LOCAL_MACHINE")) {
    key.path = rest;
  } else if (is(u"HKU", u"HKEY_USERS")) {
    key.hive = Hive::kUsers;
    key.path = rest;
  } else if (is(u"HKCU", u"HKEY_CURRENT_USER")) {
    key.hive = Hive::kUsers;
    key.path = join(platform::kLocalSystemSid, rest);
  } else if (is(u"HKCR", u"HKEY_CLASSES_ROOT")) {
    // The hive stays at the kLocalMachine default of KeyName: HKCR here means the machine's
    // classes alone, with no per-user classes merged in.
    key.path = join(u"SOFTWARE\\Classes", rest);
  } else {
    return std::nullopt;
  }
  // The view comes last because it needs the physical path; this way HKCR, already expanded to
  // SOFTWARE\Classes, goes through the view mapping like a key typed under HKLM.
  key.path = platform::registry::ViewPath(key.hive, key.path, view32);
  return key;
}

// Value data from the command line: numbers for DWORD/QWORD (decimal or 0x), hex digits for
// BINARY, "\0"-separated items for MULTI_SZ, text otherwise.
std::optional<RegValue> ParseValue(const std::string& name,
                                   const std::string& type,
                                   const std::string& data) {
  // Type 0 is a placeholder; each accepted branch below sets the real type.
  RegValue value{platform::ToUtf16(name), 0, {}};
  // Appends UTF-16 with the low byte first, the registry's layout: "A" (0x0041) becomes 41 00.
  auto text = [&](const std::u16string& s) {
    for (char16_t c : s) {
      value.data.push_back(static_cast<char>(c & 0xFF));
      value.data.push_back(static_cast<char>(c >> 8));
    }
  };
  auto number = [&](int bytes) {
    char* end = nullptr;
    unsigned long long n = std::strtoull(data.c_str(), &end, 0);
    // `end` must reach the terminator, so "12x" is refused. Empty text needs its own test, because
    // strtoull stops at the terminator at once and would pass as the number 0.
    if (data.empty() || *end != '\0')
      return false;
    // Little-endian, lowest byte first: 258 (0x102) as a DWORD is stored as 02 01 00 00.
    for (int i = 0; i < bytes; ++i)
      value.data.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    return true;
  };
  if (type == "REG_SZ" || type == "REG_EXPAND_SZ") {
    value.type = type == "REG_SZ" ? REG_SZ : REG_EXPAND_SZ;
    // The terminating null is part of the stored data, so "A" takes four bytes: 41 00 00 00.
    text(platform::ToUtf16(data) + u'\0');
  } else if (type == "REG_MULTI_SZ") {
    value.type = REG_MULTI_SZ;
    std::string rest = data;
    // The separator is two typed characters, a backslash and a zero, hence the step of at + 2.
    // Typing a\0b stores a, null, b, null, null.
    for (std::size_t at; (at = rest.find("\\0")) != std::string::npos; rest.erase(0, at + 2))
      text(platform::ToUtf16(rest.substr(0, at)) + u'\0');
    // The last item gets its own null and then the one that ends the list.
    text(platform::ToUtf16(rest) + u'\0' + u'\0');
  } else if (type == "REG_DWORD" || type == "REG_QWORD") {
    value.type = type == "REG_DWORD" ? REG_DWORD : REG_QWORD;
    if (!number(type == "REG_DWORD" ? 4 : 8))
      return std::nullopt;
  } else if (type == "REG_BINARY") {
    value.type = REG_BINARY;
    // Both checks must precede the conversion: std::stoi throws on text that is not a number and
    // would accept a sign or a blank. "0aFF" gives the bytes 0A FF, and empty data gives a value
    // of length zero.
    if (data.size() % 2 != 0 ||
        data.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      return std::nullopt;
    for (std::size_t i = 0; i < data.size(); i += 2)
      value.data.push_back(static_cast<char>(std::stoi(data.substr(i, 2), nullptr, 16)));
  } else {
    return std::nullopt;
  }
  return value;
}

// A damaged hive is named with its file and line, not only as error 1015.
int Report(LONG rc, const std::string& what) {
  if (rc == static_cast<LONG>(ERROR_SUCCESS))
    return 0;
  if (rc == static_cast<LONG>(ERROR_REGISTRY_CORRUPT)) {
    // The code does not tell which hive is damaged, so both are asked; the details come out before
    // the general error line.
    for (Hive hive : {Hive::kLocalMachine, Hive::kUsers}) {
      if (auto problem = platform::registry::HiveProblem(hive))
        std::cerr << kTool << ": " << platform::registry::HiveFile(hive).string() << ":"
                  << problem->line << ": " << problem->message << "\n";
    }
  }
  return ErrorFailure(what, rc);
}

// Replaces the whole value in place when the key already has one of that name, which keeps its
// position in the list; otherwise appends it. Add and Import both rely on this to avoid a second
// entry under one name.
void SetValue(platform::registry::KeyRecord& key, RegValue value) {
  if (RegValue* existing = key.FindValue(value.name))
    *existing = std::move(value);
  else
    key.values.push_back(std::move(value));
}

// The subtree as .reg bytes; `error` says why there is none (a missing key, a damaged hive).
std::string ExportText(const KeyName& key, LONG& error) {
  DWORD load_error = 0;
  auto data = platform::registry::LoadHive(key.hive, load_error);
  if (!data) {
    error = static_cast<LONG>(load_error);
    return {};
  }
  // Tested before the export so that a missing key is reported as ERROR_FILE_NOT_FOUND and callers
  // can tell it from a key without values.
  if (!data->Find(key.path)) {
    error = static_cast<LONG>(ERROR_FILE_NOT_FOUND);
    return {};
  }
  error = static_cast<LONG>(ERROR_SUCCESS);
  return platform::registry::FormatRegText(
      platform::registry::ExportTree(key.hive, *data, key.path));
}

int Query(const KeyName& key) {
  LONG error = 0;
  std::string bytes = ExportText(key, error);
  // This test must stay ahead of the conversion: on failure `bytes` is empty and size() - 2 would
  // wrap around to a huge length.
  if (error != static_cast<LONG>(ERROR_SUCCESS))
    return Report(error, "query");
  // Skips the two bytes where a UTF-16 file has its byte order mark and reads the rest as 16-bit
  // units; 10 bytes give 4 units.
  std::u16string text(reinterpret_cast<const char16_t*>(bytes.data() + 2), (bytes.size() - 2) / 2);
  std::string utf8 = platform::ToUtf8(text);
  // The .reg text ends lines with CR LF; the console gets plain LF. Export writes the bytes
  // unchanged.
  std::erase(utf8, '\r');
  std::cout << utf8;
  return 0;
}

int Add(const KeyName& key, const std::vector<std::string>& rest) {
  // The value is parsed before the hive is touched, so a bad TYPE or DATA leaves no new key
  // behind. It stays empty when only KEY was given.
  std::optional<RegValue> value;
  if (rest.size() == 3) {
    value = ParseValue(rest[0], rest[1], rest[2]);
    if (!value)
      return UsageError(
          "TYPE is REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, REG_QWORD or "
          "REG_BINARY, with data of that type");
  } else if (!rest.empty()) {
    return UsageError("reg add takes KEY, or KEY NAME TYPE DATA");
  }
  return Report(platform::registry::UpdateHive(key.hive,
                                               [&](HiveData& data) {
                                                 // Create wants somewhere to put this flag; the
                                                 // command succeeds whether or not the key was new.
                                                 bool created = false;
                                                 auto& record = data.Create(key.path, created);
                                                 if (value)
                                                   SetValue(record, *value);
                                                 return static_cast<LONG>(ERROR_SUCCESS);
                                               }),
                "add");
}

int Delete(const KeyName& key, const std::vector<std::string>& rest) {
  return Report(platform::registry::UpdateHive(
                    key.hive,
                    [&](HiveData& data) {
                      // The lookup comes first so that deleting a missing key is an error here,
                      // while Import lets it pass.
                      auto* record = data.Find(key.path);
                      if (!record)
                        return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
                      // The number of arguments decides, not the name's text: the subtree goes
                      // only when no NAME was given.
                      if (rest.empty()) {
                        data.RemoveTree(key.path);
                        return static_cast<LONG>(ERROR_SUCCESS);
                      }
                      auto name = platform::ToUtf16(rest[0]);
                      // erase_if returns how many values it removed; zero means the name was not
                      // there.
                      return static_cast<LONG>(
                          std::erase_if(record->values,
                                        [&](const RegValue& v) {
                                          return platform::registry::NamesEqual(v.name, name);
                                        })
                              ? ERROR_SUCCESS
                              : ERROR_FILE_NOT_FOUND);
                    }),
                "delete");
}

int Import(const std::string& file, bool view32) {
  std::string bytes;
  if (!machine::ReadHostFile(file, bytes))
    return Failure("cannot read " + file);
  platform::registry::RegTextError error;
  // The whole file is parsed before anything is applied, so a syntax error on the last line still
  // stops the import with the hives untouched.
  auto ops = platform::registry::ParseRegText(bytes, &error);
  if (!ops)
    return Failure(file + ":" + std::to_string(error.line) + ": " + error.message);
  // Every key is checked before the first change, so a bad file changes nothing.
  for (auto& op : *ops) {
    if (!ParseKey(platform::ToUtf8(op.key_path), view32))
      return Failure(file + ": unknown root in " + platform::ToUtf8(op.key_path));
  }
  using Kind = platform::registry::RegTextOperation::Kind;
  for (auto& op : *ops) {
    // The result is used without a test because the loop above accepted the same text with the
    // same view.
    auto key = ParseKey(platform::ToUtf8(op.key_path), view32);
    // Operations run in file order, each in its own UpdateHive call. Order matters: a key deleted
    // and then listed again ends up with only its new values. A failing update ends the import,
    // and the operations before it are not rolled back here.
    LONG rc = platform::registry::UpdateHive(key->hive, [&](HiveData& data) {
      bool created = false;
      if (op.kind == Kind::kDeleteKey) {
        // Deleting a key or value that is not there counts as done, so the same file can be
        // imported twice.
        data.RemoveTree(key->path);
      } else if (op.kind == Kind::kDeleteValue) {
        if (auto* record = data.Find(key->path))
          std::erase_if(record->values, [&](const RegValue& v) {
            return platform::registry::NamesEqual(v.name, op.value.name);
          });
      } else {
        auto& record = data.Create(key->path, created);
        // For the remaining kind, a key line without a value, creating the key is the whole job.
        if (op.kind == Kind::kValue)
          SetValue(record, op.value);
      }
      return static_cast<LONG>(ERROR_SUCCESS);
    });
    if (rc)
      return Report(rc, "import");
  }
  return 0;
}

int Export(const KeyName& key, const std::string& file) {
  LONG error = 0;
  std::string bytes = ExportText(key, error);
  if (error != static_cast<LONG>(ERROR_SUCCESS))
    return Report(error, "export");
  // Opened only after the export succeeded, because trunc empties an existing file. Binary mode
  // keeps the UTF-16 bytes as they are; text mode on Windows would put a byte in front of each 0A.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
  // A failed open shows up here too, since the stream then stays in its failed state.
  return out ? 0 : Report(static_cast<LONG>(ERROR_CANTWRITE), "export");
}

// `rest` holds NAME TYPE DATA for add and the optional NAME for delete. `view` is text so that the
// parser can check it against "32" and "64".
struct RegArgs {
  std::string key;
  std::string file;
  std::vector<std::string> rest;
  std::string view = "64";
};

// Runs `action` on the parsed key; KEY was checked when the command line was read.
int OnKey(const RegArgs& args, const std::function<int(const KeyName&)>& action) {
  return action(*ParseKey(args.key, args.view == "32"));
}

// Adds a subcommand with the KEY and --view options and returns it, so the caller can append its
// own arguments after KEY. The options keep references into `args`, which must therefore live
// until parsing is over.
CLI::App* WithKey(CommandSet& set,
                  CLI::App* reg,
                  const char* verb,
                  const char* summary,
                  RegArgs& args) {
  auto* command = set.Add(reg, verb, summary);
  command->add_option("KEY", args.key, "HKLM\\..., HKU, HKCU (LocalSystem's hive) or HKCR")
      ->required()
      ->check(CLI::Validator(
          [](std::string& text) {
            // The view does not affect whether a root is known, so false will do here; --view may
            // not have been read yet.
            return ParseKey(text, false) ? std::string()
                                         : "KEY must start with HKLM, HKU, HKCU or HKCR";
          },
          "KEY"));
  command->add_option("--view", args.view, "the 64-bit (default) or the 32-bit view")
      ->check(CLI::IsMember({"32", "64"}));
  return command;
}

const bool registered = RegisterCommands(15, [](CommandSet& set) {
  auto* reg = set.Add(&set.app(), "reg", "the registry in .reg text form");
  // "reg" alone is refused: exactly one subcommand has to follow.
  reg->require_subcommand(1);
  // The handlers copy this pointer, which keeps the parsed arguments alive after this function
  // returns.
  auto args = std::make_shared<RegArgs>();
  set.Handle(WithKey(set, reg, "query", "print the key and its subtree", *args),
             [=] { return OnKey(*args, Query); });
  auto* add =
      WithKey(set, reg, "add", "create the key; set a value (NAME \"\" is the default)", *args);
  // VALUE is not required, so it comes as three words or not at all, the two cases Add accepts.
  add->add_option("VALUE", args->rest, "NAME TYPE DATA")->expected(3);
  set.Handle(add,
             [=] { return OnKey(*args, [&](const KeyName& k) { return Add(k, args->rest); }); });
  auto* remove = WithKey(set, reg, "delete", "delete a value, or the key with its subtree", *args);
  remove->add_option("NAME", args->rest, "the value to delete")->expected(0, 1);
  set.Handle(remove,
             [=] { return OnKey(*args, [&](const KeyName& k) { return Delete(k, args->rest); }); });
  auto* exporter = WithKey(set, reg, "export", "write the subtree as a .reg file", *args);
  exporter->add_option("FILE", args->file)->required();
  set.Handle(exporter,
             [=] { return OnKey(*args, [&](const KeyName& k) { return Export(k, args->file); }); });
  // Import takes no KEY and so does not use WithKey; its roots come from the file and are checked
  // in Import.
  auto* import = set.Add(reg, "import", "apply a .reg file (UTF-16 or UTF-8, deletions too)");
  import->add_option("FILE", args->file)->required()->check(cli::ReadableFile());
  import->add_option("--view", args->view, "the 64-bit (default) or the 32-bit view")
      ->check(CLI::IsMember({"32", "64"}));
  set.Handle(import, [=] { return Import(args->file, args->view == "32"); });
});

}  // namespace
}  // namespace glint::tools
